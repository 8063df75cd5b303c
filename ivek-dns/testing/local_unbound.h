// Test-only: a real recursive DNS server, unbound, run in the foreground on a free loopback port
// with a configuration of its own in a private directory. It serves the zone "test." from the
// records given and refuses every other name, so it never asks anyone outside.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-dns/testing/process.h"

namespace ivek::dns::testing {

// The records the tests here share, as unbound's local-data lines.
//   a.test        A 192.0.2.1
//   dual.test     A 192.0.2.2, AAAA 2001:db8::2
//   multi.test    A 192.0.2.10, 192.0.2.11, 192.0.2.12
//   v6only.test   AAAA 2001:db8::6
//   alias.test    CNAME elsewhere.invalid (a target nobody answers for)
//   text.test     TXT only: the name exists without addresses
// Any other name under test. is NXDOMAIN.
std::vector<std::string> sample_zone();

class LocalUnbound {
 public:
  // Starts unbound and waits up to 5 s until it answers; `ready()` tells whether it did. With
  // `serve_tcp` it answers over TCP on the same port too (and truncates long UDP answers).
  explicit LocalUnbound(const std::vector<std::string>& local_data = sample_zone(), bool serve_tcp = false);

  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] SocketAddress address() const noexcept { return address_; }
  // unbound's own output, for a failure message.
  [[nodiscard]] std::string log() const;

 private:
  ivek::testing::TempDir dir_;
  SocketAddress address_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace ivek::dns::testing
