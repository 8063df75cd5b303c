// Wire constants of DNS messages (RFC 1035 §4.1) as far as this program reads and writes them.
// Every multi-byte integer is big-endian. wire.cpp is the only code that reads them off the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ivek::dns {

// --- Header (§4.1.1): ID, flags, QDCOUNT, ANCOUNT, NSCOUNT, ARCOUNT ---
inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::size_t kFlagsOffset = 2;
inline constexpr std::size_t kQdcountOffset = 4;
inline constexpr std::size_t kAncountOffset = 6;

inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagOpcode = 0x7800;
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagTc = 0x0200;
inline constexpr std::uint16_t kFlagRd = 0x0100;
inline constexpr std::uint16_t kFlagRa = 0x0080;
inline constexpr std::uint16_t kRcodeMask = 0x000F;
// OPCODE 0, a standard query; the only kind this program answers (others get NOTIMP).
inline constexpr std::uint16_t kOpcodeQuery = 0;

// Flags of the replies we build: QR and RA, with OPCODE and RD copied from the request.
inline constexpr std::uint16_t kReplyFlags = kFlagQr | kFlagRa;
// Flags of the queries we send: recursion desired, everything else zero.
inline constexpr std::uint16_t kQueryFlags = kFlagRd;

// --- Response codes (§4.1.1) ---
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeNotImp = 4;
inline constexpr std::uint8_t kRcodeRefused = 5;

// --- Names (§3.1, §4.1.4) ---
// A length byte: 0 ends the name, 1-63 is a label, 64-191 is reserved, 192-255 starts a pointer.
inline constexpr std::uint8_t kMaxLabelLen = 63;
inline constexpr std::uint8_t kPointerTag = 0xC0;
// The labels of a name, length bytes included, take at most this many bytes.
inline constexpr std::size_t kMaxNameLen = 255;
inline constexpr std::size_t kPointerLen = 2;
// The owner name of every answer we build: a pointer to the question's name at offset 12.
inline constexpr std::uint8_t kPointerToQuestionName[kPointerLen] = {kPointerTag, kHeaderLen};

// --- Question (§4.1.2) and resource record (§4.1.3) ---
inline constexpr std::size_t kQuestionFixedLen = 4;  // QTYPE, QCLASS
inline constexpr std::size_t kRecordFixedLen = 10;   // TYPE, CLASS, TTL, RDLENGTH

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;  // RFC 3596
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::size_t kALen = 4;
inline constexpr std::size_t kAaaaLen = 16;

// --- UDP transport (§4.2.1) ---
// Receive buffer of the lookup client: one Ethernet-sized datagram.
inline constexpr std::size_t kUdpReceiveLen = 1500;

}  // namespace ivek::dns
