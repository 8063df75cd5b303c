#include "ivek-cloak/tls/tls_record_io.h"

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

namespace ivek {
namespace {

IoError socket_error(const std::error_code& ec) { return {ec, ec.message()}; }

}  // namespace

struct TlsRecordStream::Impl {
  explicit Impl(TcpSocket&& s) : socket(std::move(s)) {
    // Asio switches a socket to non-blocking mode lazily, on its first asynchronous operation,
    // by updating a flag in the socket object. With a reader and a writer starting their first
    // operations on two threads at once that update would race; doing it here, before any task
    // shares the socket, leaves both directions touching only the reactor's own locked state.
    std::error_code ignored;
    socket.non_blocking(true, ignored);
  }

  TcpSocket socket;

  std::mutex read_mutex;  // guards reader and read_busy
  TlsRecordReader reader;
  bool read_busy = false;

  std::mutex write_mutex;  // guards writer, write_busy and write_error
  TlsRecordWriter writer;
  bool write_busy = false;
  // The first failed write. Part of a record may already be on the wire, so the peer's record
  // stream can never be made whole again: every later write fails the same way.
  std::optional<IoError> write_error;

  asio::awaitable<std::expected<void, IoError>> receive();
  asio::awaitable<std::expected<void, IoError>> flush();
};

namespace {

// Marks one direction busy for the life of an operation; a second concurrent user is refused.
class BusyGuard {
 public:
  BusyGuard(std::mutex& m, bool& busy) : mutex_(m), busy_(busy) {
    const std::lock_guard lock(mutex_);
    acquired_ = !busy_;
    busy_ = true;
  }
  ~BusyGuard() {
    if (!acquired_) return;
    const std::lock_guard lock(mutex_);
    busy_ = false;
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  [[nodiscard]] bool acquired() const noexcept { return acquired_; }

 private:
  std::mutex& mutex_;
  bool& busy_;
  bool acquired_ = false;
};

IoError concurrent_use() { return TlsRecordError{TlsRecordErrorKind::kConcurrentUse}.to_io_error(); }

}  // namespace

// Receives into the reader's free space; end of stream is recorded in the reader, not returned.
asio::awaitable<std::expected<void, IoError>> TlsRecordStream::Impl::receive() {
  std::span<std::uint8_t> space;
  {
    const std::lock_guard lock(read_mutex);
    space = reader.input_space();
  }
  std::error_code ec;
  const std::size_t n =
      co_await socket.async_read_some(asio::buffer(space.data(), space.size()), asio::redirect_error(asio::use_awaitable, ec));
  const std::lock_guard lock(read_mutex);
  if (ec == asio::error::eof) {
    reader.set_eof();
  } else if (ec) {
    co_return std::unexpected(socket_error(ec));
  } else {
    reader.commit_input(n);
  }
  co_return std::expected<void, IoError>{};
}

// Writes the writer's pending record until the socket took all of it.
asio::awaitable<std::expected<void, IoError>> TlsRecordStream::Impl::flush() {
  for (;;) {
    std::span<const std::uint8_t> pending;
    {
      const std::lock_guard lock(write_mutex);
      if (write_error) co_return std::unexpected(*write_error);
      pending = writer.pending();
    }
    if (pending.empty()) co_return std::expected<void, IoError>{};
    std::error_code ec;
    const std::size_t n = co_await socket.async_write_some(asio::buffer(pending.data(), pending.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      IoError error = ec ? socket_error(ec) : TlsRecordError{TlsRecordErrorKind::kWriteZero}.to_io_error();
      const std::lock_guard lock(write_mutex);
      write_error = error;
      co_return std::unexpected(std::move(error));
    }
    const std::lock_guard lock(write_mutex);
    writer.consume(n);
  }
}

TlsRecordStream::TlsRecordStream(TcpSocket&& socket) : impl_(std::make_unique<Impl>(std::move(socket))) {}
TlsRecordStream::TlsRecordStream(TlsRecordStream&&) noexcept = default;
TlsRecordStream& TlsRecordStream::operator=(TlsRecordStream&&) noexcept = default;
TlsRecordStream::~TlsRecordStream() = default;

TcpSocket& TlsRecordStream::socket() noexcept { return impl_->socket; }

asio::awaitable<std::expected<TlsRecordView, IoError>> TlsRecordStream::read_record() {
  Impl& s = *impl_;
  const BusyGuard busy(s.read_mutex, s.read_busy);
  if (!busy.acquired()) co_return std::unexpected(concurrent_use());
  for (;;) {
    {
      const std::lock_guard lock(s.read_mutex);
      auto r = s.reader.next_record();
      if (!r) co_return std::unexpected(r.error().to_io_error());
      if (*r) co_return **r;
    }
    if (auto got = co_await s.receive(); !got) co_return std::unexpected(std::move(got.error()));
  }
}

asio::awaitable<std::expected<void, IoError>> TlsRecordStream::write_record(std::span<const std::uint8_t> record) {
  Impl& s = *impl_;
  const BusyGuard busy(s.write_mutex, s.write_busy);
  if (!busy.acquired()) co_return std::unexpected(concurrent_use());
  if (auto r = co_await s.flush(); !r) co_return r;
  {
    const std::lock_guard lock(s.write_mutex);
    (void)s.writer.queue_record(record);  // nothing is pending after the flush
  }
  co_return co_await s.flush();
}

void TlsRecordStream::start_application(RecordOpener read, RecordSealer write) {
  Impl& s = *impl_;
  {
    const std::lock_guard lock(s.read_mutex);
    s.reader.start_application(std::move(read));
  }
  const std::lock_guard lock(s.write_mutex);
  s.writer.start_application(std::move(write));
}

asio::awaitable<std::expected<std::size_t, IoError>> TlsRecordStream::tls_read(std::span<std::uint8_t> dest) {
  if (dest.empty()) co_return 0;
  Impl& s = *impl_;
  const BusyGuard busy(s.read_mutex, s.read_busy);
  if (!busy.acquired()) co_return std::unexpected(concurrent_use());
  for (;;) {
    {
      const std::lock_guard lock(s.read_mutex);
      auto r = s.reader.read(dest);
      if (!r) co_return std::unexpected(r.error().to_io_error());
      if (*r > 0) co_return *r;
    }
    if (auto got = co_await s.receive(); !got) co_return std::unexpected(std::move(got.error()));
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> TlsRecordStream::tls_write(std::span<const std::uint8_t> data) {
  if (data.empty()) co_return 0;
  Impl& s = *impl_;
  const BusyGuard busy(s.write_mutex, s.write_busy);
  if (!busy.acquired()) co_return std::unexpected(concurrent_use());
  // Fails at once when an earlier write failed (see write_error).
  if (auto r = co_await s.flush(); !r) co_return std::unexpected(std::move(r.error()));
  std::size_t taken = 0;
  {
    const std::lock_guard lock(s.write_mutex);
    auto n = s.writer.seal(data);
    if (!n) co_return std::unexpected(n.error().to_io_error());
    taken = *n;
  }
  // The whole record is written before returning: a tail left for a later call could wait
  // forever if the caller has nothing more to send.
  if (auto r = co_await s.flush(); !r) co_return std::unexpected(std::move(r.error()));
  co_return taken;
}

asio::awaitable<std::expected<void, IoError>> TlsRecordStream::tls_write_all(
    std::span<const std::span<const std::uint8_t>> pieces) {
  Impl& s = *impl_;
  const BusyGuard busy(s.write_mutex, s.write_busy);
  if (!busy.acquired()) co_return std::unexpected(concurrent_use());
  {
    const std::lock_guard lock(s.write_mutex);
    if (s.write_error) co_return std::unexpected(*s.write_error);
    for (const auto piece : pieces) {
      if (auto sealed = s.writer.seal_all(piece); !sealed) {
        // Sequence numbers of the records before it are spent: nothing later can be read by the peer.
        s.write_error = sealed.error().to_io_error();
        co_return std::unexpected(*s.write_error);
      }
    }
  }
  co_return co_await s.flush();
}

}  // namespace ivek
