// The resolver over a scripted lookup: names starting with "slow" block until the test releases
// them, others answer at once.
#include "ivek-cloak/io/host_resolver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ivek-cloak/testing/io_threads.h"

namespace ivek {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ScriptedLookup {
 public:
  std::expected<std::vector<IpAddress>, std::error_code> operator()(const std::string& name) {
    ++calls;
    if (name == "missing") return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    if (name.starts_with("slow")) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [&] { return released; });
    }
    return std::vector{IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(name.size()))};
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released = true;
    }
    released_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released = false;
};

std::string text_of(const std::expected<std::vector<IpAddress>, IoError>& r) {
  if (!r) return r.error().message;
  std::string out;
  for (const auto& ip : *r) out += ip.to_string() + " ";
  return out;
}

TEST(HostResolver, SlowNamesNeitherHoldOthersNorOutliveTheirDeadline) {
  testing::IoThreads rt;
  auto script = std::make_shared<ScriptedLookup>();
  HostResolver resolver({.num_threads = 8}, [script](const std::string& n) { return (*script)(n); });
  std::vector<std::future<std::expected<std::vector<IpAddress>, IoError>>> slow;
  for (const char* name : {"slow1", "slow22", "slow333", "slow4444"}) {
    slow.push_back(asio::co_spawn(rt.io(), resolver.resolve(name, Clock::now() + 300ms), asio::use_future));
  }
  // Served at once although four lookups are stuck.
  auto fast = asio::co_spawn(rt.io(), resolver.resolve("localhost", Clock::now() + 10s), asio::use_future);
  ASSERT_EQ(fast.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(text_of(fast.get()), "192.0.2.9 ");
  // Each slow caller gets its timeout, not the lookup's end.
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text_of(f.get()), "resolve: timed out");
  }
  // The lookups finish in the background and fill the cache: no new lookup for them.
  script->release();
  const int calls = [&] {
    for (int i = 0; i < 1000 && text_of(rt.run(resolver.resolve("slow1", Clock::now() + 1s))) != "192.0.2.5 "; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return script->calls.load();
  }();
  EXPECT_EQ(text_of(rt.run(resolver.resolve("slow22", Clock::now() + 1s))), "192.0.2.6 ");
  EXPECT_EQ(script->calls.load(), calls);
  EXPECT_EQ(text_of(rt.run(resolver.resolve("missing", Clock::now() + 1s))),
            "resolve: " + std::make_error_code(std::errc::host_unreachable).message());
}

}  // namespace
}  // namespace ivek
