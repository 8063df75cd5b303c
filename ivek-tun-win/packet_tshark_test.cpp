// The packets the codec builds, dissected by a real peer: tshark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-dns/testing/process.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/testing/pcap.h"

namespace ivek::tun {
namespace {

using Packet = std::vector<std::uint8_t>;

const Endpoint kApp{{10, 0, 0, 2}, 40000};
const Endpoint kRemote{{93, 184, 216, 34}, 443};

// tshark dissects everything we build, with checksum validation switched on: no malformed packet,
// no bad checksum, no warning.
TEST(PacketTshark, DissectsEveryBuiltPacketWithoutComplaint) {
  using dns::testing::run_program;
  if (run_program({"tshark", "-v"}).exit_status != 0) GTEST_SKIP() << "tshark is not installed; the dissection is skipped";
  const std::string big(1400, 'x');
  std::vector<Packet> packets = {
      *build_tcp({kApp, kRemote, SeqNum(100), SeqNum(0), wire::kTcpSyn, 64240, 1460, 7}, {}),
      *build_tcp({kRemote, kApp, SeqNum(5000), SeqNum(101), wire::kTcpSyn | wire::kTcpAck, 65535, 1400, std::nullopt}, {}),
      *build_tcp({kRemote, kApp, SeqNum(5001), SeqNum(101), wire::kTcpAck | wire::kTcpPsh, 65535, std::nullopt, std::nullopt},
                 as_bytes(big)),
      *build_tcp({kRemote, kApp, SeqNum(6401), SeqNum(101), wire::kTcpFin | wire::kTcpAck, 65535, std::nullopt, 3}, {}),
      *build_udp(kRemote, kApp, as_bytes("a UDP reply")),
      *build_udp(kRemote, kApp, {}),
      *build_udp(kRemote, kApp, as_bytes(big + "odd")),
      build_icmp_frag_needed(kApp, kRemote, 1400, 1200).packet,
  };
  const Packet zero_word = *build_udp(kRemote, kApp, Packet{0, 0});
  packets.push_back(*build_udp(kRemote, kApp, Packet{zero_word[26], zero_word[27]}));  // checksum 0xFFFF

  ivek::testing::TempDir dir;
  const auto pcap = dir.path() / "built.pcap";
  ASSERT_TRUE(testing::write_pcap(pcap, packets));
  const std::vector<std::string> validate = {"-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
                                             "-o", "udp.check_checksum:TRUE"};
  std::vector<std::string> argv = {"tshark", "-n", "-r", pcap.string(), "-V"};
  argv.insert(argv.end(), validate.begin(), validate.end());
  const auto tree = run_program(argv);
  ASSERT_EQ(tree.exit_status, 0) << tree.output;
  EXPECT_EQ(tree.output.find("Malformed"), std::string::npos) << tree.output;
  // Chat and note entries (a SYN, a FIN) describe the connection; warnings and errors are faults.
  EXPECT_EQ(tree.output.find("Severity level: Warning"), std::string::npos) << tree.output;
  EXPECT_EQ(tree.output.find("Severity level: Error"), std::string::npos) << tree.output;
  EXPECT_EQ(tree.output.find("incorrect"), std::string::npos) << tree.output;
  // Every checksum was looked at and found correct: 9 IP headers and the one quoted in the ICMP
  // message, 4 TCP, 4 UDP and 1 ICMP.
  std::size_t correct = 0;
  for (std::size_t at = 0; (at = tree.output.find(" [correct]", at)) != std::string::npos; ++at) ++correct;
  EXPECT_EQ(correct, 10u + 4u + 4u + 1u);

  argv = {"tshark", "-n", "-r", pcap.string(), "-T", "fields", "-E", "separator=/t", "-e", "ip.src", "-e", "ip.dst",
          "-e", "ip.flags.df", "-e", "tcp.options.mss_val", "-e", "tcp.options.wscale.shift", "-e", "udp.length",
          "-e", "icmp.mtu"};
  const auto fields = run_program(argv);
  ASSERT_EQ(fields.exit_status, 0) << fields.output;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = fields.output.find('\n', at)) != std::string::npos; at = nl + 1) {
    // tshark's warning about running as root shares the output; packet lines have tabs.
    const std::string line = fields.output.substr(at, nl - at);
    if (line.find('\t') != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), packets.size()) << fields.output;
  EXPECT_EQ(lines[0], "10.0.0.2\t93.184.216.34\t1\t1460\t7\t\t");
  EXPECT_EQ(lines[1], "93.184.216.34\t10.0.0.2\t1\t1400\t\t\t");
  EXPECT_EQ(lines[4], "93.184.216.34\t10.0.0.2\t1\t\t\t19\t");
  EXPECT_EQ(lines[7], "93.184.216.34,10.0.0.2\t10.0.0.2,93.184.216.34\t0,1\t\t\t1408\t1228");
}

}  // namespace
}  // namespace ivek::tun
