// Server-side decoding of a TLS ClientHello (RFC 8446 §4.1.2): the fixed fields, the extension
// block, and the extensions a TLS 1.3 server acts on. Every length is checked both ways (it fits,
// and the declared length is exactly what its contents use), so any byte string either decodes or
// yields one typed error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"

namespace ivek {

enum class ClientHelloParseError : std::uint8_t {
  kRecordTruncated,
  kNotHandshakeRecord,
  kRecordTooLarge,
  kNotClientHello,
  kMessageTruncated,
  kTrailingData,
  kBodyTruncated,
  kSessionIdTooLong,
  kBadCipherSuites,
  kBadCompressionMethods,
  kMissingExtensions,
  kExtensionsLengthMismatch,
  kExtensionTruncated,
  kDuplicateExtension,
  kPreSharedKeyNotLast,
  kBadServerName,
  kBadSupportedVersions,
  kBadSupportedGroups,
  kBadSignatureAlgorithms,
  kBadKeyShare,
  kBadCookie,
};

std::string_view to_string(ClientHelloParseError e) noexcept;
std::string_view debug_name(ClientHelloParseError e) noexcept;

struct TlsExtension {
  std::uint16_t type;
  Bytes data;
};

struct KeyShareEntry {
  std::uint16_t group;
  Bytes key_exchange;
};

// A decoded ClientHello. Every view points into the buffer that was parsed, which must outlive it.
struct ClientHello {
  // The whole handshake message, 4-byte header included: what a server hashes into its transcript.
  Bytes message;
  std::uint16_t legacy_version = 0;
  Bytes random;  // 32 bytes
  Bytes session_id;  // 0 to 32 bytes
  std::vector<std::uint16_t> cipher_suites;
  Bytes compression_methods;
  std::vector<TlsExtension> extensions;  // in wire order, no type twice

  // Decoded contents of the extensions below; empty (or absent) when the extension was not sent.
  // `find` tells an absent extension from an empty list.
  std::optional<std::string_view> server_name;  // the host_name entry
  std::vector<std::uint16_t> supported_versions;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> signature_algorithms;
  std::vector<KeyShareEntry> key_shares;  // in offered order
  std::optional<Bytes> cookie;  // the cookie value, without its length prefix

  [[nodiscard]] const TlsExtension* find(std::uint16_t type) const noexcept;
  // supported_versions lists TLS 1.3 (0x0304).
  [[nodiscard]] bool offers_tls13() const noexcept;
  [[nodiscard]] const KeyShareEntry* key_share_for(std::uint16_t group) const noexcept;
};

// Parses one ClientHello handshake message (type, 3-byte length, body) that fills `message`
// exactly.
std::expected<ClientHello, ClientHelloParseError> parse_client_hello(Bytes message);

// Parses one plaintext handshake record (RFC 8446 §5.1) that fills `record` exactly and holds the
// whole ClientHello and nothing else; a hello fragmented over several records is refused. The
// record version is ignored, as RFC 8446 §5.1 requires of legacy_record_version.
std::expected<ClientHello, ClientHelloParseError> parse_client_hello_record(Bytes record);

}  // namespace ivek
