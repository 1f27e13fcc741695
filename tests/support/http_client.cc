#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace quarry::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                        std::chrono::milliseconds limit) {
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  // insert adds a field without replacing one of the same name, so a repeated header is sent
  // twice.
  for (const auto& [name, value] : headers) request.insert(name, value);
  request.body() = body;
  // Derives Content-Length from the body, so it must follow the body assignment.
  request.prepare_payload();
  http::response<http::string_body> response;
  HttpAnswer answer;
  // Set once, the deadline covers connecting, writing and reading together.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        // Reached only after a complete response; a broken one leaves status 0.
        answer.status = static_cast<int>(response.result_int());
        answer.content_type = std::string(response[http::field::content_type]);
        answer.body = response.body();
      });
    });
  });
  io.run();
  return answer;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  net::io_context io;
  beast::tcp_stream stream(io);
  std::string received;
  std::array<char, 4096> chunk{};
  std::function<void()> read_more = [&] {
    stream.async_read_some(net::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      // Appended before the error check, so bytes that arrive with the final result are kept.
      received.append(chunk.data(), n);
      if (!ec) read_more();
    });
  };
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    net::async_write(stream, net::buffer(bytes), [&](beast::error_code ec, std::size_t) {
      if (!ec) read_more();
    });
  });
  io.run();
  return received;
}

std::uint16_t free_port() {
  net::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
  // caller but does not reserve it.
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quarry::test
