// quarry-sing-box-standin: a stand-in for sing-box in the supervisor tests.
// A test tool; never shipped. Started as "<program> run -c <config>", it
// writes its pid to "<config>.pid" and then follows the script in <config>,
// one command per line:
//
//   out <text>          write <text> and a line feed to standard output
//   err <text>          the same to standard error
//   raw <text>          write <text> to standard output without a line feed
//                       (escapes in texts: \e ESC, \r, \n, \t, \\, \xHH)
//   flood <n> <len>     write n lines of len bytes to standard output
//   sleep <ms>          pause
//   await <suffix>      pause until the file "<config><suffix>" exists (the
//                       test's trigger)
//   http <status> [port] serve GET /version on 127.0.0.1 with that status, in
//                       the background, on that port or a free one; the port
//                       goes to "<config>.port",
//                       each request's Authorization header (or "<none>") is
//                       appended to "<config>.auth"
//   child               start a child of its own that sleeps for ever; its
//                       pid goes to "<config>.child"
//   wait                sleep until killed
//   exit <code>         exit with that code
// The end of the script exits with code 0.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "common/path.h"
#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'e':
        out.push_back('\x1B');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void write_to(std::FILE* stream, const std::string& data) {
  std::fwrite(data.data(), 1, data.size(), stream);
  std::fflush(stream);
}

void serve(tcp::acceptor& acceptor, int status, std::string auth_file) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, ec);
    if (ec) continue;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) continue;
    const auto auth = request.find(http::field::authorization);
    std::string line = auth == request.end() ? "<none>" : std::string(auth->value());
    const quarry::Result<std::string> previous = quarry::platform::read_file(auth_file);
    (void)quarry::platform::replace_file_contents(auth_file, (previous ? *previous : "") + line + "\n");
    http::response<http::string_body> response{static_cast<http::status>(status), 11};
    response.body() = "{\"version\":\"standin\"}";
    response.prepare_payload();
    http::write(socket, response, ec);
  }
}

std::string self_path() {
  return quarry::join_path(quarry::platform::executable_directory(),
                           quarry::executable_file_name("quarry-sing-box-standin"));
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int run(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args =
      quarry::platform::program_arguments(argc, argv).value_or(std::vector<std::string>{});
  if (args.size() == 1 && args[0] == "sleep-forever") sleep_forever();
  if (args.size() != 3 || args[0] != "run" || args[1] != "-c") return 64;
  const std::string config = args[2];
  (void)quarry::platform::replace_file_contents(config + ".pid",
                                                std::to_string(quarry::platform::current_process_id()));
  quarry::Result<std::string> script = quarry::platform::read_file(config);
  if (!script) return 65;

  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  std::istringstream lines(*script);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "out")
      write_to(stdout, unescape(rest) + "\n");
    else if (command == "err")
      write_to(stderr, unescape(rest) + "\n");
    else if (command == "raw")
      write_to(stdout, unescape(rest));
    else if (command == "flood") {
      std::istringstream in(rest);
      long count = 0, length = 0;
      in >> count >> length;
      const std::string one = std::string(static_cast<std::size_t>(length), 'f') + "\n";
      std::string block;
      for (long i = 0; i < count; ++i) {
        block += one;
        if (block.size() > (1 << 16)) {
          std::fwrite(block.data(), 1, block.size(), stdout);
          block.clear();
        }
      }
      write_to(stdout, block);
    } else if (command == "await") {
      while (quarry::platform::file_kind(config + rest) == quarry::platform::FileKind::missing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (command == "http") {
      acceptor.open(tcp::v4());
      std::istringstream in(rest);
      int status = 200, port = 0;
      in >> status >> port;
      acceptor.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
      acceptor.listen();
      (void)quarry::platform::replace_file_contents(config + ".port", std::to_string(acceptor.local_endpoint().port()));
      std::thread(serve, std::ref(acceptor), status, config + ".auth").detach();
    } else if (command == "child") {
      quarry::Result<quarry::platform::ChildProcess> child =
          quarry::platform::spawn_with_pipes(self_path(), {"sleep-forever"}, "");
      if (child) {
        (void)quarry::platform::replace_file_contents(config + ".child", std::to_string(child->pid()));
        new quarry::platform::ChildProcess(std::move(*child));  // kept open for the process's life
      }
    } else if (command == "wait") {
      sleep_forever();
    } else if (command == "exit") {
      std::fflush(stdout);
      std::_Exit(std::atoi(rest.c_str()));
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int, wchar_t**) { return run(0, nullptr); }  // arguments come from GetCommandLineW
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
