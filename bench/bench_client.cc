// quarry-bench-client: the measuring side of the benchmarks (bench/run.sh).
// A plain-socket HTTP/1.1 client that times requests on loopback, the start
// of a server, and the capture of a flood of lines. Linux; never shipped.
//
//   free-port                                   a free port on 127.0.0.1
//   latency <port> <target> <count> <token> [fresh]
//       <count> sequential GETs, on one keep-alive connection or a fresh one
//       each; prints "<median_us> <p99_us>"
//   first-answer <port> <token> <runs> -- <program> [args...]
//       starts the program <runs> times and polls GET /ping until 200;
//       prints the median microseconds from the start to the answer
//   capture <port> <token> <start-body-file> <log-file> <bytes>
//       POST /start and wait until the log file holds <bytes>; prints the
//       seconds from the request to the last byte
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer (headers and a Content-Length body); its status, or 0.
int read_answer(int fd, std::string& pending) {
  char buffer[16384];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  const std::size_t at = head.find("content-length:");
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  while (pending.size() < head_end + 4 + length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  const int status = std::atoi(pending.c_str() + 9);
  pending.erase(0, head_end + 4 + length);
  return status;
}

std::string get_request(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quarry-Helper-Token: " + token + "\r\n\r\n";
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  std::printf("%d\n", ntohs(address.sin_port));
  return 0;
}

int latency(int port, const std::string& target, int count, const std::string& token, bool fresh) {
  const std::string request = get_request(target, token);
  std::vector<double> times;
  int fd = -1;
  std::string pending;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (fd < 0 || fresh) {
      if (fd >= 0) ::close(fd);
      fd = connect_to(port);
      pending.clear();
    }
    if (fd < 0 || !send_all(fd, request) || read_answer(fd, pending) != 200) {
      std::fprintf(stderr, "request %d to port %d failed\n", i, port);
      return 1;
    }
    times.push_back(micros_since(start));
  }
  if (fd >= 0) ::close(fd);
  std::printf("%.1f %.1f\n", percentile(times, 0.5), percentile(times, 0.99));
  return 0;
}

int first_answer(int port, const std::string& token, int runs, char** program) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(program[0], program);
      ::_exit(127);
    }
    bool answered = false;
    while (!answered && micros_since(start) < 10e6) {
      const int fd = connect_to(port);
      if (fd >= 0) {
        std::string pending;
        answered = send_all(fd, get_request("/ping", token)) && read_answer(fd, pending) == 200;
        ::close(fd);
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = micros_since(start);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!answered) {
      std::fprintf(stderr, "%s never answered on port %d\n", program[0], port);
      return 1;
    }
    times.push_back(took);
    // The next run must not meet this one's socket.
    for (int fd; (fd = connect_to(port)) >= 0;) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::printf("%.1f\n", percentile(times, 0.5));
  return 0;
}

int capture(int port, const std::string& token, const std::string& body_file, const std::string& log_file,
            long long bytes) {
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  const std::string request = "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quarry-Helper-Token: " + token +
                              "\r\nContent-Length: " + std::to_string(body.str().size()) + "\r\n\r\n" + body.str();
  // The start answers after its settling time; the flood runs meanwhile, so
  // the log file is watched from the moment the request leaves.
  const auto start = Clock::now();
  const int fd = connect_to(port);
  std::string pending;
  int status = 0;
  std::thread starter([&] { status = fd < 0 || !send_all(fd, request) ? 0 : read_answer(fd, pending); });
  double took = 0;
  for (;;) {
    struct stat st {};
    if (::stat(log_file.c_str(), &st) == 0 && st.st_size >= bytes) break;
    if (micros_since(start) > 120e6) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  took = micros_since(start);
  starter.join();
  if (status != 200 || took > 120e6) {
    std::fprintf(stderr, "the start failed or the log file never reached %lld bytes\n", bytes);
    return 1;
  }
  std::printf("%.3f\n", took / 1e6);
  (void)send_all(fd, "POST /stop?force=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quarry-Helper-Token: " + token +
                         "\r\nContent-Length: 0\r\n\r\n");
  (void)read_answer(fd, pending);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "free-port") return free_port();
  if (command == "latency" && argc >= 6) {
    return latency(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argv[5],
                   argc > 6 && std::string(argv[6]) == "fresh");
  }
  if (command == "first-answer" && argc >= 7 && std::string(argv[5]) == "--") {
    return first_answer(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), argv + 6);
  }
  if (command == "capture" && argc == 7)
    return capture(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoll(argv[6]));
  std::fprintf(stderr, "usage: see the head of bench/bench_client.cc\n");
  return 2;
}
