// The lookup client's driver: per server a fresh UDP socket, one query, and a receive loop bounded
// by the server's deadline. What is sent and what counts as the reply is decided by wire.h.
#include "ivek-dns/lookup.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>

#include "ivek-crypto/random.h"
#include "ivek-dns/wire.h"
#include "ivek-platform/listener.h"

namespace ivek::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Addresses = std::vector<IpAddress>;
using Result = std::expected<Addresses, IoError>;

IoError system_error(const asio::error_code& ec) { return {ec, ec.message()}; }

std::uint16_t random_query_id() {
  std::array<std::uint8_t, 2> id{};
  random_bytes(id);
  return static_cast<std::uint16_t>(id[0] << 8 | id[1]);
}

// What a reply that answers our query says: its addresses, or why there are none.
Result addresses_in(Bytes reply, std::uint16_t qtype) {
  auto addresses = parse_answers(reply, qtype);
  if (!addresses) return std::unexpected(make_io_error(std::errc::bad_message, "invalid data"));
  if (addresses->empty()) return std::unexpected(make_io_error(std::errc::no_such_file_or_directory, "entity not found"));
  return std::move(*addresses);
}

IoError timed_out() { return make_io_error(std::errc::timed_out, "timed out"); }

// One exchange over TCP (RFC 1035 §4.2.2): the query and the reply, each behind its 2-byte length.
asio::awaitable<std::expected<std::vector<std::uint8_t>, asio::error_code>> tcp_exchange(
    tcp::socket& socket, const tcp::endpoint& target, const std::vector<std::uint8_t>& query) {
  const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (auto [ec] = co_await socket.async_connect(target, tuple); ec) co_return std::unexpected(ec);
  std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(query.size() >> 8),
                                     static_cast<std::uint8_t>(query.size())};
  const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(query)};
  if (auto [ec, n] = co_await asio::async_write(socket, out, tuple); ec) co_return std::unexpected(ec);
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), tuple); ec) co_return std::unexpected(ec);
  std::vector<std::uint8_t> reply(std::size_t{prefix[0]} << 8 | prefix[1]);
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(reply), tuple); ec) co_return std::unexpected(ec);
  co_return reply;
}

// The same query again over TCP, for an answer that did not fit in a datagram (RFC 7766 §5).
asio::awaitable<Result> ask_over_tcp(const SocketAddress& server, const std::vector<std::uint8_t>& query,
                                     std::uint16_t qtype, std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, deadline);
  auto first = co_await (tcp_exchange(socket, tcp::endpoint(to_asio_address(server.ip), server.port), query) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::unexpected(timed_out());
  auto& reply = std::get<0>(first);
  if (!reply) co_return std::unexpected(system_error(reply.error()));
  if (!is_reply_to(query, *reply)) co_return std::unexpected(make_io_error(std::errc::bad_message, "invalid data"));
  co_return addresses_in(*reply, qtype);
}

// One server's turn: send `query` and wait until `deadline` for a datagram that answers it. A
// truncated answer is asked again over TCP, with a deadline of its own.
asio::awaitable<Result> ask(const SocketAddress& server, const std::vector<std::uint8_t>& query, std::uint16_t qtype,
                            std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  const auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  const auto executor = co_await asio::this_coro::executor;

  udp::socket socket(executor);
  asio::error_code ec;
  if (socket.open(udp::v4(), ec); ec) co_return std::unexpected(system_error(ec));
  if (socket.bind(udp::endpoint(udp::v4(), 0), ec); ec) co_return std::unexpected(system_error(ec));
  const udp::endpoint target(to_asio_address(server.ip), server.port);
  if (auto [send_ec, n] = co_await socket.async_send_to(asio::buffer(query), target, tuple); send_ec) {
    co_return std::unexpected(system_error(send_ec));
  }

  asio::steady_timer timer(executor, timeout);
  std::array<std::uint8_t, kUdpReceiveLen> buf;
  for (;;) {
    udp::endpoint sender;
    auto first =
        co_await (socket.async_receive_from(asio::buffer(buf), sender, tuple) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(timed_out());
    const auto [recv_ec, n] = std::get<0>(first);
    if (recv_ec) co_return std::unexpected(system_error(recv_ec));
    const Bytes reply(buf.data(), n);
    // Anyone can send a datagram to our port; only the server we asked, answering what we asked,
    // is heard (RFC 5452 §9.1).
    if (sender != target || !is_reply_to(query, reply)) continue;
    if ((*ByteReader(reply.subspan(kFlagsOffset)).u16be() & kFlagTc) != 0) {
      co_return co_await ask_over_tcp(server, query, qtype, std::chrono::steady_clock::now() + timeout);
    }
    co_return addresses_in(reply, qtype);
  }
}

asio::awaitable<Result> ask_in_turn(std::vector<SocketAddress> servers, std::string name, std::uint16_t qtype,
                                    std::chrono::steady_clock::duration per_server_timeout) {
  IoError last = make_io_error(std::errc::no_such_file_or_directory, "no upstream DNS answered");
  for (const SocketAddress& server : servers) {
    // A fresh ID per query, so one server's late reply cannot pass for the next server's.
    auto query = build_query(random_query_id(), name, qtype);
    if (!query) co_return std::unexpected(to_io_error(query.error()));
    auto result = co_await ask(server, *query, qtype, per_server_timeout);
    if (result) co_return result;
    last = std::move(result.error());
  }
  co_return std::unexpected(std::move(last));
}

// A configured resolver that is no socket address is ignored without a word: the configuration
// accepted the text as it was.
std::optional<SocketAddress> configured_server(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto parsed = parse_socket_address(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

PublicResolvers builtin_public_resolvers() {
  constexpr std::uint16_t kDnsPort = 53;
  return {{IpAddress::v4(9, 9, 9, 9), kDnsPort},
          {{IpAddress::v4(77, 88, 8, 8), kDnsPort},
           {IpAddress::v4(8, 8, 8, 8), kDnsPort},
           {IpAddress::v4(1, 1, 1, 1), kDnsPort}}};
}

std::vector<SocketAddress> server_list(std::optional<SocketAddress> first, std::span<const SocketAddress> then) {
  std::vector<SocketAddress> out;
  if (first) out.push_back(*first);
  for (const SocketAddress& s : then) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::vector<SocketAddress> direct_server_list(std::optional<std::string_view> configured_resolver,
                                              const PublicResolvers& fixed) {
  return server_list(configured_server(configured_resolver).value_or(fixed.primary), fixed.fallbacks);
}

std::vector<SocketAddress> geo_local_server_list(std::optional<std::string_view> configured_resolver,
                                                 const PublicResolvers& fixed) {
  return server_list(configured_server(configured_resolver), fixed.fallbacks);
}

asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> query_upstreams(
    std::vector<SocketAddress> servers, std::string name, std::uint16_t qtype,
    std::chrono::steady_clock::duration per_server_timeout) {
  // Asio's awaitable `||` cancels the losing operation from whichever thread completed the winner;
  // on a multi-threaded runtime that races with the operation itself unless both share a strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, ask_in_turn(std::move(servers), std::move(name), qtype, per_server_timeout),
                                    asio::use_awaitable);
}

}  // namespace ivek::dns
