#include "ivek-base/text.h"

#include <gtest/gtest.h>

namespace ivek {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},          // é
      {"\xf0\x9f\x98\x80", true},           // U+1F600
      {"\xc0\xaf", false},                  // overlong '/'
      {"\xe0\x80\xaf", false},              // overlong, three bytes
      {"\xed\xa0\x80", false},              // surrogate U+D800
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xc3", false},                      // truncated
      {"\x80", false},                      // lone continuation
      {"\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace ivek
