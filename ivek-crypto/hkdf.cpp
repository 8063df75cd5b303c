/*
 * Builds HKDF on the one-shot hmac and layers the TLS 1.3 labelled derivations on top. hkdf_expand
 * fills a caller's span block by block and reports an over-long request by returning false. hkdf
 * and hkdf_expand_label allocate their output as SecretBytes and abort if expansion refuses.
 * hkdf_label serialises the info bytes that hkdf_expand_label passes to hkdf_expand, and
 * derive_secret fixes the requested length at the hash length.
 */
#include "ivek-crypto/hkdf.h"

#include <algorithm>

#include "ivek-base/byte_writer.h"
#include "ivek-crypto/fatal.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

constexpr std::string_view kTls13LabelPrefix = "tls13 ";

}  // namespace

SecretBytes hkdf_extract(HashKind kind, std::span<const std::uint8_t> salt,
                         std::span<const std::uint8_t> ikm) noexcept {
  return hmac(kind, salt, ikm);
}

bool hkdf_expand(HashKind kind, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) noexcept {
  const std::size_t hlen = hash_len(kind);
  // The block counter is one byte, so 255 blocks is the most it can number. For SHA-384 that caps
  // the output at 255 * 48 = 12240 bytes, and the check runs before anything is written.
  if (out.size() > 255 * hlen) return false;
  // T(i) = HMAC(PRK, T(i-1) | info | i), T(0) empty (RFC 5869 §2.3). The block input is rebuilt in
  // one buffer because HMAC() is one-shot; info is small (an HkdfLabel is at most 514 bytes).
  std::vector<std::uint8_t> block;
  block.reserve(hlen + info.size() + 1);
  SecretBytes t;
  std::uint8_t counter = 1;
  std::size_t done = 0;
  while (done < out.size()) {
    // On the first pass t is empty, so block is just info followed by 0x01. On later passes block
    // starts with the previous output block.
    block.assign(t.span().begin(), t.span().end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter++);
    t = hmac(kind, prk, block);
    // The last block is truncated: 42 bytes with SHA-256 takes 32 bytes and then 10.
    const std::size_t n = std::min(hlen, out.size() - done);
    std::copy_n(t.data(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  // Only block is wiped here; t is a SecretBytes and wipes itself when destroyed.
  secure_zero(block);
  return true;
}

SecretBytes hkdf(HashKind kind, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::size_t length) noexcept {
  const SecretBytes prk = hkdf_extract(kind, salt, ikm);
  SecretBytes out(length);
  // SecretBytes(length) has already aborted for any length above 64, which is below the 255-block
  // limit of either hash, so this branch is not reached for sizes that construct.
  if (!hkdf_expand(kind, prk, info, out.span())) crypto_fatal("HKDF output too long");
  return out;
}

std::vector<std::uint8_t> hkdf_label(std::uint16_t length, std::string_view label,
                                     std::span<const std::uint8_t> context) {
  if (kTls13LabelPrefix.size() + label.size() > 255 || context.size() > 255) {
    crypto_fatal("HkdfLabel label or context too long");
  }
  // The capacity is exact. For label "derived" with an empty context it is 2 + 1 + 6 + 7 + 1 + 0 =
  // 17 bytes.
  ByteWriter w(2 + 1 + kTls13LabelPrefix.size() + label.size() + 1 + context.size());
  w.u16be(length);
  w.u8(static_cast<std::uint8_t>(kTls13LabelPrefix.size() + label.size()));
  w.bytes(kTls13LabelPrefix);
  w.bytes(label);
  w.u8(static_cast<std::uint8_t>(context.size()));
  w.bytes(context);
  return std::move(w).take();
}

SecretBytes hkdf_expand_label(HashKind kind, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> context, std::size_t length) {
  SecretBytes out(length);
  // The 16-bit cast cannot truncate, because constructing out above has already aborted for any
  // length over 64.
  const std::vector<std::uint8_t> info = hkdf_label(static_cast<std::uint16_t>(length), label, context);
  if (!hkdf_expand(kind, secret, info, out.span())) crypto_fatal("HKDF output too long");
  return out;
}

SecretBytes derive_secret(HashKind kind, std::span<const std::uint8_t> secret, std::string_view label,
                          std::span<const std::uint8_t> transcript_hash) {
  return hkdf_expand_label(kind, secret, label, transcript_hash, hash_len(kind));
}

}  // namespace ivek
