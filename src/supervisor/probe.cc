/*
 * Asks an HTTP API for its version and turns the answer into a yes or no. The URL is split into
 * host, port and path, then resolving, connecting, writing and reading run as a chain of
 * asynchronous steps on a local io_context. The call blocks while that context runs, and a step
 * that fails ends the chain with the answer still false.
 */
#include "supervisor/probe.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "common/text.h"

namespace quarry::supervisor {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::optional<HttpTarget> parse_http_url(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size() || !equals_ignore_ascii_case(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::string rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  HttpTarget target;
  target.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // User information before the host is refused, not stripped.
  if (authority.find('@') != std::string::npos || authority.empty()) return std::nullopt;
  if (authority.front() == '[') {  // [IPv6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    // After the closing bracket only a port may follow, so "[::1]x" is refused.
    if (!after.empty() && after.front() != ':') return std::nullopt;
    target.port = after.empty() ? "80" : after.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    target.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  // The order matters: the length and digit tests come before std::stoul, which would throw on
  // text that is no number or is too large.
  if (target.host.empty() || target.port.empty() || target.port.size() > 5 ||
      target.port.find_first_not_of("0123456789") != std::string::npos || std::stoul(target.port) > 65535) {
    return std::nullopt;
  }
  return target;
}

bool probe_api_ready(const std::string& address, const std::optional<std::string>& secret) {
  std::string url = address;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/version";
  const std::optional<HttpTarget> target = parse_http_url(url);
  if (!target) return false;

  net::io_context io;
  tcp::resolver resolver(io);
  boost::beast::tcp_stream stream(io);
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, target->path, 11};
  http::response<http::string_body> response;
  request.set(http::field::host, target->host + ":" + target->port);
  if (secret && !trim_unicode_whitespace(*secret).empty()) {
    request.set(http::field::authorization, "Bearer " + *secret);
  }
  // A fixed point in time, not a duration, so each later step gets only what the earlier ones left
  // over.
  const auto deadline = std::chrono::steady_clock::now() + PROBE_TIMEOUT;
  bool ready = false;

  // Each step starts the next from its own completion handler. The handlers hold references to
  // this function's locals, so the context must run before the function returns.
  const auto exchange = [&](const tcp::resolver::results_type& results) {
    stream.expires_at(deadline);
    stream.async_connect(results, [&](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) return;
      http::async_write(stream, request, [&](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        http::async_read(stream, buffer, response, [&](boost::system::error_code ec, std::size_t) {
          if (ec) return;
          const unsigned status = response.result_int();
          ready = (status >= 200 && status <= 299) || status == 401 || status == 403 || status == 404 || status == 405;
        });
      });
    });
  };

  // One limit for the whole exchange: the resolver is cancelled by a timer,
  // the stream's own expiry covers connect, write and read. A numeric
  // address needs no resolver at all.
  net::steady_timer resolve_timer(io, deadline);
  boost::system::error_code numeric_error;
  // A failed parse is no error here; it only means that the host is a name and has to be resolved.
  const net::ip::address numeric = net::ip::make_address(target->host, numeric_error);
  if (!numeric_error) {
    const unsigned short port = static_cast<unsigned short>(std::stoul(target->port));
    // Wraps the one endpoint as a resolver result, so that both branches share the same exchange.
    // The cast above cannot cut the port, which parse_http_url() limits to 65535.
    exchange(tcp::resolver::results_type::create(tcp::endpoint(numeric, port), target->host, target->port));
  } else {
    resolve_timer.async_wait([&](boost::system::error_code ec) {
      // When the timer is cancelled, the handler still runs, but with an error code, and must then
      // leave the resolver alone.
      if (!ec) resolver.cancel();
    });
    resolver.async_resolve(target->host, target->port,
                           [&](boost::system::error_code ec, tcp::resolver::results_type results) {
                             // Without this the pending timer would count as work and keep
                             // run_for() going until the deadline, even after a quick answer.
                             resolve_timer.cancel();
                             if (!ec) exchange(results);
                           });
  }
  // A guard beyond the limit, should a cancellation not arrive.
  io.run_for(PROBE_TIMEOUT + std::chrono::milliseconds(500));
  // The handlers ran inside run_for() on this thread, so the flag needs no lock.
  return ready;
}

}  // namespace quarry::supervisor
