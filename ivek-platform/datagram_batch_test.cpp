// Batched datagrams over real loopback sockets: what arrives lands in its slot with its sender,
// and a datagram the system refuses does not stop the ones after it.
#include "ivek-platform/datagram_batch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

namespace ivek {
namespace {

using asio::ip::udp;

// Binds to loopback port 0 so the system picks a free port. Non-blocking mode is required by
// receive_datagrams, and it makes an empty queue return would_block instead of waiting.
udp::socket bound_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.non_blocking(true);
  return s;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(DatagramBatch, ReceivesWhatIsQueuedWithItsSender) {
  asio::io_context io;
  udp::socket server = bound_socket(io);
  udp::socket a = bound_socket(io), b = bound_socket(io);

  // One block of 8 slots of 16 bytes each: slot i views bytes i*16 to i*16+15, so a longer
  // datagram is cut at 16.
  std::vector<std::uint8_t> storage(8 * 16);
  std::vector<ReceivedDatagram> slots(8);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = std::span(storage).subspan(i * 16, 16);

  std::error_code ec;
  // Nothing has been sent yet, so the result is 0 and ec is would_block or try_again.
  EXPECT_EQ(receive_datagrams(server, slots, ec), 0u);
  EXPECT_TRUE(ec == asio::error::would_block || ec == asio::error::try_again) << ec.message();

  struct Sent {
    udp::socket* from;
    std::string text;
  } sent[] = {
      {&a, "one"},
      {&b, "two"},
      {&a, "a datagram longer than its slot"},  // cut to the slot's 16 bytes
      {&b, ""},
  };
  // The test relies on loopback delivery having queued all four datagrams before the next
  // receive_datagrams call, so one call returns all of them.
  for (const Sent& s : sent) s.from->send_to(asio::buffer(s.text), server.local_endpoint());

  const std::size_t n = receive_datagrams(server, slots, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, std::size(sent));
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(sent[i].text);
    // The 30-byte text is expected as its first 16 bytes. The empty datagram arrives with len 0
    // and still takes a slot.
    const std::string expected = sent[i].text.substr(0, 16);
    EXPECT_EQ(std::string(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].len), expected);
    EXPECT_EQ(slots[i].sender, sent[i].from->local_endpoint());
  }
  EXPECT_EQ(receive_datagrams(server, slots, ec), 0u) << "the queue is empty again";
}

TEST(DatagramBatch, MoreQueuedThanSlotsComesInTurns) {
  asio::io_context io;
  udp::socket server = bound_socket(io), client = bound_socket(io);
  constexpr std::size_t kNum = 150;
  for (std::size_t i = 0; i < kNum; ++i) client.send_to(asio::buffer(std::to_string(i)), server.local_endpoint());

  // 150 queued datagrams against 100 slots of 8 bytes ("0" to "149" each fit) need at least two
  // calls. `next` runs across calls, so order and completeness are checked over all of them.
  std::vector<std::uint8_t> storage(100 * 8);
  std::vector<ReceivedDatagram> slots(100);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = std::span(storage).subspan(i * 8, 8);
  std::size_t next = 0;
  for (;;) {
    std::error_code ec;
    const std::size_t n = receive_datagrams(server, slots, ec);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i, ++next) {
      EXPECT_EQ(std::string(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].len), std::to_string(next));
    }
  }
  EXPECT_EQ(next, kNum) << "every datagram once, in order";
}

TEST(DatagramBatch, SendSkipsADatagramTheSystemRefuses) {
  asio::io_context io;
  udp::socket server = bound_socket(io);
  udp::socket a = bound_socket(io), b = bound_socket(io);
  const auto one = bytes_of("to a"), two = bytes_of("to b"), three = bytes_of("to a again");
  const OutgoingDatagram out[] = {
      {one, a.local_endpoint()},
      // An IPv6 destination on an IPv4 socket cannot be sent.
      {two, udp::endpoint(asio::ip::make_address("::1"), 53)},
      {two, b.local_endpoint()},
      {three, a.local_endpoint()},
  };
  // The IPv6 destination is refused, and the ones after it still go out: 3 of 4 sent.
  EXPECT_EQ(send_datagrams(server, out), 3u);

  // Drains the non-blocking socket; the first error, normally would_block on an empty queue, ends
  // the loop.
  const auto receive_all = [](udp::socket& s) {
    std::vector<std::string> got;
    char buf[64];
    udp::endpoint from;
    asio::error_code ec;
    for (;;) {
      const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      got.emplace_back(buf, n);
    }
    return got;
  };
  EXPECT_EQ(receive_all(a), (std::vector<std::string>{"to a", "to a again"}));
  EXPECT_EQ(receive_all(b), (std::vector<std::string>{"to b"}));
}

}  // namespace
}  // namespace ivek
