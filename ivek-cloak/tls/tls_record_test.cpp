// The record layer cores: the RFC 8448 trace byte for byte through reader and writer, record
// splitting, the hostile-input table of the application phase, and sequence-number limits.
#include <gtest/gtest.h>

#include <numeric>

#include "ivek-base/hex.h"
#include "ivek-cloak/tls/tls_record.h"
#include "ivek-crypto/test_vectors.h"

namespace ivek {
namespace {

using testing::hex_member;

std::vector<std::uint8_t> cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TrafficKeys raw_keys(AeadKind kind, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  AeadNonce n{};
  std::copy_n(iv.begin(), std::min(iv.size(), n.size()), n.begin());
  return TrafficKeys::from_raw(kind, key, n).value();
}

// Keys for tests that need no published values.
TrafficKeys test_keys(std::uint8_t fill = 0x42) {
  const std::vector<std::uint8_t> key(16, fill);
  const std::vector<std::uint8_t> iv(12, static_cast<std::uint8_t>(fill + 1));
  return raw_keys(AeadKind::kAes128Gcm, key, iv);
}

// Drains a reader in the application phase into `out` using reads of at most `chunk` bytes;
// returns the error that ended it, or nullopt when it wants more input.
std::optional<TlsRecordError> drain(TlsRecordReader& r, std::vector<std::uint8_t>& out, std::size_t chunk = 65536) {
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = r.read(buf);
    if (!n) return n.error();
    if (*n == 0) return std::nullopt;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A protected record with a hand-made inner plaintext (data, type, padding), sealed at `seq`.
std::vector<std::uint8_t> protected_record(const TrafficKeys& keys, std::uint64_t seq,
                                           std::span<const std::uint8_t> inner_plaintext) {
  const std::size_t body_len = inner_plaintext.size() + kAeadTagLen;
  std::vector<std::uint8_t> rec(5 + body_len);
  const std::uint8_t header[] = {23, 3, 3, static_cast<std::uint8_t>(body_len >> 8), static_cast<std::uint8_t>(body_len)};
  std::copy(std::begin(header), std::end(header), rec.begin());
  AeadSealer s(keys.kind(), keys.key());
  (void)s.seal(make_nonce(keys.iv(), seq), std::span(rec).first(5), inner_plaintext, std::span(rec).subspan(5));
  return rec;
}

class Rfc8448Records : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = testing::load_test_json("ivek-crypto/testdata/rfc8448_simple_1rtt.json");
    ASSERT_TRUE(j.has_value()) << "IVEK_SOURCE_DIR must point at the repository root";
    v_ = std::move(*j);
    for (const auto& r : v_.at("protected_records")) records_.push_back(r);
    ASSERT_EQ(records_.size(), 7u);
  }
  std::vector<std::uint8_t> b(const char* key) const { return hex_member(v_, key); }
  TrafficKeys keys(const char* key, const char* iv) const { return raw_keys(AeadKind::kAes128Gcm, b(key), b(iv)); }
  std::vector<std::uint8_t> record(std::size_t i) const { return hex_member(records_[i], "record"); }

  nlohmann::json v_;
  std::vector<nlohmann::json> records_;
};

// The server's side of the whole trace as one byte stream, read by one reader across both phases
// in awkward pieces: ServerHello, a middlebox ChangeCipherSpec, the encrypted flight, then the
// NewSessionTicket (seq 0), application data (seq 1) and close_notify (seq 2).
TEST_F(Rfc8448Records, ServerStreamThroughBothPhases) {
  const std::vector<std::uint8_t> ccs{20, 3, 3, 0, 1, 1};
  const auto stream = cat({b("server_hello_record"), ccs, record(0), record(2), record(4), record(6)});

  for (std::size_t piece : {1u, 5u, 7u, 4096u, 100000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    TlsRecordReader reader;
    std::size_t fed = 0;
    auto feed_some = [&] {
      const std::size_t n = std::min(piece, stream.size() - fed);
      fed += reader.feed(std::span(stream).subspan(fed, n));
      if (fed == stream.size()) reader.set_eof();
    };
    auto next = [&]() -> std::optional<TlsRecordView> {
      for (;;) {
        auto r = reader.next_record();
        EXPECT_TRUE(r.has_value());
        if (!r) return std::nullopt;
        if (*r) return **r;
        feed_some();
      }
    };

    auto sh = next();
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->content_type, 22);
    EXPECT_EQ(sh->legacy_version, 0x0303);
    EXPECT_EQ(to_hex(sh->body), to_hex(b("server_hello")));

    auto flight = next();  // the ChangeCipherSpec is skipped
    ASSERT_TRUE(flight);
    EXPECT_EQ(flight->content_type, 23);
    RecordOpener hs(keys("server_handshake_write_key", "server_handshake_write_iv"));
    auto inner = hs.open_record(flight->header, flight->body);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->content_type, 22);
    EXPECT_EQ(to_hex(inner->data), to_hex(cat({b("encrypted_extensions"), b("certificate"), b("certificate_verify"),
                                               b("server_finished")})));

    reader.start_application(RecordOpener(keys("server_application_write_key", "server_application_write_iv")));
    std::vector<std::uint8_t> data;
    std::optional<TlsRecordError> end;
    while (!(end = drain(reader, data, 7))) feed_some();
    EXPECT_EQ(to_hex(data), records_[4].at("plaintext").get<std::string>());
    // The ticket before and the encrypted close_notify after were dropped silently; then the
    // stream ended between records.
    EXPECT_EQ(end->to_string(), "early eof");
  }
}

TEST_F(Rfc8448Records, ClientRecordsByteForByte) {
  // The client Finished under the client handshake key at sequence 0.
  RecordSealer hs(keys("client_handshake_write_key", "client_handshake_write_iv"));
  std::vector<std::uint8_t> out(sealed_record_len(b("client_finished").size()));
  ASSERT_TRUE(hs.seal_record(22, b("client_finished"), out).has_value());
  EXPECT_EQ(to_hex(out), to_hex(record(1)));

  // Application data: the client's first application record uses sequence 0 although the server
  // direction is already at 2; then the close_notify alert at 1.
  TlsRecordWriter w;
  w.start_application(RecordSealer(keys("client_application_write_key", "client_application_write_iv")));
  const auto plaintext = hex_member(records_[3], "plaintext");
  ASSERT_EQ(w.seal(plaintext).value(), plaintext.size());
  EXPECT_EQ(to_hex(w.pending()), to_hex(record(3)));
  w.consume(w.pending().size());

  RecordSealer app(keys("client_application_write_key", "client_application_write_iv"), 1);
  std::vector<std::uint8_t> alert(sealed_record_len(2));
  ASSERT_TRUE(app.seal_record(21, std::array<std::uint8_t, 2>{1, 0}, alert).has_value());
  EXPECT_EQ(to_hex(alert), to_hex(record(5)));
}

TEST(TlsRecordWriter, SplitsIntoRecordsOf16384AndRoundTrips) {
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 256);

  TlsRecordWriter w;
  w.start_application(RecordSealer(test_keys()));
  std::vector<std::uint8_t> wire;
  std::vector<std::size_t> takes;
  for (std::size_t done = 0; done < data.size();) {
    auto n = w.seal(std::span(data).subspan(done));
    ASSERT_TRUE(n.has_value());
    takes.push_back(*n);
    done += *n;
    // One record per call, its header announcing data + type byte + tag.
    auto rec = w.pending();
    ASSERT_EQ(rec.size(), sealed_record_len(*n));
    EXPECT_EQ((rec[3] << 8) | rec[4], static_cast<int>(*n + 17));
    wire.insert(wire.end(), rec.begin(), rec.end());
    w.consume(rec.size());
  }
  EXPECT_EQ(takes, (std::vector<std::size_t>{16384, 16384, 7232}));

  for (std::size_t dest : {1u, 1000u, 65536u}) {
    SCOPED_TRACE(dest);
    TlsRecordReader r;
    r.start_application(RecordOpener(test_keys()));
    std::vector<std::uint8_t> got;
    std::size_t fed = 0;
    while (fed < wire.size()) {
      fed += r.feed(std::span(wire).subspan(fed, std::min<std::size_t>(3000, wire.size() - fed)));
      ASSERT_FALSE(drain(r, got, dest).has_value());
    }
    EXPECT_EQ(got, data);
  }
}

TEST(TlsRecordWriter, SealAllMakesTheRecordsOfOneSealAfterAnother) {
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> tail(13, 0xAB);

  TlsRecordWriter one_by_one;
  one_by_one.start_application(RecordSealer(test_keys()));
  std::vector<std::uint8_t> expected;
  for (const std::span<const std::uint8_t> piece : {std::span<const std::uint8_t>(data), std::span(tail)}) {
    for (std::size_t done = 0; done < piece.size();) {
      done += one_by_one.seal(piece.subspan(done)).value();
      expected.insert(expected.end(), one_by_one.pending().begin(), one_by_one.pending().end());
      one_by_one.consume(one_by_one.pending().size());
    }
  }

  TlsRecordWriter all;
  EXPECT_EQ(all.seal_all(data).error().kind, TlsRecordErrorKind::kNotReady);
  all.start_application(RecordSealer(test_keys()));
  ASSERT_TRUE(all.seal_all(data).has_value());
  all.consume(100);  // the socket took part of it: the next piece goes behind the rest
  ASSERT_TRUE(all.seal_all(tail).has_value());
  ASSERT_TRUE(all.seal_all({}).has_value());
  EXPECT_EQ(to_hex(all.pending()), to_hex(std::span(expected).subspan(100)));
  all.consume(all.pending().size());
  EXPECT_TRUE(all.pending().empty());
}

TEST(TlsRecordWriter, PendingRecordBlocksTheNextUntilWritten) {
  TlsRecordWriter w;
  const std::vector<std::uint8_t> data(100, 7);
  EXPECT_EQ(w.seal(data).error().kind, TlsRecordErrorKind::kNotReady);
  w.start_application(RecordSealer(test_keys()));
  ASSERT_EQ(w.seal(data).value(), 100u);
  const std::vector<std::uint8_t> first(w.pending().begin(), w.pending().end());
  // The socket took part of the record: the rest stays, and nothing new is sealed meanwhile.
  w.consume(30);
  EXPECT_EQ(w.seal(data).value(), 0u);
  EXPECT_FALSE(w.queue_record(data));
  EXPECT_EQ(to_hex(w.pending()), to_hex(std::span(first).subspan(30)));
  w.consume(w.pending().size());
  EXPECT_TRUE(w.pending().empty());
  EXPECT_EQ(w.seal(data).value(), 100u);
  // The next record used the next sequence number, so it differs from the first.
  EXPECT_NE(to_hex(w.pending()), to_hex(first));
  EXPECT_EQ(w.seal({}).value(), 0u);
}

TEST(TlsRecordReader, ApplicationPhaseInputTable) {
  const TrafficKeys keys = test_keys();
  const auto app = [&](std::uint64_t seq, std::string_view text, std::size_t padding = 0) {
    std::vector<std::uint8_t> inner(text.begin(), text.end());
    inner.push_back(23);
    inner.resize(inner.size() + padding, 0);
    return protected_record(keys, seq, inner);
  };
  const auto inner_type = [&](std::uint64_t seq, std::vector<std::uint8_t> inner) {
    return protected_record(keys, seq, inner);
  };
  auto tampered = app(0, "hello");
  tampered.back() ^= 1;
  auto too_large_16641 = std::vector<std::uint8_t>{23, 3, 3, 0x41, 0x01};
  auto largest_16640_header = std::vector<std::uint8_t>{23, 3, 3, 0x41, 0x00};

  struct Case {
    const char* why;
    std::vector<std::uint8_t> input;
    bool eof;
    std::string want_data;
    std::optional<std::string> want_error;  // nullopt: wants more input
  };
  const Case cases[] = {
      {"data then a clean end between records", app(0, "hello"), true, "hello", "early eof"},
      {"padding is stripped", app(0, "hi", 100), true, "hi", "early eof"},
      {"ChangeCipherSpec is skipped", cat({std::vector<std::uint8_t>{20, 3, 3, 0, 1, 1}, app(0, "x")}), true, "x",
       "early eof"},
      {"NewSessionTicket is skipped, following data delivered",
       cat({inner_type(0, {4, 0, 0, 1, 9, 22}), app(1, "after ticket")}), true, "after ticket", "early eof"},
      {"encrypted alert is skipped", cat({app(0, "a"), inner_type(1, {1, 0, 21}), app(2, "b")}), true, "ab",
       "early eof"},
      {"plaintext of zeros only is skipped", cat({inner_type(0, {0, 0, 0}), app(1, "z")}), true, "z", "early eof"},
      {"empty application record is skipped", cat({app(0, ""), app(1, "y")}), true, "y", "early eof"},
      {"plaintext alert", cat({app(0, "before"), std::vector<std::uint8_t>{21, 3, 3, 0, 2, 2, 40}}), false, "before",
       "TLS Alert received"},
      {"plaintext handshake record", std::vector<std::uint8_t>{22, 3, 3, 0, 1, 0}, false, "",
       "unexpected TLS content type 22 in application phase"},
      {"unknown content type", std::vector<std::uint8_t>{24, 3, 3, 0, 1, 0}, false, "",
       "unexpected TLS content type 24 in application phase"},
      {"tampered tag", tampered, false, "", "AEAD decrypt failed"},
      {"record sealed at the wrong sequence number", app(1, "hello"), false, "", "AEAD decrypt failed"},
      {"body shorter than a tag", std::vector<std::uint8_t>{23, 3, 3, 0, 3, 1, 2, 3}, false, "", "AEAD decrypt failed"},
      {"header announcing 16641 bytes fails before any body", too_large_16641, false, "", "TLS record too large"},
      {"header announcing 16640 bytes waits for the body", largest_16640_header, false, "", std::nullopt},
      {"stream ends inside a header", std::vector<std::uint8_t>{23, 3, 3}, true, "", "early eof"},
      {"stream ends inside a body", cat({app(0, "ok"), std::vector<std::uint8_t>{23, 3, 3, 0, 40, 1, 2}}), true, "ok",
       "TLS record truncated"},
      {"empty stream", {}, true, "", "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TlsRecordReader r;
    r.start_application(RecordOpener(keys));
    ASSERT_EQ(r.feed(c.input), c.input.size());
    if (c.eof) r.set_eof();
    std::vector<std::uint8_t> data;
    const auto end = drain(r, data);
    EXPECT_EQ(std::string(data.begin(), data.end()), c.want_data);
    ASSERT_EQ(end.has_value(), c.want_error.has_value());
    if (end) {
      EXPECT_EQ(end->to_string(), *c.want_error);
      // Errors are final.
      std::array<std::uint8_t, 4> more{};
      EXPECT_EQ(r.read(more).error(), *end);
    }
  }
}

TEST(TlsRecordReader, HandshakePhaseLimitsAndEndOfStream) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> input;
    bool eof;
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"header announcing 16641 bytes", {22, 3, 3, 0x41, 0x01}, false, "TLS record too large: 16641"},
      {"header announcing 65535 bytes", {22, 3, 3, 0xff, 0xff}, false, "TLS record too large: 65535"},
      {"16640 bytes are allowed", {22, 3, 3, 0x41, 0x00}, false, std::nullopt},
      {"end inside the header", {22, 3}, true, "early eof"},
      {"end inside the body", {22, 3, 3, 0, 4, 1}, true, "early eof"},
      {"only ChangeCipherSpec, then the end", {20, 3, 3, 0, 1, 1}, true, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TlsRecordReader r;
    (void)r.feed(c.input);
    if (c.eof) r.set_eof();
    auto rec = r.next_record();
    if (c.want_error) {
      ASSERT_FALSE(rec.has_value());
      EXPECT_EQ(rec.error().to_string(), *c.want_error);
    } else {
      ASSERT_TRUE(rec.has_value());
      EXPECT_FALSE(rec->has_value());
    }
  }
}

TEST(TlsRecordReader, LargestRecordsAcrossTheBufferEdge) {
  // Records of the largest allowed size, arriving in pieces that do not line up with the buffer,
  // force the incomplete-record move at the end of the buffer again and again.
  const TrafficKeys keys = test_keys();
  std::vector<std::uint8_t> inner(16640 - kAeadTagLen, 0);
  std::vector<std::uint8_t> wire, want;
  for (std::uint64_t seq = 0; seq < 12; ++seq) {
    inner.assign(16383, static_cast<std::uint8_t>('a' + seq));
    want.insert(want.end(), inner.begin(), inner.end());
    inner.push_back(23);
    inner.resize(16640 - kAeadTagLen, 0);  // padding up to the limit
    auto rec = protected_record(keys, seq, inner);
    ASSERT_EQ(rec.size(), 5u + 16640u);
    wire.insert(wire.end(), rec.begin(), rec.end());
  }
  TlsRecordReader r;
  r.start_application(RecordOpener(keys));
  std::vector<std::uint8_t> got;
  std::size_t fed = 0;
  while (fed < wire.size()) {
    fed += r.feed(std::span(wire).subspan(fed, std::min<std::size_t>(40000, wire.size() - fed)));
    ASSERT_FALSE(drain(r, got, 9999).has_value());
  }
  EXPECT_EQ(got, want);
}

TEST(RecordProtection, SequenceNumbersNeverWrap) {
  const TrafficKeys keys = test_keys();
  RecordSealer sealer(keys, ~std::uint64_t{0});
  RecordOpener opener(keys, ~std::uint64_t{0});
  std::vector<std::uint8_t> rec(sealed_record_len(3));
  ASSERT_TRUE(sealer.seal_record(23, std::array<std::uint8_t, 3>{1, 2, 3}, rec).has_value());
  auto inner = opener.open_record(std::span(rec).first(5), std::span(rec).subspan(5));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->data.size(), 3u);
  // The last sequence number was used: a further record would need a wrapped one.
  EXPECT_EQ(sealer.seal_record(23, std::array<std::uint8_t, 3>{1, 2, 3}, rec).error().to_string(),
            "TLS record sequence number exhausted");
  EXPECT_EQ(opener.open_record(std::span(rec).first(5), std::span(rec).subspan(5)).error().kind,
            TlsRecordErrorKind::kSequenceExhausted);

  std::vector<std::uint8_t> big(16385);
  std::vector<std::uint8_t> out(sealed_record_len(big.size()));
  RecordSealer fresh(keys);
  EXPECT_EQ(fresh.seal_record(23, big, out).error().kind, TlsRecordErrorKind::kPlaintextTooLarge);
}

TEST(TlsRecordError, ConnectionLevelCodes) {
  const IoError alert = TlsRecordError{TlsRecordErrorKind::kAlertReceived}.to_io_error();
  EXPECT_EQ(alert.code, std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(alert.message, "TLS Alert received");
  const IoError large = TlsRecordError{TlsRecordErrorKind::kRecordTooLarge, 16641}.to_io_error();
  EXPECT_EQ(&large.code.category(), &tls_record_category());
  EXPECT_EQ(large.message, "TLS record too large: 16641");
}

}  // namespace
}  // namespace ivek
