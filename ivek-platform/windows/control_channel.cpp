// The control channel on Windows: the named pipe \\.\pipe\velmora-ctl. The server keeps one
// instance waiting for a client at all times (overlapped ConnectNamedPipe through Asio's I/O
// completion port) and makes the next one as soon as a client arrives; each connected instance is
// one client's stream. A descriptor that admits only this process's user guards the pipe, and every
// client's user is checked again on arrival. The client end is blocking, each wait bounded.
//
//   open()    no instance of the name may exist yet; the first one is made with
//             FILE_FLAG_FIRST_PIPE_INSTANCE, which fails while another server holds the name
//   accept()  wait on the waiting instance -> make the next waiting one -> check the client's user
#include "ivek-platform/control_channel.h"

#include <windows.h>
#include <sddl.h>

#include <asio/read.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include <optional>
#include <vector>

#include "ivek-base/os_error.h"
#include "ivek-platform/io_deadline.h"
#include "ivek-platform/windows/unique_handle.h"

namespace ivek {
namespace {

using asio::windows::stream_handle;

constexpr DWORD kPipeBufferLen = 64 * 1024;

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
std::error_code asio_error(DWORD err) { return {static_cast<int>(err), asio::error::get_system_category()}; }

// The user a process runs as, as a SID string ("S-1-5-21-..."); nullopt when its token cannot be
// read (another user's process, unless we are privileged).
std::optional<std::string> process_user_sid(HANDLE process) {
  UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.receive())) return std::nullopt;
  DWORD len = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len);
  if (len == 0) return std::nullopt;
  // TOKEN_USER holds pointers, so the buffer keeps their alignment.
  std::vector<std::uintptr_t> buffer(len / sizeof(std::uintptr_t) + 1);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), len, &len)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::string sid = utf8_from_wide(text);
  LocalFree(text);
  return sid;
}

// The user behind the client end of a connected instance must be ours. The descriptor already
// keeps other users from opening the pipe; this holds even if the descriptor were changed or
// bypassed by a privileged process acting for another user.
bool client_is_user(HANDLE pipe, const std::string& own_sid) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return false;
  const UniqueHandle client(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!client) return false;
  const auto sid = process_user_sid(client.get());
  return sid && *sid == own_sid;
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// Completes when a client is connected to `pipe`. A client that came before the wait began counts,
// even one that has already closed its end again (its connection then reads as ended at once).
asio::awaitable<std::error_code> wait_for_client(stream_handle& pipe) {
  auto [ec, len] = co_await asio::async_initiate<decltype(kAsTuple), void(std::error_code, std::size_t)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        const BOOL ok = ConnectNamedPipe(pipe.native_handle(), op.get());
        const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          op.release();  // the completion port reports it
        } else if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) {
          op.complete({}, 0);
        } else {
          op.complete(asio_error(err), 0);
        }
      },
      kAsTuple);
  (void)len;
  co_return ec;
}

}  // namespace

std::string control_channel_location() { return windows_control_pipe_name(); }

// ---- server end ---------------------------------------------------------------------------------

struct ControlConnection::Impl {
  stream_handle pipe;
};

ControlConnection::ControlConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlConnection::ControlConnection(ControlConnection&&) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&&) noexcept = default;
ControlConnection::~ControlConnection() = default;

asio::awaitable<std::error_code> ControlConnection::read_exactly(std::span<std::uint8_t> out,
                                                                 std::chrono::steady_clock::time_point deadline) {
  const std::error_code ec = co_await before_deadline(impl_->pipe, deadline, [out](stream_handle& pipe) {
    return asio::async_read(pipe, asio::buffer(out.data(), out.size()), kAsTuple);
  });
  // A client that closed its end shows as a broken pipe; to the reader that is the end of the data.
  if (ec == asio::error::broken_pipe || ec == asio_error(ERROR_PIPE_NOT_CONNECTED)) co_return asio::error::eof;
  co_return ec;
}

asio::awaitable<std::error_code> ControlConnection::write_all(std::span<const std::uint8_t> bytes,
                                                              std::chrono::steady_clock::time_point deadline) {
  co_return co_await before_deadline(impl_->pipe, deadline, [bytes](stream_handle& pipe) {
    return asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  });
}

struct ControlListener::Impl {
  asio::any_io_executor executor;
  std::wstring name;
  std::string own_sid;
  SecurityDescriptor descriptor;
  std::optional<stream_handle> waiting;  // the instance the next client connects to

  // A new instance of the pipe, ready to wait for a client. Only the first one asks to be the
  // first instance of its name, which fails while another server holds the name.
  std::expected<stream_handle, std::error_code> make_instance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    UniqueHandle handle(CreateNamedPipeW(name.c_str(), open_mode,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, kPipeBufferLen, kPipeBufferLen, 0, &attributes));
    if (!handle) {
      const DWORD err = GetLastError();
      if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) {
        return std::unexpected(std::make_error_code(std::errc::address_in_use));
      }
      return std::unexpected(asio_error(err));
    }
    stream_handle pipe(executor);
    std::error_code ec;
    pipe.assign(handle.get(), ec);
    if (ec) return std::unexpected(ec);
    handle.release();
    return pipe;
  }
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlListener::ControlListener(ControlListener&&) noexcept = default;
ControlListener& ControlListener::operator=(ControlListener&&) noexcept = default;
ControlListener::~ControlListener() = default;

std::expected<ControlListener, std::error_code> ControlListener::open(const asio::any_io_executor& executor,
                                                                      const std::string& location) {
  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->name = wide_from_utf8(location);
  const auto own_sid = process_user_sid(GetCurrentProcess());
  if (!own_sid) return std::unexpected(last_error());
  impl->own_sid = *own_sid;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_from_utf8(same_user_pipe_sddl(*own_sid)).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(last_error());
  }
  impl->descriptor.reset(descriptor);
  // Whether any instance of the name exists, asked without connecting to it (and without any
  // access to it, so another user's server shows too). The first-instance flag alone would do on
  // Windows, but wine ignores it; the flag still closes the gap between this question and the
  // creation.
  if (WaitNamedPipeW(impl->name.c_str(), NMPWAIT_NOWAIT) || GetLastError() == ERROR_SEM_TIMEOUT) {
    return std::unexpected(std::make_error_code(std::errc::address_in_use));
  }
  auto first = impl->make_instance(true);
  if (!first) return std::unexpected(first.error());
  impl->waiting.emplace(std::move(*first));
  return ControlListener(std::move(impl));
}

asio::awaitable<std::expected<ControlConnection, std::error_code>> ControlListener::accept() {
  for (;;) {
    if (!impl_->waiting) {
      auto next = impl_->make_instance(false);
      if (!next) co_return std::unexpected(next.error());
      impl_->waiting.emplace(std::move(*next));
    }
    const std::error_code ec = co_await wait_for_client(*impl_->waiting);
    // The instance leaves the waiting place either way; while it is open the pipe's name stays
    // ours, so its successor is made before it is let go.
    stream_handle arrived = std::move(*impl_->waiting);
    impl_->waiting.reset();
    if (auto next = impl_->make_instance(false)) impl_->waiting.emplace(std::move(*next));
    if (ec) co_return std::unexpected(ec);  // `arrived` is closed on the way out
    if (!client_is_user(arrived.native_handle(), impl_->own_sid)) continue;  // closed without a word
    co_return ControlConnection(std::make_unique<ControlConnection::Impl>(std::move(arrived)));
  }
}

// ---- client end ---------------------------------------------------------------------------------

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// One overlapped read or write on the client's handle, waited for at most `timeout`. The number
// of bytes moved, or the failure (std::errc::timed_out once the time is up; the operation is then
// cancelled and waited out, so `data` is free again on return).
std::expected<DWORD, std::error_code> transfer_once(HANDLE pipe, bool write, void* data, std::size_t len,
                                                    std::chrono::milliseconds timeout) {
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(last_error());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(len, MAXDWORD));
  const BOOL ok = write ? WriteFile(pipe, data, want, nullptr, &overlapped) : ReadFile(pipe, data, want, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) return std::unexpected(last_error());
  DWORD moved = 0;
  if (WaitForSingleObject(event.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
    return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE)) return std::unexpected(last_error());
  return moved;
}

bool is_closed_pipe(const std::error_code& ec) {
  return ec.category() == std::system_category() &&
         (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED || ec.value() == ERROR_NO_DATA);
}

}  // namespace

ControlClient::~ControlClient() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

std::expected<ControlClient, std::error_code> ControlClient::connect(const std::string& location,
                                                                     std::chrono::milliseconds timeout) {
  const std::wstring name = wide_from_utf8(location);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Identification only: whoever serves the pipe may learn who we are, but not act as us.
    const HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return ControlClient(reinterpret_cast<std::intptr_t>(pipe), timeout);
    DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY) {
      // Every instance is taken: wait for one to be free, then race the other waiting clients.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
      // 0 would mean "the pipe's default time-out".
      if (WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::max<std::int64_t>(left.count(), 1)))) continue;
      err = GetLastError();
      if (err == ERROR_SEM_TIMEOUT) return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    if (err == ERROR_FILE_NOT_FOUND) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::unexpected(std::error_code(static_cast<int>(err), std::system_category()));
  }
}

std::error_code ControlClient::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto moved = transfer_once(as_handle(handle_), true, const_cast<std::uint8_t*>(bytes.data()), bytes.size(),
                                     timeout_);
    if (!moved) return is_closed_pipe(moved.error()) ? std::make_error_code(std::errc::broken_pipe) : moved.error();
    bytes = bytes.subspan(*moved);
  }
  return {};
}

std::error_code ControlClient::read_exactly(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto moved = transfer_once(as_handle(handle_), false, out.data(), out.size(), timeout_);
    if (!moved && is_closed_pipe(moved.error())) return std::make_error_code(std::errc::connection_aborted);
    if (!moved) return moved.error();
    if (*moved == 0) return std::make_error_code(std::errc::connection_aborted);
    out = out.subspan(*moved);
  }
  return {};
}

}  // namespace ivek
