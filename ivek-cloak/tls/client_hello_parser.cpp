#include "ivek-cloak/tls/client_hello_parser.h"

#include <algorithm>

#include "ivek-cloak/tls/tls_wire.h"

namespace ivek {
namespace {

using Error = ClientHelloParseError;

// A vector of 16-bit values behind a 2-byte byte-length that is the whole of `data`: even, not
// empty (supported_groups and signature_algorithms are both <2..2^16-2>, RFC 8446 §4.2.3, §4.2.7).
std::optional<std::vector<std::uint16_t>> read_u16_list(Bytes data) {
  ByteReader r(data);
  auto list = r.u16_prefixed();
  if (!list || !r.empty() || list->empty() || list->size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(list->size() / 2);
  ByteReader lr(*list);
  while (!lr.empty()) out.push_back(*lr.u16be());
  return out;
}

// RFC 6066 §3: a non-empty list of (name_type, name); host_name is the only defined type, so any
// other leaves the rest of the list undecodable, and a type may appear once.
std::optional<std::string_view> read_server_name(Bytes data) {
  ByteReader r(data);
  auto list = r.u16_prefixed();
  if (!list || !r.empty() || list->empty()) return std::nullopt;
  ByteReader lr(*list);
  std::optional<std::string_view> host;
  while (!lr.empty()) {
    auto name_type = lr.u8();
    auto name = lr.u16_prefixed();
    if (!name_type || *name_type != 0 || !name || name->empty() || host) return std::nullopt;
    host = std::string_view(reinterpret_cast<const char*>(name->data()), name->size());
  }
  return host;
}

// ClientHello form: versions<2..254> behind a 1-byte length (RFC 8446 §4.2.1).
std::optional<std::vector<std::uint16_t>> read_supported_versions(Bytes data) {
  ByteReader r(data);
  auto list = r.u8_prefixed();
  if (!list || !r.empty() || list->empty() || list->size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  ByteReader lr(*list);
  while (!lr.empty()) out.push_back(*lr.u16be());
  return out;
}

// KeyShareClientHello: client_shares<0..2^16-1>, each entry a group and key_exchange<1..2^16-1>
// (RFC 8446 §4.2.8). An empty list is legal: the client asks for a HelloRetryRequest.
std::optional<std::vector<KeyShareEntry>> read_key_shares(Bytes data) {
  ByteReader r(data);
  auto list = r.u16_prefixed();
  if (!list || !r.empty()) return std::nullopt;
  std::vector<KeyShareEntry> out;
  ByteReader lr(*list);
  while (!lr.empty()) {
    auto group = lr.u16be();
    auto key = lr.u16_prefixed();
    if (!group || !key || key->empty()) return std::nullopt;
    out.push_back({*group, *key});
  }
  return out;
}

// cookie<1..2^16-1> (RFC 8446 §4.2.2).
std::optional<Bytes> read_cookie(Bytes data) {
  ByteReader r(data);
  auto cookie = r.u16_prefixed();
  if (!cookie || !r.empty() || cookie->empty()) return std::nullopt;
  return cookie;
}

std::expected<void, Error> read_extensions(Bytes block, ClientHello& hello) {
  ByteReader r(block);
  while (!r.empty()) {
    auto type = r.u16be();
    auto data = r.u16_prefixed();
    if (!type || !data) return std::unexpected(Error::kExtensionTruncated);
    hello.extensions.push_back({*type, *data});
  }

  // RFC 8446 §4.2: no type twice in one block.
  std::vector<std::uint16_t> types;
  types.reserve(hello.extensions.size());
  for (const TlsExtension& e : hello.extensions) types.push_back(e.type);
  std::ranges::sort(types);
  if (std::ranges::adjacent_find(types) != types.end()) return std::unexpected(Error::kDuplicateExtension);

  for (std::size_t i = 0; i < hello.extensions.size(); ++i) {
    const TlsExtension& e = hello.extensions[i];
    switch (e.type) {
      case tls::kExtPreSharedKey:
        // Its binders cover everything before it, so it MUST be last (RFC 8446 §4.2.11).
        if (i + 1 != hello.extensions.size()) return std::unexpected(Error::kPreSharedKeyNotLast);
        break;
      case tls::kExtServerName: {
        auto host = read_server_name(e.data);
        if (!host) return std::unexpected(Error::kBadServerName);
        hello.server_name = *host;
        break;
      }
      case tls::kExtSupportedVersions: {
        auto v = read_supported_versions(e.data);
        if (!v) return std::unexpected(Error::kBadSupportedVersions);
        hello.supported_versions = std::move(*v);
        break;
      }
      case tls::kExtSupportedGroups: {
        auto v = read_u16_list(e.data);
        if (!v) return std::unexpected(Error::kBadSupportedGroups);
        hello.supported_groups = std::move(*v);
        break;
      }
      case tls::kExtSignatureAlgorithms: {
        auto v = read_u16_list(e.data);
        if (!v) return std::unexpected(Error::kBadSignatureAlgorithms);
        hello.signature_algorithms = std::move(*v);
        break;
      }
      case tls::kExtKeyShare: {
        auto v = read_key_shares(e.data);
        if (!v) return std::unexpected(Error::kBadKeyShare);
        hello.key_shares = std::move(*v);
        break;
      }
      case tls::kExtCookie: {
        auto c = read_cookie(e.data);
        if (!c) return std::unexpected(Error::kBadCookie);
        hello.cookie = *c;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

std::expected<ClientHello, Error> read_body(Bytes message, Bytes body) {
  ClientHello hello;
  hello.message = message;
  ByteReader r(body);

  auto version = r.u16be();
  auto random = r.bytes(tls::kRandomLen);
  auto session_id = r.u8_prefixed();
  if (!version || !random || !session_id) return std::unexpected(Error::kBodyTruncated);
  if (session_id->size() > tls::kMaxSessionIdLen) return std::unexpected(Error::kSessionIdTooLong);
  hello.legacy_version = *version;
  hello.random = *random;
  hello.session_id = *session_id;

  // cipher_suites<2..2^16-2>, legacy_compression_methods<1..2^8-1> (RFC 8446 §4.1.2).
  auto suites = r.u16_prefixed();
  if (!suites) return std::unexpected(Error::kBodyTruncated);
  if (suites->empty() || suites->size() % 2 != 0) return std::unexpected(Error::kBadCipherSuites);
  hello.cipher_suites.reserve(suites->size() / 2);
  ByteReader sr(*suites);
  while (!sr.empty()) hello.cipher_suites.push_back(*sr.u16be());

  auto compression = r.u8_prefixed();
  if (!compression) return std::unexpected(Error::kBodyTruncated);
  if (compression->empty()) return std::unexpected(Error::kBadCompressionMethods);
  hello.compression_methods = *compression;

  // TLS 1.2 let a hello end here; nothing that offers TLS 1.3 can.
  if (r.empty()) return std::unexpected(Error::kMissingExtensions);
  auto block = r.u16_prefixed();
  if (!block || !r.empty()) return std::unexpected(Error::kExtensionsLengthMismatch);
  if (auto ok = read_extensions(*block, hello); !ok) return std::unexpected(ok.error());
  return hello;
}

}  // namespace

std::string_view to_string(ClientHelloParseError e) noexcept {
  switch (e) {
    case Error::kRecordTruncated: return "TLS record truncated";
    case Error::kNotHandshakeRecord: return "TLS record is not a handshake record";
    case Error::kRecordTooLarge: return "TLS record longer than 16384 bytes";
    case Error::kNotClientHello: return "handshake message is not a ClientHello";
    case Error::kMessageTruncated: return "ClientHello truncated";
    case Error::kTrailingData: return "trailing bytes after ClientHello";
    case Error::kBodyTruncated: return "ClientHello body truncated";
    case Error::kSessionIdTooLong: return "ClientHello session_id longer than 32 bytes";
    case Error::kBadCipherSuites: return "ClientHello cipher_suites empty or of odd length";
    case Error::kBadCompressionMethods: return "ClientHello compression methods empty";
    case Error::kMissingExtensions: return "ClientHello has no extensions";
    case Error::kExtensionsLengthMismatch: return "ClientHello extensions length does not match body";
    case Error::kExtensionTruncated: return "ClientHello extension overflows extension block";
    case Error::kDuplicateExtension: return "ClientHello repeats an extension type";
    case Error::kPreSharedKeyNotLast: return "ClientHello pre_shared_key is not the last extension";
    case Error::kBadServerName: return "malformed server_name extension";
    case Error::kBadSupportedVersions: return "malformed supported_versions extension";
    case Error::kBadSupportedGroups: return "malformed supported_groups extension";
    case Error::kBadSignatureAlgorithms: return "malformed signature_algorithms extension";
    case Error::kBadKeyShare: return "malformed key_share extension";
    case Error::kBadCookie: return "malformed cookie extension";
  }
  return "unknown ClientHello parse error";
}

std::string_view debug_name(ClientHelloParseError e) noexcept {
  switch (e) {
    case Error::kRecordTruncated: return "kRecordTruncated";
    case Error::kNotHandshakeRecord: return "kNotHandshakeRecord";
    case Error::kRecordTooLarge: return "kRecordTooLarge";
    case Error::kNotClientHello: return "kNotClientHello";
    case Error::kMessageTruncated: return "kMessageTruncated";
    case Error::kTrailingData: return "kTrailingData";
    case Error::kBodyTruncated: return "kBodyTruncated";
    case Error::kSessionIdTooLong: return "kSessionIdTooLong";
    case Error::kBadCipherSuites: return "kBadCipherSuites";
    case Error::kBadCompressionMethods: return "kBadCompressionMethods";
    case Error::kMissingExtensions: return "kMissingExtensions";
    case Error::kExtensionsLengthMismatch: return "kExtensionsLengthMismatch";
    case Error::kExtensionTruncated: return "kExtensionTruncated";
    case Error::kDuplicateExtension: return "kDuplicateExtension";
    case Error::kPreSharedKeyNotLast: return "kPreSharedKeyNotLast";
    case Error::kBadServerName: return "kBadServerName";
    case Error::kBadSupportedVersions: return "kBadSupportedVersions";
    case Error::kBadSupportedGroups: return "kBadSupportedGroups";
    case Error::kBadSignatureAlgorithms: return "kBadSignatureAlgorithms";
    case Error::kBadKeyShare: return "kBadKeyShare";
    case Error::kBadCookie: return "kBadCookie";
  }
  return "?";
}

const TlsExtension* ClientHello::find(std::uint16_t type) const noexcept {
  auto it = std::ranges::find(extensions, type, &TlsExtension::type);
  return it == extensions.end() ? nullptr : &*it;
}

bool ClientHello::offers_tls13() const noexcept {
  return std::ranges::find(supported_versions, tls::kVersionTls13) != supported_versions.end();
}

const KeyShareEntry* ClientHello::key_share_for(std::uint16_t group) const noexcept {
  auto it = std::ranges::find(key_shares, group, &KeyShareEntry::group);
  return it == key_shares.end() ? nullptr : &*it;
}

std::expected<ClientHello, ClientHelloParseError> parse_client_hello(Bytes message) {
  ByteReader r(message);
  auto type = r.u8();
  auto len = r.u24be();
  if (!type || !len) return std::unexpected(Error::kMessageTruncated);
  if (*type != tls::kHandshakeClientHello) return std::unexpected(Error::kNotClientHello);
  auto body = r.bytes(*len);
  if (!body) return std::unexpected(Error::kMessageTruncated);
  if (!r.empty()) return std::unexpected(Error::kTrailingData);
  return read_body(message, *body);
}

std::expected<ClientHello, ClientHelloParseError> parse_client_hello_record(Bytes record) {
  ByteReader r(record);
  auto type = r.u8();
  auto version = r.u16be();
  auto len = r.u16be();
  if (!type || !version || !len) return std::unexpected(Error::kRecordTruncated);
  if (*type != tls::kContentHandshake) return std::unexpected(Error::kNotHandshakeRecord);
  if (*len > tls::kMaxPlaintextLen) return std::unexpected(Error::kRecordTooLarge);
  auto payload = r.bytes(*len);
  if (!payload) return std::unexpected(Error::kRecordTruncated);
  if (!r.empty()) return std::unexpected(Error::kTrailingData);
  return parse_client_hello(*payload);
}

}  // namespace ivek
