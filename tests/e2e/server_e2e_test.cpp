// The real ivek-server process driven by the client library over loopback, in both modes:
// authentication and Caps, refused peers, Connect streams to local targets (many at once, a large
// transfer, half-close both ways, a private target refused), a UDP association, the server killed
// mid-transfer, and each test misbehaviour with the error the client meets.
//
// Every server is started from its binary with a configuration written to a private directory,
// listens on a port the operating system picks (read from its listening line) and is ended by the
// test that started it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-base/sanitizer_build.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/io/wakeup.h"
#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-cloak/transport.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-crypto/x25519.h"
#include "ivek-platform/listener.h"

extern char** environ;

namespace ivek {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
namespace fs = std::filesystem;

#if defined(IVEK_ASAN_BUILD) || defined(IVEK_TSAN_BUILD)
constexpr std::size_t kLargeTransferLen = 16u << 20;  // sanitizers run several times slower
#else
constexpr std::size_t kLargeTransferLen = 64u << 20;
#endif

constexpr std::string_view kServerName = "e2e.ivek.test";
constexpr std::string_view kMasqueradeDomain = "www.example.com";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(Bytes b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string hex() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return to_hex(out);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Deterministic bytes that differ per stream, so a frame delivered to the wrong stream shows.
std::vector<std::uint8_t> pattern(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  std::mt19937 gen(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// ---------------------------------------------------------------------------------------------
// The server process

std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

pid_t spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  auto argv = argv_of(args);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << args[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `ivek-server <args>` to completion and returns its standard output.
std::string run_server_command(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), IVEK_SERVER_BINARY);
  const pid_t pid = spawn(args, dir / "cmd.out", dir / "cmd.err");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(dir / "cmd.err");
  return read_text(dir / "cmd.out");
}

// The value of `key = "<value>"` in `text`.
std::string toml_value(const std::string& text, std::string_view key) {
  const auto at = text.find(std::string(key) + " = \"");
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 4;
  return text.substr(begin, text.find('"', begin) - begin);
}

class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, const fs::path& config, std::vector<std::string> extra) : dir_(dir) {
    std::vector<std::string> args{IVEK_SERVER_BINARY, "--config", config.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = spawn(args, dir / "server.out", dir / "server.err");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    constexpr std::string_view kListening = "ivek-server listening on ";
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = read_text(dir / "server.out");
      if (const auto at = out.find(kListening); at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const std::string text = out.substr(at + kListening.size(), out.find('\n', at) - at - kListening.size());
        if (auto a = parse_socket_address(text)) address_ = *a;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ADD_FAILURE() << "ivek-server exited before listening: " << read_text(dir / "server.err");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "ivek-server printed no listening line";
  }
  // A sanitizer build of the server reports what it finds on standard error and carries on; the
  // test that drove it fails here.
  ~ServerProcess() {
    stop(SIGKILL);
    const std::string lines = diagnostics();
    for (std::string_view report : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(lines.find(report), std::string::npos) << lines;
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] const SocketAddress& address() const { return address_; }
  [[nodiscard]] std::string diagnostics() const { return read_text(dir_ / "server.err"); }

  // Sends `signal` and waits for the process; the wait status.
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  SocketAddress address_{};
};

// ---------------------------------------------------------------------------------------------
// Local targets

// Echoes every byte and passes an end of stream back as its own.
asio::awaitable<void> echo_connection(tcp::socket s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) co_return;
  }
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Handler>
asio::awaitable<void> serve_tcp(tcp::acceptor& acceptor, Handler handler) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), handler(std::move(s)), asio::detached);
  }
}

// Echoes datagrams until the socket is closed. It shares the socket, so the socket outlives a
// send or receive still in flight when the test closes it (on the socket's strand, where this runs).
asio::awaitable<void> udp_echo(std::shared_ptr<udp::socket> s) {
  std::vector<std::uint8_t> buf(65536);
  while (s->is_open()) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (ec) continue;
    co_await s->async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
  }
}

// ---------------------------------------------------------------------------------------------
// The client side

struct Session {
  Dispatcher dispatcher;
  ControlFrame::Caps negotiated{};
};

// `flow_control` off answers as a client from before flow control: Caps flags 0x2f whatever the
// server offers, and streams without windows.
asio::awaitable<std::expected<Session, std::string>> open_session(SocketAddress server, HandshakeParams params,
                                                                  Uuid user, std::chrono::milliseconds limit = 10s,
                                                                  bool flow_control = true) {
  auto conn = co_await connect_cloak(server, std::move(params), user, std::chrono::steady_clock::now() + limit);
  if (!conn) co_return std::unexpected(conn.error().to_string());
  Dispatcher d = Dispatcher::create(std::move(conn->stream), MuxSettings{});
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (d.receive_control() || timer.async_wait(kNoThrow));
  if (first.index() == 1) co_return std::unexpected("no control message in time");
  auto& payload = std::get<0>(first);
  auto exchanged = exchange_caps(payload ? std::optional<Bytes>(*payload) : std::nullopt);
  if (!exchanged) co_return std::unexpected(exchanged.error().message);
  if (!flow_control) {
    const auto server_caps = std::get<ControlFrame::Caps>(decode_control(*payload)->value);
    exchanged->reply = *encode_control(ControlFrame{client_caps()});
    exchanged->negotiated = negotiate_caps(server_caps, client_caps());
  }
  if (!co_await d.send_control(std::move(exchanged->reply))) co_return std::unexpected("dispatcher closed");
  if (exchanged->negotiated.flags & vlxp::kCapsFlagFlowControl) d.enable_stream_windows();
  co_return Session{d, exchanged->negotiated};
}

std::vector<std::uint8_t> connect_open(std::uint16_t port, std::vector<std::uint8_t> initial = {},
                                       TargetAddress target = {TargetAddress::Ipv4{{127, 0, 0, 1}}}) {
  const std::uint8_t flags = initial.empty() ? 0 : 1;
  OpenRequest r{.command = OpenRequest::Command::Connect,
                .target = std::move(target),
                .port = port,
                .flags = flags,
                .initial_data = std::move(initial)};
  return *encode_open(r);
}

// Sends `data` in 32 KiB pieces, then the end of stream.
asio::awaitable<bool> send_all(MuxStream& s, Bytes data) {
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    if (!co_await s.send(data.subspan(at, std::min<std::size_t>(32768, data.size() - at)))) co_return false;
  }
  co_return static_cast<bool>(co_await s.shutdown());
}

// Receives until the end of stream; the bytes, or nullopt on a reset or a closed connection.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_all(MuxStream& s) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto m = co_await s.receive();
    if (!m || m->kind == StreamMessage::Kind::kReset) co_return std::nullopt;
    if (m->kind == StreamMessage::Kind::kEnd) co_return out;
    out.insert(out.end(), m->data.begin(), m->data.end());
  }
}

// ---------------------------------------------------------------------------------------------
// Fixture

enum class Mode { kStandard, kReality };

struct ServerSetup {
  Mode mode = Mode::kReality;
  bool allow_private_targets = true;
  std::vector<std::string> args{};
  std::string extra_toml{};  // more configuration lines
};

class ServerE2e : public ::testing::Test {
 protected:
  ServerE2e() : work_(io_.get_executor()), ca_("ivek e2e CA", unix_now()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    const std::string keys = run_server_command(dir_.path(), {"keygen"});
    reality_private_ = toml_value(keys, "reality_private_key");
    reality_public_ = toml_value(keys, "reality_public_key");
    const std::string uuid_text = run_server_command(dir_.path(), {"uuid"});
    user_ = *parse_uuid(uuid_text.substr(0, uuid_text.find('\n')));
  }
  ~ServerE2e() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `task` on the test's runtime and waits for its result; a hang fails the test at once.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
    // The result is kept here rather than in the future, which would need T to be
    // default-constructible.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
    auto future = asio::co_spawn(
        io_,
        [&out, t = std::move(task)]() mutable -> asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            out.emplace(true);
          } else {
            out.emplace(co_await std::move(t));
          }
        },
        asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::_Exit(1);  // the task still uses this test's objects
    }
    future.get();
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  std::unique_ptr<ServerProcess> start_server(const ServerSetup& setup) {
    const std::string name = "server" + std::to_string(num_servers_++);
    const fs::path dir = dir_.path() / name;
    fs::create_directory(dir);
    std::string toml = "listen = \"127.0.0.1:0\"\nusers = [\"" + to_hex(user_) + "\"]\n";
    toml += std::string("allow_private_targets = ") + (setup.allow_private_targets ? "true" : "false") + "\n";
    toml += setup.extra_toml;
    if (setup.mode == Mode::kReality) {
      toml += "mode = \"reality\"\nreality_private_key = \"" + reality_private_ + "\"\nmasquerade_domain = \"" +
              std::string(kMasqueradeDomain) + "\"\n";
    } else {
      const auto leaf = ca_.issue_leaf({.dns_name = std::string(kServerName)}, unix_now());
      dir_.write(name + "/chain.pem", leaf.cert_pem() + ca_.certificate().cert_pem());
      dir_.write(name + "/key.pem", leaf.key_pem);
      toml += "mode = \"standard\"\ncertificate_chain_file = \"chain.pem\"\nprivate_key_file = \"key.pem\"\n";
    }
    const fs::path config = dir_.write(name + "/server.toml", toml);
    return std::make_unique<ServerProcess>(dir, config, setup.args);
  }

  HandshakeParams params(Mode mode) const {
    HandshakeParams p;
    if (mode == Mode::kReality) {
      p.server_name = std::string(kMasqueradeDomain);
      X25519Key k{};
      auto bytes = from_hex(reality_public_);
      std::copy(bytes->begin(), bytes->end(), k.begin());
      p.reality_key = k;
    } else {
      p.server_name = std::string(kServerName);
      p.certificate_verifier =
          CertificateVerifier::create({.trust = CertificateTrust::kPinned, .pinned_der = ca_.certificate().der});
    }
    return p;
  }

  std::expected<Session, std::string> session(const ServerProcess& server, Mode mode = Mode::kReality) {
    return run(open_session(server.address(), params(mode), user_));
  }

  // A local TCP target served by `handler`; returns its port.
  template <typename Handler>
  std::uint16_t tcp_target(Handler handler) {
    auto& acceptor = acceptors_.emplace_back(std::make_unique<tcp::acceptor>(io_));
    EXPECT_FALSE(listen_tcp(*acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
    asio::co_spawn(io_, serve_tcp(*acceptor, handler), asio::detached);
    return acceptor->local_endpoint().port();
  }
  std::uint16_t echo_target() { return tcp_target(echo_connection); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::string reality_private_;
  std::string reality_public_;
  Uuid user_{};
  int num_servers_ = 0;
};


// ---------------------------------------------------------------------------------------------
// Authentication and Caps

TEST_F(ServerE2e, BothModesAuthenticateSendCapsAndAnswerPings) {
  const std::uint16_t echo = echo_target();
  for (Mode mode : {Mode::kStandard, Mode::kReality}) {
    SCOPED_TRACE(mode == Mode::kStandard ? "standard" : "reality");
    auto server = start_server({.mode = mode});
    auto s = session(*server, mode);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->negotiated.version, 0u);
    EXPECT_EQ(s->negotiated.flags, 0x41u);  // flow control; bit 5 stays off unless configured
    EXPECT_EQ(s->negotiated.max_streams, 64u);

    const bool pong = run([](Dispatcher d) -> asio::awaitable<bool> {
      const std::array<std::uint8_t, 4> token{0xde, 0xad, 0x00, 0x07};
      co_await d.send_control(*encode_control(ControlFrame{ControlFrame::HeartbeatPing{token}}));
      auto reply = co_await d.receive_control();
      if (!reply) co_return false;
      auto frame = decode_control(*reply);
      co_return frame && *frame == ControlFrame{ControlFrame::HeartbeatPong{token}};
    }(s->dispatcher));
    EXPECT_TRUE(pong);

    const auto echoed = run([](Dispatcher d, std::uint16_t port) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
      auto st = co_await d.open_stream(connect_open(port, bytes_of("hello ")));
      if (!st) co_return std::nullopt;
      co_await send_all(*st, bytes_of("tunnel"));
      co_return co_await receive_all(*st);
    }(s->dispatcher, echo));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(std::string(echoed->begin(), echoed->end()), "hello tunnel");

    const std::string lines = server->diagnostics();
    EXPECT_NE(lines.find("ivek-server: accepted 127.0.0.1:"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(to_hex(user_)), std::string::npos) << "a user UUID was printed";
    EXPECT_EQ(WEXITSTATUS(server->stop(SIGTERM)), 0);
  }
}

// A record with a stale timestamp: the client library always stamps the current time, so this
// one is built here and written after a handshake of our own.
asio::awaitable<std::expected<Session, std::string>> session_with_clock(SocketAddress server, HandshakeParams params,
                                                                        Uuid user, std::uint64_t timestamp) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(to_tcp_endpoint(server), kNoThrow);
  if (ec) co_return std::unexpected(ec.message());
  params.exporter = cloak_exporter_request();
  auto tls = co_await client_handshake(std::move(socket), std::move(params), deadline);
  if (!tls) co_return std::unexpected(tls.error().to_string());
  const AuthRecordBytes record = build_auth_record(user, timestamp, *tls->exporter);
  if (!co_await tls->stream.tls_write(record)) co_return std::unexpected("write failed");
  Dispatcher d = Dispatcher::create(std::move(tls->stream), MuxSettings{});
  auto first = co_await d.receive_control();
  auto exchanged = exchange_caps(first ? std::optional<Bytes>(*first) : std::nullopt);
  if (!exchanged) co_return std::unexpected(exchanged.error().message);
  co_return Session{d, exchanged->negotiated};
}

TEST_F(ServerE2e, RefusesWrongUserClockKeyAndCertificate) {
  auto reality = start_server({.mode = Mode::kReality});
  auto standard = start_server({.mode = Mode::kStandard});

  Uuid stranger = user_;
  stranger[15] ^= 0x01;
  HandshakeParams wrong_key = params(Mode::kReality);
  wrong_key.reality_key = x25519_generate().public_key;
  HandshakeParams wrong_pin = params(Mode::kStandard);
  const testing::TestCa other_ca("another CA", unix_now());
  wrong_pin.certificate_verifier =
      CertificateVerifier::create({.trust = CertificateTrust::kPinned, .pinned_der = other_ca.certificate().der});
  const std::uint64_t now = static_cast<std::uint64_t>(unix_now());

  struct Case {
    const char* name;
    std::expected<Session, std::string> result;
    std::string error;
  };
  Case cases[] = {
      // The server closes without a word: the client learns it when Caps never comes.
      {"unknown user", run(open_session(reality->address(), params(Mode::kReality), stranger)),
       "connection closed before CAPS"},
      {"clock 10 minutes behind", run(session_with_clock(reality->address(), params(Mode::kReality), user_, now - 600)),
       "connection closed before CAPS"},
      {"clock 10 minutes ahead", run(session_with_clock(standard->address(), params(Mode::kStandard), user_, now + 600)),
       "connection closed before CAPS"},
      {"wrong REALITY key", run(open_session(reality->address(), wrong_key, user_)),
       "TLS: REALITY signal HMAC verification failed"},
      {"wrong pinned certificate", run(open_session(standard->address(), wrong_pin, user_)),
       "TLS: certificate verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().rfind(c.error, 0), 0u) << c.result.error();
  }
  // A clock just inside the skew still passes.
  EXPECT_TRUE(run(session_with_clock(reality->address(), params(Mode::kReality), user_, now - 60)));

  const std::string lines = reality->diagnostics();
  EXPECT_NE(lines.find("UnknownUuid (1 refused so far)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("TimestampOutOfWindow"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(to_hex(user_)), std::string::npos) << "a user UUID was printed";
  EXPECT_EQ(lines.find(to_hex(stranger)), std::string::npos) << "a user UUID was printed";
}

// ---------------------------------------------------------------------------------------------
// Connect streams

TEST_F(ServerE2e, SixtyFourConcurrentStreamsEchoIntact) {
  const std::uint16_t echo = echo_target();
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();

  // All 64 are opened at once, more than the server's accept queue holds: the burst must wait for
  // the acceptor, not be refused.
  constexpr std::size_t kStreams = 64;
  constexpr std::size_t kLen = 256 * 1024 + 17;
  std::atomic<std::size_t> intact{0};
  run([](Dispatcher d, std::uint16_t port, std::atomic<std::size_t>& ok) -> asio::awaitable<void> {
    auto one = [&](std::uint32_t seed) -> asio::awaitable<void> {
      auto st = co_await d.open_stream(connect_open(port));
      if (!st) co_return;
      const auto data = pattern(kLen, seed);
      Sha256 sent;
      sent.update(data);
      auto [sent_ok, echoed] = co_await (send_all(*st, data) && receive_all(*st));
      if (!sent_ok || !echoed || echoed->size() != kLen) co_return;
      Sha256 got;
      got.update(*echoed);
      if (got.hex() == sent.hex()) ++ok;
    };
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> all;
    for (std::uint32_t i = 0; i < kStreams; ++i) all.push_back(asio::co_spawn(ex, one(i), asio::use_future));
    for (auto& f : all) {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(kNoThrow);
      }
    }
  }(s->dispatcher, echo, intact));
  EXPECT_EQ(intact.load(), kStreams);
  EXPECT_EQ(s->dispatcher.active_streams(), 0u);
}

TEST_F(ServerE2e, LargeTransferBothDirectionsAtOnce) {
  const std::uint16_t echo = echo_target();
  auto server = start_server({.mode = Mode::kStandard});
  auto s = session(*server, Mode::kStandard);
  ASSERT_TRUE(s) << s.error();
  const auto result = run([](Dispatcher d, std::uint16_t port) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto st = co_await d.open_stream(connect_open(port));
    if (!st) co_return std::pair<std::string, std::string>{};
    Sha256 sent_hash, got_hash;
    auto sender = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < kLargeTransferLen; at += 1 << 20) {
        const auto chunk = pattern(1 << 20, static_cast<std::uint32_t>(at >> 20));
        sent_hash.update(chunk);
        for (std::size_t i = 0; i < chunk.size(); i += 32768) {
          if (!co_await st->send(Bytes(chunk).subspan(i, 32768))) co_return;
        }
      }
      co_await st->shutdown();
    };
    auto receiver = [&]() -> asio::awaitable<void> {
      while (auto m = co_await st->receive()) {
        if (m->kind != StreamMessage::Kind::kData) break;
        got_hash.update(m->data);
      }
    };
    co_await (sender() && receiver());
    co_return std::pair{sent_hash.hex(), got_hash.hex()};
  }(s->dispatcher, echo));
  EXPECT_FALSE(result.first.empty());
  EXPECT_EQ(result.first, result.second);
}

// The target reads until the client's end of stream, answers with the byte count and closes; or,
// the other way round, it speaks first, ends its side, and still reads what the client sends.
asio::awaitable<void> count_then_answer(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) break;
    total += n;
  }
  const std::string answer = "got " + std::to_string(total);
  co_await asio::async_write(s, asio::buffer(answer), kNoThrow);
}

TEST_F(ServerE2e, HalfCloseBothWays) {
  const std::uint16_t counter = tcp_target(count_then_answer);
  std::promise<std::string> late_data;
  const std::uint16_t speaker = tcp_target([&late_data](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string_view("first words")), kNoThrow);
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    std::string got;
    std::array<char, 1024> buf{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      got.append(buf.data(), n);
    }
    late_data.set_value(got);
  });
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();

  // Client ends first: the target sees EOF, and its answer still comes back.
  const auto answer = run([](Dispatcher d, std::uint16_t port) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    auto st = co_await d.open_stream(connect_open(port));
    if (!st) co_return std::nullopt;
    co_await send_all(*st, pattern(100000, 1));
    co_return co_await receive_all(*st);
  }(s->dispatcher, counter));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->begin(), answer->end()), "got 100000");

  // Target ends first: the client gets its words and the end, then still sends.
  const auto words = run([](Dispatcher d, std::uint16_t port) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    auto st = co_await d.open_stream(connect_open(port));
    if (!st) co_return std::nullopt;
    auto got = co_await receive_all(*st);
    co_await send_all(*st, bytes_of("after your end"));
    co_return got;
  }(s->dispatcher, speaker));
  ASSERT_TRUE(words);
  EXPECT_EQ(std::string(words->begin(), words->end()), "first words");
  auto late = late_data.get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), "after your end");
}

asio::awaitable<StreamMessage::Kind> first_message_kind(Dispatcher d, std::vector<std::uint8_t> open) {
  auto st = co_await d.open_stream(std::move(open));
  if (!st) co_return StreamMessage::Kind::kEnd;
  co_await st->send(bytes_of("anyone there?"));
  auto m = co_await st->receive();
  co_return m ? m->kind : StreamMessage::Kind::kEnd;
}

TEST_F(ServerE2e, PrivateAndUnreachableTargetsAreReset) {
  const std::uint16_t echo = echo_target();
  auto strict = start_server({.allow_private_targets = false});
  auto s = session(*strict);
  ASSERT_TRUE(s) << s.error();
  // Loopback, the "this host" address Linux connects to loopback, and a name that resolves to it.
  EXPECT_EQ(run(first_message_kind(s->dispatcher, connect_open(echo))), StreamMessage::Kind::kReset);
  EXPECT_EQ(run(first_message_kind(s->dispatcher, connect_open(echo, {}, {TargetAddress::Ipv4{{0, 0, 0, 0}}}))),
            StreamMessage::Kind::kReset);
  EXPECT_EQ(run(first_message_kind(s->dispatcher, connect_open(echo, {}, {TargetAddress::Domain{"localhost"}}))),
            StreamMessage::Kind::kReset);

  auto open = start_server({});
  auto t = session(*open);
  ASSERT_TRUE(t) << t.error();
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t refused_port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(run(first_message_kind(t->dispatcher, connect_open(refused_port))), StreamMessage::Kind::kReset);
  EXPECT_EQ(run(first_message_kind(t->dispatcher, connect_open(echo, {}, {TargetAddress::Domain{"localhost"}}))),
            StreamMessage::Kind::kData);
}

TEST_F(ServerE2e, KilledServerEndsEveryStreamAndLaterOpensFail) {
  const std::uint16_t echo = echo_target();
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();
  std::vector<MuxStream> streams;
  for (int i = 0; i < 4; ++i) {
    auto st = run(s->dispatcher.open_stream(connect_open(echo)));
    ASSERT_TRUE(st);
    ASSERT_TRUE(run(st->send(pattern(60000, 1))));
    streams.push_back(std::move(*st));
  }
  server->stop(SIGKILL);
  for (auto& st : streams) {
    // Echoed data may still be queued; after it, the stream ends.
    for (;;) {
      auto m = run(st.receive());
      if (!m) break;
      ASSERT_EQ(m->kind, StreamMessage::Kind::kData);
    }
  }
  EXPECT_FALSE(s->dispatcher.is_alive());
  auto later = run(s->dispatcher.open_stream(connect_open(echo)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), "dispatcher closed");
}

// ---------------------------------------------------------------------------------------------
// Relays under faults: each side's end or reset reaches the other as what it is, and no relay
// outlives its stream or its connection.

// How a target saw its connection end: "eof", "reset", or the error's text.
using TargetReport = std::shared_ptr<std::promise<std::string>>;

std::string ending_of(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "eof";
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return "reset";
  return ec.message();
}

asio::awaitable<void> read_until_end(tcp::socket s, TargetReport report) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) {
      report->set_value(ending_of(ec));
      co_return;
    }
  }
}

// Reads nothing until the connection fails, then what is left, to learn how it ended.
asio::awaitable<void> never_read(tcp::socket s, TargetReport report) {
  co_await s.async_wait(tcp::socket::wait_error, kNoThrow);
  co_await read_until_end(std::move(s), std::move(report));
}

asio::awaitable<void> stream_for_ever(tcp::socket s, TargetReport report) {
  const std::vector<std::uint8_t> chunk = pattern(64 * 1024, 9);
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kNoThrow);
    if (ec) {
      report->set_value(ending_of(ec));
      co_return;
    }
  }
}

// Takes 1000 bytes, then ends with a reset (linger 0) or an orderly close.
asio::awaitable<void> read_then_close(tcp::socket s, bool reset) {
  std::vector<std::uint8_t> buf(1000);
  co_await asio::async_read(s, asio::buffer(buf), kNoThrow);
  asio::error_code ignored;
  if (reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

std::string report_within(const TargetReport& report, std::chrono::seconds limit) {
  auto f = report->get_future();
  if (f.wait_for(limit) != std::future_status::ready) return "nothing within " + std::to_string(limit.count()) + " s";
  return f.get();
}

// The last thing a stream delivers after its data, within `limit`: "end" (only if nothing follows
// it in that time), "reset", "none" (the connection ended), or "nothing".
asio::awaitable<std::string> last_ending(MuxStream& s, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::string last = "nothing";
  auto watch = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await s.receive();
      if (!m) {
        last = "none";
        co_return;
      }
      if (m->kind == StreamMessage::Kind::kEnd) last = "end";
      if (m->kind == StreamMessage::Kind::kReset) {
        last = "reset";
        co_return;
      }
    }
  };
  co_await (watch() || timer.async_wait(kNoThrow));
  co_return last;
}

// Sends `len` pattern bytes from a task of its own (it may wait long on a target that reads
// nothing), then the end; the task shares the stream with the caller, who receives.
void upload_in_background(asio::io_context& io, std::shared_ptr<MuxStream> s, std::size_t len) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<MuxStream> st, std::size_t n) -> asio::awaitable<void> {
        co_await send_all(*st, pattern(n, 4));
      }(std::move(s), len),
      asio::detached);
}

std::shared_ptr<MuxStream> shared_stream(std::expected<MuxStream, MuxError> opened) {
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? std::make_shared<MuxStream>(std::move(*opened)) : nullptr;
}

TEST_F(ServerE2e, ClientEndsAndResetsReachTheTargetAsWhatTheyAre) {
  auto server = start_server({});
  using Target = asio::awaitable<void> (*)(tcp::socket, TargetReport);
  struct Case {
    const char* what;
    Target target;
    std::function<void(Dispatcher&, MuxStream&)> end;
    const char* target_sees;
  };
  const auto shut_down = [&](Dispatcher&, MuxStream& st) { ASSERT_TRUE(run(st.shutdown())); };
  // Dropping a stream that did not end resets it.
  const auto drop = [&](Dispatcher&, MuxStream& st) { MuxStream gone = std::move(st); };
  const Case cases[] = {
      {"end of stream", read_until_end, shut_down, "eof"},
      {"stream reset", read_until_end, drop, "reset"},
      {"connection gone", read_until_end, [&](Dispatcher& d, MuxStream&) { d.close(); }, "reset"},
      {"target streams for ever; stream reset", stream_for_ever, drop, "reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto report = std::make_shared<std::promise<std::string>>();
    auto accepted = std::make_shared<std::promise<void>>();
    const std::uint16_t port = tcp_target([report, accepted, target = c.target](tcp::socket s) {
      accepted->set_value();
      return target(std::move(s), report);
    });
    auto s = session(*server);
    ASSERT_TRUE(s) << s.error();
    auto st = run(s->dispatcher.open_stream(connect_open(port)));
    ASSERT_TRUE(st);
    ASSERT_TRUE(run(st->send(pattern(60000, 2))));
    // The relay must be up before the end: a connection that ends while its open still waits to
    // be served never reaches the target at all, which is right but not what this case checks.
    ASSERT_EQ(accepted->get_future().wait_for(10s), std::future_status::ready);
    c.end(s->dispatcher, *st);
    EXPECT_EQ(report_within(report, 10s), c.target_sees);
  }
}

TEST_F(ServerE2e, NoRelayOutlivesAStalledTarget) {
  auto server = start_server({.extra_toml = "target_stall_timeout_secs = 2\n"});
  // Enough to fill the target's receive buffer, the server's send buffer and the stream's
  // in-flight budget, so the relay waits in a write.
  constexpr std::size_t kUploadLen = 32u << 20;
  struct Upload {
    Dispatcher dispatcher;
    std::shared_ptr<MuxStream> stream;
  };
  // A session on `srv`, a stream to the local target `port`, and `len` bytes uploading on it.
  const auto start_upload = [&](const ServerProcess& srv, std::uint16_t port, std::size_t len) -> std::optional<Upload> {
    auto s = session(srv);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return std::nullopt;
    auto st = shared_stream(run(s->dispatcher.open_stream(connect_open(port))));
    if (!st) return std::nullopt;
    upload_in_background(io_, st, len);
    return Upload{s->dispatcher, st};
  };

  {
    SCOPED_TRACE("target reads nothing; the connection ends");
    auto report = std::make_shared<std::promise<std::string>>();
    const std::uint16_t port = tcp_target([report](tcp::socket s) { return never_read(std::move(s), report); });
    // A stall deadline far away: only the end of the connection can end this relay in time. The
    // stream's window keeps the server's reader free to see that end.
    auto patient = start_server({.extra_toml = "target_stall_timeout_secs = 600\n"});
    auto up = start_upload(*patient, port, kUploadLen);
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(1s);
    up->dispatcher.close();
    EXPECT_EQ(report_within(report, 10s), "reset");
  }
  {
    SCOPED_TRACE("target reads nothing; the relay's write stalls");
    auto report = std::make_shared<std::promise<std::string>>();
    const std::uint16_t port = tcp_target([report](tcp::socket s) { return never_read(std::move(s), report); });
    auto up = start_upload(*server, port, kUploadLen);
    ASSERT_TRUE(up);
    EXPECT_EQ(run(last_ending(*up->stream, 30s)), "reset");
    EXPECT_EQ(report_within(report, 10s), "reset");
  }
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "target reads, then resets" : "target reads, then closes");
    const std::uint16_t port = tcp_target([reset](tcp::socket s) { return read_then_close(std::move(s), reset); });
    auto up = start_upload(*server, port, 4u << 20);
    ASSERT_TRUE(up);
    // Whatever came first (the target's end or the failed write), the upload cannot complete: the
    // stream ends with a reset.
    EXPECT_EQ(run(last_ending(*up->stream, 30s)), "reset");
  }
}

// ---------------------------------------------------------------------------------------------
// Flow control: a stream whose reader stops holds its own window, never its connection

// Sends `len` pattern bytes on a shared stream from a task of its own, then the end; the future
// says whether all of it went.
std::future<bool> upload_with_result(asio::io_context& io, std::shared_ptr<MuxStream> s, std::size_t len,
                                     std::uint32_t seed) {
  return asio::co_spawn(
      io,
      [](std::shared_ptr<MuxStream> st, std::size_t n, std::uint32_t sd) -> asio::awaitable<bool> {
        co_return co_await send_all(*st, pattern(n, sd));
      }(std::move(s), len, seed),
      asio::use_future);
}

// Echoes `len` pattern bytes through `d` on a fresh stream; true when they came back intact.
asio::awaitable<bool> echo_through(Dispatcher d, std::uint16_t port, std::size_t len, std::uint32_t seed) {
  auto st = co_await d.open_stream(connect_open(port));
  if (!st) co_return false;
  const auto data = pattern(len, seed);
  auto [sent, echoed] = co_await (send_all(*st, data) && receive_all(*st));
  co_return sent && echoed == data;
}

// With either side older than flow control, the connection works as it always did (an update on a
// stream without a window would end it); with both, streams have windows.
TEST_F(ServerE2e, FlowControlOnlyWhenBothSidesHaveIt) {
  const std::uint16_t echo = echo_target();
  auto current = start_server({});
  auto old_server = start_server({.args = {"--misbehave", "no-flow-control"}});
  struct Case {
    const char* what;
    const ServerProcess* server;
    bool client_has_it;
    std::uint32_t negotiated_flags;
  };
  const Case cases[] = {
      {"both", current.get(), true, 0x41},
      {"older server", old_server.get(), true, 0x01},
      {"older client", current.get(), false, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = run(open_session(c.server->address(), params(Mode::kReality), user_, 10s, c.client_has_it));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->negotiated.flags, c.negotiated_flags);
    // More than a window and more than a stream's in-flight limit, both ways.
    EXPECT_TRUE(run(echo_through(s->dispatcher, echo, 4u << 20, 5)));
    EXPECT_TRUE(s->dispatcher.is_alive());
    EXPECT_FALSE(s->dispatcher.end_reason().has_value());
  }
}

// Two streams on one connection. A download whose reader takes nothing while another stream
// echoes 16 MiB each way, then is read whole and in order; and an upload to a target that stops
// reading while the other stream does the same, then arrives whole once the target reads again.
TEST_F(ServerE2e, APausedStreamNeverFreezesItsConnection) {
  constexpr std::size_t kPausedLen = 8u << 20;
  // More than the target's receive buffer and the server's send buffer hold.
  constexpr std::size_t kUploadLen = 32u << 20;
  constexpr std::size_t kBusyLen = 16u << 20;
  const std::uint16_t echo = echo_target();
  const std::uint16_t download = tcp_target([](tcp::socket s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(pattern(kPausedLen, 11)), kNoThrow);
  });
  // Reads nothing until woken, then everything until the end; reports the bytes.
  auto received = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
  auto wake = std::make_shared<Wakeup>(io_.get_executor());
  const std::uint16_t late_reader = tcp_target([received, wake](tcp::socket s) -> asio::awaitable<void> {
    co_await wake->wait();
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    received->set_value(std::move(all));
  });
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->negotiated.flags & vlxp::kCapsFlagFlowControl, vlxp::kCapsFlagFlowControl);

  {
    SCOPED_TRACE("the client's reader pauses");
    auto paused = run(s->dispatcher.open_stream(connect_open(download)));
    ASSERT_TRUE(paused);
    EXPECT_TRUE(run(echo_through(s->dispatcher, echo, kBusyLen, 12)));
    const auto whole = run(receive_all(*paused));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == pattern(kPausedLen, 11));
  }
  {
    SCOPED_TRACE("the target stops reading");
    auto paused = shared_stream(run(s->dispatcher.open_stream(connect_open(late_reader))));
    ASSERT_TRUE(paused);
    auto uploaded = upload_with_result(io_, paused, kUploadLen, 13);
    EXPECT_TRUE(run(echo_through(s->dispatcher, echo, kBusyLen, 14)));
    EXPECT_EQ(uploaded.wait_for(0s), std::future_status::timeout) << "the upload passed its window";
    wake->notify();
    auto got = received->get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(got.get() == pattern(kUploadLen, 13));
    EXPECT_TRUE(uploaded.get());
  }
  EXPECT_TRUE(s->dispatcher.is_alive());
}

// ---------------------------------------------------------------------------------------------
// UDP association

struct Association {
  MuxStream stream;
  std::uint32_t id = 0;
};

// Opens a UdpAssociate stream and waits for its UdpAssocReady.
asio::awaitable<std::optional<Association>> open_association(Dispatcher d) {
  OpenRequest r{.command = OpenRequest::Command::UdpAssociate,
                .target = {TargetAddress::Ipv4{{0, 0, 0, 0}}},
                .port = 0,
                .flags = 0,
                .initial_data = {}};
  auto st = co_await d.open_stream(*encode_open(r));
  if (!st) co_return std::nullopt;
  auto ready_msg = co_await st->receive();
  if (!ready_msg || ready_msg->kind != StreamMessage::Kind::kData) co_return std::nullopt;
  auto ready = decode_control(ready_msg->data);
  const auto* r2 = ready ? std::get_if<ControlFrame::UdpAssocReady>(&ready->value) : nullptr;
  if (!r2) co_return std::nullopt;
  co_return Association{std::move(*st), r2->assoc_id};
}

TEST_F(ServerE2e, UdpAssociationRelaysDatagramsWithTheirSource) {
  const auto strand = asio::make_strand(io_);
  auto echo = std::make_shared<udp::socket>(strand, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = echo->local_endpoint().port();
  asio::co_spawn(strand, udp_echo(echo), asio::detached);
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();

  const auto result = run([](Dispatcher d, std::uint16_t p) -> asio::awaitable<std::vector<DatagramFrame>> {
    std::vector<DatagramFrame> replies;
    auto a = co_await open_association(d);
    if (!a) co_return replies;
    MuxStream* st = &a->stream;
    for (std::uint32_t i = 0; i < 3; ++i) {
      DatagramFrame f{.assoc_id = a->id,
                      .target = {TargetAddress::Ipv4{{127, 0, 0, 1}}},
                      .port = p,
                      .payload = pattern(100 + 1000 * i, i)};
      co_await st->send(*encode_datagram(f));
      auto reply = co_await st->receive();
      if (!reply || reply->kind != StreamMessage::Kind::kData) break;
      auto decoded = decode_datagram(reply->data);
      if (!decoded) break;
      replies.push_back(*decoded);
    }
    co_return replies;
  }(s->dispatcher, port));
  ASSERT_EQ(result.size(), 3u) << server->diagnostics();
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result[i].target, (TargetAddress{TargetAddress::Ipv4{{127, 0, 0, 1}}}));
    EXPECT_EQ(result[i].port, port);
    EXPECT_EQ(result[i].payload, pattern(100 + 1000 * i, i));
  }
  asio::post(strand, [echo] { echo->close(); });
}

// A reply whose frame cannot fit one record (from an IPv6 source, 65,502 to 65,507 bytes) is lost
// like any datagram; the association carries on. Datagrams from an endpoint the client never sent
// to (a stranger that learnt the association's port) are not relayed.
TEST_F(ServerE2e, AnOversizedReplyIsDroppedAndStrangersAreNotRelayed) {
  const auto strand = asio::make_strand(io_);
  auto target = std::make_shared<udp::socket>(strand);
  asio::error_code ec;
  target->open(udp::v6(), ec);
  if (!ec) target->bind(udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  const std::uint16_t port = target->local_endpoint().port();
  auto stranger = std::make_shared<udp::socket>(strand, udp::endpoint(asio::ip::address_v6::loopback(), 0));
  // Answers each datagram with as many bytes as its first four (big-endian) ask for, after the
  // stranger sent one byte to the same place.
  asio::co_spawn(
      strand,
      [](std::shared_ptr<udp::socket> s, std::shared_ptr<udp::socket> other) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        while (s->is_open()) {
          udp::endpoint from;
          auto [rec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kNoThrow);
          if (rec || n < 4) continue;
          const std::size_t len = (std::size_t{buf[0]} << 24) | (std::size_t{buf[1]} << 16) | (std::size_t{buf[2]} << 8) | buf[3];
          co_await other->async_send_to(asio::buffer(std::string_view("x")), from, kNoThrow);
          co_await s->async_send_to(asio::buffer(pattern(len, 7)), from, kNoThrow);
        }
      }(target, stranger),
      asio::detached);
  auto server = start_server({});
  auto s = session(*server);
  ASSERT_TRUE(s) << s.error();

  const auto sizes = run([](Dispatcher d, std::uint16_t p) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> got;
    auto a = co_await open_association(d);
    if (!a) co_return got;
    MuxStream* st = &a->stream;
    TargetAddress::Ipv6 v6{};
    v6.octets[15] = 1;
    for (const std::uint32_t len : {65501u, 65502u, 65507u, 100u}) {
      DatagramFrame f{.assoc_id = a->id,
                      .target = {v6},
                      .port = p,
                      .payload = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                  static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)}};
      co_await st->send(*encode_datagram(f));
    }
    // The replies that cannot fit never come; the small one, asked last, shows the association
    // still lives.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    auto collect = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto reply = co_await st->receive();
        if (!reply || reply->kind != StreamMessage::Kind::kData) co_return;
        auto decoded = decode_datagram(reply->data);
        if (!decoded) co_return;
        got.push_back(decoded->payload.size());
        if (decoded->payload.size() == 100) co_return;
      }
    };
    co_await (collect() || timer.async_wait(kNoThrow));
    co_return got;
  }(s->dispatcher, port));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65501, 100})) << server->diagnostics();
  asio::post(strand, [target, stranger] {
    target->close();
    stranger->close();
  });
}

// ---------------------------------------------------------------------------------------------
// Test misbehaviours

TEST_F(ServerE2e, SilentServerTimesTheHandshakeOut) {
  auto server = start_server({.args = {"--misbehave", "silent"}});
  auto s = run(open_session(server->address(), params(Mode::kReality), user_, 500ms));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("timed out"), std::string::npos) << s.error();
}

TEST_F(ServerE2e, CapsMisbehaviours) {
  auto no_caps = start_server({.args = {"--misbehave", "no-caps"}});
  auto a = run(open_session(no_caps->address(), params(Mode::kReality), user_, 1s));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "no control message in time");

  auto bad_version = start_server({.args = {"--misbehave", "bad-caps-version"}});
  auto b = run(open_session(bad_version->address(), params(Mode::kReality), user_));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "server CAPS violates v0 (version=1)");
}

TEST_F(ServerE2e, StreamAndConnectionMisbehaviours) {
  const std::uint16_t echo = echo_target();

  auto no_pong = start_server({.args = {"--misbehave", "no-pong"}});
  auto a = session(*no_pong);
  ASSERT_TRUE(a) << a.error();
  const bool answered = run([](Dispatcher d) -> asio::awaitable<bool> {
    co_await d.send_control(*encode_control(ControlFrame{heartbeat_ping(1)}));
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    auto r = co_await (d.receive_control() || t.async_wait(kNoThrow));
    co_return r.index() == 0;
  }(a->dispatcher));
  EXPECT_FALSE(answered);

  auto closing = start_server({.args = {"--misbehave", "close-streams"}});
  auto b = session(*closing);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(run(first_message_kind(b->dispatcher, connect_open(echo))), StreamMessage::Kind::kReset);
  EXPECT_TRUE(b->dispatcher.is_alive());

  auto short_lived = start_server({.args = {"--close-after-bytes", "100000"}});
  auto c = session(*short_lived);
  ASSERT_TRUE(c) << c.error();
  const auto echoed = run([](Dispatcher d, std::uint16_t port) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    auto st = co_await d.open_stream(connect_open(port));
    if (!st) co_return std::nullopt;
    co_await send_all(*st, pattern(1 << 20, 3));
    co_return co_await receive_all(*st);
  }(c->dispatcher, echo));
  EXPECT_FALSE(echoed);
  EXPECT_FALSE(c->dispatcher.is_alive());
}

}  // namespace
}  // namespace ivek
