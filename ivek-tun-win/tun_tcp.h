// The engine's TCP, as a socket-free core: one `TcpConnection` per connection a local application
// opens through the adapter, playing the remote server. It is fed parsed segments, application
// reads and writes, and the current time; it appends the packets to send to an output vector and
// never waits, sleeps or locks. The engine's driver (tun_proxy) owns the lock, the timers and the
// queues around it.
//
//   SYN ──► kSynReceived ──handshake ACK──► kEstablished ──FIN in and FIN out, all acked──►
//           (SYN-ACK sent,                   kLingering (200 ms) ──► kClosed
//            10 s to answer)                 RST in or out, handshake expiry, resends given up ──► kClosed
//
// Receiving: into a buffer bounded by kTcpReceiveBufferLen, acknowledged every second segment or
// when the driver has no more of the connection's segments at hand (flush_ack). The window we advertise is the free
// space in that buffer, scaled by the shift we echoed, and never pulls back the right edge the
// application already saw; bytes beyond that edge are not taken. Data after a gap is kept (inside
// that same window, so inside the bound) and answered with an ACK for the last in-order byte; when
// the application's retransmission fills the gap, everything kept behind it is delivered at once.
// Without this, one lost segment makes a sender without SACK resend its whole window, and the
// kernel's sender backs its timer off until the transfer crawls.
// Sending: the application's chunks, up to kTcpSendBufferLen unsent, cut into MSS segments (PSH on
// one that ends a chunk) while the bytes in flight fit the peer's window and 16 MiB; over an
// adapter that segments for us, into segments of many MSS instead, up to 64 KiB. The oldest
// unacknowledged segment is resent after 300 ms, at once on the third duplicate ACK (RFC 5681).
// Sequence numbers are `SeqNum`: every comparison is modulo 2^32.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "ivek-tun-win/keyed_hash.h"
#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/packet_queue.h"

namespace ivek::tun {

using TcpClock = std::chrono::steady_clock;
using TcpTime = TcpClock::time_point;

inline constexpr std::uint16_t kTcpMinMss = 536;  // RFC 9293 §3.7.1: what every host accepts
// What we scale our own window by, at most; the peer's windows are read with its own shift, which
// RFC 7323 §2.3 caps at 14.
inline constexpr std::uint8_t kTcpMaxWindowScale = 8;
inline constexpr std::uint8_t kTcpMaxPeerWindowScale = 14;
inline constexpr std::uint16_t kTcpMaxWindowField = 65535;
// The most payload one segment without options can carry in an IPv4 packet: 65,535 - 20 - 20.
inline constexpr std::size_t kTcpMaxSegmentLen = 65495;
inline constexpr std::size_t kTcpReceiveBufferLen = 256 * 1024;
inline constexpr std::size_t kTcpSendBufferLen = 256 * 1024;
// Separate runs of data held after gaps; a peer that scatters tiny segments across the window
// cannot make us keep one allocation per byte.
inline constexpr std::size_t kTcpMaxOutOfOrderRuns = 64;
inline constexpr std::size_t kTcpMaxInFlight = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTcpHandshakeTimeout{10'000};
inline constexpr std::chrono::milliseconds kTcpResendInterval{300};
inline constexpr std::chrono::milliseconds kTcpLinger{200};
// A peer that has acknowledged nothing for this long is gone: the connection is reset instead of
// resending forever.
inline constexpr std::chrono::milliseconds kTcpGiveUp{60'000};

// max(MTU − 40, 536); an MTU below 40 counts as 0.
[[nodiscard]] std::uint16_t engine_mss(std::uint32_t mtu) noexcept;

// The application's endpoint and the one it connected to.
struct TcpFlow {
  Endpoint client;
  Endpoint server;
  friend bool operator==(const TcpFlow&, const TcpFlow&) = default;
};

// The four-tuple as 12 bytes in network order: client address and port, server address and port.
[[nodiscard]] std::array<std::uint8_t, 12> flow_bytes(const TcpFlow& flow) noexcept;

// For the engine's maps: SipHash under the per-process key, so a local program cannot pick
// four-tuples that pile up in one bucket.
struct TcpFlowHash {
  std::size_t operator()(const TcpFlow& flow) const noexcept;
};

// RFC 6528: a keyed hash of the four-tuple plus a clock ticking every 4 µs, so sequence numbers of
// one four-tuple keep growing while another flow's cannot be guessed.
[[nodiscard]] SeqNum initial_sequence(const TcpFlow& flow, const SipKey& key,
                                      std::chrono::system_clock::time_point wall_now) noexcept;

enum class TcpState : std::uint8_t { kSynReceived, kEstablished, kLingering, kClosed };
[[nodiscard]] std::string_view to_string(TcpState state) noexcept;

class TcpConnection {
 public:
  // A connection for `syn` (SYN set, ACK clear): negotiates MSS and window scale and appends the
  // SYN-ACK to `out`. With `segment_len` above the MSS (an adapter with segmentation offload), data
  // goes out in segments of up to that many bytes (at most kTcpMaxSegmentLen), whole MSS each but
  // the last of what is queued; otherwise one MSS each.
  TcpConnection(const TcpFlow& flow, const TcpSegment& syn, std::uint16_t engine_mss, SeqNum isn, TcpTime now,
                std::vector<Packet>& out, std::size_t segment_len = 0);

  // A segment of this four-tuple from the application. In-order data is acknowledged every second
  // segment (RFC 5681 §4.2); the ACK for one segment alone stays owed (ack_owed()) until
  // flush_ack(), which the driver calls once it has no further segment of this connection at hand.
  void on_segment(const TcpSegment& segment, TcpTime now, std::vector<Packet>& out);
  [[nodiscard]] bool ack_owed() const noexcept { return segments_unacked_ != 0; }
  // Sends the owed ACK, if any. Anything else sent in the meantime carried it already.
  void flush_ack(std::vector<Packet>& out);
  // Timers: handshake expiry, resend of the oldest segment, the end of the linger.
  void on_timer(TcpTime now, std::vector<Packet>& out);
  // When on_timer next has something to do; nothing once closed.
  [[nodiscard]] std::optional<TcpTime> next_timer() const noexcept;

  // Moves up to out_buf.size() received bytes into `out_buf`; announces the space it frees when
  // that opens the window noticeably (RFC 9293 §3.8.6.2.2).
  std::size_t read(std::span<std::uint8_t> out_buf, std::vector<Packet>& out);
  [[nodiscard]] std::size_t readable_len() const noexcept { return rx_len_; }
  // The application's FIN has been received and every byte before it read.
  [[nodiscard]] bool read_eof() const noexcept { return fin_received_ && rx_len_ == 0; }
  // The reader is gone: later data is acknowledged and discarded.
  void discard_reads();

  // Takes as much of `data` as the send buffer has room for (one chunk: PSH on its last segment)
  // and sends what the window allows. Returns the number of bytes taken.
  std::size_t write(Bytes data, TcpTime now, std::vector<Packet>& out);
  [[nodiscard]] std::size_t writable_len() const noexcept;
  // The writer closed: FIN after the buffered bytes, or with `reset` an immediate RST.
  void close_write(bool reset, TcpTime now, std::vector<Packet>& out);

  // Ends the connection at once without a packet (the engine is going away).
  void abort() { close(true); }

  [[nodiscard]] TcpState state() const noexcept { return state_; }
  // Ended by a RST (either way), handshake expiry or a peer that stopped acknowledging.
  [[nodiscard]] bool was_reset() const noexcept { return reset_; }
  [[nodiscard]] const TcpFlow& flow() const noexcept { return flow_; }
  [[nodiscard]] std::uint16_t mss() const noexcept { return mss_; }
  // The shift the application's windows are read with, and the one ours are scaled by.
  [[nodiscard]] std::uint8_t peer_window_shift() const noexcept { return snd_shift_; }
  [[nodiscard]] std::uint8_t window_shift() const noexcept { return rcv_shift_; }
  [[nodiscard]] SeqNum client_isn() const noexcept { return irs_; }
  // Payload bytes this connection holds: received (in order and unread, or held after a gap),
  // written and unsent, unacknowledged.
  [[nodiscard]] std::size_t buffered_len() const noexcept;
  // Of those, the received ones: never more than kTcpReceiveBufferLen.
  [[nodiscard]] std::size_t received_len() const noexcept { return rx_len_ + held_len_; }
  // Something waits to be sent or acknowledged (data, SYN-ACK or FIN): a timer must be pending.
  [[nodiscard]] bool has_outgoing() const noexcept {
    return !unsent_.empty() || !unacked_.empty() || (write_closed_ && !fin_sent_);
  }

 private:
  // A segment kept for resending. Not the packet itself: a resend carries the acknowledgment and
  // window of the moment it goes out, because a receiver drops data whose ACK has fallen more than
  // a window behind (RFC 5961 §5.2), and an old window would pull our right edge back.
  struct Sent {
    TcpTime sent_at;
    SeqNum seq;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
    SeqNum end;
  };
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t offset = 0;
  };
  // Bytes received after a gap, starting at `seq`.
  struct Run {
    SeqNum seq;
    std::vector<std::uint8_t> bytes;
    [[nodiscard]] SeqNum end() const noexcept { return seq + static_cast<std::uint32_t>(bytes.size()); }
  };

  // False when the segment acknowledges what we never sent: it is answered and dropped.
  bool on_ack(const TcpSegment& segment, TcpTime now, std::vector<Packet>& out);
  void on_data(const TcpSegment& segment, std::vector<Packet>& out);
  // Takes [seq, seq + bytes.size()) of a segment at or after rcv_nxt_, already cut to the window.
  void hold_out_of_order(SeqNum seq, Bytes bytes);
  // Appends in-order bytes to the reader's buffer and moves rcv_nxt_, then delivers what was held
  // behind them.
  void deliver(Bytes bytes);
  void deliver_held();
  void send_pending(TcpTime now, std::vector<Packet>& out);
  // Moves the next `len` unsent bytes out of the chunks; `ends_chunk` tells whether the last of
  // them ended one.
  std::vector<std::uint8_t> take_unsent(std::size_t len, bool& ends_chunk);
  void send_tracked(std::uint8_t flags, std::vector<std::uint8_t> payload, std::uint32_t seq_len, TcpTime now,
                    std::vector<Packet>& out);
  void send_ack(std::vector<Packet>& out);
  void send_reset(std::vector<Packet>& out);
  void resend_oldest(TcpTime now, std::vector<Packet>& out);
  Packet build_sent(const Sent& sent);
  // The window field for a segment we send now; moves the advertised right edge.
  std::uint16_t advertise();
  void close(bool reset);
  void maybe_linger(TcpTime now);
  Packet build(std::uint8_t flags, SeqNum seq, std::uint16_t window, Bytes payload,
               std::optional<std::uint16_t> mss = {}, std::optional<std::uint8_t> shift = {}) const;

  TcpFlow flow_;
  TcpState state_ = TcpState::kSynReceived;
  TcpTime deadline_;  // handshake expiry or end of the linger

  SeqNum iss_;
  SeqNum snd_una_;
  SeqNum snd_nxt_;
  std::size_t snd_wnd_ = 0;
  std::uint8_t snd_shift_ = 0;
  std::uint16_t last_window_field_ = 0;  // as the peer last sent it, for duplicate-ACK detection
  std::uint8_t dup_acks_ = 0;  // in a row
  std::uint16_t mss_ = kTcpMinMss;
  std::size_t segment_len_ = kTcpMinMss;  // payload of one data segment at most: a multiple of mss_
  std::optional<std::uint8_t> echoed_shift_;  // the window-scale option of our SYN-ACK
  std::deque<Sent> unacked_;
  std::deque<Chunk> unsent_;
  std::size_t unsent_len_ = 0;
  std::size_t unacked_len_ = 0;
  bool write_closed_ = false;
  bool fin_sent_ = false;

  SeqNum irs_;
  SeqNum rcv_nxt_;
  SeqNum rcv_adv_;  // the right edge we promised: how far we take bytes
  std::uint8_t segments_unacked_ = 0;  // in-order data segments since our last ACK
  std::uint8_t rcv_shift_ = 0;
  std::deque<std::vector<std::uint8_t>> rx_chunks_;
  std::size_t rx_offset_ = 0;  // into rx_chunks_.front()
  std::size_t rx_len_ = 0;
  std::vector<Run> held_;  // sorted by sequence, disjoint, none adjacent to the next
  std::size_t held_len_ = 0;
  std::optional<SeqNum> held_fin_;  // a FIN that came after a gap
  bool discard_reads_ = false;
  bool fin_received_ = false;

  bool reset_ = false;
  TcpTime last_heard_;  // the application's last segment, for kTcpGiveUp
};

}  // namespace ivek::tun
