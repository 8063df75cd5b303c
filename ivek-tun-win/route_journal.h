// The journal of the changes VPN mode makes to the system (routes, addresses, the IPv6 blackhole,
// resolver settings), kept in the client's state folder: one line per change, its kind and its
// fields separated by tabs, written before the change is made and rewritten whole (a temporary
// file renamed over it) as changes come and go. A run that ends on purpose undoes its changes and
// deletes the journal; after a crash the next start undoes what the journal lists.
//
// The kinds and their fields belong to each system's route manager; this unit only keeps the
// lines.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ivek-observability/output.h"
#include "ivek-tun-win/tun_error.h"

namespace ivek::tun {

inline constexpr std::size_t kMaxJournalLen = 64 * 1024;

// One change, as the journal keeps it: a kind and its fields.
struct JournalEntry {
  std::string kind;
  std::vector<std::string> fields;
  bool leased = false;  // a direct egress host route, removed when its last lease goes
  bool operator==(const JournalEntry&) const = default;
};

// Writes `entries` in order; false when the file could not be written.
[[nodiscard]] bool write_journal(const std::filesystem::path& path, const std::vector<JournalEntry>& entries);

// Whether a line read back is one the manager can undo: its kind, the number of its fields and
// their forms. No field is ever empty or starts with "-" (it could pass for an option to the
// command that undoes it); those lines are skipped before `fits` is asked.
using JournalFits = std::function<bool(const JournalEntry&)>;

// The entries of the journal at `path` that fit, in order; none when it is missing or unreadable.
[[nodiscard]] std::vector<JournalEntry> read_journal(const std::filesystem::path& path, const JournalFits& fits);

// Undoes every fitting entry of the journal at `path`, the newest first, deletes it, and prints
// "ivek-tun: removed <n> network settings an earlier run left: <kind> <fields>, ..." to `diag`
// when there were any. Returns their number.
std::size_t undo_journal(const std::filesystem::path& path, const JournalFits& fits,
                         const std::function<void(const JournalEntry&)>& undo, const WarningSink& diag);

// A route manager's list of the changes it has made, kept in the journal file as they come and go.
// Thread-safe; the file is never written while a command runs.
class ChangeJournal {
 public:
  explicit ChangeJournal(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Writes `entry` down before its change is made. Refused, with nothing written, when a field is
  // empty, starts with "-" or holds a tab or line feed, or when the file cannot be written: a
  // change nobody could undo after a crash is not made.
  std::expected<void, TunError> record(JournalEntry entry);
  // The newest entry equal to `entry` goes (its change was refused, or has been undone).
  void forget(const JournalEntry& entry);
  [[nodiscard]] std::vector<JournalEntry> entries() const;
  // Every entry, oldest first, for the caller to undo, newest first; the file stays until
  // remove_file(), so a crash meanwhile leaves the list for the next start.
  [[nodiscard]] std::vector<JournalEntry> take_all();
  // Deletes the file unless an entry was recorded since take_all().
  void remove_file();

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

}  // namespace ivek::tun
