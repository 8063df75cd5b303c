// The server's TOML configuration: strict reading (unknown keys, types, ranges and missing keys are
// errors that name the key and its position), validation, and the loading of the files it names.
//
//   parse_server_config      text in, validated ServerConfig or the first problem out (pure)
//   load_server_credentials  the handshake's certificate chain and signing key: read from the
//                            configured files ("standard") or made for the masquerade domain
//                            ("reality")
//
// Messages never contain a secret: UUIDs and private keys are reported by position, not value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-crypto/uuid.h"
#include "ivek-crypto/x25519.h"

namespace ivek {

enum class ServerMode : std::uint8_t { kStandard, kReality };

struct ServerConfig {
  SocketAddress listen{IpAddress::v4(127, 0, 0, 1), 8443};
  ServerMode mode = ServerMode::kStandard;
  // "standard": PEM or DER files, resolved against the configuration file's folder.
  std::filesystem::path certificate_chain_file;
  std::filesystem::path private_key_file;
  // "reality": the long-term key whose public half the clients pin, and the name the server's
  // certificate is made for.
  std::optional<X25519Key> reality_private_key;
  std::string masquerade_domain;
  std::vector<Uuid> users;
  std::uint32_t max_clock_skew_secs = 120;
  bool allow_private_targets = false;
  // Caps flag bit 5: the client then takes each Connect stream's first message as the target's
  // answer, so it belongs only in front of targets that speak first.
  bool caps_connect_confirm = false;
  std::uint16_t max_streams_per_conn = 64;
  std::uint32_t connect_timeout_secs = 10;
  std::uint32_t handshake_timeout_secs = 10;
  // A Connect relay whose target takes no byte for this long is reset.
  std::uint32_t target_stall_timeout_secs = 60;
};

// Reads and validates the configuration `text`; relative file names are taken from `base_dir`.
// The error is one line naming the first problem in file order.
[[nodiscard]] std::expected<ServerConfig, std::string> parse_server_config(std::string_view text,
                                                                           const std::filesystem::path& base_dir);

// Reads the file at `path` and parses it (base_dir: the file's folder). Errors name the file when
// it cannot be read.
[[nodiscard]] std::expected<ServerConfig, std::string> load_server_config(const std::filesystem::path& path);

// The handshake configuration for `config`: "standard" loads the chain and key and checks that they
// belong together; "reality" makes a fresh self-signed certificate for the masquerade domain and
// sets the X25519 key. `now_unix` dates that certificate.
[[nodiscard]] std::expected<ServerHandshakeConfig, std::string> load_server_credentials(const ServerConfig& config,
                                                                                       std::int64_t now_unix);

}  // namespace ivek
