// TLS wire constants shared by the ClientHello builder, the ClientHello parser, the handshake and
// the record layer: record content types, handshake message types, extension types, named groups,
// cipher suites, signature schemes and the fixed sizes that go with them. Values are the IANA
// registry codes cited in RFC 8446 §4 and the extension RFCs named beside each group.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ivek::tls {

// Record layer (RFC 8446 §5.1).
inline constexpr std::uint8_t kContentChangeCipherSpec = 20;
inline constexpr std::uint8_t kContentAlert = 21;
inline constexpr std::uint8_t kContentHandshake = 22;
inline constexpr std::uint8_t kContentApplicationData = 23;

inline constexpr std::size_t kRecordHeaderLen = 5;
// TLSPlaintext.length MUST NOT exceed 2^14 (RFC 8446 §5.1).
inline constexpr std::size_t kMaxPlaintextLen = 16384;
// TLSCiphertext.length MUST NOT exceed 2^14 + 256 (RFC 8446 §5.2).
inline constexpr std::size_t kMaxCiphertextLen = 16384 + 256;

// Protocol versions (RFC 8446 §4.1.2, §4.2.1, §5.1).
inline constexpr std::uint16_t kVersionTls10 = 0x0301;  // legacy_record_version of a first ClientHello
inline constexpr std::uint16_t kVersionTls12 = 0x0303;  // legacy_version of every TLS 1.3 hello
inline constexpr std::uint16_t kVersionTls13 = 0x0304;

// Handshake message types (RFC 8446 §4).
inline constexpr std::uint8_t kHandshakeClientHello = 1;
inline constexpr std::uint8_t kHandshakeServerHello = 2;
inline constexpr std::uint8_t kHandshakeNewSessionTicket = 4;
inline constexpr std::uint8_t kHandshakeEndOfEarlyData = 5;
inline constexpr std::uint8_t kHandshakeEncryptedExtensions = 8;
inline constexpr std::uint8_t kHandshakeCertificate = 11;
inline constexpr std::uint8_t kHandshakeCertificateRequest = 13;
inline constexpr std::uint8_t kHandshakeCertificateVerify = 15;
inline constexpr std::uint8_t kHandshakeFinished = 20;
inline constexpr std::uint8_t kHandshakeKeyUpdate = 24;
inline constexpr std::uint8_t kHandshakeMessageHash = 254;

inline constexpr std::size_t kHandshakeHeaderLen = 4;
inline constexpr std::size_t kRandomLen = 32;
inline constexpr std::size_t kMaxSessionIdLen = 32;

// ServerHello.random of a HelloRetryRequest: SHA-256("HelloRetryRequest") (RFC 8446 §4.1.3).
inline constexpr std::array<std::uint8_t, kRandomLen> kHelloRetryRequestRandom{
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Extension types.
inline constexpr std::uint16_t kExtServerName = 0x0000;              // RFC 6066 §3
inline constexpr std::uint16_t kExtStatusRequest = 0x0005;           // RFC 6066 §8
inline constexpr std::uint16_t kExtSupportedGroups = 0x000a;         // RFC 8446 §4.2.7
inline constexpr std::uint16_t kExtEcPointFormats = 0x000b;          // RFC 8422 §5.1.2
inline constexpr std::uint16_t kExtSignatureAlgorithms = 0x000d;     // RFC 8446 §4.2.3
inline constexpr std::uint16_t kExtAlpn = 0x0010;                    // RFC 7301 §3.1
inline constexpr std::uint16_t kExtSignedCertTimestamp = 0x0012;     // RFC 6962 §3.3.1
inline constexpr std::uint16_t kExtPadding = 0x0015;                 // RFC 7685
inline constexpr std::uint16_t kExtExtendedMasterSecret = 0x0017;    // RFC 7627
inline constexpr std::uint16_t kExtCompressCertificate = 0x001b;     // RFC 8879 §3
inline constexpr std::uint16_t kExtSessionTicket = 0x0023;           // RFC 5077
inline constexpr std::uint16_t kExtPreSharedKey = 0x0029;            // RFC 8446 §4.2.11
inline constexpr std::uint16_t kExtEarlyData = 0x002a;               // RFC 8446 §4.2.10
inline constexpr std::uint16_t kExtSupportedVersions = 0x002b;       // RFC 8446 §4.2.1
inline constexpr std::uint16_t kExtCookie = 0x002c;                  // RFC 8446 §4.2.2
inline constexpr std::uint16_t kExtPskKeyExchangeModes = 0x002d;     // RFC 8446 §4.2.9
inline constexpr std::uint16_t kExtKeyShare = 0x0033;                // RFC 8446 §4.2.8
inline constexpr std::uint16_t kExtEncryptedClientHello = 0xfe0d;    // TLS ECH, IANA registry
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;       // RFC 5746 §3.2

// Named groups (RFC 8446 §4.2.7; 0x11ec is the ML-KEM-768 + X25519 hybrid of the IANA registry).
inline constexpr std::uint16_t kGroupSecp256r1 = 0x0017;
inline constexpr std::uint16_t kGroupSecp384r1 = 0x0018;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MlKem768 = 0x11ec;

inline constexpr std::size_t kX25519KeyLen = 32;
inline constexpr std::size_t kMlKem768EncapsulationKeyLen = 1184;  // FIPS 203 §8, ML-KEM-768 ek
// The hybrid key share: the ML-KEM-768 encapsulation key followed by the X25519 public key.
inline constexpr std::size_t kX25519MlKem768ShareLen = kMlKem768EncapsulationKeyLen + kX25519KeyLen;

// Cipher suites: TLS 1.3 (RFC 8446 §B.4) and the TLS 1.2 suites a browser still offers.
inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;
inline constexpr std::uint16_t kEcdheEcdsaAes128GcmSha256 = 0xc02b;
inline constexpr std::uint16_t kEcdheRsaAes128GcmSha256 = 0xc02f;
inline constexpr std::uint16_t kEcdheEcdsaAes256GcmSha384 = 0xc02c;
inline constexpr std::uint16_t kEcdheRsaAes256GcmSha384 = 0xc030;
inline constexpr std::uint16_t kEcdheEcdsaChacha20Poly1305 = 0xcca9;
inline constexpr std::uint16_t kEcdheRsaChacha20Poly1305 = 0xcca8;
inline constexpr std::uint16_t kEcdheRsaAes128CbcSha = 0xc013;
inline constexpr std::uint16_t kEcdheRsaAes256CbcSha = 0xc014;
inline constexpr std::uint16_t kRsaAes128GcmSha256 = 0x009c;
inline constexpr std::uint16_t kRsaAes256GcmSha384 = 0x009d;
inline constexpr std::uint16_t kRsaAes128CbcSha = 0x002f;
inline constexpr std::uint16_t kRsaAes256CbcSha = 0x0035;
inline constexpr std::uint16_t kEmptyRenegotiationInfoScsv = 0x00ff;  // RFC 5746 §3.3

// Signature schemes (RFC 8446 §4.2.3).
inline constexpr std::uint16_t kSigRsaPkcs1Sha256 = 0x0401;
inline constexpr std::uint16_t kSigRsaPkcs1Sha384 = 0x0501;
inline constexpr std::uint16_t kSigRsaPkcs1Sha512 = 0x0601;
inline constexpr std::uint16_t kSigEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr std::uint16_t kSigEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr std::uint16_t kSigEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr std::uint16_t kSigRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kSigRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kSigRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kSigEd25519 = 0x0807;

// GREASE values (RFC 8701 §2): 0x0a0a, 0x1a1a, ... 0xfafa.
inline constexpr std::array<std::uint16_t, 16> kGreaseValues{
    0x0a0a, 0x1a1a, 0x2a2a, 0x3a3a, 0x4a4a, 0x5a5a, 0x6a6a, 0x7a7a,
    0x8a8a, 0x9a9a, 0xaaaa, 0xbaba, 0xcaca, 0xdada, 0xeaea, 0xfafa};

constexpr bool is_grease(std::uint16_t v) noexcept {
  return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff);
}

}  // namespace ivek::tls
