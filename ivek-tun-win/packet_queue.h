// A bounded queue of packets between an operating-system thread of the adapter and coroutines of
// the engine's runtime. Producers and consumers may be either: coroutines wait (`push`, `pop`)
// without blocking their thread, threads offer without waiting (`try_push`) or block
// (`pop_batch`). One mutex, held only to move packets in or out; suspended coroutines are resumed
// on their own executors. Thread-safe.
//
// Closing is final: producers are refused from then on, a coroutine consumer still receives what
// was queued before it learns of the end, and a blocked thread returns at once.
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ivek::tun {

// One IP datagram exactly as the adapter delivers or accepts it.
using Packet = std::vector<std::uint8_t>;

class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Queues `packet` unless the queue is full or closed (false: the caller drops it).
  bool try_push(Packet&& packet);
  // Queues `packet`, waiting while the queue is full; false once the queue is closed.
  asio::awaitable<bool> push(Packet packet);

  // The oldest packet, or nothing when the queue is empty.
  std::optional<Packet> try_pop();
  // The oldest packet, waiting while the queue is empty; nothing once it is closed and empty.
  asio::awaitable<std::optional<Packet>> pop();

  // For a thread: blocks until packets are queued, then moves up to `max` of them into `out`.
  // False once the queue is closed; what is still queued then stays unread.
  bool pop_batch(std::vector<Packet>& out, std::size_t max);

  // Refuses producers from now on and wakes everything that waits.
  void close();
  [[nodiscard]] bool closed() const;

 private:
  using Waiter = std::move_only_function<void()>;
  enum class WaitFor : std::uint8_t { kSpace, kPackets };

  // Suspends the calling coroutine until woken for `what`, unless that is already there.
  asio::awaitable<void> wait(WaitFor what);
  // Under the lock: the waiter to resume (if any) after a change that made `what` available.
  std::optional<Waiter> take_waiter(WaitFor what);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable thread_consumer_;
  std::size_t blocked_threads_ = 0;
  std::deque<Packet> packets_;
  std::deque<Waiter> space_waiters_;
  std::deque<Waiter> packet_waiters_;
  bool closed_ = false;
};

}  // namespace ivek::tun
