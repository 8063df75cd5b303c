#include "ivek-tun-win/route_journal.h"

#include <optional>
#include <string_view>
#include <system_error>

#include "ivek-base/os_error.h"
#include "ivek-base/replace_file.h"
#include "ivek-base/text.h"

namespace ivek::tun {
namespace {

std::optional<JournalEntry> parse_line(std::string_view line, const JournalFits& fits) {
  std::vector<std::string> parts;
  while (true) {
    const auto tab = line.find('\t');
    parts.emplace_back(line.substr(0, tab));
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  JournalEntry entry{parts.front(), {parts.begin() + 1, parts.end()}};
  for (const auto& field : entry.fields) {
    if (field.empty() || field.front() == '-') return std::nullopt;
  }
  if (!fits(entry)) return std::nullopt;
  return entry;
}

std::string describe(const JournalEntry& entry) {
  std::string out = entry.kind;
  for (const auto& field : entry.fields) out += " " + field;
  return out;
}

}  // namespace

bool write_journal(const std::filesystem::path& path, const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    text += entry.kind;
    for (const auto& field : entry.fields) text += "\t" + field;
    text += "\n";
  }
  return !replace_file(path, text);
}

std::vector<JournalEntry> read_journal(const std::filesystem::path& path, const JournalFits& fits) {
  std::vector<JournalEntry> entries;
  const auto text = read_whole_file(path.string(), kMaxJournalLen);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto entry = parse_line(rest.substr(0, end), fits)) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

std::size_t undo_journal(const std::filesystem::path& path, const JournalFits& fits,
                         const std::function<void(const JournalEntry&)>& undo, const WarningSink& diag) {
  const auto entries = read_journal(path, fits);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (entries.empty()) return 0;
  std::string line = "ivek-tun: removed " + std::to_string(entries.size()) + " network settings an earlier run left:";
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    undo(*it);
    line += (it == entries.rbegin() ? " " : ", ") + describe(*it);
  }
  diag(escape_control_characters(line));
  return entries.size();
}

}  // namespace ivek::tun
