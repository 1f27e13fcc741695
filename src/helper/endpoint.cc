#include "helper/endpoint.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace quarry::helper {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

}  // namespace

struct Endpoint::Core {
  net::io_context io;  // first: destroyed last, with the handlers it still holds
  tcp::acceptor acceptor{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::future<void> finished;  // ready when the server thread's loop has ended
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  std::list<std::weak_ptr<Session>> sessions;  // server thread only
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> queue;
  std::atomic<std::size_t> queued{0};  // the queue's length, read without the lock
  bool busy = false;                   // the consumer's last wait found a request
  bool interrupted = false;            // under the mutex: end the consumer's wait

  void push(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(event));
      queued.fetch_add(1, std::memory_order_release);
    }
    ready.notify_one();
  }
  void accept();
  void admit(tcp::socket socket);
};

namespace {

// One connection. Lives on the server thread; the request handed to the
// consumer reaches it only through posted work.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Endpoint::Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

  void read_header() {
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    // The body cap applies when the body is read, so that an oversized
    // start is answered (400) instead of dropped with its header.
    parser_->body_limit(boost::none);
    reading_header_ = true;
    idle_since_ = Clock::now();
    stream_.expires_after(READ_TIMEOUT);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Waiting for its next request with nothing received: may make room.
  bool idle() const { return reading_header_ && buffer_.size() == 0 && parser_ && !parser_->got_some(); }
  Clock::time_point idle_since() const { return idle_since_; }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Closes now, or once the answer being written is out.
  void finish() {
    if (writing_) {
      close_after_write_ = true;
    } else {
      close();
    }
  }

  void read_body(std::shared_ptr<std::promise<control::BodyRead>> done) {
    const auto& request = parser_->get();
    const auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim, done](beast::error_code ec, std::size_t) {
                          if (ec) return done->set_value({control::BodyRead::Outcome::failed, "", ec.message()});
                          self->read_rest_of_body(done);
                        });
      return;
    }
    read_rest_of_body(done);
  }

  void write(unsigned status, std::string content_type, std::string body) {
    const auto& request = parser_->get();
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), request.version());
    if (!content_type.empty()) response->set(http::field::content_type, content_type);
    response->body() = std::move(body);
    response->prepare_payload();
    // A body left unread cannot be skipped safely: close after answering.
    const bool keep_alive = request.keep_alive() && parser_->is_done();
    response->keep_alive(keep_alive);
    stream_.expires_after(READ_TIMEOUT);
    writing_ = true;
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, keep_alive](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (!ec && keep_alive && !self->close_after_write_) {
                          self->read_header();
                        } else {
                          self->close();
                        }
                      });
  }

  const http::request<http::string_body>& request() const { return parser_->get(); }

 private:
  void on_header(beast::error_code ec);

  void read_rest_of_body(std::shared_ptr<std::promise<control::BodyRead>> done) {
    const auto length = parser_->content_length();
    if (length && *length > BODY_LIMIT) return done->set_value({control::BodyRead::Outcome::too_large, "", ""});
    parser_->body_limit(BODY_LIMIT);
    stream_.expires_after(READ_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
      self->stream_.expires_never();
      if (ec == http::error::body_limit) return done->set_value({control::BodyRead::Outcome::too_large, "", ""});
      if (ec) return done->set_value({control::BodyRead::Outcome::failed, "", ec.message()});
      done->set_value({control::BodyRead::Outcome::ok, std::move(self->parser_->get().body()), ""});
    });
  }

  Endpoint::Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool reading_header_ = false;
  bool writing_ = false;
  bool close_after_write_ = false;
  Clock::time_point idle_since_;
};

// A request as the consumer sees it. Its calls cross to the server thread:
// reading the body waits there for the outcome, the answer is only posted.
class Request final : public control::ControlRequest {
 public:
  Request(std::shared_ptr<Session> session, net::io_context& io, std::shared_ptr<std::atomic<bool>> closed)
      : session_(std::move(session)), io_(io), closed_(std::move(closed)) {
    const auto& r = session_->request();
    method_ = std::string(r.method_string());
    target_ = std::string(r.target());
    for (const auto& field : r) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  ~Request() override {
    if (answered_ || *closed_) return;
    // Dropped unanswered: an empty 500.
    net::post(io_, [session = session_] { session->write(500, "", ""); });
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const override { return headers_; }

  control::BodyRead read_body() override {
    if (*closed_) return {control::BodyRead::Outcome::failed, "", "endpoint closed"};
    auto done = std::make_shared<std::promise<control::BodyRead>>();
    std::future<control::BodyRead> result = done->get_future();
    net::post(io_, [session = session_, done] { session->read_body(done); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return {control::BodyRead::Outcome::failed, "", "endpoint closed"};
    }
  }

  Status respond(unsigned status, const std::string& content_type, const std::string& body) override {
    if (answered_) return make_error("already answered");
    answered_ = true;
    if (*closed_) return make_error("endpoint closed");
    // The server thread writes the answer; the consumer goes on to the next
    // request at once instead of waiting for the bytes to leave.
    net::post(io_, [session = session_, status, content_type, body]() mutable {
      session->write(status, std::move(content_type), std::move(body));
    });
    return {};
  }

 private:
  std::shared_ptr<Session> session_;
  net::io_context& io_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::string method_, target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool answered_ = false;
};

void Session::on_header(beast::error_code ec) {
  reading_header_ = false;
  if (ec) {
    close();  // time-out, end of stream, or a request we cannot parse
    return;
  }
  stream_.expires_never();  // the consumer decides how long it takes
  core_.push(Endpoint::Event{std::make_unique<Request>(shared_from_this(), core_.io, core_.closed), std::nullopt});
}

}  // namespace

void Endpoint::Core::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (*closed || ec == net::error::operation_aborted) return;
    if (ec) {
      // Reported, and resumed once the consumer has taken the report.
      push(Event{nullptr, platform::system_error(ec.value())});
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Endpoint::Core::admit(tcp::socket socket) {
  sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
  if (sessions.size() >= CONNECTION_LIMIT) {
    std::shared_ptr<Session> oldest;
    for (const auto& weak : sessions) {
      const std::shared_ptr<Session> s = weak.lock();
      if (s && s->idle() && (!oldest || s->idle_since() < oldest->idle_since())) oldest = s;
    }
    if (!oldest) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    oldest->close();
  }
  // Each answer leaves in one write; it must not wait for the peer's
  // acknowledgement of the previous one.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  sessions.push_back(session);
  session->read_header();
}

Result<std::unique_ptr<Endpoint>> Endpoint::open(std::uint16_t port) {
  auto core = std::make_shared<Core>();
  beast::error_code ec;
  const tcp::endpoint where(net::ip::make_address_v4("127.0.0.1"), port);
  core->acceptor.open(where.protocol(), ec);
  if (!ec) {
#ifdef _WIN32
    // No other process may bind the same port, whatever options it uses.
    using exclusive_address_use = net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    core->acceptor.set_option(exclusive_address_use(true), ec);
#else
    core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  }
  if (!ec) core->acceptor.bind(where, ec);
  if (!ec) core->acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return platform::system_error(ec.value());
  core->port = core->acceptor.local_endpoint().port();
  core->work.emplace(core->io.get_executor());
  core->accept();
  std::promise<void> finished;
  core->finished = finished.get_future();
  core->thread = std::thread([io = &core->io, finished = std::move(finished)]() mutable {
    // Like io->run(), but right after some work it looks for more awake for a
    // moment before it sleeps in the reactor: the answer the loop posts a few
    // microseconds later then needs no wake-up of this thread.
    auto last_work = Clock::now();
    while (!io->stopped()) {
      if (io->poll() != 0) {
        last_work = Clock::now();
      } else if (Clock::now() - last_work < NEXT_REQUEST_SPIN) {
        std::this_thread::yield();
      } else {
        io->run_one();
        last_work = Clock::now();
      }
    }
    finished.set_value();
  });
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(core)));
}

Endpoint::~Endpoint() { close(); }

std::uint16_t Endpoint::port() const { return core_->port; }

std::optional<Endpoint::Event> Endpoint::next(std::optional<std::chrono::milliseconds> timeout) {
  // Right after a request, the next one of a busy client is usually on its
  // way: waiting for it awake saves a sleep and a wake-up per request.
  if (core_->busy) {
    const auto until = Clock::now() + NEXT_REQUEST_SPIN;
    while (core_->queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(core_->mutex);
  const auto ready = [&] { return !core_->queue.empty() || core_->interrupted; };
  if (timeout) {
    core_->ready.wait_for(lock, *timeout, ready);
  } else {
    core_->ready.wait(lock, ready);
  }
  core_->interrupted = false;
  core_->busy = !core_->queue.empty();
  if (!core_->busy) return std::nullopt;
  Event event = std::move(core_->queue.front());
  core_->queue.pop_front();
  core_->queued.fetch_sub(1, std::memory_order_relaxed);
  lock.unlock();
  if (event.accept_error) net::post(core_->io, [core = core_.get()] { core->accept(); });
  return event;
}

void Endpoint::interrupt() {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->interrupted = true;
  }
  core_->ready.notify_all();
}

void Endpoint::close() {
  if (core_->closed->exchange(true)) return;
  // Answers already handed over (the one to "shutdown" among them) are
  // written out first; a client that does not take its answer within a
  // second is cut off.
  net::post(core_->io, [core = core_.get()] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    for (const auto& weak : core->sessions) {
      if (const auto s = weak.lock()) s->finish();
    }
    core->work.reset();
  });
  if (core_->thread.joinable()) {
    if (core_->finished.wait_for(CLOSE_GRACE) != std::future_status::ready) core_->io.stop();
    core_->thread.join();
  }
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->queue.clear();
  core_->queued = 0;
}

}  // namespace quarry::helper
