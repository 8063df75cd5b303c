// Many UDP datagrams per system call on one non-blocking socket: recvmmsg and sendmmsg on Linux,
// where a busy server otherwise pays a system call per datagram in each direction; one call per
// datagram elsewhere. Same results either way.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace ivek {

// Room for one datagram to arrive in, and what arrived.
struct ReceivedDatagram {
  std::span<std::uint8_t> buffer;  // set by the caller; a longer datagram is cut to its size
  std::size_t len = 0;
  asio::ip::udp::endpoint sender;
};

struct OutgoingDatagram {
  std::span<const std::uint8_t> bytes;
  asio::ip::udp::endpoint to;
};

// Fills `slots` from the front with datagrams already queued on `socket` (which must be in
// non-blocking mode) and returns how many: at least one, and at most slots.size() (fewer may come
// back while more are queued; ask again). When none is queued the result is 0 with `ec`
// would_block (or try_again); any other failure is the socket's error. Nothing waits.
std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<ReceivedDatagram> slots,
                              std::error_code& ec);

// Sends every datagram in order without waiting. One the system refuses (a full send buffer, an
// address it cannot reach) is skipped and the rest still go out. Returns how many were sent.
std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const OutgoingDatagram> datagrams);

}  // namespace ivek
