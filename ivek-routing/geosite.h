// The list files of the routing table: geosite files (one named domain list per file, the tag
// being the file stem) and adblock hash files (little-endian FNV-1a 64 hashes of blocked names).
//
// Geosite file: UTF-8 text, one entry per line, each line trimmed of Unicode white space:
//   empty or "#..."       ignored
//   "exact:<name>"        exact name (rest trimmed again, ASCII-lowercased)
//   "suffix:<name>"       the name and every name below it (likewise)
//   "regex:<pattern>"     RE2 pattern searched anywhere in the name, case-sensitive, UTF-8
//   anything else         suffix entry of the whole line, ASCII-lowercased
// Prefixes are compared exactly in lower case: "Exact:x" is a suffix entry for "exact:x".
//
// Membership is indexed: one hash probe for exact entries, one per label-suffix of the name for
// suffix entries, one RE2::Set search for the patterns. The answer is the same as walking every
// entry in turn, which geosite_contains_linear (rule_set_reference.h) does for tests.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-routing/domain_name.h"
#include "ivek-routing/hash_index.h"
#include "ivek-routing/list_file.h"

namespace ivek {

// A list file that failed to load, with the path it was configured as.
struct ListFileError {
  std::string path;
  std::string message;
};

class GeositeList {
 public:
  // Reads the lines of a geosite file. The error is "utf8: <detail>" for text that is not UTF-8
  // or "line <n>: invalid regex: <detail>" (n counts every physical line from 1).
  static std::expected<GeositeList, std::string> parse(std::string tag, std::string path, std::string_view text);

  [[nodiscard]] const std::string& tag() const noexcept { return tag_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // Whether `name`, already ASCII-lowercased, is on the list. `suffixes` are the label-suffixes
  // of `name` without its trailing dots, when the caller has them already. Thread-safe.
  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name, const LabelSuffixes& suffixes) const;
  void prefetch(const LabelSuffixes& suffixes) const noexcept;

  // The entries as loaded, for the linear reference walk and for reports. Suffix entries are
  // stored without their trailing dots, which is how they are compared.
  [[nodiscard]] const StringIndex& exact_entries() const noexcept { return exact_; }
  [[nodiscard]] const StringIndex& suffix_entries() const noexcept { return suffixes_; }
  [[nodiscard]] std::span<const std::unique_ptr<RE2>> regexes() const noexcept { return regexes_; }
  [[nodiscard]] std::size_t memory_bytes() const noexcept { return exact_.memory_bytes() + suffixes_.memory_bytes(); }

 private:
  [[nodiscard]] bool regex_matches(std::string_view name) const;

  std::string tag_;
  std::string path_;
  StringIndex exact_;
  StringIndex suffixes_;
  std::vector<std::unique_ptr<RE2>> regexes_;  // file order
  std::unique_ptr<RE2::Set> regex_set_;        // all of regexes_ at once, when there are several
};

// The tag of a geosite path: its last component without the last extension ("geosite/CN.txt"
// gives "CN", "lists/ads.list.txt" gives "ads.list", ".hidden" stays whole). None when the path
// has no final component.
std::optional<std::string> geosite_tag_of(std::string_view path);

// Loads the files in order; the first failure ends the load. Errors: "filename does not have a
// UTF-8 stem", "read: <system text>", the parse errors above, and after all files
// "duplicate tag `<tag>`" for the later of the first two files sharing a tag.
std::expected<std::vector<GeositeList>, ListFileError> load_geosite_files(std::span<const std::string> paths,
                                                                          const ListFileReader& read);

// The records of one adblock hash file (8-byte little-endian values) appended to `out`, or
// "invalid length <n> (must be a multiple of 8)".
std::expected<void, std::string> parse_adblock_hashes(std::string_view bytes, std::vector<std::uint64_t>& out);

// Every value of every file, in file order; the first failure ends the load with the system's
// text or the length error above.
std::expected<std::vector<std::uint64_t>, ListFileError> load_adblock_files(std::span<const std::string> paths,
                                                                            const ListFileReader& read);

}  // namespace ivek
