#include "ivek-platform/datagram_batch.h"

namespace ivek {

// Winsock has no call that moves several datagrams at once on an ordinary socket, so each one is
// its own call.

std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<ReceivedDatagram> slots,
                              std::error_code& ec) {
  ec.clear();
  std::size_t n = 0;
  for (; n < slots.size(); ++n) {
    ReceivedDatagram& slot = slots[n];
    // Winsock's own call: a datagram longer than its buffer fills the buffer and fails with
    // WSAEMSGSIZE, and Asio turns that into success with a length of 0, which would lose it.
    slot.sender.resize(slot.sender.capacity());
    int sender_len = static_cast<int>(slot.sender.capacity());
    const int len = ::recvfrom(socket.native_handle(), reinterpret_cast<char*>(slot.buffer.data()),
                               static_cast<int>(slot.buffer.size()), 0, slot.sender.data(), &sender_len);
    const int err = len == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    if (err != 0 && err != WSAEMSGSIZE) {
      // A failure after the first datagram is met again by the next call.
      if (n == 0) ec = std::error_code(err, asio::error::get_system_category());
      break;
    }
    slot.len = err == WSAEMSGSIZE ? slot.buffer.size() : static_cast<std::size_t>(len);
    slot.sender.resize(static_cast<std::size_t>(sender_len));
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
