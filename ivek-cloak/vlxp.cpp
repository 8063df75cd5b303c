// VLXP codecs. In order: error texts, addresses, Open frames, control frames, datagram frames,
// and the capability exchange.
#include "ivek-cloak/vlxp.h"

#include <algorithm>
#include <span>
#include <utility>

#include "ivek-base/hex.h"
#include "ivek-cloak/vlxp_wire.h"

namespace ivek {
namespace {

using Kind = VlxpError::Kind;

// Lets std::visit take a set of lambdas as one visitor: each lambda's call operator is pulled into
// the combined type, and overload resolution picks the one whose parameter matches the active
// alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Every codec failure goes through here. `value` defaults to 0, so kinds that carry no byte or
// count compare equal to a VlxpError built with only its kind.
std::unexpected<VlxpError> fail(Kind kind, std::size_t value = 0) {
  return std::unexpected(VlxpError{kind, value});
}

// Keeps only the low byte of `value` and prints it as two hex digits after "0x". For example, 0x0a
// gives "0x0a", with its leading zero kept.
std::string hex_byte(std::size_t value) {
  const std::uint8_t b = static_cast<std::uint8_t>(value);
  return "0x" + to_hex(std::span(&b, 1));
}

// Whether the kind carries a byte (shown as 0xhh) or a count (decimal) in its display text.
bool carries_value(Kind kind) {
  // This list must match the kinds whose to_string text appends a number. Otherwise the debug form
  // and the display text would disagree about whether a value exists.
  switch (kind) {
    case Kind::UnsupportedVersion:
    case Kind::UnknownCommand:
    case Kind::UnknownAddressType:
    case Kind::UnknownControlOp:
    case Kind::ReservedFlags:
    case Kind::InitialDataTooLarge:
    case Kind::DatagramPayloadTooLarge:
    case Kind::ControlFrameTooLarge:
      return true;
    default:
      return false;
  }
}

// ---- Addresses ----

std::size_t encoded_address_len(const TargetAddress& address) {
  // One type byte plus the address body. A domain adds its length byte, so "example.com" (11
  // bytes) gives 1 + 1 + 11 = 13. Ipv4 and Ipv6 add their fixed octet counts.
  return 1 + std::visit(Overloaded{
                            [](const TargetAddress::Ipv4&) { return vlxp::kIpv4Len; },
                            [](const TargetAddress::Ipv6&) { return vlxp::kIpv6Len; },
                            [](const TargetAddress::Domain& d) { return 1 + d.name.size(); },
                        },
                        address.value);
}

// An empty name passes this test, because all_of over nothing is true. The callers therefore check
// the length separately. The tests accept 0x7f and refuse 0x80.
bool is_ascii(Bytes name) {
  return std::ranges::all_of(name, [](std::uint8_t b) { return b < vlxp::kDomainByteLimit; });
}

// Reads the address type byte and the address that follows it.
std::expected<TargetAddress, VlxpError> decode_address(ByteReader& in) {
  // A missing type byte means the frame ended where an address was due, so it is Truncated rather
  // than an unknown type.
  const auto type = in.u8();
  if (!type) return fail(Kind::Truncated);
  switch (*type) {
    // The octet array starts zeroed and is then filled from exactly kIpv4Len bytes. A short frame
    // returns Truncated before anything is copied.
    case vlxp::kAddressTypeIpv4: {
      const auto raw = in.bytes(vlxp::kIpv4Len);
      if (!raw) return fail(Kind::Truncated);
      TargetAddress::Ipv4 v4{};
      std::ranges::copy(*raw, v4.octets.begin());
      return TargetAddress{v4};
    }
    case vlxp::kAddressTypeIpv6: {
      const auto raw = in.bytes(vlxp::kIpv6Len);
      if (!raw) return fail(Kind::Truncated);
      TargetAddress::Ipv6 v6{};
      std::ranges::copy(*raw, v6.octets.begin());
      return TargetAddress{v6};
    }
    case vlxp::kAddressTypeDomain: {
      // The length byte can be at most 255, so only the lower bound needs a check. It runs before
      // the name is read, so a length of 0 is InvalidDomainLength even when bytes follow.
      const auto len = in.u8();
      if (!len) return fail(Kind::Truncated);
      if (*len < vlxp::kMinDomainLen) return fail(Kind::InvalidDomainLength);
      const auto name = in.bytes(*len);
      if (!name) return fail(Kind::Truncated);
      // The name is checked for ASCII before the std::string is built. A refused name allocates
      // nothing.
      if (!is_ascii(*name)) return fail(Kind::InvalidDomain);
      return TargetAddress{TargetAddress::Domain{std::string(name->begin(), name->end())}};
    }
    default:
      // The offending type byte travels in the error, so it can be shown as, for example, "0x02".
      return fail(Kind::UnknownAddressType, *type);
  }
}

// Requires a frame of exactly `expected` bytes.
std::expected<void, VlxpError> require_len(std::size_t actual, std::size_t expected) {
  // A frame shorter than the required length is Truncated and a longer one is TrailingBytes. Only
  // an exact match passes.
  if (actual < expected) return fail(Kind::Truncated);
  if (actual > expected) return fail(Kind::TrailingBytes);
  return {};
}

// ---- Control frames ----

void write_caps(const ControlFrame::Caps& caps, ByteWriter& out) {
  // Writes the op byte, then each field big-endian: 1 + 4 + 4 + 2 + 4 + 1 = 16 bytes. For example,
  // Caps{0, 0x2f, 64, 262144, 1} becomes 50 00000000 0000002f 0040 00040000 01. The hop count is
  // always written, so the encoder never emits the 15-byte form.
  out.u8(vlxp::kOpCaps);
  out.u32be(caps.version);
  out.u32be(caps.flags);
  out.u16be(caps.max_streams);
  out.u32be(caps.max_inflight_bytes);
  out.u8(caps.hop_count);
}

// Copies whatever is left in the reader into the token. Callers must first confirm the frame
// length, so that exactly kHeartbeatTokenLen bytes remain after the op byte.
std::array<std::uint8_t, vlxp::kHeartbeatTokenLen> read_token(ByteReader& in) {
  std::array<std::uint8_t, vlxp::kHeartbeatTokenLen> token{};
  std::ranges::copy(in.take_rest(), token.begin());
  return token;
}

}  // namespace

// The switch returns for every declared kind. The trailing "Unknown" is reached only for a Kind
// value outside the enumerators.
std::string_view debug_name(VlxpError::Kind kind) noexcept {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::Truncated: return "Truncated";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
    case Kind::UnknownCommand: return "UnknownCommand";
    case Kind::UnknownAddressType: return "UnknownAddressType";
    case Kind::UnknownControlOp: return "UnknownControlOp";
    case Kind::InvalidDomainLength: return "InvalidDomainLength";
    case Kind::InvalidDomain: return "InvalidDomain";
    case Kind::ReservedFlags: return "ReservedFlags";
    case Kind::InitialDataTooLarge: return "InitialDataTooLarge";
    case Kind::DatagramPayloadTooLarge: return "DatagramPayloadTooLarge";
    case Kind::ControlFrameTooLarge: return "ControlFrameTooLarge";
    case Kind::TrailingBytes: return "TrailingBytes";
  }
  return "Unknown";
}

// Byte-like values (command, address type, control op, flags) print as hex through hex_byte.
// Counts and the version print in decimal.
std::string to_string(const VlxpError& error) {
  const std::size_t v = error.value;
  switch (error.kind) {
    case Kind::Empty: return "empty VLXP payload";
    case Kind::Truncated: return "truncated VLXP payload";
    case Kind::UnsupportedVersion: return "unsupported VLXP version " + std::to_string(v);
    case Kind::UnknownCommand: return "unknown VLXP command " + hex_byte(v);
    case Kind::UnknownAddressType: return "unknown VLXP address type " + hex_byte(v);
    case Kind::UnknownControlOp: return "unknown VLXP control op " + hex_byte(v);
    case Kind::InvalidDomainLength: return "invalid VLXP domain length";
    case Kind::InvalidDomain: return "invalid VLXP domain";
    case Kind::ReservedFlags: return "reserved VLXP flags set: " + hex_byte(v);
    case Kind::InitialDataTooLarge: return "VLXP initial_data too large: " + std::to_string(v);
    case Kind::DatagramPayloadTooLarge: return "VLXP datagram payload too large: " + std::to_string(v);
    case Kind::ControlFrameTooLarge: return "VLXP control frame too large: " + std::to_string(v);
    case Kind::TrailingBytes: return "unexpected trailing VLXP bytes";
  }
  return "unknown VLXP error";
}

// The value is always printed in decimal, even for byte kinds. For example, UnknownCommand with
// 0x0a gives "UnknownCommand(10)".
std::string debug_string(const VlxpError& error) {
  std::string out(debug_name(error.kind));
  if (carries_value(error.kind)) out += "(" + std::to_string(error.value) + ")";
  return out;
}

// Opaque byte fields (tokens, Stats content) are shown as hex. Numeric fields are shown in
// decimal.
std::string debug_string(const ControlFrame& frame) {
  using F = ControlFrame;
  return std::visit(
      Overloaded{
          [](const F::HeartbeatPing& f) { return "HeartbeatPing { token: " + to_hex(f.token) + " }"; },
          [](const F::HeartbeatPong& f) { return "HeartbeatPong { token: " + to_hex(f.token) + " }"; },
          [](const F::AssocClose& f) {
            return "AssocClose { assoc_id: " + std::to_string(f.assoc_id) +
                   ", reason: " + std::to_string(f.reason) + " }";
          },
          [](const F::Stats& f) { return "Stats { content: " + to_hex(f.content) + " }"; },
          [](const F::Caps& f) {
            return "Caps { version: " + std::to_string(f.version) + ", flags: " + std::to_string(f.flags) +
                   ", max_streams: " + std::to_string(f.max_streams) +
                   ", max_inflight_bytes: " + std::to_string(f.max_inflight_bytes) +
                   ", hop_count: " + std::to_string(f.hop_count) + " }";
          },
          [](const F::UdpAssocReady& f) {
            return "UdpAssocReady { assoc_id: " + std::to_string(f.assoc_id) + " }";
          },
      },
      frame.value);
}

std::expected<void, VlxpError> encode_address(const TargetAddress& address, ByteWriter& out) {
  // Only the domain alternative can fail, so it is the only branch that validates before writing.
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&address.value)) {
    // Validate before the first byte goes out, so a refused name leaves `out` untouched.
    const Bytes name = as_bytes(domain->name);
    // The length must lie between kMinDomainLen and kMaxDomainLen. The tests accept 255 bytes and
    // refuse 256 bytes and the empty name.
    if (name.size() < vlxp::kMinDomainLen || name.size() > vlxp::kMaxDomainLen) {
      return fail(Kind::InvalidDomainLength);
    }
    if (!is_ascii(name)) return fail(Kind::InvalidDomain);
    out.u8(vlxp::kAddressTypeDomain);
    out.u8(static_cast<std::uint8_t>(name.size()));
    out.bytes(name);
  } else if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&address.value)) {
    out.u8(vlxp::kAddressTypeIpv4);
    out.bytes(v4->octets);
  } else {
    out.u8(vlxp::kAddressTypeIpv6);
    out.bytes(std::get<TargetAddress::Ipv6>(address.value).octets);
  }
  return {};
}

// ---- Open frames ----

std::expected<std::vector<std::uint8_t>, VlxpError> encode_open(const OpenRequest& request) {
  // The check is a comparison, so every flags value above kOpenFlagsKnown is refused, such as 0x04
  // and 0x80. The same byte is reported in the error.
  if (request.flags > vlxp::kOpenFlagsKnown) return fail(Kind::ReservedFlags, request.flags);
  // Checked before anything is written, so an oversized request produces no frame.
  if (request.initial_data.size() > vlxp::kMaxInitialDataLen) {
    return fail(Kind::InitialDataTooLarge, request.initial_data.size());
  }
  ByteWriter out(vlxp::kOpenHeaderLen - 1 + encoded_address_len(request.target) + 3 +
                 request.initial_data.size());
  out.u8(vlxp::kVersion);
  out.u8(static_cast<std::uint8_t>(request.command));
  // An address error returns here. The bytes already written stay in the local writer and are
  // discarded with it, so the caller never sees a partial frame.
  if (auto ok = encode_address(request.target, out); !ok) return std::unexpected(ok.error());
  out.u16be(request.port);
  const bool has_data = !request.initial_data.empty();
  // Bit 0 is cleared and then set again only when data follows. A request with flags 0x01 and no
  // data is sent with 0x00, and one with flags 0x02 and one data byte is sent with 0x03.
  out.u8(static_cast<std::uint8_t>((request.flags & ~vlxp::kOpenFlagInitialData) |
                                   (has_data ? vlxp::kOpenFlagInitialData : 0)));
  out.bytes(request.initial_data);
  return std::move(out).take();
}

std::expected<OpenRequest, VlxpError> decode_open(Bytes frame) {
  if (frame.empty()) return fail(Kind::Empty);
  ByteReader in(frame);
  // Dereferencing is safe because the frame was just shown to be non-empty.
  const std::uint8_t version = *in.u8();
  if (version != vlxp::kVersion) return fail(Kind::UnsupportedVersion, version);
  const auto command = in.u8();
  if (!command) return fail(Kind::Truncated);
  // Only the two defined command bytes are accepted, so the static_cast to Command below always
  // yields a named enumerator.
  if (*command != vlxp::kCommandConnect && *command != vlxp::kCommandUdpAssociate) {
    return fail(Kind::UnknownCommand, *command);
  }
  auto target = decode_address(in);
  if (!target) return std::unexpected(target.error());
  const auto port = in.u16be();
  // The flags byte is read only when the port was complete. A missing port or a missing flags byte
  // both end up as Truncated on the next line.
  const auto flags = port ? in.u8() : std::nullopt;
  if (!flags) return fail(Kind::Truncated);
  if (*flags > vlxp::kOpenFlagsKnown) return fail(Kind::ReservedFlags, *flags);

  // Initial data has no length prefix: with the flag set it runs to the end of the frame.
  if ((*flags & vlxp::kOpenFlagInitialData) == 0 && !in.empty()) return fail(Kind::TrailingBytes);
  // The size is checked before take_rest and the vector copy, so a decoded Open never allocates
  // more than kMaxInitialDataLen bytes of data. A frame with the flag set but nothing after it
  // decodes with empty data and keeps its flags as they arrived.
  if (in.remaining() > vlxp::kMaxInitialDataLen) return fail(Kind::InitialDataTooLarge, in.remaining());
  const Bytes data = in.take_rest();
  return OpenRequest{
      .command = static_cast<OpenRequest::Command>(*command),
      .target = std::move(*target),
      .port = *port,
      .flags = *flags,
      .initial_data = {data.begin(), data.end()},
  };
}

// ---- Control frames ----

std::expected<std::vector<std::uint8_t>, VlxpError> encode_control(const ControlFrame& frame) {
  using F = ControlFrame;
  // Stats is the only frame whose size varies; every other frame is far below the limit.
  if (const auto* stats = std::get_if<F::Stats>(&frame.value);
      stats && 1 + stats->content.size() > vlxp::kMaxControlFrameLen) {
    // The reported value is the size of the whole frame including the op byte. For example, 4096
    // bytes of content report 4097.
    return fail(Kind::ControlFrameTooLarge, 1 + stats->content.size());
  }
  ByteWriter out;
  // Each lambda writes its op byte and then its fields. Multi-byte integers are big-endian, while
  // tokens and Stats content are copied as they are.
  std::visit(Overloaded{
                 [&](const F::HeartbeatPing& f) {
                   out.u8(vlxp::kOpHeartbeatPing);
                   out.bytes(f.token);
                 },
                 [&](const F::HeartbeatPong& f) {
                   out.u8(vlxp::kOpHeartbeatPong);
                   out.bytes(f.token);
                 },
                 [&](const F::AssocClose& f) {
                   out.u8(vlxp::kOpAssocClose);
                   out.u32be(f.assoc_id);
                   out.u8(f.reason);
                 },
                 [&](const F::Stats& f) {
                   out.u8(vlxp::kOpStats);
                   out.bytes(f.content);
                 },
                 [&](const F::Caps& f) { write_caps(f, out); },
                 [&](const F::UdpAssocReady& f) {
                   out.u8(vlxp::kOpUdpAssocReady);
                   out.u32be(f.assoc_id);
                 },
             },
             frame.value);
  return std::move(out).take();
}

std::expected<ControlFrame, VlxpError> decode_control(Bytes frame) {
  using F = ControlFrame;
  const std::size_t len = frame.size();
  // Checked before the reader is made, so the dereference of the first u8 below cannot fail.
  if (len == 0) return fail(Kind::Empty);
  // Refused on size alone, before the op byte is trusted.
  if (len > vlxp::kMaxControlFrameLen) return fail(Kind::ControlFrameTooLarge, len);

  ByteReader in(frame);
  // Safe because len is at least 1 here.
  const std::uint8_t op = *in.u8();
  switch (op) {
    case vlxp::kOpHeartbeatPing:
    case vlxp::kOpHeartbeatPong: {
      // Ping and pong share one layout, so one length check serves both. The op then picks which
      // alternative to return.
      if (auto ok = require_len(len, vlxp::kHeartbeatFrameLen); !ok) return std::unexpected(ok.error());
      const auto token = read_token(in);
      if (op == vlxp::kOpHeartbeatPing) return F{F::HeartbeatPing{token}};
      return F{F::HeartbeatPong{token}};
    }
    case vlxp::kOpAssocClose: {
      if (auto ok = require_len(len, vlxp::kAssocCloseFrameLen); !ok) return std::unexpected(ok.error());
      // Both reads are known to succeed because require_len fixed the frame length just above.
      const std::uint32_t assoc_id = *in.u32be();
      return F{F::AssocClose{assoc_id, *in.u8()}};
    }
    case vlxp::kOpUdpAssocReady: {
      if (auto ok = require_len(len, vlxp::kUdpAssocReadyFrameLen); !ok) return std::unexpected(ok.error());
      return F{F::UdpAssocReady{*in.u32be()}};
    }
    case vlxp::kOpStats: {
      // Stats has no inner length. The content is everything after the op byte, bounded by the
      // size check at the top, so it is at most kMaxControlFrameLen - 1 bytes.
      const Bytes content = in.take_rest();
      return F{F::Stats{{content.begin(), content.end()}}};
    }
    case vlxp::kOpCaps: {
      // Two lengths are accepted: the 16-byte form and the 15-byte form without a hop count. A
      // 14-byte frame is Truncated and a 17-byte frame is TrailingBytes.
      if (len < vlxp::kCapsFrameLenWithoutHopCount) return fail(Kind::Truncated);
      if (len > vlxp::kCapsFrameLen) return fail(Kind::TrailingBytes);
      F::Caps caps{};
      caps.version = *in.u32be();
      caps.flags = *in.u32be();
      caps.max_streams = *in.u16be();
      caps.max_inflight_bytes = *in.u32be();
      // In the 15-byte form this read finds nothing, and the hop count becomes
      // kCapsDefaultHopCount, which the tests show as 1.
      caps.hop_count = in.u8().value_or(vlxp::kCapsDefaultHopCount);
      return F{caps};
    }
    default:
      // Unknown ops are reported with their byte, after the size check has already passed.
      return fail(Kind::UnknownControlOp, op);
  }
}

// ---- Datagram frames ----

std::expected<std::vector<std::uint8_t>, VlxpError> encode_datagram(const DatagramFrame& frame) {
  // Checked first. The payload length written below therefore fits in 16 bits, and a failure
  // writes nothing.
  if (frame.payload.size() > vlxp::kMaxDatagramPayloadLen) {
    return fail(Kind::DatagramPayloadTooLarge, frame.payload.size());
  }
  ByteWriter out(vlxp::kDatagramAssocIdLen + encoded_address_len(frame.target) + 2 + 2 +
                 frame.payload.size());
  out.u32be(frame.assoc_id);
  // If the address is refused, the local writer holding the id is discarded, so no partial frame
  // escapes.
  if (auto ok = encode_address(frame.target, out); !ok) return std::unexpected(ok.error());
  out.u16be(frame.port);
  out.u16be(static_cast<std::uint16_t>(frame.payload.size()));
  out.bytes(frame.payload);
  return std::move(out).take();
}

std::expected<DatagramFrame, VlxpError> decode_datagram(Bytes frame) {
  if (frame.empty()) return fail(Kind::Empty);
  ByteReader in(frame);
  // Fewer than four bytes, such as a 3-byte frame, leave no association id and give Truncated.
  const auto assoc_id = in.u32be();
  if (!assoc_id) return fail(Kind::Truncated);
  auto target = decode_address(in);
  if (!target) return std::unexpected(target.error());
  const auto port = in.u16be();
  // The payload length is read only after a complete port. Either piece missing gives Truncated on
  // the next line.
  const auto payload_len = port ? in.u16be() : std::nullopt;
  if (!payload_len) return fail(Kind::Truncated);
  // The declared length is refused before it is compared with what arrived.
  if (*payload_len > vlxp::kMaxDatagramPayloadLen) return fail(Kind::DatagramPayloadTooLarge, *payload_len);
  // The bytes that arrived must equal the declared length exactly. Fewer bytes give Truncated and
  // more give TrailingBytes, so take_rest yields exactly the payload.
  if (in.remaining() < *payload_len) return fail(Kind::Truncated);
  if (in.remaining() > *payload_len) return fail(Kind::TrailingBytes);
  const Bytes payload = in.take_rest();
  return DatagramFrame{
      .assoc_id = *assoc_id,
      .target = std::move(*target),
      .port = *port,
      .payload = {payload.begin(), payload.end()},
  };
}

// ---- Heartbeat and capability exchange ----

ControlFrame::HeartbeatPing heartbeat_ping(std::uint32_t counter) noexcept {
  // Writes the counter most significant byte first. For example, 0x01020304 gives the token 01 02
  // 03 04, and 1 gives 00 00 00 01.
  return {{static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
           static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)}};
}

ControlFrame::Caps client_caps() noexcept {
  return {
      .version = vlxp::kCapsVersion,
      .flags = vlxp::kClientCapsFlags,
      .max_streams = vlxp::kClientMaxStreams,
      .max_inflight_bytes = vlxp::kClientMaxInflightBytes,
      .hop_count = vlxp::kClientHopCount,
  };
}

ControlFrame::Caps negotiate_caps(const ControlFrame::Caps& server,
                                  const ControlFrame::Caps& client) noexcept {
  // 0 means "no limit", so it never wins the minimum.
  std::uint32_t inflight = std::min(server.max_inflight_bytes, client.max_inflight_bytes);
  // These two overrides replace the minimum when one side is 0. When both are 0, the minimum 0
  // stays, meaning no limit on either side.
  if (server.max_inflight_bytes == 0) inflight = client.max_inflight_bytes;
  if (client.max_inflight_bytes == 0) inflight = server.max_inflight_bytes;
  // The version is the larger of the two, the flags are the bits both sides set, and the stream
  // limit is the smaller. The hop count is taken from the server unchanged. For example, server
  // flags 0xbf and client flags 0x2f give 0x2f.
  return {
      .version = std::max(server.version, client.version),
      .flags = server.flags & client.flags,
      .max_streams = std::min(server.max_streams, client.max_streams),
      .max_inflight_bytes = inflight,
      .hop_count = server.hop_count,
  };
}

std::expected<CapsExchange, IoError> exchange_caps(std::optional<Bytes> first_control_message) {
  if (!first_control_message) {
    // nullopt means the connection ended before the server's first control message, which is
    // reported as an aborted connection rather than a protocol error.
    return std::unexpected(make_io_error(std::errc::connection_aborted, "connection closed before CAPS"));
  }
  auto frame = decode_control(*first_control_message);
  // A decode failure becomes a protocol error whose message is the codec's display text, for
  // example "empty VLXP payload".
  if (!frame) return std::unexpected(make_io_error(std::errc::protocol_error, to_string(frame.error())));
  const auto* server = std::get_if<ControlFrame::Caps>(&frame->value);
  if (!server) {
    // Any other valid control frame is refused, and its debug form is included in the message.
    return std::unexpected(make_io_error(std::errc::protocol_error, "expected CAPS, got " + debug_string(*frame)));
  }
  // The server must announce exactly kCapsVersion and set kCapsFlagBase. Either failure produces
  // the same message, which shows the version it received.
  if (server->version != vlxp::kCapsVersion || (server->flags & vlxp::kCapsFlagBase) == 0) {
    return std::unexpected(make_io_error(
        std::errc::protocol_error, "server CAPS violates v0 (version=" + std::to_string(server->version) + ")"));
  }
  ControlFrame::Caps ours = client_caps();
  // Offered only by servers that understand it: to any other the answer stays as it always was.
  ours.flags |= server->flags & vlxp::kCapsFlagFlowControl;
  // The reply is encoded with write_caps alone, without going through encode_control, and so is
  // always the 16-byte form.
  ByteWriter reply(vlxp::kCapsFrameLen);
  write_caps(ours, reply);
  // Negotiation uses `ours`, which already includes any flow-control bit copied from the server.
  // That bit survives the AND only when the server offered it.
  return CapsExchange{std::move(reply).take(), negotiate_caps(*server, ours)};
}

}  // namespace ivek
