// The control endpoint: an HTTP/1.1 server on 127.0.0.1 whose own thread
// accepts connections and parses request headers, and hands each request to
// the one consumer (the request loop) through a queue.
//
// Limits that keep an elevated service answering under abuse (none changes
// an answer to a well-formed request):
//   - request headers: at most 16 KiB, complete within 10 s of the first
//     wait (a slow or silent client cannot hold a connection);
//   - start body: at most 1 MiB (larger ones read as too large: the fixed
//     400 answer), complete within 10 s;
//   - at most 64 connections; at the cap, the longest-idle connection (one
//     waiting for its next request with nothing received) is closed to make
//     room, else the new one is refused.
// Failed accepts are reported to the consumer; accepting resumes once the
// consumer has taken the report, so a failing accept never spins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "control/control_request.h"

namespace quarry::helper {

inline constexpr std::size_t HEADER_LIMIT = 16 * 1024;
inline constexpr std::size_t BODY_LIMIT = 1024 * 1024;
inline constexpr std::chrono::seconds READ_TIMEOUT{10};
inline constexpr std::size_t CONNECTION_LIMIT = 64;
inline constexpr int LISTEN_BACKLOG = 128;
inline constexpr std::chrono::seconds CLOSE_GRACE{1};
inline constexpr std::chrono::microseconds NEXT_REQUEST_SPIN{200};

class Endpoint {
 public:
  struct Event {
    std::unique_ptr<control::ControlRequest> request;  // or
    std::optional<Error> accept_error;
  };

  // Binds 127.0.0.1:`port` (exclusively on Windows) and starts serving.
  // Fails with the system's error text.
  static Result<std::unique_ptr<Endpoint>> open(std::uint16_t port);

  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The next request or accept failure, waiting up to `timeout` (no limit
  // when none is given) or until interrupt() is called (then nothing, at once).
  std::optional<Event> next(std::optional<std::chrono::milliseconds> timeout);

  // Ends the consumer's current or next wait in next(). Any thread.
  void interrupt();

  // Stops accepting, writes out the answers already given (for at most
  // CLOSE_GRACE), closes every connection and ends the server's thread.
  void close();

  std::uint16_t port() const;

  struct Core;

 private:
  explicit Endpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quarry::helper
