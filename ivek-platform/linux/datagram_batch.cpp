#include "ivek-platform/datagram_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace ivek {
namespace {

// Datagrams per system call; larger spans take several calls.
constexpr std::size_t kMaxPerCall = 64;

}  // namespace

std::size_t receive_datagrams(asio::ip::udp::socket& socket, std::span<ReceivedDatagram> slots,
                              std::error_code& ec) {
  ec.clear();
  const std::size_t num = std::min(slots.size(), kMaxPerCall);
  std::array<iovec, kMaxPerCall> iov;
  std::array<mmsghdr, kMaxPerCall> msgs{};
  for (std::size_t i = 0; i < num; ++i) {
    iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = slots[i].sender.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].sender.capacity());
  }
  // MSG_DONTWAIT: the call takes what is queued now and never waits for more. An error met after
  // the first datagram is kept by the kernel for the next call.
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(num), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    slots[i].len = msgs[i].msg_len;
    slots[i].sender.resize(msgs[i].msg_hdr.msg_namelen);
  }
  return static_cast<std::size_t>(n);
}

std::size_t send_datagrams(asio::ip::udp::socket& socket, std::span<const OutgoingDatagram> datagrams) {
  std::size_t num_sent = 0;
  while (!datagrams.empty()) {
    const std::size_t num = std::min(datagrams.size(), kMaxPerCall);
    std::array<iovec, kMaxPerCall> iov;
    std::array<mmsghdr, kMaxPerCall> msgs{};
    for (std::size_t i = 0; i < num; ++i) {
      const OutgoingDatagram& d = datagrams[i];
      iov[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to.size());
    }
    const int n = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(num), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // sendmmsg stops at the first datagram it cannot send and fails only when that is the first
    // one; that one is dropped and the call resumes after it.
    const std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (n > 0) num_sent += done;
    datagrams = datagrams.subspan(done);
  }
  return num_sent;
}

}  // namespace ivek
