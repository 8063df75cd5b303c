// Map: error texts; the authentication record (build, check); cloak record framing (header,
// whole-record decoder, incremental reader); the drivers (record read/write, connect, accept).
#include "ivek-cloak/transport.h"

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>

#include <algorithm>
#include <cstring>

#include "ivek-base/byte_writer.h"
#include "ivek-base/protocol_labels.h"
#include "ivek-base/socket_api.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {

// ---- error texts ----------------------------------------------------------------------------

std::string RecordError::to_string() const {
  switch (kind) {
    case Kind::TooShort:
      return "cloak record too short: " + std::to_string(size) + " bytes";
    case Kind::FrameTooLarge:
      return "IVEK frame too large for cloak record: " + std::to_string(size) + " bytes";
    case Kind::LengthMismatch:
      return "cloak record length mismatch: frame=" + std::to_string(declared_frame) +
             " pad=" + std::to_string(declared_padding) + " actual=" + std::to_string(actual_total);
  }
  return "cloak record error";
}

std::string AuthFailure::debug_string() const {
  switch (kind) {
    case Kind::EmptyRecord:
      return "EmptyRecord";
    case Kind::InvalidUuid:
      return "InvalidUuid";
    case Kind::MalformedRecord:
      switch (parse) {
        case ParseKind::TooShort:
          return "MalformedRecord(TooShort)";
        case ParseKind::UnknownVersion:
          return "MalformedRecord(UnknownVersion)";
        case ParseKind::Truncated:
          return "MalformedRecord(Truncated)";
        case ParseKind::Padding:
          return "MalformedRecord(Padding { declared: " + std::to_string(declared) +
                 ", available: " + std::to_string(available) + " })";
      }
      break;
    case Kind::UnknownUuid:
      return "UnknownUuid";
    case Kind::TimestampOutOfWindow:
      return "TimestampOutOfWindow { record_ts: " + std::to_string(record_ts) + ", server_ts: " +
             std::to_string(server_ts) + ", max_skew: " + std::to_string(max_skew) + " }";
    case Kind::NoRealitySignal:
      return "NoRealitySignal";
    case Kind::RealitySignalInvalid:
      return "RealitySignalInvalid";
  }
  return "AuthFailure";
}

std::string TransportError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "transport I/O: " + detail;
    case Kind::Tls:
      return "TLS: " + detail;
    case Kind::AuthFailed:
      return "Quellan auth: " + auth.debug_string();
    case Kind::Record:
      return "record framing: " + record.to_string();
    case Kind::NotIvek:
      return "not an IVEK connection";
    case Kind::Timeout:
      return "auth deadline exceeded";
  }
  return "transport error";
}

std::string_view TransportError::debug_name() const noexcept {
  switch (kind) {
    case Kind::Io:
      return "TransportError::Io";
    case Kind::Tls:
      return "TransportError::Tls";
    case Kind::AuthFailed:
      return "TransportError::AuthFailed";
    case Kind::Record:
      return "TransportError::Record";
    case Kind::NotIvek:
      return "TransportError::NotIvek";
    case Kind::Timeout:
      return "TransportError::Timeout";
  }
  return "TransportError::?";
}

// ---- authentication record ------------------------------------------------------------------

namespace {

constexpr std::size_t kAuthUuidAt = 1;
constexpr std::size_t kAuthTimestampAt = kAuthUuidAt + 16;
constexpr std::size_t kAuthPaddingLenAt = kAuthTimestampAt + 8;
static_assert(kAuthPaddingLenAt + 1 == kAuthRecordLen);

std::uint8_t unmasked(Bytes received, const AuthMask& mask, std::size_t at) {
  return static_cast<std::uint8_t>(received[at] ^ mask[at]);
}

}  // namespace

std::uint64_t auth_timestamp(std::chrono::system_clock::time_point now) noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

AuthRecordBytes build_auth_record(const Uuid& user, std::uint64_t timestamp, const AuthMask& mask) noexcept {
  AuthRecordBytes record{};
  record[0] = kAuthRecordVersion;
  std::ranges::copy(user, record.begin() + kAuthUuidAt);
  for (std::size_t i = 0; i < 8; ++i) record[kAuthTimestampAt + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  record[kAuthPaddingLenAt] = 0;
  for (std::size_t i = 0; i < kAuthRecordLen; ++i) record[i] ^= mask[i];
  return record;
}

std::size_t auth_record_missing(Bytes received, const AuthMask& mask) noexcept {
  if (received.size() < kAuthRecordLen) {
    if (!received.empty() && unmasked(received, mask, 0) != kAuthRecordVersion) return 0;
    return kAuthRecordLen - received.size();
  }
  const std::size_t whole = kAuthRecordLen + unmasked(received, mask, kAuthPaddingLenAt);
  return received.size() < whole ? whole - received.size() : 0;
}

std::expected<Uuid, AuthFailure> check_auth_record(Bytes received, const AuthMask& mask,
                                                   std::span<const Uuid> allowed_users, std::int64_t now_unix,
                                                   std::uint64_t max_skew_seconds) {
  using Kind = AuthFailure::Kind;
  using Parse = AuthFailure::ParseKind;
  auto malformed = [](Parse p) { return std::unexpected(AuthFailure{.kind = Kind::MalformedRecord, .parse = p}); };
  if (received.empty()) return std::unexpected(AuthFailure{.kind = Kind::EmptyRecord});
  if (unmasked(received, mask, 0) != kAuthRecordVersion) return malformed(Parse::UnknownVersion);
  if (received.size() < kAuthTimestampAt) return malformed(Parse::TooShort);
  if (received.size() < kAuthRecordLen) return malformed(Parse::Truncated);
  const std::size_t padding = unmasked(received, mask, kAuthPaddingLenAt);
  if (received.size() - kAuthRecordLen < padding) {
    return std::unexpected(AuthFailure{.kind = Kind::MalformedRecord,
                                       .parse = Parse::Padding,
                                       .declared = padding,
                                       .available = received.size() - kAuthRecordLen});
  }

  Uuid claimed{};
  for (std::size_t i = 0; i < claimed.size(); ++i) claimed[i] = unmasked(received, mask, kAuthUuidAt + i);
  // Every allowed user is compared, so the time taken does not tell which one (if any) matched.
  bool known = false;
  for (const Uuid& user : allowed_users) known |= constant_time_equal(user, claimed);
  if (!known) return std::unexpected(AuthFailure{.kind = Kind::UnknownUuid});

  std::uint64_t record_ts = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    record_ts |= static_cast<std::uint64_t>(unmasked(received, mask, kAuthTimestampAt + i)) << (8 * i);
  }
  const std::uint64_t server_ts = now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix);
  const std::uint64_t distance = record_ts > server_ts ? record_ts - server_ts : server_ts - record_ts;
  if (distance > max_skew_seconds) {
    return std::unexpected(AuthFailure{.kind = Kind::TimestampOutOfWindow,
                                       .record_ts = record_ts,
                                       .server_ts = server_ts,
                                       .max_skew = max_skew_seconds});
  }
  return claimed;
}

// ---- cloak records --------------------------------------------------------------------------

std::expected<std::array<std::uint8_t, kCloakRecordHeaderLen>, RecordError> cloak_record_header(
    std::size_t frame_len) noexcept {
  if (frame_len > kMaxCloakFrameLen) return std::unexpected(RecordError{.kind = RecordError::Kind::FrameTooLarge, .size = frame_len});
  return std::array<std::uint8_t, kCloakRecordHeaderLen>{static_cast<std::uint8_t>(frame_len),
                                                         static_cast<std::uint8_t>(frame_len >> 8), 0, 0};
}

std::expected<Bytes, RecordError> decode_cloak_record(Bytes record) noexcept {
  ByteReader r(record);
  const auto frame_len = r.u16le();
  const auto padding_len = r.u16le();
  if (!padding_len) return std::unexpected(RecordError{.kind = RecordError::Kind::TooShort, .size = record.size()});
  const std::size_t body_len = std::size_t{*frame_len} + *padding_len;
  if (body_len > kMaxCloakFrameLen) return std::unexpected(RecordError{.kind = RecordError::Kind::FrameTooLarge, .size = body_len});
  if (r.remaining() != body_len) {
    return std::unexpected(RecordError{.kind = RecordError::Kind::LengthMismatch,
                                       .declared_frame = *frame_len,
                                       .declared_padding = *padding_len,
                                       .actual_total = record.size()});
  }
  return *r.bytes(*frame_len);  // the padding is dropped unread
}

CloakRecordReader::CloakRecordReader() : buf_(kBufferLen) {}

std::span<std::uint8_t> CloakRecordReader::input_space() noexcept {
  if (start_ > 0 && (end_ == buf_.size() || start_ == end_)) {
    // Move the unread tail to the front; at most one partial record, so it always fits.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return std::span(buf_).subspan(end_);
}

void CloakRecordReader::commit_input(std::size_t n) noexcept { end_ = std::min(end_ + n, buf_.size()); }

std::size_t CloakRecordReader::feed(Bytes bytes) noexcept {
  const auto space = input_space();
  const std::size_t n = std::min(space.size(), bytes.size());
  std::copy_n(bytes.begin(), n, space.begin());
  commit_input(n);
  return n;
}

std::expected<std::optional<Bytes>, RecordError> CloakRecordReader::next_frame() noexcept {
  if (error_) return std::unexpected(*error_);
  const Bytes buffered = Bytes(buf_).subspan(start_, end_ - start_);
  if (buffered.size() < kCloakRecordHeaderLen) return std::nullopt;
  ByteReader header(buffered);
  const std::size_t frame_len = *header.u16le();
  const std::size_t padding_len = *header.u16le();
  if (frame_len + padding_len > kMaxCloakFrameLen) {
    error_ = RecordError{.kind = RecordError::Kind::FrameTooLarge, .size = frame_len + padding_len};
    return std::unexpected(*error_);
  }
  const std::size_t record_len = kCloakRecordHeaderLen + frame_len + padding_len;
  if (buffered.size() < record_len) return std::nullopt;
  auto frame = decode_cloak_record(buffered.first(record_len));
  if (!frame) {
    error_ = frame.error();
    return std::unexpected(*error_);
  }
  start_ += record_len;
  return *frame;
}

// ---- drivers --------------------------------------------------------------------------------

asio::awaitable<std::expected<Bytes, TransportError>> read_cloak_frame(TlsRecordStream& stream, CloakRecordReader& reader) {
  for (;;) {
    auto frame = reader.next_frame();
    if (!frame) co_return std::unexpected(TransportError::of(frame.error()));
    if (*frame) co_return **frame;
    auto n = co_await stream.tls_read(reader.input_space());
    if (!n) co_return std::unexpected(TransportError::io(std::move(n.error().message)));
    reader.commit_input(*n);
  }
}

asio::awaitable<std::expected<void, TransportError>> write_cloak_bytes(TlsRecordStream& stream, Bytes bytes) {
  co_return co_await write_cloak_batch(stream, std::span(&bytes, 1));
}

asio::awaitable<std::expected<void, TransportError>> write_cloak_batch(TlsRecordStream& stream,
                                                                       std::span<const Bytes> records) {
  auto written = co_await stream.tls_write_all(records);
  if (!written) co_return std::unexpected(TransportError::io(std::move(written.error().message)));
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<void, TransportError>> write_cloak_record(TlsRecordStream& stream, Bytes frame) {
  const auto header = cloak_record_header(frame.size());
  if (!header) co_return std::unexpected(TransportError::of(header.error()));
  std::vector<std::uint8_t> record(header->begin(), header->end());
  record.insert(record.end(), frame.begin(), frame.end());
  co_return co_await write_cloak_bytes(stream, record);
}

ExporterRequest cloak_exporter_request() {
  return {std::string(kTlsExporterLabel), std::vector<std::uint8_t>(kTlsExporterContext.begin(), kTlsExporterContext.end())};
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;
using asio::ip::tcp;

constexpr int kKeepAliveIdleSeconds = 25;
// Windows accepts an interval of 0; Linux refuses it, so the smallest interval it takes.
constexpr int kKeepAliveIntervalSeconds = 1;
#ifdef _WIN32
// Windows 10 (1709 and later) takes the same two options under these numbers (TCP_KEEPALIVE and
// TCP_KEEPINTVL of its ws2ipdef.h, which mingw-w64's headers lack).
constexpr int kTcpKeepIdle = 3;
constexpr int kTcpKeepInterval = 17;
#else
constexpr int kTcpKeepIdle = TCP_KEEPIDLE;
constexpr int kTcpKeepInterval = TCP_KEEPINTVL;
#endif
constexpr int kSocketBufferLen = 4 * 1024 * 1024;

tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::copy_n(address.ip.bytes.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), address.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::ranges::copy(address.ip.bytes, b.begin());
  return {asio::ip::address_v6(b), address.port};
}

SocketAddress from_endpoint(const tcp::endpoint& endpoint) {
  SocketAddress out;
  out.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    const auto b = endpoint.address().to_v4().to_bytes();
    out.ip.family = IpAddress::Family::kV4;
    std::ranges::copy(b, out.ip.bytes.begin());
  } else {
    const auto b = endpoint.address().to_v6().to_bytes();
    out.ip.family = IpAddress::Family::kV6;
    std::ranges::copy(b, out.ip.bytes.begin());
  }
  return out;
}

// Keep-alive and buffer sizes help but are not required: every failure is ignored.
void set_optional_socket_options(TcpSocket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, kTcpKeepIdle>(kKeepAliveIdleSeconds), ignored);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, kTcpKeepInterval>(kKeepAliveIntervalSeconds), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferLen), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferLen), ignored);
}

std::int64_t system_unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

asio::awaitable<std::expected<CloakConnection, TransportError>> connect_cloak(SocketAddress server, HandshakeParams tls,
                                                                              Uuid user, Deadline deadline) {
  TcpSocket socket(co_await asio::this_coro::executor);
  auto connected = co_await with_deadline(
      [&]() -> asio::awaitable<std::expected<void, IoError>> {
        std::error_code ec;
        co_await socket.async_connect(to_endpoint(server), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(IoError{ec, ec.message()});
        co_return std::expected<void, IoError>{};
      },
      deadline);
  if (!connected) co_return std::unexpected(TransportError::io(std::move(connected.error().message)));

  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(TransportError::io(ec.message()));
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(TransportError::io(ec.message()));
  set_optional_socket_options(socket);

  tls.exporter = cloak_exporter_request();
  auto session = co_await client_handshake(std::move(socket), std::move(tls), deadline);
  if (!session) co_return std::unexpected(TransportError{TransportError::Kind::Tls, session.error().to_string()});
  auto close = [&] {
    std::error_code ignored;
    session->stream.socket().close(ignored);
  };
  if (!session->exporter) {
    close();
    co_return std::unexpected(TransportError::io("missing exported keying material"));
  }
  AuthMask mask = *session->exporter;
  const AuthRecordBytes record = build_auth_record(user, auth_timestamp(std::chrono::system_clock::now()), mask);
  secure_zero(mask);
  auto written = co_await with_deadline(
      [&]() -> asio::awaitable<std::expected<void, IoError>> {
        auto w = co_await write_cloak_bytes(session->stream, record);
        if (!w) co_return std::unexpected(make_io_error(std::errc::io_error, std::move(w.error().detail)));
        co_return std::expected<void, IoError>{};
      },
      deadline);
  if (!written) {
    close();
    co_return std::unexpected(TransportError::io(std::move(written.error().message)));
  }
  co_return CloakConnection{std::move(session->stream), from_endpoint(peer)};
}

asio::awaitable<std::expected<AcceptedCloak, TransportError>> accept_cloak(TcpSocket socket, const CloakServerAuth& auth,
                                                                           Deadline deadline) {
  set_optional_socket_options(socket);
  ServerHandshakeConfig config = auth.handshake;
  config.exporter = cloak_exporter_request();
  auto session = co_await server_handshake(std::move(socket), std::move(config), deadline);
  if (!session) co_return std::unexpected(TransportError{TransportError::Kind::Tls, session.error().to_string()});
  auto refuse = [&](TransportError e) {
    std::error_code ignored;
    session->stream.socket().close(ignored);
    return std::unexpected(std::move(e));
  };
  if (!session->exporter) co_return refuse(TransportError::io("missing exported keying material"));
  AuthMask mask = *session->exporter;

  // Exactly the record's bytes are read (tls_read never goes past the requested count), so the
  // cloak records behind it stay in the stream for the multiplexer.
  std::vector<std::uint8_t> received;
  bool timed_out = false;
  for (std::size_t missing; (missing = auth_record_missing(received, mask)) > 0;) {
    const std::size_t at = received.size();
    received.resize(at + missing);
    auto n = co_await with_deadline([&] { return session->stream.tls_read(std::span(received).subspan(at)); }, deadline);
    if (!n) {
      received.resize(at);
      timed_out = n.error().code == std::errc::timed_out;
      break;  // the peer stopped: the check below says what is missing
    }
    received.resize(at + *n);
  }
  auto user = check_auth_record(received, mask, auth.allowed_users,
                                auth.unix_now ? auth.unix_now() : system_unix_now(), auth.max_clock_skew_seconds);
  secure_zero(mask);
  if (!user) {
    if (timed_out) co_return refuse(TransportError{TransportError::Kind::Timeout});
    co_return refuse(TransportError::of(user.error()));
  }
  co_return AcceptedCloak{std::move(session->stream), *user};
}

}  // namespace ivek
