/*
 * Geosite text files are read into three indexes (exact names, suffix names and regex patterns)
 * and answer whether a lower-cased name is listed. parse validates the whole text as UTF-8 first,
 * then reads it line by line. Every pattern is compiled on its own, and when there are several
 * they are also combined into one RE2::Set. contains tries an exact probe, then one probe per
 * label-suffix, then the patterns. The loaders read paths through a caller-given reader, stop at
 * the first failure, and check geosite tags for duplicates only after every file has parsed.
 */
#include "ivek-routing/geosite.h"

#include <algorithm>

#include "ivek-base/byte_reader.h"
#include "ivek-base/text.h"

namespace ivek {
namespace {

// Log errors are turned off so that a bad pattern is reported only through RE2::error(), which
// parse puts into its own message, and not on stderr.
RE2::Options regex_options() {
  RE2::Options options;  // UTF-8, case-sensitive, leftmost-first
  options.set_log_errors(false);
  return options;
}

// "invalid UTF-8 sequence at byte <offset>" for the first sequence that does not decode.
std::optional<std::string> utf8_error(std::string_view text) {
  // decode_utf8 gives the byte length of each sequence it decodes. For "ok.com\nbad\xff.com", the
  // first seven bytes plus "bad" put the bad byte at offset 10.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_utf8(text.substr(pos));
    if (!decoded) return "invalid UTF-8 sequence at byte " + std::to_string(pos);
    pos += decoded->second;
  }
  return std::nullopt;
}

// The prefix is compared exactly, so "Exact:" is not "exact:". The remainder is trimmed again, so
// "exact:  a.test" gives "a.test".
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return trim_white_space(line.substr(prefix.size()));
}

}  // namespace

std::expected<GeositeList, std::string> GeositeList::parse(std::string tag, std::string path, std::string_view text) {
  // The text is checked before any line is read, so this error carries a byte offset rather than a
  // line number.
  if (auto bad = utf8_error(text)) return std::unexpected("utf8: " + *bad);
  GeositeList list;
  list.tag_ = std::move(tag);
  list.path_ = std::move(path);
  // Most lines are suffix entries; sizing for all of them spares the rehashing of a million-line list.
  list.suffixes_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, text.size());
  std::size_t line_number = 0;
  std::size_t start = 0;
  // A last line without a newline is still read. A text that ends in a newline stops with start
  // equal to the size, so it adds no empty line.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // CRLF files are accepted by dropping the carriage return before trimming.
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (auto name = after_prefix(line, "exact:")) {
      // Exact entries are lower-cased but keep their trailing dots, unlike suffix entries.
      const std::string lowered = ascii_lowercase(*name);
      list.exact_.insert(lowered, fnv1a64(lowered));
    } else if (auto pattern = after_prefix(line, "regex:")) {
      // An empty pattern compiles and matches every name.
      auto re = std::make_unique<RE2>(*pattern, regex_options());
      if (!re->ok()) {
        // line_number has counted every physical line, blanks and comments included.
        return std::unexpected("line " + std::to_string(line_number) + ": invalid regex: " + re->error());
      }
      list.regexes_.push_back(std::move(re));
    } else {
      // Without a known prefix the whole trimmed line is the name; "suffix:" is removed only when
      // it is present.
      const std::string lowered = ascii_lowercase(after_prefix(line, "suffix:").value_or(line));
      // "example.com." is stored as "example.com", which is the form in which contains probes
      // label-suffixes.
      const std::string_view stripped = strip_trailing_dots(lowered);
      list.suffixes_.insert(stripped, fnv1a64(stripped));
    }
  }
  // A single pattern gets no set, and regex_matches then tries regexes_ directly.
  if (list.regexes_.size() > 1) {
    auto set = std::make_unique<RE2::Set>(regex_options(), RE2::UNANCHORED);
    bool ok = true;
    // Add returns -1 on failure, and the && stops adding after the first failure; the set is then
    // dropped and the patterns are searched one at a time.
    for (const auto& re : list.regexes_) ok = ok && set->Add(re->pattern(), nullptr) >= 0;
    // A set too large for RE2's program budget is searched one pattern at a time instead.
    if (ok && set->Compile()) list.regex_set_ = std::move(set);
  }
  return list;
}

bool GeositeList::regex_matches(std::string_view name) const {
  if (regex_set_) {
    RE2::Set::ErrorInfo error{};
    if (regex_set_->Match(name, nullptr, &error)) return true;
    // Out of DFA memory on this name: the answer is unknown, so ask the patterns one by one.
    if (error.kind == RE2::Set::kNoError) return false;
  }
  // The patterns are tried in file order, and the first match ends the search.
  for (const auto& re : regexes_) {
    if (RE2::PartialMatch(name, *re)) return true;
  }
  return false;
}

bool GeositeList::contains(std::string_view name) const {
  // Only the label-suffixes use the name without its trailing dots. For "mail.example.com." they
  // include "example.com", while the exact probe below uses the name as given.
  const std::string_view stripped = strip_trailing_dots(name);
  const LabelSuffixes suffixes(stripped);
  return contains(name, suffixes);
}

bool GeositeList::contains(std::string_view name, const LabelSuffixes& suffixes) const {
  // The exact probe hashes the whole name as passed, trailing dots included.
  if (exact_.find(name, fnv1a64(name))) return true;
  for (const LabelSuffix& s : suffixes) {
    if (suffixes_.find(s.text, s.hash)) return true;
  }
  // The patterns are tried last, and only when the cheaper probes missed.
  return !regexes_.empty() && regex_matches(name);
}

void GeositeList::prefetch(const LabelSuffixes& suffixes) const noexcept {
  // Touching the home slot of each suffix hash ahead of contains lets those memory reads overlap.
  for (const LabelSuffix& s : suffixes) suffixes_.prefetch(s.hash);
}

std::optional<std::string> geosite_tag_of(std::string_view path) {
  // The last component that is not "." or empty; ".." means the path names no file.
  std::string_view rest = path;
  std::string_view name;
  // Components are taken from the end, skipping empty ones and ".". "a/./b.txt/." yields "b.txt",
  // while "/" and "" run out and give none.
  while (name.empty()) {
    if (rest.empty()) return std::nullopt;
    const std::size_t slash = rest.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
    if (component != ".") name = component;
  }
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 keeps ".hidden" whole, but ".hidden.txt" cuts at its last dot to give
  // ".hidden", and "trailing." gives "trailing".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::expected<std::vector<GeositeList>, ListFileError> load_geosite_files(std::span<const std::string> paths,
                                                                          const ListFileReader& read) {
  std::vector<GeositeList> lists;
  for (const std::string& path : paths) {
    auto tag = geosite_tag_of(path);
    // A path with no final component and one whose stem is not UTF-8 get the same message.
    if (!tag || !is_valid_utf8(*tag)) return std::unexpected(ListFileError{path, "filename does not have a UTF-8 stem"});
    auto text = read(path);
    if (!text) return std::unexpected(ListFileError{path, "read: " + text.error()});
    auto list = GeositeList::parse(std::move(*tag), path, *text);
    if (!list) return std::unexpected(ListFileError{path, list.error()});
    lists.push_back(std::move(*list));
  }
  // The pairwise check runs only after every file has parsed, so a parse failure wins over a
  // duplicate. The smallest i and then the smallest j decide which path is reported.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
      if (lists[i].tag() == lists[j].tag()) {
        return std::unexpected(ListFileError{lists[j].path(), "duplicate tag `" + lists[j].tag() + "`"});
      }
    }
  }
  return lists;
}

std::expected<void, std::string> parse_adblock_hashes(std::string_view bytes, std::vector<std::uint64_t>& out) {
  // The length is checked before anything is appended, so out is left untouched on error.
  if (bytes.size() % 8 != 0) {
    return std::unexpected("invalid length " + std::to_string(bytes.size()) + " (must be a multiple of 8)");
  }
  ByteReader reader(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  out.reserve(out.size() + bytes.size() / 8);
  while (auto v = reader.u64le()) out.push_back(*v);
  return {};
}

std::expected<std::vector<std::uint64_t>, ListFileError> load_adblock_files(std::span<const std::string> paths,
                                                                            const ListFileReader& read) {
  // Values from all files go into one vector; on any failure the partial vector is discarded.
  std::vector<std::uint64_t> values;
  for (const std::string& path : paths) {
    auto bytes = read(path);
    // The reader's text is passed on as is, without the "read: " prefix the geosite loader adds.
    if (!bytes) return std::unexpected(ListFileError{path, bytes.error()});
    if (auto ok = parse_adblock_hashes(*bytes, values); !ok) return std::unexpected(ListFileError{path, ok.error()});
  }
  return values;
}

}  // namespace ivek
