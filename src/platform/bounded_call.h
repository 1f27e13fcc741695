// Work that may block for good (a cross-process call into another
// program's thread), run on a thread of its own and waited for at most a
// bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quarry::platform {

// Runs `work` (returning a T) on a new detached thread and returns its
// result, or nothing when `bound` passes first or no thread can be had. The
// work may outlive the call: it must own everything it touches (captured by
// value or through shared ownership), and it ends with the process at the
// latest.
template <class T, class Work>
std::optional<T> call_with_bound(Work work, std::chrono::milliseconds bound) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      T value = work();
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = std::move(value);
      }
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->done.wait_for(lock, bound, [&] { return shared->result.has_value(); });
  return shared->result;
}

}  // namespace quarry::platform
