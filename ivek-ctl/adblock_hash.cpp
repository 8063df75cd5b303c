/*
 * Turns a plain name list or a hosts file into an ascending, deduplicated array of 64-bit name
 * hashes written as little-endian words, and offers this as the adblock-hash subcommand.
 * parse_name_list removes comments, drops a leading sink address, normalises each word, and
 * filters out local and malformed names while counting skipped lines. encode_adblock_hashes hashes
 * with fnv1a64, sorts, deduplicates and serialises the result. run_adblock_hash chains both steps,
 * replaces the output file, and reports counts.
 */
#include "ivek-ctl/adblock_hash.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ivek-base/byte_writer.h"
#include "ivek-base/os_error.h"
#include "ivek-base/replace_file.h"
#include "ivek-ctl/command.h"
#include "ivek-observability/output.h"
#include "ivek-routing/domain_name.h"
#include "ivek-routing/list_file.h"

namespace ivek {
namespace {

// These are names a hosts file maps to itself or to loopback. They are dropped silently and do not
// count as skipped.
constexpr std::array<std::string_view, 8> kLocalNames{
    "localhost", "localhost.localdomain", "local", "broadcasthost", "ip6-localhost", "ip6-loopback", "0.0.0.0",
    "127.0.0.1"};

// Newline is missing because lines are split before this is called. A carriage return counts as
// blank, so CRLF files parse like LF files.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of blanks, so leading, trailing and repeated blanks give no empty fields: " a\tb
// " gives "a" and "b".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Letters, digits, '-', '_' and UTF-8 bytes in non-empty labels of at most 253 bytes in all.
bool is_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label_len = 0;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '.') {
      // An empty label, such as a leading dot or ".." inside the name, rejects it.
      if (label_len == 0) return false;
      label_len = 0;
      continue;
    }
    if (!(std::isalnum(b) || c == '-' || c == '_' || b >= 0x80)) return false;
    ++label_len;
  }
  // Zero here means the name ended in a dot, so "a." fails.
  return label_len > 0;
}

struct AdblockHashOptions {
  std::string input;
  std::string output;
};

int run_adblock_hash(const AdblockHashOptions& o) {
  const auto fail = [](const std::string& message) {
    print_diag("ivek-ctl adblock-hash: " + message);
    return 1;
  };
  auto text = read_list_file(o.input);
  if (!text) return fail("failed to read `" + o.input + "`: " + text.error());
  const NameList list = parse_name_list(*text);
  const std::string bytes = encode_adblock_hashes(list.names);
  // Written beside the target and renamed over it, so an interrupted run never leaves a truncated
  // list behind for the client to reject at its next start.
  if (auto ec = replace_file(o.output, bytes)) return fail("failed to write `" + o.output + "`: " + io_error(ec).message);
  if (list.num_skipped > 0) {
    print_diag("warn: ivek-ctl adblock-hash: skipped " + std::to_string(list.num_skipped) +
               " lines without a domain name (the first is line " + std::to_string(list.first_skipped_line) + ")");
  }
  // Each hash takes eight bytes, so this is the count after deduplication, which can be lower than
  // the number of names parsed.
  print_info("ivek-ctl adblock-hash: wrote " + std::to_string(bytes.size() / 8) + " hashes to " + o.output);
  return 0;
}

}  // namespace

NameList parse_name_list(std::string_view text) {
  NameList out;
  std::size_t line_number = 0;
  // A last line without a newline is still read. A trailing newline adds no empty line, because
  // start then equals text.size().
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Everything from the first '#' on is dropped, including a '#' inside a word.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words = fields(line);
    if (words.empty()) continue;
    if (words.size() > 1 && (words[0] == "0.0.0.0" || words[0] == "127.0.0.1")) {
      words.erase(words.begin());
    } else if (words.size() > 1) {
      words.clear();  // some other address, or not a list line at all
    }
    // A line counts as skipped when it had several fields without a sink address, or when any word
    // fails is_name. Local names alone do not count.
    bool skipped = words.empty();
    for (const std::string_view word : words) {
      std::string name = ascii_lowercase(strip_trailing_dots(word));
      if (std::find(kLocalNames.begin(), kLocalNames.end(), name) != kLocalNames.end()) continue;
      if (!is_name(name)) {
        skipped = true;
        continue;
      }
      out.names.push_back(std::move(name));
    }
    // The post-increment records only the first skipped line's number. num_skipped counts lines,
    // not words.
    if (skipped && out.num_skipped++ == 0) out.first_skipped_line = line_number;
  }
  return out;
}

std::string encode_adblock_hashes(const std::vector<std::string>& names) {
  std::vector<std::uint64_t> hashes;
  hashes.reserve(names.size());
  for (const std::string& name : names) hashes.push_back(fnv1a64(name));
  // Sorting then unique removes repeated hashes, whether from repeated names or from collisions.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  ByteWriter out(hashes.size() * 8);
  for (const std::uint64_t h : hashes) out.u64le(h);
  return {out.view().begin(), out.view().end()};
}

CommandRunner add_adblock_hash_command(CLI::App& app) {
  // The options live in a shared_ptr so the returned runner, called after CLI11 fills these
  // fields, still owns them.
  auto options = std::make_shared<AdblockHashOptions>();
  CLI::App* sub = app.add_subcommand("adblock-hash", "Build an adblock hash file from a list of names or a hosts file");
  sub->add_option("domains", options->input, "plain list of names or hosts file")->required();
  sub->add_option("output", options->output, "adblock hash file to write")->required();
  return [options] { return run_adblock_hash(*options); };
}

}  // namespace ivek
