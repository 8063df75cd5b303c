// VLXP: the messages spoken inside the streams of a multiplexed cloak connection.
//
//   Open frame      the first message of every stream the client opens (Connect or UdpAssociate)
//   control frame   Caps, heartbeats and Stats on stream 0; UdpAssocReady and AssocClose on a
//                   UDP-association stream
//   datagram frame  one UDP datagram with its remote address, on a UDP-association stream
//
// Every function here is a pure codec over byte buffers: no I/O, no state, safe from any thread.
// Decoders take one complete message, consume it exactly, and check every limit before they
// allocate; any input either decodes or yields a VlxpError. Encoders check sizes before writing,
// so a failed encode returns no partial frame. Byte layouts and limits: vlxp_wire.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-base/io_error.h"

namespace ivek {

// The destination of a stream or the remote end of a datagram. The port travels beside it.
// The alternatives carry no default member initializers: the variant value-initializes them.
struct TargetAddress {
  struct Ipv4 {
    std::array<std::uint8_t, 4> octets;  // network order
    bool operator==(const Ipv4&) const = default;
  };
  // A host name of 1 to 255 ASCII bytes; the encoders refuse anything else.
  struct Domain {
    std::string name;
    bool operator==(const Domain&) const = default;
  };
  struct Ipv6 {
    std::array<std::uint8_t, 16> octets;  // network order
    bool operator==(const Ipv6&) const = default;
  };

  std::variant<Ipv4, Domain, Ipv6> value;
  bool operator==(const TargetAddress&) const = default;
};

// A codec failure. `value` is the offending byte (version, command, address type, control op,
// flags) or byte count for the kinds that carry one, and 0 for the others.
struct VlxpError {
  // In the order of the variant tags; do not reorder.
  enum class Kind : std::uint8_t {
    Empty,
    Truncated,
    UnsupportedVersion,
    UnknownCommand,
    UnknownAddressType,
    UnknownControlOp,
    InvalidDomainLength,
    InvalidDomain,
    ReservedFlags,
    InitialDataTooLarge,
    DatagramPayloadTooLarge,
    ControlFrameTooLarge,
    TrailingBytes,
  };

  Kind kind = Kind::Empty;
  std::size_t value = 0;
  bool operator==(const VlxpError&) const = default;
};

// The variant name, e.g. "UnknownControlOp".
std::string_view debug_name(VlxpError::Kind kind) noexcept;
// The display text, e.g. "unknown VLXP control op 0x12".
std::string to_string(const VlxpError& error);
// The variant name with its value in parentheses where it carries one, e.g. "UnknownControlOp(18)".
std::string debug_string(const VlxpError& error);

// The content of an Open frame.
struct OpenRequest {
  enum class Command : std::uint8_t { Connect = 0x01, UdpAssociate = 0x02 };

  Command command = Command::Connect;
  TargetAddress target;
  std::uint16_t port = 0;
  // Bit 1 is carried as given and bits 2 to 7 must be 0. Bit 0 ("initial data present") follows
  // initial_data: the encoder sets it exactly when initial_data is non-empty, so data is never
  // dropped for a stale bit. The decoder reports the byte as it arrived.
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> initial_data;  // at most 61440 bytes

  bool operator==(const OpenRequest&) const = default;
};

// Like TargetAddress, the alternatives are plain aggregates without default member initializers.
struct ControlFrame {
  struct HeartbeatPing {
    std::array<std::uint8_t, 4> token;  // opaque, echoed by the pong
    bool operator==(const HeartbeatPing&) const = default;
  };
  struct HeartbeatPong {
    std::array<std::uint8_t, 4> token;
    bool operator==(const HeartbeatPong&) const = default;
  };
  struct AssocClose {
    std::uint32_t assoc_id;
    std::uint8_t reason;
    bool operator==(const AssocClose&) const = default;
  };
  struct Stats {
    std::vector<std::uint8_t> content;  // opaque; at most 4095 bytes
    bool operator==(const Stats&) const = default;
  };
  struct Caps {
    std::uint32_t version;
    std::uint32_t flags;
    std::uint16_t max_streams;
    std::uint32_t max_inflight_bytes;  // 0: no limit
    std::uint8_t hop_count;
    bool operator==(const Caps&) const = default;
  };
  struct UdpAssocReady {
    std::uint32_t assoc_id;
    bool operator==(const UdpAssocReady&) const = default;
  };

  std::variant<HeartbeatPing, HeartbeatPong, AssocClose, Stats, Caps, UdpAssocReady> value;
  bool operator==(const ControlFrame&) const = default;
};

// The frame in debug form, e.g. "AssocClose { assoc_id: 7, reason: 2 }"; opaque bytes as hex.
std::string debug_string(const ControlFrame& frame);

// One UDP datagram of an association.
struct DatagramFrame {
  std::uint32_t assoc_id = 0;  // from the association's UdpAssocReady
  TargetAddress target;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> payload;  // at most 65507 bytes

  bool operator==(const DatagramFrame&) const = default;
};

// Appends the address type and address bytes to `out`. Fails with InvalidDomainLength or
// InvalidDomain, and then writes nothing.
std::expected<void, VlxpError> encode_address(const TargetAddress& address, ByteWriter& out);

// Open frame. Fails with ReservedFlags, InitialDataTooLarge or an address error.
std::expected<std::vector<std::uint8_t>, VlxpError> encode_open(const OpenRequest& request);
// The server's side of the Open frame; the client never receives one.
std::expected<OpenRequest, VlxpError> decode_open(Bytes frame);

// Control frame. The encoder always writes the 16-byte Caps form; a Stats content of 4096 bytes
// or more fails with ControlFrameTooLarge.
std::expected<std::vector<std::uint8_t>, VlxpError> encode_control(const ControlFrame& frame);
std::expected<ControlFrame, VlxpError> decode_control(Bytes frame);

// Datagram frame. A payload of 65508 bytes or more fails with DatagramPayloadTooLarge.
std::expected<std::vector<std::uint8_t>, VlxpError> encode_datagram(const DatagramFrame& frame);
std::expected<DatagramFrame, VlxpError> decode_datagram(Bytes frame);

// A ping whose token is the per-connection counter written big-endian.
ControlFrame::HeartbeatPing heartbeat_ping(std::uint32_t counter) noexcept;

// The Caps this client announces: version 0, flags 0x2f, 64 streams, 262144 in-flight bytes,
// one hop.
ControlFrame::Caps client_caps() noexcept;

// The capabilities both sides may use: the larger version, the common flags, the smaller stream
// limit, the smaller non-zero in-flight limit (0 is "no limit"), and the server's hop count.
ControlFrame::Caps negotiate_caps(const ControlFrame::Caps& server,
                                  const ControlFrame::Caps& client) noexcept;

// The outcome of a successful capability exchange.
struct CapsExchange {
  std::vector<std::uint8_t> reply;  // our encoded Caps, to send on the control channel
  ControlFrame::Caps negotiated;    // kept with the connection
};

// The client's half of the capability exchange, given the first message the server sent on the
// control channel (nullopt when the connection closed before one arrived). Our answer is
// client_caps(), with the flow-control bit added when the server set it. Fails, with the
// message that ends connection setup, when the connection closed first, the message does not
// decode, it is not Caps, or the server does not speak version 0 with flag bit 0 set.
std::expected<CapsExchange, IoError> exchange_caps(std::optional<Bytes> first_control_message);

}  // namespace ivek
