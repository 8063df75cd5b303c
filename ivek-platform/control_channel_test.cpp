#include "ivek-platform/control_channel.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ivek-base/sanitizer_build.h"

namespace ivek {
namespace {

using namespace std::chrono_literals;

TEST(ControlChannel, Locations) {
  EXPECT_EQ(unix_control_channel_path("/run/user/1000"), "/run/user/1000/velmora-ctl");
  EXPECT_EQ(unix_control_channel_path("/tmp/x/"), "/tmp/x/velmora-ctl");
  EXPECT_EQ(unix_control_channel_path(""), "/run/velmora-ctl");
  EXPECT_EQ(unix_control_channel_path(std::nullopt), "/run/velmora-ctl");
  EXPECT_EQ(windows_control_pipe_name(), R"(\\.\pipe\velmora-ctl)");
  EXPECT_EQ(same_user_pipe_sddl("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

class ControlChannelTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Pipes live in one namespace for the whole machine: a name of this process and test.
  void SetUp() override {
    path_ = R"(\\.\pipe\ivek-ctl-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
#else
  void SetUp() override {
    char tmpl[] = "/tmp/ivek-ctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/velmora-ctl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
#endif

  // Runs `task` on a fresh io_context with one worker and waits for it.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
  }

  // A client that connects, sends `bytes` and returns what comes back until the server closes.
  static std::string exchange_raw(const std::string& path, const std::string& bytes) {
    auto client = ControlClient::connect(path, 2000ms);
    if (!client) return "connect failed: " + client.error().message();
    if (auto ec = client->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
      return "write failed";
    }
    std::string got;
    std::array<std::uint8_t, 1> one{};
    while (!client->read_exactly(one)) got += static_cast<char>(one[0]);
    return got;
  }

  asio::io_context io_;
  std::string dir_;
  std::string path_;
};

// Answers "pong:" and the four bytes that came, then closes.
asio::awaitable<std::error_code> answer_once(ControlListener& listener) {
  auto conn = co_await listener.accept();
  if (!conn) co_return conn.error();
  std::array<std::uint8_t, 4> got{};
  if (auto e = co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 5s)) co_return e;
  const std::string back = "pong:" + std::string(got.begin(), got.end());
  co_return co_await conn->write_all({reinterpret_cast<const std::uint8_t*>(back.data()), back.size()},
                                     std::chrono::steady_clock::now() + 5s);
}

TEST_F(ControlChannelTest, ServesSameUserWithOwnerOnlyMode) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener) << listener.error().message();
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  std::string reply;
  std::thread client([&] { reply = exchange_raw(path_, "ping"); });
  const std::error_code ec = run(answer_once(*listener));
  client.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(reply, "pong:ping");
}

TEST_F(ControlChannelTest, ClientsAtOnceAreServedSideBySide) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  std::string first_reply;
  std::string second_reply;
  std::thread first([&] { first_reply = exchange_raw(path_, "one!"); });
  std::thread second([&] { second_reply = exchange_raw(path_, "two!"); });
  // Both connections are held open at once and answered in turn; the second client had to find a
  // free place while the first one's was taken.
  const std::error_code ec = run([&]() -> asio::awaitable<std::error_code> {
    auto a = co_await listener->accept();
    if (!a) co_return a.error();
    auto b = co_await listener->accept();
    if (!b) co_return b.error();
    for (ControlConnection* conn : {&*b, &*a}) {
      std::array<std::uint8_t, 4> got{};
      if (auto e = co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 5s)) co_return e;
      const std::string back = "pong:" + std::string(got.begin(), got.end());
      if (auto e = co_await conn->write_all({reinterpret_cast<const std::uint8_t*>(back.data()), back.size()},
                                            std::chrono::steady_clock::now() + 5s)) {
        co_return e;
      }
    }
    co_return std::error_code();
  }());
  first.join();
  second.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(first_reply, "pong:one!");
  EXPECT_EQ(second_reply, "pong:two!");
}

TEST_F(ControlChannelTest, ClientGoneBeforeTheWaitStillCounts) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  {
    auto gone = ControlClient::connect(path_, 2000ms);
    ASSERT_TRUE(gone);
    const std::uint8_t two[] = {'a', 'b'};
    ASSERT_FALSE(gone->write_all(two));
  }  // closed before the server waits for anyone
  const std::error_code ec = run([&]() -> asio::awaitable<std::error_code> {
    auto conn = co_await listener->accept();
    if (!conn) co_return conn.error();
    std::array<std::uint8_t, 4> got{};
    co_return co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 5s);
  }());
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(ControlChannelTest, ServerClosingWithoutAnAnswerReadsAsAborted) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  auto client = ControlClient::connect(path_, 2000ms);
  ASSERT_TRUE(client);
  const std::uint8_t request[] = {'p', 'i', 'n', 'g'};
  ASSERT_FALSE(client->write_all(request));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await listener->accept();
    std::array<std::uint8_t, 4> got{};
    if (conn) (void)co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 5s);
  }());  // and the connection closes unanswered
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(client->read_exactly(one), std::errc::connection_aborted);
}

TEST_F(ControlChannelTest, SilentServerMakesTheClientGiveUp) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  auto client = ControlClient::connect(path_, 100ms);
  ASSERT_TRUE(client);
  std::array<std::uint8_t, 1> one{};
  EXPECT_EQ(client->read_exactly(one), std::errc::timed_out);
}

TEST_F(ControlChannelTest, ReadGivesUpAtItsDeadlineAndAtAnEarlyEnd) {
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  auto silent = ControlClient::connect(path_, 2000ms);
  ASSERT_TRUE(silent);
  const std::error_code timed_out = run([&]() -> asio::awaitable<std::error_code> {
    auto conn = co_await listener->accept();
    std::array<std::uint8_t, 4> got{};
    co_return co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 50ms);
  }());
  EXPECT_EQ(timed_out, std::errc::timed_out);

  std::thread short_client([&] {
    auto client = ControlClient::connect(path_, 2000ms);
    const std::uint8_t two[] = {'a', 'b'};
    if (client) (void)client->write_all(two);
  });  // and closes
  const std::error_code early_end = run([&]() -> asio::awaitable<std::error_code> {
    auto conn = co_await listener->accept();
    std::array<std::uint8_t, 4> got{};
    co_return co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 2s);
  }());
  short_client.join();
  EXPECT_EQ(early_end, asio::error::eof);
}

#ifdef _WIN32
TEST_F(ControlChannelTest, SecondServerIsRefusedWhileTheFirstServes) {
  auto first = std::make_optional(ControlListener::open(io_.get_executor(), path_));
  ASSERT_TRUE(*first) << (*first).error().message();
  auto second = ControlListener::open(io_.get_executor(), path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  EXPECT_TRUE(ControlClient::connect(path_, 500ms));  // the running one still serves
  // Once the first server is gone, the name is free again.
  first.reset();
  EXPECT_TRUE(ControlListener::open(io_.get_executor(), path_));
}
#else
TEST_F(ControlChannelTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreKept) {
  {
    // A crashed run: the socket file stays, nobody listens on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(first) << first.error().message();

  auto second = ControlListener::open(io_.get_executor(), path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  EXPECT_TRUE(ControlClient::connect(path_, 500ms));  // the running one still serves

  const std::string other = dir_ + "/not-a-socket";
  std::ofstream(other) << "keep me";
  auto third = ControlListener::open(io_.get_executor(), other);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), std::errc::address_in_use);
  EXPECT_TRUE(std::filesystem::is_regular_file(other));
  // The name each opening listened under before it took the public one is gone again.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{other, path_}));
}

#endif

TEST_F(ControlChannelTest, NoServerIsReportedAsSuch) {
  auto missing = ControlClient::connect(path_, 500ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Windows has one user under wine, so another user's client cannot be made there; the pipe's
// descriptor and the client check are exercised by the same-user path only.
#ifndef _WIN32
TEST_F(ControlChannelTest, PeerOfAnotherUserIsClosedWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root; not checked here";
#if defined(IVEK_TSAN_BUILD)
  // A forked child of a ThreadSanitizer process can hang or report on its own; the end-to-end
  // control test checks another user's peer from a separate process instead.
  GTEST_SKIP() << "fork under ThreadSanitizer is unreliable; covered by the end-to-end control test";
#endif
  auto listener = ControlListener::open(io_.get_executor(), path_);
  ASSERT_TRUE(listener);
  // Open the file and its directory to everyone, so only the peer check stands in the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The server may close before the write lands, so a failed write is as good as an empty read.
    const std::string got = exchange_raw(path_, "ping");
    ::_exit(got.empty() || got == "write failed" ? 0 : 4);  // closed, nothing said
  }
  // The foreign peer is skipped; this process's own client is the one accepted.
  std::string reply;
  std::thread own([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    reply = exchange_raw(path_, "x");
  });
  const bool accepted = run([&]() -> asio::awaitable<bool> {
    auto conn = co_await listener->accept();
    if (!conn) co_return false;
    std::array<std::uint8_t, 1> got{};
    co_return !co_await conn->read_exactly(got, std::chrono::steady_clock::now() + 5s) && got[0] == 'x';
  }());
  own.join();
  EXPECT_TRUE(accepted);
}
#endif

}  // namespace
}  // namespace ivek
