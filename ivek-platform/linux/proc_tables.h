// The text of the kernel's /proc tables that the Linux socket owner lookup reads, parsed without
// touching the file system, so recorded tables can be tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ivek-base/socket_address.h"

namespace ivek {

// The inode of the first socket whose local address is `local` in the text of a
// /proc/net/{tcp,udp}{,6} table. For an IPv4 `local`, the rows of an IPv6 table match its
// IPv4-mapped form (::ffff:a.b.c.d), which is how the kernel lists dual-stack sockets. Rows without
// an inode (TIME_WAIT, sockets being torn down) belong to no process and are passed over, as are
// lines that do not parse.
[[nodiscard]] std::optional<std::uint64_t> find_socket_inode(std::string_view proc_net_table,
                                                             const SocketAddress& local);

// The file name of an executable as the /proc/<pid>/exe link names it: the part after the last
// "/", without the " (deleted)" the kernel appends once the file was removed or replaced.
[[nodiscard]] std::string_view executable_file_name(std::string_view exe_link);

}  // namespace ivek
