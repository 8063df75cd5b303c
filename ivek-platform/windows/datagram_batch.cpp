#include "ivek-platform/datagram_batch.h"

namespace ivek {

// Winsock has no call that moves several datagrams at once on an ordinary socket, so each one is
// its own call.

std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<ReceivedDatagram> slots,
                              std::error_code& ec) {
  ec.clear();
  std::size_t n = 0;
  for (; n < slots.size(); ++n) {
    asio::error_code one;
    ReceivedDatagram& slot = slots[n];
    slot.len = socket.receive_from(asio::buffer(slot.buffer.data(), slot.buffer.size()), slot.sender, 0, one);
    if (one) {
      // A failure after the first datagram is met again by the next call.
      if (n == 0) ec = one;
      break;
    }
  }
  return n;
}

std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const OutgoingDatagram> datagrams) {
  std::size_t num_sent = 0;
  for (const OutgoingDatagram& d : datagrams) {
    asio::error_code ec;
    socket.send_to(asio::buffer(d.bytes.data(), d.bytes.size()), d.to, 0, ec);
    if (!ec) ++num_sent;
  }
  return num_sent;
}

}  // namespace ivek
