#include "ivek-tun-win/packet_queue.h"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace ivek::tun {

PacketQueue::PacketQueue(std::size_t capacity) : capacity_(capacity) {}

std::optional<PacketQueue::Waiter> PacketQueue::take_waiter(WaitFor what) {
  auto& waiters = what == WaitFor::kSpace ? space_waiters_ : packet_waiters_;
  if (waiters.empty()) return std::nullopt;
  Waiter w = std::move(waiters.front());
  waiters.pop_front();
  return w;
}

asio::awaitable<void> PacketQueue::wait(WaitFor what) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, what](auto handler) {
        // The waiter keeps its executor's work counted, so the runtime does not run out of work
        // while a coroutine waits on a thread of ours.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::unique_lock lock(mutex_);
        const bool ready = closed_ || (what == WaitFor::kSpace ? packets_.size() < capacity_ : !packets_.empty());
        if (ready) {
          lock.unlock();
          asio::post(executor, std::move(handler));
          return;
        }
        (what == WaitFor::kSpace ? space_waiters_ : packet_waiters_)
            .push_back([h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); });
      },
      asio::use_awaitable);
}

bool PacketQueue::try_push(Packet&& packet) {
  std::optional<Waiter> consumer;
  bool wake_thread = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || packets_.size() >= capacity_) return false;
    packets_.push_back(std::move(packet));
    consumer = take_waiter(WaitFor::kPackets);
    wake_thread = blocked_threads_ > 0;
  }
  if (consumer) (*consumer)();
  if (wake_thread) thread_consumer_.notify_one();
  return true;
}

asio::awaitable<bool> PacketQueue::push(Packet packet) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
    }
    if (try_push(std::move(packet))) co_return true;
    // try_push leaves the packet alone when it refuses it.
    co_await wait(WaitFor::kSpace);
  }
}

std::optional<Packet> PacketQueue::try_pop() {
  std::optional<Waiter> producer;
  std::optional<Packet> packet;
  {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return std::nullopt;
    packet = std::move(packets_.front());
    packets_.pop_front();
    producer = take_waiter(WaitFor::kSpace);
  }
  if (producer) (*producer)();
  return packet;
}

asio::awaitable<std::optional<Packet>> PacketQueue::pop() {
  for (;;) {
    if (auto packet = try_pop()) co_return packet;
    if (closed()) {
      // A packet may have been queued between the two looks.
      co_return try_pop();
    }
    co_await wait(WaitFor::kPackets);
  }
}

bool PacketQueue::pop_batch(std::vector<Packet>& out, std::size_t max) {
  std::vector<Waiter> producers;
  {
    std::unique_lock lock(mutex_);
    ++blocked_threads_;
    thread_consumer_.wait(lock, [&] { return closed_ || !packets_.empty(); });
    --blocked_threads_;
    if (closed_) return false;
    while (!packets_.empty() && out.size() < max) {
      out.push_back(std::move(packets_.front()));
      packets_.pop_front();
      if (auto w = take_waiter(WaitFor::kSpace)) producers.push_back(std::move(*w));
    }
  }
  for (auto& w : producers) w();
  return true;
}

void PacketQueue::close() {
  std::deque<Waiter> space, packets;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    space.swap(space_waiters_);
    packets.swap(packet_waiters_);
  }
  thread_consumer_.notify_all();
  for (auto& w : space) w();
  for (auto& w : packets) w();
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace ivek::tun
