#include "ivek-client/control.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "ivek-control/framing.h"
#include "ivek-platform/control_channel.h"

namespace ivek {
namespace {

using namespace std::chrono_literals;

const std::string kConfig = R"(default_upstream = "b"
[[upstreams]]
id = "a"
server = "127.0.0.1:9"
sni = "a.example"
uuid = "0F8E4A7C-1B2D-4C3E-9F10-112233445566"
[[upstreams]]
id = "b"
server = "127.0.0.1:10"
sni = "b.example"
uuid = "0f8e4a7c-1b2d-4c3e-9f10-112233445566"
mode = "reality"
masquerade_domain = "b.example"
reality_public_key = ")" + std::string(64, 'a') + "\"\n";

// A context over a real pool table whose clock the test moves.
struct Fixture {
  std::atomic<std::int64_t> offset_ms{0};
  std::shared_ptr<ControlContext> context = std::make_shared<ControlContext>();
  std::atomic<int> exits{0};

  Fixture() {
    auto config = load_client_config(kConfig, [](std::string_view) {});
    EXPECT_TRUE(config) << config.error();
    context->config = std::make_shared<const ClientConfig>(std::move(*config));
    auto rules = RuleSet::compile(context->config->routing, context->config->upstream_ids(),
                                  context->config->default_upstream);
    EXPECT_TRUE(rules);
    context->rule_set = std::make_shared<const RuleSet>(std::move(*rules));
    PoolEnvironment env;
    env.diag = [](std::string_view) {};
    env.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load()); };
    context->pools = build_pool_table(*context->config, env);
    context->active = std::make_shared<std::atomic<bool>>(true);
    context->degradation = std::make_shared<DegradationTracker>();
    context->exit_process = [this] { ++exits; };
  }
  nlohmann::json status() { return nlohmann::json::parse(control::write_response(build_status(*context))); }
};

TEST(Control, LastErrorText) {
  const SteadyTime now{std::chrono::hours(1)};
  struct Case {
    const char* name;
    std::optional<UpstreamHealth> health;
    std::optional<std::string> want;
  } cases[] = {
      {"health lock busy", std::nullopt, std::nullopt},
      {"never connected", UpstreamHealth{}, std::nullopt},
      {"smoothed time", UpstreamHealth{0, std::nullopt, 42.4}, "rtt 42 ms"},
      {"rounds to nearest", UpstreamHealth{0, std::nullopt, 42.6}, "rtt 43 ms"},
      {"breaker open", UpstreamHealth{3, now + 1s, 42.4}, "circuit breaker open"},
      {"breaker time passed", UpstreamHealth{3, now, 42.4}, "rtt 42 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream_last_error(c.health, now), c.want);
  }
}

TEST(Control, AnonymisedIdHashesTheTextAsWritten) {
  // sha256sum of the text, first 16 hex digits.
  EXPECT_EQ(anonymised_upstream_id("0f8e4a7c-1b2d-4c3e-9f10-112233445566"), "84ffe4a6542b2a6f");
  EXPECT_EQ(anonymised_upstream_id("0F8E4A7C-1B2D-4C3E-9F10-112233445566"), "4cf2f0066c8f2788");
}

TEST(Control, StatusFollowsPoolHealthAndBreaker) {
  Fixture f;
  auto s = f.status();
  EXPECT_EQ(s["kind"], "status");
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["mode"], "proxy");
  EXPECT_EQ(s["default_action"], "proxy(b)");
  ASSERT_EQ(s["upstreams"].size(), 2u);
  EXPECT_EQ(s["upstreams"][0]["id"], "a");
  EXPECT_EQ(s["upstreams"][0]["server"], "127.0.0.1:9");
  EXPECT_EQ(s["upstreams"][0]["warm_connections"], 0);
  EXPECT_TRUE(s["upstreams"][0]["last_error"].is_null());  // never connected
  EXPECT_EQ(s["upstreams"][0]["tls_mode"], "standard");
  EXPECT_EQ(s["upstreams"][1]["tls_mode"], "reality");
  EXPECT_EQ(s["active_upstream_id"], "84ffe4a6542b2a6f");  // b's lower-case text
  EXPECT_EQ(s["transport_counters"].size(), kNumCounters);
  EXPECT_TRUE(s["gameboost_warning"].is_null());
  EXPECT_TRUE(s["peak_degradation"].is_null());
  EXPECT_EQ(s["degradation_samples"], 0);

  auto pool = f.context->pools->find("a");
  pool->record_success(17.4);
  for (int i = 0; i < 3; ++i) pool->record_failure();
  EXPECT_EQ(f.status()["upstreams"][0]["last_error"], "circuit breaker open");
  f.offset_ms += 29'000;
  EXPECT_EQ(f.status()["upstreams"][0]["last_error"], "circuit breaker open");
  f.offset_ms += 1'001;
  EXPECT_EQ(f.status()["upstreams"][0]["last_error"], "rtt 17 ms");
  // The status closed the breaker: one more failure does not open it again.
  EXPECT_EQ(pool->health().consecutive_failures, 0u);
  EXPECT_FALSE(pool->health().open_until);
  pool->record_failure();
  EXPECT_EQ(f.status()["upstreams"][0]["last_error"], "rtt 17 ms");

  f.context->degradation->record(1000, std::nullopt, {});
  f.context->degradation->record(1060, std::nullopt, {});
  EXPECT_EQ(f.status()["degradation_samples"], 1);
}

TEST(Control, GameBoostWarningOnceAnythingWasRefused) {
  Fixture f;
  std::atomic<std::uint64_t> refusals{0};
  f.context->gameboost_refusals = &refusals;
  EXPECT_TRUE(f.status()["gameboost_warning"].is_null());
  refusals = 1;
  EXPECT_EQ(f.status()["gameboost_warning"],
            "GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.");
}

TEST(Control, Answers) {
  Fixture f;
  const auto answer = [&](const control::Request& r) { return control::write_response(answer_request(r, *f.context)); };
  EXPECT_EQ(answer(control::Ping{}), R"({"kind":"pong"})");
  EXPECT_EQ(answer(control::SetActive{false}), R"({"kind":"ok"})");
  EXPECT_FALSE(f.context->active->load());
  EXPECT_EQ(f.status()["active"], false);
  EXPECT_EQ(answer(control::SetActive{true}), R"({"kind":"ok"})");
  EXPECT_TRUE(f.context->active->load());
  EXPECT_EQ(answer(control::SetMode{control::RequestedMode::kProxy}), R"({"kind":"ok"})");
  EXPECT_EQ(answer(control::SetMode{control::RequestedMode::kTun}),
            R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
  EXPECT_EQ(answer(control::Quit{}), R"({"kind":"ok"})");
  EXPECT_EQ(f.exits, 0);  // the caller ends the process, after the answer
}

// The server on a real socket, fed hand-made frames by a raw client.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ivek-control-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    location_ = dir_ + "/velmora-ctl";
    asio::co_spawn(io_, run_control_server(location_, f_.context), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < 200 && !std::filesystem::exists(location_); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  // What the server sends back to `bytes` before it closes: the response text, "" when it closes
  // without a word.
  std::string exchange(const std::string& bytes, bool hang_up_after_sending = false) {
    auto client = ControlClient::connect(location_, 5000ms);
    if (!client) return "connect failed";
    (void)client->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (hang_up_after_sending) return "";
    std::array<std::uint8_t, 4> header{};
    if (client->read_exactly(header)) return "";
    std::string text(control::frame_length(header), '\0');
    if (client->read_exactly({reinterpret_cast<std::uint8_t*>(text.data()), text.size()})) return "short";
    std::array<std::uint8_t, 1> more{};
    if (!client->read_exactly(more)) return "not closed";
    return text;
  }
  static std::string frame(std::string_view text) {
    const auto f = control::encode_frame(text);
    return {f->begin(), f->end()};
  }
  static std::string header(std::uint32_t len) {
    return {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
            static_cast<char>(len >> 24)};
  }

  Fixture f_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::string dir_;
  std::string location_;
};

TEST_F(ControlServerTest, HostileFramesCloseQuietlyAndTheServerCarriesOn) {
  std::string mebibyte = R"({"kind":"ping","pad":")";
  mebibyte += std::string(control::kMaxRequestLen - mebibyte.size() - 2, ' ') + "\"}";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    bool hang_up = false;  // the client goes away before the frame is complete
  };
  const std::vector<Case> cases = {
      {"ping", frame(R"({"kind":"ping"})"), R"({"kind":"pong"})"},
      {"extra members", frame(R"({"kind":"ping","x":1})"), R"({"kind":"pong"})"},
      {"exactly 1 MiB", frame(mebibyte), R"({"kind":"pong"})"},
      {"set_mode tun", frame(R"({"kind":"set_mode","mode":"tun"})"),
       R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})"},
      {"set_mode proxy", frame(R"({"kind":"set_mode","mode":"proxy"})"), R"({"kind":"ok"})"},
      {"length 0", header(0), ""},
      {"1 MiB + 1, no body sent", header(control::kMaxRequestLen + 1), ""},
      {"length beyond 4 GiB - 1", header(0xFFFFFFFF), ""},
      {"short header", "\x05\x00", "", true},
      {"body shorter than announced", header(20) + R"({"kind":"ping"})", "", true},
      {"malformed JSON", frame(R"({"kind":"ping")"), ""},
      {"trailing characters", frame(R"({"kind":"ping"} x)"), ""},
      {"unknown kind", frame(R"({"kind":"reboot"})"), ""},
      {"missing active", frame(R"({"kind":"set_active"})"), ""},
      {"mistyped active", frame(R"({"kind":"set_active","active":"false"})"), ""},
      {"missing kind", frame(R"({"mode":"tun"})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.bytes, c.hang_up), c.want);
  }
  EXPECT_TRUE(f_.context->active->load());  // nothing refused changed the flag
}

TEST_F(ControlServerTest, ClientsAreServedInParallelAndQuitEndsAfterTheAnswer) {
  // A client that holds its connection without sending does not keep the next one waiting.
  auto idle = ControlClient::connect(location_, 5000ms);
  ASSERT_TRUE(idle);
  const auto idle_header = header(30);
  ASSERT_FALSE(idle->write_all({reinterpret_cast<const std::uint8_t*>(idle_header.data()), idle_header.size()}));
  EXPECT_EQ(exchange(frame(R"({"kind":"status"})")).substr(0, 31), R"({"kind":"status","active":true,)");

  EXPECT_EQ(exchange(frame(R"({"kind":"quit"})")), R"({"kind":"ok"})");
  for (int i = 0; i < 400 && f_.exits == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f_.exits, 1);
}

}  // namespace
}  // namespace ivek
