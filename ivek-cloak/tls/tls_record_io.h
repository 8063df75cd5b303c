// The asynchronous driver of the TLS record layer over a TCP socket: moves bytes between the
// socket and the reader and writer cores of tls_record.h, nothing more.
//
// The two directions have separate state, each behind its own mutex that is held only for
// in-memory work and never across a wait, so one reader task and one writer task can use a stream
// at the same time from any threads of the runtime. A second concurrent reader (or writer) is
// refused with "TLS stream direction already in use" instead of corrupting the stream.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "ivek-base/io_error.h"
#include "ivek-cloak/tls/tls_record.h"

namespace asio {
class any_io_executor;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
}  // namespace ip
}  // namespace asio

namespace ivek {

using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::any_io_executor>;

class TlsRecordStream {
 public:
  // Takes over a connected socket.
  explicit TlsRecordStream(TcpSocket&& socket);
  TlsRecordStream(TlsRecordStream&&) noexcept;
  TlsRecordStream& operator=(TlsRecordStream&&) noexcept;
  ~TlsRecordStream();

  // For socket options and for closing. Not to be read or written directly once records flow.
  [[nodiscard]] TcpSocket& socket() noexcept;

  // Handshake phase: the next record that is not ChangeCipherSpec. The view points into the
  // stream's buffer and is valid until the next read call on this stream. Errors: socket errors,
  // "early eof", "TLS record too large: <n>".
  [[nodiscard]] asio::awaitable<std::expected<TlsRecordView, IoError>> read_record();

  // Writes a complete record (or several) built by the caller, e.g. the ClientHello. Returns when
  // the socket took every byte. Errors: socket errors, "write zero bytes".
  [[nodiscard]] asio::awaitable<std::expected<void, IoError>> write_record(std::span<const std::uint8_t> record);

  // Ends the handshake phase: from now on the reader opens records with `read` (the server's
  // application keys) and the writer seals with `write` (the client's), each from sequence 0
  // unless the caller made them otherwise. Bytes already received stay buffered and are read
  // under the new keys.
  void start_application(RecordOpener read, RecordSealer write);

  // Reads application data into `dest`: the number of bytes copied, 0 only for an empty `dest`.
  // Errors: socket errors and the reader's errors ("early eof" when the peer closed between
  // records, "TLS record truncated", "TLS Alert received", "AEAD decrypt failed", ...).
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, IoError>> tls_read(std::span<std::uint8_t> dest);

  // Writes the first min(data.size(), 16384) bytes of `data` as one record and returns that count
  // once the socket took the whole record. Errors: socket errors, "write zero bytes". A failed or
  // cancelled write may have put part of a record on the wire, so the write direction is broken
  // from then on: every later write returns the same error and the connection must be closed.
  [[nodiscard]] asio::awaitable<std::expected<std::size_t, IoError>> tls_write(std::span<const std::uint8_t> data);

  // Writes every piece as application data and returns once the socket took all of it. Each piece
  // starts a record of its own and is split as tls_write would split it, but the records of all
  // pieces leave together, in as few socket writes as the socket allows. The same errors as
  // tls_write, and the same broken write direction after a failure.
  [[nodiscard]] asio::awaitable<std::expected<void, IoError>> tls_write_all(
      std::span<const std::span<const std::uint8_t>> pieces);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivek
