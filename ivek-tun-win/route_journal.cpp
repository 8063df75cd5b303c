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
    auto line = rest.substr(0, end);
    // A journal opened and saved in a Windows editor ends its lines in CR LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = parse_line(line, fits)) entries.push_back(std::move(*entry));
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

std::expected<void, TunError> ChangeJournal::record(JournalEntry entry) {
  for (const auto& field : entry.fields) {
    // Interface names cannot hold these, and a journal field must not start an option.
    if (field.empty() || field.front() == '-' || field.find_first_of("\t\n") != std::string::npos) {
      return std::unexpected(TunError::io("unusable name `" + escape_control_characters(field) + "`",
                                          std::make_error_code(std::errc::invalid_argument)));
    }
  }
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  if (!write_journal(path_, entries_)) {
    entries_.pop_back();
    return std::unexpected(TunError::io("cannot write the route journal " + path_.string()));
  }
  return {};
}

void ChangeJournal::forget(const JournalEntry& entry) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (*it == entry) {
      entries_.erase(std::next(it).base());
      (void)write_journal(path_, entries_);
      return;
    }
  }
}

std::vector<JournalEntry> ChangeJournal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<JournalEntry> ChangeJournal::take_all() {
  std::vector<JournalEntry> taken;
  std::lock_guard lock(mutex_);
  taken.swap(entries_);
  return taken;
}

void ChangeJournal::remove_file() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (entries_.empty()) std::filesystem::remove(path_, ec);
}

}  // namespace ivek::tun
