// Which process owns a local TCP or UDP socket, and what that process's executable is called.
// Both calls are blocking (they read the operating system's socket tables and process list) and
// thread-safe; run them where blocking is fine, never on a network task.
//
// Linux (linux/socket_owner.cpp): the socket's inode from /proc/net/{tcp,udp}{,6}, then the
// process holding "socket:[<inode>]" among /proc/<pid>/fd; the name from the /proc/<pid>/exe link,
// else /proc/<pid>/comm. Only processes whose fd directory this process may read are found.
//
// Windows (not written yet): GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL, then
// GetExtendedUdpTable with UDP_TABLE_OWNER_PID, for the address's family (AF_INET or AF_INET6;
// IPv6 rows also compare the scope id); each call first asks for the buffer size and is repeated
// with the reported size while it answers ERROR_INSUFFICIENT_BUFFER, at most 100 times, and any
// other failure means "no owner". The name is the process's image file name (for example
// QueryFullProcessImageNameW on a PROCESS_QUERY_LIMITED_INFORMATION handle, the part after the
// last backslash), extension included.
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

// The file name of the process's executable with its extension and original case ("Chrome.exe",
// "firefox"); empty when the process does not exist (any more).
[[nodiscard]] std::string process_executable_name(std::uint32_t pid);

}  // namespace ivek
