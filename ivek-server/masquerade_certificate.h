// The certificate a "reality" server presents: clients in that mode authenticate the server by the
// handshake signal, so the certificate only has to look ordinary for the masquerade domain.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-cloak/tls/tls_certificate.h"

namespace ivek {

struct MasqueradeCertificate {
  std::vector<std::uint8_t> certificate_der;
  ServerSigningKey key;
};

// A fresh EC P-256 key and a self-signed certificate for `domain` (subject CN and dNSName), valid
// from an hour before `now_unix` for a year. Errors carry OpenSSL's reason.
[[nodiscard]] std::expected<MasqueradeCertificate, std::string> make_masquerade_certificate(std::string_view domain,
                                                                                           std::int64_t now_unix);

}  // namespace ivek
