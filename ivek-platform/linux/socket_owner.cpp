// Socket owners from /proc: the tables under /proc/net give the socket's inode, the fd links of
// every process give its holder. The netlink sock_diag interface would give the inode faster, but
// the pid scan dominates either way and the text tables need no structure overlays.
#include "ivek-platform/socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ivek-base/os_error.h"
#include "ivek-platform/linux/proc_tables.h"

namespace ivek {
namespace {

// Large enough for hundreds of thousands of sockets; past it the table counts as unreadable.
constexpr std::size_t kMaxTableLen = 256 * 1024 * 1024;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return pid;
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Whether one of the process's descriptors is the socket. Processes that end during the scan or
// whose descriptors this process may not read are simply not it.
bool holds_socket(std::string_view pid_text, std::string_view wanted_link) {
  const std::string fd_dir = "/proc/" + std::string(pid_text) + "/fd";
  const DirCloser fds{::opendir(fd_dir.c_str())};
  if (fds.dir == nullptr) return false;
  const int dir_fd = ::dirfd(fds.dir);
  std::array<char, 64> link{};
  while (const dirent* entry = ::readdir(fds.dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dir_fd, entry->d_name, link.data(), link.size());
    if (n > 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == wanted_link) return true;
  }
  return false;
}

std::optional<std::uint32_t> pid_holding(std::uint64_t inode, std::span<const std::uint32_t> likely_owners) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  // Our own descriptors first: cheap, and the common case when the peer is this process.
  if (holds_socket("self", wanted)) return static_cast<std::uint32_t>(::getpid());
  for (const std::uint32_t pid : likely_owners) {
    if (holds_socket(std::to_string(pid), wanted)) return pid;
  }
  const DirCloser proc{::opendir("/proc")};
  if (proc.dir == nullptr) return std::nullopt;
  while (const dirent* entry = ::readdir(proc.dir)) {
    const std::string_view name(entry->d_name);
    const auto pid = parse_pid(name);
    if (pid && holds_socket(name, wanted)) return pid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> find_socket_owner_pid(const SocketAddress& local,
                                                   std::span<const std::uint32_t> likely_owners) {
  // An IPv4 address also appears in the IPv6 tables, in its mapped form, when a dual-stack socket
  // holds it.
  static constexpr std::array<const char*, 4> kV4Tables = {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp",
                                                           "/proc/net/udp6"};
  static constexpr std::array<const char*, 2> kV6Tables = {"/proc/net/tcp6", "/proc/net/udp6"};
  const auto tables = local.ip.is_v4() ? std::span<const char* const>(kV4Tables) : std::span<const char* const>(kV6Tables);
  for (const char* path : tables) {
    // A missing table (IPv6 disabled) holds nothing; look on in the others.
    const auto text = read_whole_file(path, kMaxTableLen);
    if (!text) continue;
    if (const auto inode = find_socket_inode(*text, local)) return pid_holding(*inode, likely_owners);
  }
  return std::nullopt;
}

std::string process_executable_name(std::uint32_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::array<char, 4096> link{};
  const ssize_t n = ::readlink((base + "/exe").c_str(), link.data(), link.size());
  if (n > 0 && static_cast<std::size_t>(n) < link.size()) {
    return std::string(executable_file_name(std::string_view(link.data(), static_cast<std::size_t>(n))));
  }
  // Processes of other users (without the privilege to follow their exe link) and kernel threads
  // still have a name in comm, cut to 15 bytes.
  auto comm = read_whole_file(base + "/comm", 4096);
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

// ---- the text of the tables -------------------------------------------------------------------

namespace {

// The next field separated by spaces, consumed from `line`.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

template <typename T>
std::optional<T> parse_hex(std::string_view text) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" or the 32-digit IPv6 form. The kernel prints each 32-bit word of the address
// as the host-order integer of its bytes in memory, so copying that integer back out restores the
// network-order bytes on any byte order.
std::optional<SocketAddress> parse_local_address(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  SocketAddress out;
  if (hex.size() == 32) {
    out.ip.family = IpAddress::Family::kV6;
  } else if (hex.size() != 8) {
    return std::nullopt;
  }
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    const auto value = parse_hex<std::uint32_t>(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(out.ip.bytes.data() + word * 4, &*value, 4);
  }
  const auto port = parse_hex<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

}  // namespace

std::optional<std::uint64_t> find_socket_inode(std::string_view proc_net_table, const SocketAddress& local) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
  // inode ...; the same for TCP and UDP, IPv4 and IPv6.
  constexpr int kInodeField = 9;
  while (!proc_net_table.empty()) {
    const auto newline = proc_net_table.find('\n');
    std::string_view line = proc_net_table.substr(0, newline);
    proc_net_table.remove_prefix(newline == std::string_view::npos ? proc_net_table.size() : newline + 1);

    (void)next_field(line);  // slot number, or the heading
    const auto row = parse_local_address(next_field(line));
    if (!row || !is_same_local_address(*row, local)) continue;
    std::string_view field;
    for (int i = 2; i <= kInodeField; ++i) field = next_field(line);
    std::uint64_t inode = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), inode);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || inode == 0) continue;
    return inode;
  }
  return std::nullopt;
}

std::string_view executable_file_name(std::string_view exe_link) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe_link.ends_with(kDeleted)) exe_link.remove_suffix(kDeleted.size());
  const auto slash = exe_link.rfind('/');
  return slash == std::string_view::npos ? exe_link : exe_link.substr(slash + 1);
}

}  // namespace ivek
