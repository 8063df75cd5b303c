// Socket owners from the IP Helper tables, which name each socket's owning process themselves, and
// process names from the process's image path.
#include "ivek-platform/socket_owner.h"

// winsock2.h before windows.h, or the old winsock.h comes in with it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "ivek-base/os_error.h"
#include "ivek-platform/windows/unique_handle.h"

namespace ivek {
namespace {

constexpr int kMaxTableAttempts = 100;

// One table, read by asking for its size and then for the rows; the table can grow between the
// two calls, hence the retries. DWORD elements keep the rows aligned.
template <typename Fetch>
std::optional<std::vector<DWORD>> read_table(Fetch fetch) {
  std::vector<DWORD> buffer;
  DWORD len = 0;
  for (int attempt = 0; attempt < kMaxTableAttempts; ++attempt) {
    const DWORD rc = fetch(buffer.empty() ? nullptr : buffer.data(), &len);
    if (rc == NO_ERROR && !buffer.empty()) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER && rc != NO_ERROR) return std::nullopt;
    buffer.assign(len / sizeof(DWORD) + 1, 0);
    len = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  }
  return std::nullopt;
}

// The rows of a MIB_*TABLE_OWNER_PID: a row count, then the rows (with the alignment of the row
// type). The count is trusted only as far as the buffer reaches.
template <typename Table, typename Row>
std::span<const Row> rows_of(const std::vector<DWORD>& buffer) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  const std::size_t room = (buffer.size() * sizeof(DWORD) - offsetof(Table, table)) / sizeof(Row);
  return {table->table, std::min<std::size_t>(table->dwNumEntries, room)};
}

// The tables keep addresses in network byte order, and the port in network byte order in the low
// 16 bits of a DWORD.
std::uint16_t row_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

template <typename Row>
SocketAddress local_address_v4(const Row& row) {
  SocketAddress out;
  std::memcpy(out.ip.bytes.data(), &row.dwLocalAddr, 4);
  out.port = row_port(row.dwLocalPort);
  return out;
}

template <typename Row>
SocketAddress local_address_v6(const Row& row) {
  SocketAddress out;
  out.ip.family = IpAddress::Family::kV6;
  std::memcpy(out.ip.bytes.data(), row.ucLocalAddr, 16);
  out.port = row_port(row.dwLocalPort);
  return out;
}

template <typename Table, typename Row, typename LocalAddress>
std::optional<std::uint32_t> owner_in(const std::optional<std::vector<DWORD>>& buffer, const SocketAddress& local,
                                      LocalAddress local_address) {
  if (!buffer) return std::nullopt;
  for (const Row& row : rows_of<Table, Row>(*buffer)) {
    // Rows of pid 0 (TIME_WAIT and other closing sockets) belong to no process.
    if (row.dwOwningPid != 0 && is_same_local_address(local_address(row), local)) return row.dwOwningPid;
  }
  return std::nullopt;
}

std::optional<std::vector<DWORD>> tcp_table(ULONG family) {
  return read_table([family](DWORD* buffer, DWORD* len) {
    return GetExtendedTcpTable(buffer, len, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  });
}

std::optional<std::vector<DWORD>> udp_table(ULONG family) {
  return read_table([family](DWORD* buffer, DWORD* len) {
    return GetExtendedUdpTable(buffer, len, FALSE, family, UDP_TABLE_OWNER_PID, 0);
  });
}

}  // namespace

std::optional<std::uint32_t> find_socket_owner_pid(const SocketAddress& local, std::span<const std::uint32_t>) {
  // The tables name the owners themselves: there are no likely owners to try first.
  const auto v4 = [](const auto& row) { return local_address_v4(row); };
  const auto v6 = [](const auto& row) { return local_address_v6(row); };
  if (local.ip.is_v4()) {
    if (auto pid = owner_in<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(tcp_table(AF_INET), local, v4)) return pid;
  }
  if (auto pid = owner_in<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(tcp_table(AF_INET6), local, v6)) return pid;
  if (local.ip.is_v4()) {
    if (auto pid = owner_in<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(udp_table(AF_INET), local, v4)) return pid;
  }
  return owner_in<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(udp_table(AF_INET6), local, v6);
}

std::string process_executable_name(std::uint32_t pid) {
  // The limited right is granted for most processes of other users too, unlike full query rights.
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  // Long paths (\\?\ prefixed, up to 32,767 characters) are possible.
  std::wstring path(32768, L'\0');
  DWORD len = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &len)) return {};
  path.resize(len);
  const auto slash = path.find_last_of(L'\\');
  return utf8_from_wide(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace ivek
