// Which process owns a local TCP or UDP socket, and what that process's executable is called.
// Both calls are blocking (they read the operating system's socket tables and process list) and
// thread-safe; run them where blocking is fine, never on a network task.
//
// Linux (linux/socket_owner.cpp): the socket's inode from /proc/net/{tcp,udp}{,6}, then the
// process holding "socket:[<inode>]" among /proc/<pid>/fd; the name from the /proc/<pid>/exe link,
// else /proc/<pid>/comm. Only processes whose fd directory this process may read are found.
//
// Windows (windows/socket_owner.cpp): GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, then
// GetExtendedUdpTable with UDP_TABLE_OWNER_PID, the IPv4 table and then the IPv6 one (which lists
// the IPv4 endpoints of dual-stack sockets in mapped form; our addresses carry no scope id, so
// IPv6 rows of any scope match); each call first asks for the buffer size and is repeated with
// the reported size while it answers ERROR_INSUFFICIENT_BUFFER, at most 100 times, and any other
// failure means "no owner". Rows of pid 0 (closing sockets) have no owner. The name is the
// process's image file name (QueryFullProcessImageNameW on a PROCESS_QUERY_LIMITED_INFORMATION
// handle, the part after the last backslash), extension included.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ivek-base/socket_address.h"

namespace ivek {

// The id of the process owning a socket bound to exactly `local`: the TCP table first (sockets in
// any state, listeners included), then the UDP table. nullopt when no such socket exists, when
// its owner is not visible to this process, or when the tables cannot be read. `likely_owners` are
// asked first where the tables do not name the owner themselves (Linux scans every process's
// descriptors otherwise): a program that opened one connection usually opens the next.
[[nodiscard]] std::optional<std::uint32_t> find_socket_owner_pid(const SocketAddress& local,
                                                                 std::span<const std::uint32_t> likely_owners = {});

// Whether a row of a socket table with the local address `row` is the socket at `local`: the same
// address and port, or for an IPv4 `local`, a row that holds it in its IPv4-mapped form
// (::ffff:a.b.c.d), as the IPv6 tables of both systems list dual-stack sockets.
[[nodiscard]] bool is_same_local_address(const SocketAddress& row, const SocketAddress& local);

// The file name of the process's executable with its extension and original case ("Chrome.exe",
// "firefox"); empty when the process does not exist (any more).
[[nodiscard]] std::string process_executable_name(std::uint32_t pid);

}  // namespace ivek
