/*
 * Tests for the geosite reader: its line grammar, its parse errors, tags taken from paths, the
 * multi-file loaders, and adblock hash records. Each membership answer is checked against
 * geosite_contains_linear as well as the indexed contains. Files are served from memory by a
 * ListFileReader built over a map, so no test touches the disk. A seeded random test compares the
 * two membership paths over many small generated lists.
 */
#include "ivek-routing/geosite.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ivek-routing/rule_set_reference.h"

namespace ivek {
namespace {

// EXPECT rather than ASSERT lets the test report the parse error. On failure, value() then throws
// std::bad_expected_access, which fails the test.
GeositeList parse_ok(std::string_view text) {
  auto list = GeositeList::parse("tag", "tag.txt", text);
  EXPECT_TRUE(list.has_value()) << list.error();
  return std::move(list.value());
}

TEST(GeositeList, LinesAndMembership) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> members;
    std::vector<std::string_view> non_members;
  } cases[] = {
      {"comments and blanks only", "# x\n\n   \n\t# y", {}, {"", "example.com", "x"}},
      {"bare line is a suffix, trimmed and lower-cased", "  Example.COM  \r\n", {"example.com", "a.b.example.com"},
       {"badexample.com", "com"}},
      {"exact entry", "exact:  Mail.Example.com", {"mail.example.com"}, {"a.mail.example.com", "example.com"}},
      // Prefixes compare exactly in lower case.
      {"upper-case prefix is part of the name", "Exact:example.com", {"exact:example.com", "a.exact:example.com"},
       {"example.com"}},
      {"suffix prefix", "suffix:Example.org", {"example.org", "x.example.org"}, {"xexample.org"}},
      {"trailing dot on the entry", "example.com.", {"example.com", "mail.example.com."}, {"other.com"}},
      {"top-level entry", "com", {"com", "a.b.com", "x.com.."}, {"net", "comx"}},
      {"empty exact entry", "exact:", {""}, {"a", "."}},
      {"empty suffix entry", "suffix:", {"", "..."}, {"a"}},
      {"empty pattern matches everything", "regex:", {"", "anything.test"}, {}},
      {"pattern searched anywhere", "regex:^ads?\\.", {"ad.example.com", "ads.example.com"}, {"bad.example.com"}},
      {"patterns are case-sensitive", "regex:Ads\\.", {"Ads.x"}, {"ads.x"}},
      {"patterns match UTF-8 characters", "regex:^.\\.test$", {"\xc3\xa9.test"}, {"ab.test"}},
      {"non-breaking spaces are white space", "\xc2\xa0" "exact:\xc2\xa0" "a.test\xc2\xa0", {"a.test"}, {"b.a.test"}},
      {"several patterns", "regex:^a\\.\nregex:\\.b$\nregex:c", {"a.x", "x.b", "xcx"}, {"x.y"}},
  };
  // Every name is asked of both the indexed contains and the linear walk, so the cases pin down
  // both and their agreement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GeositeList list = parse_ok(c.text);
    for (const auto name : c.members) {
      EXPECT_TRUE(list.contains(name)) << name;
      EXPECT_TRUE(geosite_contains_linear(list, name)) << name;
    }
    for (const auto name : c.non_members) {
      EXPECT_FALSE(list.contains(name)) << name;
      EXPECT_FALSE(geosite_contains_linear(list, name)) << name;
    }
  }
}

TEST(GeositeList, ParseErrors) {
  // The line number counts every physical line, blank and comment lines included.
  auto bad_regex = GeositeList::parse("t", "t.txt", "# c\n\nok.com\r\nregex:(\nregex:[\n");
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(bad_regex.error().starts_with("line 4: invalid regex: ")) << bad_regex.error();
  // RE2's own message must follow the prefix, so the reason is not empty.
  EXPECT_GT(bad_regex.error().size(), std::string("line 4: invalid regex: ").size());

  auto bad_utf8 = GeositeList::parse("t", "t.txt", "ok.com\nbad\xff.com\n");
  ASSERT_FALSE(bad_utf8);
  // "ok.com\n" is 7 bytes and "bad" adds 3, so \xff sits at byte 10.
  EXPECT_EQ(bad_utf8.error(), "utf8: invalid UTF-8 sequence at byte 10");
}

TEST(GeositeList, TagsFromPaths) {
  struct Case {
    const char* path;
    std::optional<std::string> tag;
  } cases[] = {
      {"geosite/CN.txt", "CN"},
      {"lists/ads.list.txt", "ads.list"},
      {"plain", "plain"},
      {"dir/.hidden", ".hidden"},
      {"dir/.hidden.txt", ".hidden"},
      {"trailing.", "trailing"},
      {"dir/sub/", "sub"},
      {"a/./b.txt/.", "b"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(geosite_tag_of(c.path), c.tag);
  }
}

// The reader serves paths from a map; a missing path gets the error text a failed system read
// gives.
ListFileReader files(std::map<std::string, std::string> contents) {
  return [contents = std::move(contents)](const std::string& path) -> std::expected<std::string, std::string> {
    const auto it = contents.find(path);
    if (it == contents.end()) return std::unexpected("No such file or directory (os error 2)");
    return it->second;
  };
}

TEST(GeositeFiles, LoadErrors) {
  const auto read = files({{"a/cn.txt", "cn.example\n"},
                           {"b/cn.list", "x\n"},
                           {"a/CN.txt", "y\n"},
                           {"bad.txt", "regex:(\n"},
                           {"c/other.txt", ""}});
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string path;
    std::string message;  // empty: loads
  } cases[] = {
      {"duplicate tag reported for the later file", {"a/cn.txt", "c/other.txt", "b/cn.list"}, "b/cn.list",
       "duplicate tag `cn`"},
      {"tags are case-sensitive", {"a/CN.txt", "a/cn.txt"}, "", ""},
      {"unreadable file", {"a/cn.txt", "missing.txt"}, "missing.txt", "read: No such file or directory (os error 2)"},
      // The first failing file ends the load, before any tag comparison.
      {"first failure wins", {"a/cn.txt", "b/cn.list", "bad.txt"}, "bad.txt", "line 1: invalid regex: "},
      {"no file name", {"lists/.."}, "lists/..", "filename does not have a UTF-8 stem"},
  };
  // An empty expected message means the load must succeed with one list per path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lists = load_geosite_files(c.paths, read);
    if (c.message.empty()) {
      ASSERT_TRUE(lists);
      EXPECT_EQ(lists->size(), c.paths.size());
      continue;
    }
    ASSERT_FALSE(lists);
    EXPECT_EQ(lists.error().path, c.path);
    // A prefix match is used because the invalid-regex case ends with RE2's wording.
    EXPECT_TRUE(lists.error().message.starts_with(c.message)) << lists.error().message;
  }
}

TEST(AdblockFiles, RecordsAndLengths) {
  // The bytes 01 to 08 read little-endian give 0x0807060504030201.
  const std::string one("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  const auto read = files({{"one.bin", one}, {"empty.bin", ""}, {"twelve.bin", std::string(12, '\0')}});
  // An empty file adds no values, and naming a file twice adds its values twice, in file order.
  auto values = load_adblock_files(std::vector<std::string>{"one.bin", "empty.bin", "one.bin"}, read);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::uint64_t>{0x0807060504030201ULL, 0x0807060504030201ULL}));
  // 12 bytes is not a multiple of 8, so the second file fails; its path, not the first file's, is
  // reported.
  auto bad = load_adblock_files(std::vector<std::string>{"one.bin", "twelve.bin"}, read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "twelve.bin");
  EXPECT_EQ(bad.error().message, "invalid length 12 (must be a multiple of 8)");
}

// Random lists over a small alphabet, where label boundaries, repeats, empty labels and trailing
// dots collide often: the indexed answer must equal the entry-by-entry walk.
TEST(GeositeList, IndexAgreesWithLinearWalkOnRandomLists) {
  // The fixed seed makes every run build the same lists and probes, so a failure can be
  // reproduced.
  std::mt19937_64 rng(7);
  // The empty label gives empty labels and leading dots, and "Com" gives upper case that the
  // reader must lower.
  const std::vector<std::string> labels{"a", "b", "ab", "Com", "", "x-y"};
  const auto random_name = [&] {
    std::string name = labels[rng() % labels.size()];
    for (auto n = rng() % 4; n > 0; --n) name += "." + labels[rng() % labels.size()];
    // About one name in six gets a trailing dot, which suffix entries strip but exact entries
    // keep.
    if (rng() % 6 == 0) name += ".";
    return name;
  };
  // " " exercises trimming before a bare entry, and "#" turns lines into comments.
  const std::vector<std::string> prefixes{"", "exact:", "suffix:", " ", "regex:^", "#"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (auto n = rng() % 12; n > 0; --n) {
      const std::string& prefix = prefixes[rng() % prefixes.size()];
      std::string name = random_name();
      if (prefix == "regex:^") {
        for (char& ch : name) ch = ch == '.' ? 'b' : ch;  // keep the pattern valid
      }
      // LF and CRLF endings are mixed within one list.
      text += prefix + name + (rng() % 2 ? "\n" : "\r\n");
    }
    const GeositeList list = parse_ok(text);
    for (int probe = 0; probe < 50; ++probe) {
      // Probes are lower-cased because contains expects a lower-cased name.
      const std::string name = ascii_lowercase(random_name());
      ASSERT_EQ(list.contains(name), geosite_contains_linear(list, name)) << "list:\n" << text << "name: " << name;
    }
  }
}

}  // namespace
}  // namespace ivek
