// The control channel on Linux: a Unix stream socket, mode 0600, whose server end admits only
// peers of the same user (SO_PEERCRED), and a blocking client end for the local tool.
#include "ivek-platform/control_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ivek-platform/io_deadline.h"

namespace ivek {
namespace {

using asio::local::stream_protocol;

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<sockaddr_un, std::error_code> unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool serves(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Gives the listening socket bound at `temporary` its public name `path`. A link never replaces a
// name, so of two clients starting at once only one gets it. A socket file left by a process that
// no longer listens is replaced; one that answers a connect belongs to a running client and is
// kept, as is anything that is not a socket.
std::error_code publish_taking_over_stale(const std::string& temporary, const std::string& path,
                                          const sockaddr_un& addr) {
  if (::link(temporary.c_str(), path.c_str()) == 0) return {};
  if (errno != EEXIST) return last_error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || serves(addr)) {
    return std::make_error_code(std::errc::address_in_use);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  if (::link(temporary.c_str(), path.c_str()) != 0) return last_error();
  return {};
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

}  // namespace

std::string control_channel_location() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return unix_control_channel_path(dir ? std::optional<std::string_view>(dir) : std::nullopt);
}

// ---- server end ---------------------------------------------------------------------------------

struct ControlConnection::Impl {
  stream_protocol::socket socket;
};

ControlConnection::ControlConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlConnection::ControlConnection(ControlConnection&&) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&&) noexcept = default;
ControlConnection::~ControlConnection() = default;

asio::awaitable<std::error_code> ControlConnection::read_exactly(std::span<std::uint8_t> out,
                                                                 std::chrono::steady_clock::time_point deadline) {
  co_return co_await before_deadline(impl_->socket, deadline, [out](stream_protocol::socket& socket) {
    return asio::async_read(socket, asio::buffer(out.data(), out.size()), kAsTuple);
  });
}

asio::awaitable<std::error_code> ControlConnection::write_all(std::span<const std::uint8_t> bytes,
                                                              std::chrono::steady_clock::time_point deadline) {
  co_return co_await before_deadline(impl_->socket, deadline, [bytes](stream_protocol::socket& socket) {
    return asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  });
}

struct ControlListener::Impl {
  stream_protocol::acceptor acceptor;
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlListener::ControlListener(ControlListener&&) noexcept = default;
ControlListener& ControlListener::operator=(ControlListener&&) noexcept = default;
ControlListener::~ControlListener() = default;

std::expected<ControlListener, std::error_code> ControlListener::open(const asio::any_io_executor& executor,
                                                                      const std::string& location) {
  const auto addr = unix_address(location);
  if (!addr) return std::unexpected(addr.error());
  // The socket is bound and listening under a name of this process's own before it takes the
  // public name, so whoever sees the public name can connect at once.
  const std::string temporary = location + "." + std::to_string(::getpid());
  const auto temporary_addr = unix_address(temporary);
  if (!temporary_addr) return std::unexpected(temporary_addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  ::unlink(temporary.c_str());  // left by a crashed run that had the same process id
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*temporary_addr), sizeof *temporary_addr) != 0) {
    return std::unexpected(last_error());
  }
  // The socket file takes the umask's mode at bind; it is narrowed before it is published, and the
  // peer check on every accepted client covers the moment before.
  std::error_code ec;
  if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    ec = last_error();
  } else {
    ec = publish_taking_over_stale(temporary, location, *addr);
  }
  ::unlink(temporary.c_str());
  if (ec) return std::unexpected(ec);
  auto impl = std::make_unique<Impl>(Impl{stream_protocol::acceptor(executor)});
  impl->acceptor.assign(stream_protocol(), fd.get(), ec);
  if (ec) {
    ::unlink(location.c_str());
    return std::unexpected(ec);
  }
  fd.release();
  return ControlListener(std::move(impl));
}

asio::awaitable<std::expected<ControlConnection, std::error_code>> ControlListener::accept() {
  for (;;) {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(kAsTuple);
    if (ec) co_return std::unexpected(ec);
    if (!same_user(socket.native_handle())) continue;  // closed as it goes out of scope
    co_return ControlConnection(std::make_unique<ControlConnection::Impl>(std::move(socket)));
  }
}

// ---- client end ---------------------------------------------------------------------------------

ControlClient::~ControlClient() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::expected<ControlClient, std::error_code> ControlClient::connect(const std::string& location,
                                                                     std::chrono::milliseconds timeout) {
  const auto addr = unix_address(location);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(last_error());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(last_error());
  }
  // A Unix socket connect does not wait for the server to accept, only for room in its backlog.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(last_error());
  }
  return ControlClient(fd.release(), timeout);
}

std::error_code ControlClient::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::make_error_code(std::errc::timed_out);
    if (n < 0) return last_error();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code ControlClient::read_exactly(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::recv(static_cast<int>(handle_), out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::make_error_code(std::errc::timed_out);
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::connection_aborted);
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ivek
