// The record stream over real loopback TCP sockets: the RFC 8448 server bytes through both phases,
// a megabyte each way with a reader and a writer task per end running at once on two threads, and
// the refusal of a second concurrent reader.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <thread>

#include "ivek-base/hex.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-cloak/tls/tls_record_io.h"
#include "ivek-crypto/test_vectors.h"

namespace ivek {
namespace {

using asio::ip::tcp;

TrafficKeys keys_of(AeadKind kind, std::uint8_t fill) {
  const std::vector<std::uint8_t> key(aead_key_len(kind), fill);
  AeadNonce iv{};
  iv.fill(static_cast<std::uint8_t>(fill ^ 0x5a));
  return TrafficKeys::from_raw(kind, key, iv).value();
}

using testing::socket_pair;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 1000);
  return v;
}

TEST(TlsRecordStream, Rfc8448ServerBytesOverASocket) {
  auto v = testing::load_test_json("ivek-crypto/testdata/rfc8448_simple_1rtt.json");
  ASSERT_TRUE(v.has_value());
  const auto& recs = v->at("protected_records");
  const auto b = [&](const char* k) { return testing::hex_member(*v, k); };
  const auto keys = [&](const char* key, const char* iv) {
    AeadNonce n{};
    const auto ivb = b(iv);
    std::copy_n(ivb.begin(), n.size(), n.begin());
    return TrafficKeys::from_raw(AeadKind::kAes128Gcm, b(key), n).value();
  };
  std::vector<std::uint8_t> server_bytes = b("server_hello_record");
  for (int i : {0, 2, 4, 6}) {
    const auto r = testing::hex_member(recs[static_cast<std::size_t>(i)], "record");
    server_bytes.insert(server_bytes.end(), r.begin(), r.end());
  }

  asio::io_context io;
  auto sockets = socket_pair(io);
  tcp::socket& server = sockets.second;
  TlsRecordStream client(std::move(sockets.first));
  std::string sh_body, flight_type, app_data, end_error, server_received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(server, asio::buffer(server_bytes), asio::use_awaitable);
        server.shutdown(tcp::socket::shutdown_send);
        std::vector<std::uint8_t> in(72);
        co_await asio::async_read(server, asio::buffer(in), asio::use_awaitable);
        server_received = to_hex(in);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sh = co_await client.read_record();
        if (!sh) co_return;
        sh_body = to_hex(sh->body);
        auto flight = co_await client.read_record();
        if (!flight) co_return;
        flight_type = std::to_string(flight->content_type);
        client.start_application(RecordOpener(keys("server_application_write_key", "server_application_write_iv")),
                                 RecordSealer(keys("client_application_write_key", "client_application_write_iv")));
        std::vector<std::uint8_t> buf(1000);
        auto n = co_await client.tls_read(buf);
        if (!n) co_return;
        app_data = to_hex(std::span(buf).first(*n));
        auto end = co_await client.tls_read(buf);
        end_error = end ? "no error" : end.error().message;
        const auto reply = testing::hex_member(recs[3], "plaintext");
        auto w = co_await client.tls_write(reply);
        if (!w || *w != reply.size()) end_error += "; write failed";
      },
      asio::detached);
  io.run();

  EXPECT_EQ(sh_body, to_hex(b("server_hello")));
  EXPECT_EQ(flight_type, "23");
  EXPECT_EQ(app_data, recs[4].at("plaintext").get<std::string>());
  EXPECT_EQ(end_error, "early eof");
  EXPECT_EQ(server_received, recs[3].at("record").get<std::string>());
}

TEST(TlsRecordStream, BothDirectionsAtOnceOnTwoThreads) {
  constexpr std::size_t kLen = 1 << 20;
  asio::io_context io(2);
  auto sockets = socket_pair(io);
  TlsRecordStream client(std::move(sockets.first));
  TlsRecordStream server(std::move(sockets.second));
  const TrafficKeys c2s = keys_of(AeadKind::kAes256Gcm, 0x11);
  const TrafficKeys s2c = keys_of(AeadKind::kChaCha20Poly1305, 0x22);
  client.start_application(RecordOpener(s2c), RecordSealer(c2s));
  server.start_application(RecordOpener(c2s), RecordSealer(s2c));
  const auto to_server = pattern(kLen, 1);
  const auto to_client = pattern(kLen, 2);

  std::atomic<int> failures{0};
  std::atomic<int> finished{0};
  auto writer = [&](TlsRecordStream& s, const std::vector<std::uint8_t>& data) -> asio::awaitable<void> {
    std::size_t done = 0, step = 1;
    while (done < data.size()) {
      const std::size_t len = std::min(step, data.size() - done);
      auto n = co_await s.tls_write(std::span(data).subspan(done, len));
      if (!n || *n == 0) {
        ++failures;
        co_return;
      }
      done += *n;
      step = step * 3 % 50021 + 1;  // sizes from 1 byte to beyond one record
    }
    s.socket().shutdown(tcp::socket::shutdown_send);
    ++finished;
  };
  auto reader = [&](TlsRecordStream& s, const std::vector<std::uint8_t>& want) -> asio::awaitable<void> {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(70000);
    std::size_t ask = 1;
    for (;;) {
      auto n = co_await s.tls_read(std::span(buf).first(ask));
      if (!n) {
        if (n.error().message != "early eof") ++failures;
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      ask = ask * 5 % 69997 + 1;
    }
    if (got != want) ++failures;
    ++finished;
  };
  asio::co_spawn(io, writer(client, to_server), asio::detached);
  asio::co_spawn(io, reader(client, to_client), asio::detached);
  asio::co_spawn(io, writer(server, to_client), asio::detached);
  asio::co_spawn(io, reader(server, to_server), asio::detached);
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(finished.load(), 4);
  // run() returned on both threads: no operation, task or timer is left.
  EXPECT_TRUE(io.stopped());
}

TEST(TlsRecordStream, ASecondConcurrentReaderIsRefused) {
  asio::io_context io;
  auto sockets = socket_pair(io);
  TlsRecordStream client(std::move(sockets.first));
  TlsRecordStream server(std::move(sockets.second));
  const TrafficKeys keys = keys_of(AeadKind::kAes128Gcm, 0x33);
  client.start_application(RecordOpener(keys), RecordSealer(keys));
  server.start_application(RecordOpener(keys), RecordSealer(keys));
  std::string first, second;
  std::array<std::uint8_t, 16> buf1{}, buf2{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto n = co_await client.tls_read(buf1);
        first = n ? std::string(buf1.begin(), buf1.begin() + static_cast<std::ptrdiff_t>(*n)) : n.error().message;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto n = co_await client.tls_read(buf2);
        second = n ? "read" : n.error().message;
        const std::string msg = "ping";
        (void)co_await server.tls_write(as_bytes(msg));
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first, "ping");
  EXPECT_EQ(second, "TLS stream direction already in use");
}

TEST(TlsRecordStream, AFailedWriteBreaksTheWriteDirectionForGood) {
  asio::io_context io;
  auto sockets = socket_pair(io);
  TlsRecordStream client(std::move(sockets.first));
  const TrafficKeys keys = keys_of(AeadKind::kAes128Gcm, 0x44);
  client.start_application(RecordOpener(keys), RecordSealer(keys));
  // A reset from the peer: its unread receive buffer makes close() send RST (linger 0 is explicit).
  sockets.second.set_option(asio::socket_base::linger(true, 0));
  sockets.second.close();
  std::string first_error, later_error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> chunk(16384, 0x5a);
        // The first writes may still land in the kernel's buffer; the reset shows up within a few.
        for (int i = 0; i < 1000 && first_error.empty(); ++i) {
          auto n = co_await client.tls_write(chunk);
          if (!n) first_error = n.error().message;
        }
        // Part of a record may be on the wire: retrying must not send anything more.
        auto again = co_await client.tls_write(chunk);
        later_error = again ? "written" : again.error().message;
      },
      asio::detached);
  io.run();
  ASSERT_FALSE(first_error.empty());
  EXPECT_EQ(later_error, first_error);
}

}  // namespace
}  // namespace ivek
