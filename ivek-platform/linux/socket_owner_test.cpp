// The /proc table text behind the Linux socket owner lookup, from tables recorded on x86-64 (the
// kernel prints each address word in host byte order). The lookup against live sockets is tested
// with the client's process-name caches.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "ivek-platform/linux/proc_tables.h"

namespace ivek {
namespace {

constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1112 1 "
    "000000005107fe0b 100 0 0 10 0\n"
    "   1: 0100007F:A1B2 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   2: 0100007F:A1B2 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1000        0 52113 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 99\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 35281 1 0000000000000000 100 0 0 10 0\n"
    "   1: B80D0120000000000000000001000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 35282 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:0438 01 00000000:00000000 "
    "00:00000000 00000000     0        0 35283 1 0000000000000000 20 4 30 10 -1\n";

constexpr std::string_view kUdp =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
    "pointer drops\n"
    "  512: 3500007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 20447 2 "
    "0000000000000000 0\n";

SocketAddress at(std::string_view text) { return *parse_socket_address(text); }

TEST(ProcTables, FindsTheInodeOfALocalAddress) {
  struct Case {
    const char* what;
    std::string_view table;
    const char* local;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {"wildcard listener", kTcp, "0.0.0.0:2024", 1112},
      {"TIME_WAIT row has no owner; the live row after it counts", kTcp, "127.0.0.1:41394", 52113},
      {"last line without trailing fields after the inode", kTcp, "127.0.0.1:8080", 99},
      {"address must match exactly, not a wildcard row", kTcp, "127.0.0.1:2024", std::nullopt},
      {"port must match", kTcp, "127.0.0.1:8081", std::nullopt},
      {"IPv6 loopback", kTcp6, "[::1]:631", 35281},
      {"IPv6 word order", kTcp6, "[2001:db8::1]:443", 35282},
      {"IPv4 found in its mapped form", kTcp6, "127.0.0.1:54321", 35283},
      {"the mapped form itself", kTcp6, "[::ffff:127.0.0.1]:54321", 35283},
      {"IPv4 row never matches an IPv6 address", kTcp, "[::ffff:0.0.0.0]:2024", std::nullopt},
      {"UDP table, slot numbers of three digits", kUdp, "127.0.0.53:53", 20447},
      {"heading only", kTcp.substr(0, kTcp.find('\n') + 1), "0.0.0.0:2024", std::nullopt},
      {"empty table", "", "0.0.0.0:2024", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_socket_inode(c.table, at(c.local)), c.inode);
  }
}

TEST(ProcTables, DamagedRowsArePassedOver) {
  const SocketAddress local = at("127.0.0.1:8080");
  struct Case {
    const char* what;
    std::string_view row;
  };
  const Case cases[] = {
      {"address of 7 digits", "0: 100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"address of 9 digits", "0: 00100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"no port", "0: 0100007F 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"port beyond 16 bits", "0: 0100007F:11F90 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"not hex", "0: 0100007G:1F90 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"signed address", "0: -100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 99\n"},
      {"row cut before the inode", "0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0\n"},
      {"inode not a number", "0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 9x9\n"},
      {"inode zero", "0: 0100007F:1F90 00000000:0000 0A 0:0 0:0 0 0 0 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_socket_inode(c.row, local), std::nullopt);
  }
}

TEST(ProcTables, ExecutableFileName) {
  struct Case {
    std::string_view link;
    std::string_view name;
  };
  const Case cases[] = {
      {"/usr/bin/curl", "curl"},
      {"/opt/Game/Game.x86_64", "Game.x86_64"},
      {"/opt/old build (deleted)", "old build"},
      {"/usr/lib/firefox/firefox (deleted) (deleted)", "firefox (deleted)"},
      {"/usr/bin/", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(executable_file_name(c.link), c.name);
  }
}

}  // namespace
}  // namespace ivek
