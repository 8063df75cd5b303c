// Our replies read by other people's parsers: a loopback responder answers with parse_question and
// the reply builders, and dig and kdig (BIND's and Knot's) must read every field back without a
// warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ivek-dns/testing/process.h"
#include "ivek-dns/testing/udp_responder.h"
#include "ivek-dns/wire.h"

namespace ivek::dns {
namespace {

using testing::run_program;
using testing::UdpResponder;

// Answers by name: two.test two A records, six.test one AAAA, blocked.test NXDOMAIN, anything else
// NOERROR without answers; a query whose question does not parse gets no reply.
std::vector<UdpResponder::Datagram> answer(std::span<const std::uint8_t> query) {
  const auto q = parse_question(query);
  if (!q) return {};
  std::vector<std::uint8_t> reply;
  const std::string_view name = q->name.view();
  if (name == "two.test" && q->qtype == kTypeA) {
    reply =
        build_answer_reply(query, q->span, std::vector{IpAddress::v4(198, 18, 0, 2), IpAddress::v4(198, 18, 0, 3)}, 30);
  } else if (name == "six.test" && q->qtype == kTypeAaaa) {
    reply = build_answer_reply(query, q->span, std::vector{*parse_ip_address("2001:db8::1")}, 15);
  } else if (name == "blocked.test") {
    reply = build_error_reply(query, q->span, kRcodeNxDomain);
  } else {
    reply = build_error_reply(query, q->span, kRcodeNoError);
  }
  return {{UdpResponder::Source::kServer, std::move(reply)}};
}

bool has_line(const std::string& output, const std::string& fragment) {
  return output.find(fragment) != std::string::npos;
}

// Neither tool may complain about a message it read.
void expect_no_warning(const std::string& output) {
  for (const char* w : {"WARNING", "Warning", "warning", "malformed", "FORMERR", "extra bytes", "mismatch"}) {
    EXPECT_FALSE(has_line(output, w)) << w << " in:\n" << output;
  }
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> expected;
};

// Runs `tool` (its name and options) against the responder for every case.
void check_tool(std::vector<std::string> tool, const std::vector<Case>& cases) {
  UdpResponder responder(answer);
  tool.insert(tool.begin() + 1, {"@127.0.0.1", "-p", std::to_string(responder.address().port)});
  for (const auto& c : cases) {
    std::vector<std::string> argv = tool;
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(tool[0] + " " + c.args[0]);
    const auto result = run_program(argv);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    for (const std::string& e : c.expected) EXPECT_TRUE(has_line(result.output, e)) << e << " in:\n" << result.output;
    expect_no_warning(result.output);
  }
}

TEST(OurRepliesReadBy, Dig) {
  check_tool({"dig", "+tries=1", "+time=2"},
             {
                 {{"two.test", "A"},
                  {"status: NOERROR", "flags: qr rd ra; QUERY: 1, ANSWER: 2, AUTHORITY: 0, ADDITIONAL: 0",
                   "two.test.\t\t30\tIN\tA\t198.18.0.2", "two.test.\t\t30\tIN\tA\t198.18.0.3"}},
                 // The question comes back as it was asked, capitals included.
                 {{"TWO.test", "A", "+nordflag"},
                  {"status: NOERROR", "flags: qr ra; QUERY: 1, ANSWER: 2", ";TWO.test.\t\t\tIN\tA"}},
                 {{"six.test", "AAAA"}, {"status: NOERROR", "ANSWER: 1,", "six.test.\t\t15\tIN\tAAAA\t2001:db8::1"}},
                 {{"blocked.test", "A"}, {"status: NXDOMAIN", "flags: qr rd ra; QUERY: 1, ANSWER: 0"}},
                 {{"other.test", "MX"}, {"status: NOERROR", "flags: qr rd ra; QUERY: 1, ANSWER: 0"}},
             });
}

TEST(OurRepliesReadBy, Kdig) {
  check_tool({"kdig", "+retry=0", "+time=2"},
             {
                 {{"two.test", "A"},
                  {"status: NOERROR", "Flags: qr rd ra; QUERY: 1; ANSWER: 2; AUTHORITY: 0; ADDITIONAL: 0",
                   "\t30\tIN\tA\t198.18.0.2", "\t30\tIN\tA\t198.18.0.3"}},
                 {{"six.test", "AAAA"}, {"ANSWER: 1;", "\t15\tIN\tAAAA\t2001:db8::1"}},
                 {{"blocked.test", "A"}, {"status: NXDOMAIN", "Flags: qr rd ra; QUERY: 1; ANSWER: 0"}},
             });
}

}  // namespace
}  // namespace ivek::dns
