// Fuzzes parse_question with whole messages. A question that parses must describe bytes inside the
// message, decode to text no longer than its buffer, and give replies that parse back to the same
// question.
#include <cstdint>
#include <vector>

#include "ivek-dns/testing/fuzz.h"
#include "ivek-dns/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivek::dns;
  using ivek::dns::testing::check;
  const ivek::Bytes message(data, size);
  const auto q = parse_question(message);
  if (!q) return 0;
  check(q->span.offset == kHeaderLen && q->span.offset + q->span.len <= size);
  check(q->name.view().size() <= QuestionName::kCapacity);
  const std::vector<ivek::IpAddress> addresses{ivek::IpAddress::v4(198, 18, 0, 2)};
  const auto reply = build_answer_reply(message, q->span, addresses, 30);
  const auto again = parse_question(reply);
  check(again && again->name.view() == q->name.view() && again->qtype == q->qtype && again->span.len == q->span.len);
  const auto back = parse_answers(reply, kTypeA);
  check(back && back->size() == 1 && (*back)[0] == addresses[0]);
  check(parse_question(build_error_reply(message, q->span, kRcodeRefused)).has_value());
  return 0;
}
