// The helper keeps answering an authorised ping while it is being abused.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "helper/endpoint.h"
#include "control/handle_request.h"
#include "support/http_client.h"
#include "support/test_support.h"

namespace quarry::helper {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each test puts one kind of load on the endpoint, such as idle connections, a header sent byte by
// byte or a long pipelined burst, and then calls ping_fast to see that an authorised client is
// still served. ServedEndpoint runs the endpoint inside the test process, so the tests reach it
// over loopback sockets while its thread takes events and passes the requests to the handler. The
// handler's context and the header below must hold the same token, which a ping also returns as
// its body.
const std::vector<std::pair<std::string, std::string>> kAuth = {{"X-Quarry-Helper-Token", "t0ken"}};

// The endpoint with the real request handler on a loop thread of its own.
class ServedEndpoint {
 public:
  ServedEndpoint() {
    // Port 0 lets the system pick a free port; the tests read the real one through port().
    Result<std::unique_ptr<Endpoint>> endpoint = Endpoint::open(0);
    EXPECT_TRUE(endpoint);
    endpoint_ = std::move(*endpoint);
    loop_ = std::thread([this] {
      while (!stop_) {
        // The wait is bounded so that the loop looks at stop_ again even when no request comes;
        // otherwise the join in the destructor could hang.
        std::optional<Endpoint::Event> event = endpoint_->next(std::chrono::milliseconds(100));
        if (event && event->request) (void)control::handle_request(context_, std::move(event->request));
      }
    });
  }
  ~ServedEndpoint() {
    // The order matters: the loop thread uses endpoint_ until it has been joined, so closing comes
    // last.
    stop_ = true;
    loop_.join();
    endpoint_->close();
  }
  std::uint16_t port() const { return endpoint_->port(); }

  // An authorised ping answered within one second.
  bool ping_fast() {
    const auto start = Clock::now();
    const test::HttpAnswer a = test::http_request(port(), "GET", "/ping", kAuth, "", std::chrono::milliseconds(1000));
    return a.status == 200 && a.body == "t0ken" && Clock::now() - start < std::chrono::seconds(1);
  }

 private:
  // The loop does not read this flag; it ends on stop_ alone. It stands before context_, whose
  // initialiser uses it, because members are initialised in declaration order.
  std::atomic<bool> stop_requested_{false};
  control::ControlContext context_{"t0ken", std::make_shared<supervisor::SupervisorState>(), stop_requested_};
  std::unique_ptr<Endpoint> endpoint_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST(EndpointAbuseTest, ManyIdleConnections) {
  ServedEndpoint served;
  net::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 500; ++i) {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), served.port()), ec);
    if (!ec) idle.push_back(std::move(s));
  }
  // Up to 99 of the 500 connects may fail. The sockets stay open in the vector until the test
  // ends.
  EXPECT_GT(idle.size(), 400u);
  test::sleep_ms(200);
  EXPECT_TRUE(served.ping_fast());
}

TEST(EndpointAbuseTest, SlowAndHugeHeaders) {
  ServedEndpoint served;
  std::atomic<bool> done{false};
  std::thread slow([&] {
    net::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), served.port()), ec);
    // The blank line that ends a header is left out, so this request stays incomplete. Its 50
    // bytes, one per 100 ms, take about five seconds.
    const std::string request = "GET /ping HTTP/1.1\r\nX-Quarry-Helper-Token: t0ken\r\n";
    for (char c : request) {
      if (done || ec) break;
      net::write(s, net::buffer(&c, 1), ec);
      test::sleep_ms(100);
    }
  });
  const std::string huge = "GET /ping HTTP/1.1\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  EXPECT_EQ(test::raw_exchange(served.port(), huge).find("200"), std::string::npos);
  EXPECT_TRUE(served.ping_fast());
  // Set before the join, so the slow thread stops at its next byte instead of sending the rest.
  done = true;
  slow.join();
}

TEST(EndpointAbuseTest, TenThousandUnauthorisedRequests) {
  ServedEndpoint served;
  std::string burst;
  for (int i = 0; i < 10000; ++i) burst += "GET /stop HTTP/1.1\r\nHost: x\r\n\r\n";
  // Only this last request asks for the connection to be closed; the 10000 before it share the
  // connection. Together they must give 10001 refusals.
  burst += "GET /shutdown HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string answers = test::raw_exchange(served.port(), burst, std::chrono::milliseconds(60000));
  std::size_t count = 0;
  for (std::size_t at = answers.find("401 Unauthorized"); at != std::string::npos;
       at = answers.find("401 Unauthorized", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 10001u);
  EXPECT_EQ(answers.find("200 OK"), std::string::npos);
  EXPECT_TRUE(served.ping_fast());
}

TEST(EndpointAbuseTest, ClientClosesMidBody) {
  ServedEndpoint served;
  // Promises 100 bytes of body and sends 9.
  const std::string partial =
      "POST /start HTTP/1.1\r\nHost: x\r\nX-Quarry-Helper-Token: t0ken\r\nContent-Length: 100\r\n\r\n{\"singBox";
  {
    net::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), served.port()));
    net::write(s, net::buffer(partial));
  }  // closed mid-body
  test::sleep_ms(100);
  EXPECT_TRUE(served.ping_fast());
}

}  // namespace
}  // namespace quarry::helper
