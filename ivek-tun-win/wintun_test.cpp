// The adapter logic against scripted entry points: the open outcomes and their order, every
// failure row, the receive thread's polling and dropping, the send thread, and the teardown order.
// The real device is exercised in wintun_linux_test.cpp.
#include "ivek-tun-win/wintun.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ivek::tun {
namespace {

using namespace std::chrono_literals;

// --- Scripted entry points. Wintun's functions carry no context, so the script is one object
// that the fake functions find through a pointer; each test installs its own. ---

struct Script {
  // Load
  std::string load_error;  // non-empty: the library does not load
  // Adapters
  std::deque<bool> open_results;  // one per WintunOpenAdapter call; missing entries fail
  bool create_ok = true;
  bool interface_ok = true;
  bool session_ok = true;
  std::uint32_t version = 0x0000000E;  // 0.14
  // Ring
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Packet> ring;
  bool ring_broken = false;  // receive fails with an error other than "no more items"
  bool shutdown = false;
  bool send_slots = true;
  std::size_t written = 0;
  // What happened, in order (ring calls are counted instead).
  std::vector<std::string> calls;
  int receive_calls = 0, empty_receives_before_wait = 0, max_empty_run = 0, released = 0;
  int waits = 0;
};

Script* g_script = nullptr;
thread_local std::uint32_t t_last_error = 0;
constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kOtherError = 5;
int g_adapter_token, g_session_token;  // addresses only

void record(const std::string& call) {
  std::lock_guard lock(g_script->mutex);
  g_script->calls.push_back(call);
}

WintunAdapterHandle fake_create(const WintunChar*, const WintunChar* type, const WintunGuid*) {
  record("create " + from_wintun_string(type));
  return g_script->create_ok ? reinterpret_cast<WintunAdapterHandle>(&g_adapter_token) : nullptr;
}
WintunAdapterHandle fake_open(const WintunChar* name) {
  record("open " + from_wintun_string(name));
  bool ok = false;
  if (!g_script->open_results.empty()) {
    ok = g_script->open_results.front();
    g_script->open_results.pop_front();
  }
  return ok ? reinterpret_cast<WintunAdapterHandle>(&g_adapter_token) : nullptr;
}
void fake_close(WintunAdapterHandle) { record("close"); }
int fake_delete_driver() { return 1; }
void fake_luid(WintunAdapterHandle, std::uint64_t* luid) { *luid = 1; }
std::uint32_t fake_version() {
  t_last_error = kOtherError;
  return g_script->version;
}
void fake_set_logger(WintunLoggerCallback) { record("set_logger"); }
WintunSessionHandle fake_start(WintunAdapterHandle, std::uint32_t capacity) {
  record("start " + std::to_string(capacity));
  return g_script->session_ok ? reinterpret_cast<WintunSessionHandle>(&g_session_token) : nullptr;
}
void fake_end(WintunSessionHandle) { record("end"); }
WintunEvent fake_read_event(WintunSessionHandle) { return WintunEvent{}; }
std::uint8_t* fake_receive(WintunSessionHandle, std::uint32_t* size) {
  static thread_local Packet slot;
  std::lock_guard lock(g_script->mutex);
  Script& s = *g_script;
  ++s.receive_calls;
  if (s.ring_broken) {
    t_last_error = kOtherError;
    return nullptr;
  }
  if (s.ring.empty()) {
    s.max_empty_run = std::max(s.max_empty_run, ++s.empty_receives_before_wait);
    t_last_error = kNoMoreItems;
    return nullptr;
  }
  s.empty_receives_before_wait = 0;
  slot = std::move(s.ring.front());
  s.ring.pop_front();
  *size = static_cast<std::uint32_t>(slot.size());
  return slot.data();
}
void fake_release(WintunSessionHandle, const std::uint8_t*) {
  std::lock_guard lock(g_script->mutex);
  ++g_script->released;
}
std::uint8_t* fake_allocate(WintunSessionHandle, std::uint32_t size) {
  static thread_local Packet slot;
  if (!g_script->send_slots) return nullptr;
  slot.assign(size, 0);
  return slot.data();
}
void fake_send(WintunSessionHandle, const std::uint8_t*) {
  std::lock_guard lock(g_script->mutex);
  ++g_script->written;
}

constexpr WintunEntryPoints kFakeEntryPoints{fake_create, fake_open,  fake_close,      fake_delete_driver,
                                             fake_luid,   fake_version, fake_set_logger, fake_start,
                                             fake_end,    fake_read_event, fake_receive, fake_release,
                                             fake_allocate, fake_send};

class FakeLibrary final : public WintunLibrary {
 public:
  const WintunEntryPoints& api() const noexcept override { return kFakeEntryPoints; }
  std::uint32_t last_error() const noexcept override { return t_last_error; }
  std::string error_text(std::uint32_t error) const override { return "system error " + std::to_string(error); }
  std::uint32_t no_more_items() const noexcept override { return kNoMoreItems; }
  std::expected<WintunEvent, std::uint32_t> create_event() const override { return WintunEvent{}; }
  void set_event(WintunEvent) const noexcept override {
    std::lock_guard lock(g_script->mutex);
    g_script->shutdown = true;
    g_script->changed.notify_all();
  }
  void close_event(WintunEvent) const noexcept override { record("close_event"); }
  WaitResult wait_any(WintunEvent, WintunEvent) const noexcept override {
    std::unique_lock lock(g_script->mutex);
    Script& s = *g_script;
    ++s.waits;
    s.empty_receives_before_wait = 0;
    s.changed.wait(lock, [&] { return s.shutdown || !s.ring.empty() || s.ring_broken; });
    return s.shutdown ? WaitResult::kShutdown : WaitResult::kReadable;
  }
  WintunGuid new_guid() const noexcept override { return {}; }
  std::expected<AdapterInterface, std::string> find_interface(const WintunString&, bool with_guid) const override {
    record(with_guid ? "lookup with guid" : "lookup");
    if (!g_script->interface_ok) return std::unexpected("Element not found. (os error 1168)");
    return AdapterInterface{7, 12, {}};
  }
  void name_current_thread(const char*) const noexcept override {}
};

class FakeProvider final : public WintunProvider {
 public:
  std::expected<std::shared_ptr<const WintunLibrary>, std::string> load() override {
    record("load");
    if (!g_script->load_error.empty()) return std::unexpected(g_script->load_error);
    return std::make_shared<const FakeLibrary>();
  }
};

class WintunFake : public ::testing::Test {
 protected:
  void SetUp() override { g_script = &script_; }
  void TearDown() override { g_script = nullptr; }

  std::expected<std::unique_ptr<WintunDevice>, TunError> open(bool fresh) {
    WintunOptions options;
    options.diagnostics = [this](std::string_view line) { lines_.emplace_back(line); };
    return open_wintun(provider_, "Velmora", fresh, std::move(options));
  }
  void feed(std::size_t n, std::size_t len = 60) {
    std::lock_guard lock(script_.mutex);
    for (std::size_t i = 0; i < n; ++i) script_.ring.push_back(Packet(len, static_cast<std::uint8_t>(i)));
    script_.changed.notify_all();
  }
  // Waits (bounded) until `done` holds under the script's lock.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(script_.mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Script script_;
  FakeProvider provider_;
  std::vector<std::string> lines_;
};

TEST_F(WintunFake, ReachesEachOutcomeInItsOrder) {
  struct Case {
    const char* name;
    bool fresh;
    std::deque<bool> opens;
    bool create_ok;
    OpenOutcome outcome;
    std::vector<std::string> calls;  // up to the session start
  };
  const std::vector<Case> cases = {
      {"an adapter left over is reused", false, {true}, true, OpenOutcome::kReusedLeftover,
       {"load", "open Velmora", "lookup with guid"}},
      {"none to open: created", false, {false}, true, OpenOutcome::kCreated,
       {"load", "open Velmora", "create Velmora", "lookup"}},
      {"creation failed, the second open worked", false, {false, true}, false, OpenOutcome::kReusedAfterCreateFailed,
       {"load", "open Velmora", "create Velmora", "open Velmora", "lookup with guid"}},
      {"fresh: created straight away", true, {true}, true, OpenOutcome::kCreatedFresh,
       {"load", "create Velmora", "lookup"}},
      {"fresh, creation failed: opened", true, {true}, false, OpenOutcome::kReusedAfterCreateFailed,
       {"load", "create Velmora", "open Velmora", "lookup with guid"}},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.calls.clear();
    script_.open_results = c.opens;
    script_.create_ok = c.create_ok;
    lines_.clear();
    {
      auto dev = open(c.fresh);
      ASSERT_TRUE(dev) << dev.error().to_string();
      EXPECT_EQ((*dev)->outcome(), c.outcome);
      EXPECT_EQ((*dev)->name(), "Velmora");
      EXPECT_EQ((*dev)->interface().index, 12u);
    }
    std::vector<std::string> want = c.calls;
    // The logger is registered once per provider, before the first create or open.
    if (first) want.insert(want.begin() + 1, "set_logger");
    first = false;
    want.insert(want.end(), {"start 67108864", "end", "close_event", "close"});
    EXPECT_EQ(script_.calls, want);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "ivek-tun: wintun driver version 0.14; adapter `Velmora` " + std::string(to_string(c.outcome)));
  }
}

TEST_F(WintunFake, AnUnavailableDriverVersionIsOnlyLogged) {
  script_.open_results = {true};
  script_.version = 0;
  auto dev = open(false);
  ASSERT_TRUE(dev);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "ivek-tun: wintun driver version unavailable (system error 5); adapter `Velmora` reused-leftover");
}

TEST_F(WintunFake, EveryFailureIsAnIoErrorAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string load_error;
    std::deque<bool> opens;
    bool create_ok, interface_ok, session_ok;
    bool fresh;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"library missing", "The specified module could not be found. (os error 126)", {}, true, true, true, false,
       "io: wintun: The specified module could not be found. (os error 126)"},
      {"an entry point missing", "The specified procedure could not be found. (os error 127)", {}, true, true, true,
       false, "io: wintun: The specified procedure could not be found. (os error 127)"},
      {"create and open both fail", "", {false, false}, false, true, true, false, "io: wintun: WintunOpenAdapter failed"},
      {"fresh: create and open both fail", "", {false}, false, true, true, true, "io: wintun: WintunOpenAdapter failed"},
      {"the adapter never shows in the interface list", "", {true, true}, true, false, true, false,
       "io: wintun: Element not found. (os error 1168)"},
      {"the session refuses to start", "", {true}, true, true, false, false, "io: wintun: WintunStartSession failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.calls.clear();
    script_.load_error = c.load_error;
    script_.open_results = c.opens;
    script_.create_ok = c.create_ok;
    script_.interface_ok = c.interface_ok;
    script_.session_ok = c.session_ok;
    auto dev = open(c.fresh);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().debug_name(), "TunError::Io");
    EXPECT_EQ(dev.error().to_string(), c.message);
    // Every adapter handle that was returned is closed again; no session runs, no thread ran.
    const auto count = [&](std::string_view prefix) {
      return std::ranges::count_if(script_.calls, [&](const std::string& s) { return s.starts_with(prefix); });
    };
    const auto handles = (c.interface_ok ? 0 : count("lookup")) + (c.session_ok ? 0 : 1);
    EXPECT_EQ(count("close"), handles);
    EXPECT_EQ(count("end"), 0);
    EXPECT_EQ(script_.receive_calls, 0);
  }
}

TEST(TunError, DisplayTexts) {
  EXPECT_EQ(TunError::tool_missing("netsh.exe").to_string(), "netsh.exe not found in PATH");
  EXPECT_EQ(TunError::command_failed("route.exe ADD 0.0.0.0 MASK 128.0.0.0 10.0.0.1", -1).to_string(),
            "command failed (exit -1): route.exe ADD 0.0.0.0 MASK 128.0.0.0 10.0.0.1");
  EXPECT_EQ(TunError::adapter_missing("Velmora").to_string(),
            "io: TUN adapter `Velmora` did not appear in the Windows interface list");
  EXPECT_EQ(TunError::io("wintun: WintunStartSession failed").to_string(), "io: wintun: WintunStartSession failed");
  EXPECT_EQ(TunError::command_failed("x", 1).debug_name(), "TunError::CommandFailed");
}

TEST_F(WintunFake, ReceiveThreadPollsFiveTimesBeforeWaitingAndDropsWhenFull) {
  script_.open_results = {true};
  auto dev = open(false);
  ASSERT_TRUE(dev);
  // Idle: five empty polls, then the wait.
  ASSERT_TRUE(eventually([&] { return script_.waits >= 1; }));
  {
    std::lock_guard lock(script_.mutex);
    EXPECT_EQ(script_.max_empty_run, kWintunEmptyPollsBeforeWait);
  }
  // Nobody reads: everything beyond the queue's capacity is dropped, and every slot is released.
  const std::size_t extra = 100;
  feed(kWintunQueueCapacity + extra);
  ASSERT_TRUE(eventually([&] { return script_.ring.empty() && script_.released == int(kWintunQueueCapacity + extra); }));
  ASSERT_TRUE(eventually([&] { return (*dev)->stats().received == kWintunQueueCapacity + extra; }));
  EXPECT_EQ((*dev)->stats().dropped_full, extra);
  // What was queued can still be read, oldest first.
  auto first_packet = (*dev)->try_recv();
  ASSERT_TRUE(first_packet);
  EXPECT_EQ((*first_packet)[0], 0);
  {
    std::lock_guard lock(script_.mutex);
    EXPECT_LE(script_.max_empty_run, kWintunEmptyPollsBeforeWait);
  }
  // Dropping the device with a full queue and a reader that never came ends both threads.
  dev->reset();
  EXPECT_EQ(script_.calls.back(), "close");
}

TEST_F(WintunFake, ReaderSeesQueuedPacketsThenTheEnd) {
  script_.open_results = {true};
  auto dev = open(false);
  ASSERT_TRUE(dev);
  feed(3);
  ASSERT_TRUE(eventually([&] { return script_.ring.empty(); }));
  {
    std::lock_guard lock(script_.mutex);
    script_.ring_broken = true;  // the receive thread stops on an error
    script_.changed.notify_all();
  }
  asio::io_context io;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto p = co_await (*dev)->recv();
          if (!p) {
            seen.emplace_back(p.error().to_string());
            co_return;
          }
          seen.push_back(std::to_string(p->size()));
        }
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(seen, (std::vector<std::string>{"60", "60", "60", "tun adapter closed"}));
}

TEST_F(WintunFake, SendThreadWritesQueuedPacketsAndDropsWhatItCannot) {
  script_.open_results = {true};
  auto dev = open(false);
  ASSERT_TRUE(dev);
  asio::io_context io;
  bool all_queued = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 1000; ++i) co_await (*dev)->send(Packet(100, 1));
        co_await (*dev)->send(Packet(65536, 1));  // never handed to the session
        all_queued = true;
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(all_queued);
  ASSERT_TRUE(eventually([&] { return script_.written == 1000; }));
  ASSERT_TRUE(eventually([&] { return (*dev)->stats().dropped_send == 1; }));
  // No slot: dropped, counted, and the thread goes on.
  script_.send_slots = false;
  io.restart();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await (*dev)->send(Packet(100, 1)); }, asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(eventually([&] { return (*dev)->stats().dropped_send == 2; }));
  EXPECT_EQ((*dev)->stats().sent, 1000u);
}

}  // namespace
}  // namespace ivek::tun
