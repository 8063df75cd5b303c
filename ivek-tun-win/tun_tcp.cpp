#include "ivek-tun-win/tun_tcp.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ivek-tun-win/ip_wire.h"

namespace ivek::tun {

std::uint16_t engine_mss(std::uint32_t mtu) noexcept {
  const std::uint32_t room = std::min<std::uint32_t>(mtu, wire::kIpv4MaxPacketLen);
  const std::uint32_t mss = room < 40 ? 0 : room - 40;
  return static_cast<std::uint16_t>(std::max<std::uint32_t>(mss, kTcpMinMss));
}

SeqNum initial_sequence(const TcpFlow& flow, const SipKey& key, std::chrono::system_clock::time_point wall_now) noexcept {
  std::array<std::uint8_t, 12> tuple{};
  std::memcpy(tuple.data(), flow.client.address.data(), 4);
  std::memcpy(tuple.data() + 4, flow.server.address.data(), 4);
  tuple[8] = static_cast<std::uint8_t>(flow.client.port >> 8);
  tuple[9] = static_cast<std::uint8_t>(flow.client.port);
  tuple[10] = static_cast<std::uint8_t>(flow.server.port >> 8);
  tuple[11] = static_cast<std::uint8_t>(flow.server.port);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wall_now.time_since_epoch()).count();
  return SeqNum(static_cast<std::uint32_t>(siphash24(key, tuple)) + static_cast<std::uint32_t>(micros / 4));
}

std::string_view to_string(TcpState state) noexcept {
  switch (state) {
    case TcpState::kSynReceived: return "SynReceived";
    case TcpState::kEstablished: return "Established";
    case TcpState::kLingering: return "Lingering";
    case TcpState::kClosed: return "Closed";
  }
  return "?";
}

namespace {
// A peer offering a tiny MSS would have us cut the send buffer into thousands of packets.
constexpr std::uint16_t kTcpLowestMss = 64;
}  // namespace

TcpConnection::TcpConnection(const TcpFlow& flow, const TcpSegment& syn, std::uint16_t engine_mss, SeqNum isn,
                             TcpTime now, std::vector<Packet>& out)
    : flow_(flow), deadline_(now + kTcpHandshakeTimeout), iss_(isn), snd_una_(isn), snd_nxt_(isn),
      // RFC 7323 §2.2: the window of a SYN is never scaled.
      snd_wnd_(syn.window), last_window_field_(syn.window), irs_(syn.seq), rcv_nxt_(syn.seq + 1),
      rcv_adv_(syn.seq + 1) {
  mss_ = std::max(syn.mss ? std::min(engine_mss, *syn.mss) : engine_mss, kTcpLowestMss);
  snd_shift_ = syn.window_scale ? std::min(*syn.window_scale, kTcpMaxWindowScale) : std::uint8_t{0};
  // We scale our window by the shift we echo; without a shift from the client neither side scales.
  rcv_shift_ = snd_shift_;
  rcv_adv_ = rcv_nxt_ + kTcpMaxWindowField;
  const std::optional<std::uint8_t> echoed = snd_shift_ != 0 ? std::optional(snd_shift_) : std::nullopt;
  Packet syn_ack = build(wire::kTcpSyn | wire::kTcpAck, iss_, kTcpMaxWindowField, {}, mss_, echoed);
  out.push_back(syn_ack);
  unacked_.push_back({now, std::move(syn_ack), 0, iss_ + 1});
  snd_nxt_ = iss_ + 1;
  last_heard_ = now;
}

void TcpConnection::on_segment(const TcpSegment& segment, TcpTime now, std::vector<Packet>& out) {
  if (state_ == TcpState::kClosed) return;
  if (segment.flags & wire::kTcpRst) {
    close(true);
    return;
  }
  last_heard_ = now;
  if (segment.flags & wire::kTcpSyn) {
    // The same SYN again means our SYN-ACK was lost; anything else gets an ACK (RFC 9293 §3.10.7.4).
    if (state_ == TcpState::kSynReceived && segment.seq == irs_) {
      resend_oldest(now, out);
    } else {
      send_ack(out);
    }
    return;
  }
  if (!(segment.flags & wire::kTcpAck)) return;
  if (state_ == TcpState::kSynReceived) {
    if (segment.ack != iss_ + 1) {
      deadline_ = now + kTcpHandshakeTimeout;
      return;
    }
    state_ = TcpState::kEstablished;
  }
  if (!on_ack(segment, now, out)) return;
  on_data(segment, out);
  send_pending(now, out);
  maybe_linger(now);
}

bool TcpConnection::on_ack(const TcpSegment& segment, TcpTime now, std::vector<Packet>& out) {
  if (snd_nxt_.before(segment.ack)) {
    // It acknowledges what we never sent (RFC 9293 §3.10.7.4).
    send_ack(out);
    return false;
  }
  const bool window_changed = segment.window != last_window_field_;
  last_window_field_ = segment.window;
  snd_wnd_ = static_cast<std::size_t>(segment.window) << snd_shift_;
  if (snd_una_.before(segment.ack)) {
    snd_una_ = segment.ack;
    dup_acks_ = 0;
    while (!unacked_.empty() && unacked_.front().end.since(snd_una_) <= 0) {
      unacked_len_ -= unacked_.front().payload_len;
      unacked_.pop_front();
    }
    return true;
  }
  // RFC 5681 §2: a duplicate ACK carries no data, no FIN, and leaves the window as it was; a window
  // update or the application's own data is no sign of loss.
  const bool duplicate = segment.ack == snd_una_ && !unacked_.empty() && segment.payload.empty() &&
                         !(segment.flags & wire::kTcpFin) && !window_changed;
  if (!duplicate) {
    dup_acks_ = 0;
  } else if (++dup_acks_ == 3) {
    dup_acks_ = 0;
    resend_oldest(now, out);
  }
  return true;
}

void TcpConnection::on_data(const TcpSegment& segment, std::vector<Packet>& out) {
  const bool fin = segment.flags & wire::kTcpFin;
  const auto len = static_cast<std::uint32_t>(segment.payload.size());
  if (len == 0 && !fin) return;
  if (fin_received_) {
    send_ack(out);  // a retransmission of what we already have
    return;
  }
  const std::int32_t d = rcv_nxt_.since(segment.seq);
  if (d < 0) {
    // A gap: out-of-order data is not kept; the ACK tells the application where we are.
    send_ack(out);
    return;
  }
  const std::uint32_t skip = std::min(static_cast<std::uint32_t>(d), len);
  const auto room = static_cast<std::uint32_t>(std::max(rcv_adv_.since(rcv_nxt_), 0));
  const std::uint32_t take = std::min(len - skip, room);
  if (take != 0) {
    if (!discard_reads_) {
      rx_chunks_.emplace_back(segment.payload.begin() + skip, segment.payload.begin() + skip + take);
      rx_len_ += take;
    }
    rcv_nxt_ = rcv_nxt_ + take;
  }
  if (fin && segment.seq + len == rcv_nxt_) {
    rcv_nxt_ = rcv_nxt_ + 1;
    fin_received_ = true;
  }
  send_ack(out);
}

void TcpConnection::send_pending(TcpTime now, std::vector<Packet>& out) {
  if (state_ != TcpState::kEstablished) return;
  const std::size_t limit = std::min(std::max<std::size_t>(snd_wnd_, mss_), kTcpMaxInFlight);
  while (!unsent_.empty()) {
    const auto in_flight = static_cast<std::size_t>(snd_nxt_.since(snd_una_));
    if (in_flight + mss_ > limit) return;
    Chunk& chunk = unsent_.front();
    const std::size_t n = std::min<std::size_t>(mss_, chunk.bytes.size() - chunk.offset);
    const bool last = chunk.offset + n == chunk.bytes.size();
    send_tracked(wire::kTcpAck | (last ? wire::kTcpPsh : 0), Bytes(chunk.bytes).subspan(chunk.offset, n),
                 static_cast<std::uint32_t>(n), now, out);
    chunk.offset += n;
    unsent_len_ -= n;
    if (last) unsent_.pop_front();
  }
  if (write_closed_ && !fin_sent_) {
    send_tracked(wire::kTcpFin | wire::kTcpAck, {}, 1, now, out);
    fin_sent_ = true;
  }
}

void TcpConnection::send_tracked(std::uint8_t flags, Bytes payload, std::uint32_t seq_len, TcpTime now,
                                 std::vector<Packet>& out) {
  Packet packet = build(flags, snd_nxt_, advertise(), payload);
  out.push_back(packet);
  snd_nxt_ = snd_nxt_ + seq_len;
  unacked_.push_back({now, std::move(packet), static_cast<std::uint32_t>(payload.size()), snd_nxt_});
  unacked_len_ += payload.size();
}

void TcpConnection::send_ack(std::vector<Packet>& out) {
  out.push_back(build(wire::kTcpAck, snd_nxt_, advertise(), {}));
}

void TcpConnection::send_reset(std::vector<Packet>& out) {
  out.push_back(build(wire::kTcpRst | wire::kTcpAck, snd_nxt_, 0, {}));
}

void TcpConnection::resend_oldest(TcpTime now, std::vector<Packet>& out) {
  if (unacked_.empty()) return;
  out.push_back(unacked_.front().packet);
  unacked_.front().sent_at = now;
}

std::uint16_t TcpConnection::advertise() {
  const std::size_t free = discard_reads_ ? kTcpReceiveBufferLen : kTcpReceiveBufferLen - std::min(rx_len_, kTcpReceiveBufferLen);
  const std::size_t field = std::min<std::size_t>(free >> rcv_shift_, kTcpMaxWindowField);
  const auto promised = static_cast<std::size_t>(std::max(rcv_adv_.since(rcv_nxt_), 0));
  if ((field << rcv_shift_) >= promised) {
    rcv_adv_ = rcv_nxt_ + static_cast<std::uint32_t>(field << rcv_shift_);
    return static_cast<std::uint16_t>(field);
  }
  // RFC 9293 §3.8.6: the right edge already promised never moves back. Our scale cannot say it
  // exactly, so the field rounds up (RFC 7323 §2.4 allows for that); we still take bytes only up
  // to the promise, so the buffer never outgrows its bound.
  const std::size_t unit = std::size_t{1} << rcv_shift_;
  return static_cast<std::uint16_t>(std::min<std::size_t>((promised + unit - 1) / unit, kTcpMaxWindowField));
}

void TcpConnection::on_timer(TcpTime now, std::vector<Packet>& out) {
  switch (state_) {
    case TcpState::kClosed: return;
    case TcpState::kSynReceived:
      if (now >= deadline_) {
        close(true);
        return;
      }
      break;
    case TcpState::kLingering:
      if (now >= deadline_) close(false);
      return;
    case TcpState::kEstablished: break;
  }
  if (unacked_.empty()) return;
  if (now - last_heard_ >= kTcpGiveUp) {
    send_reset(out);
    close(true);
    return;
  }
  if (now - unacked_.front().sent_at >= kTcpResendInterval) resend_oldest(now, out);
}

std::optional<TcpTime> TcpConnection::next_timer() const noexcept {
  switch (state_) {
    case TcpState::kClosed: return std::nullopt;
    case TcpState::kLingering: return deadline_;
    case TcpState::kSynReceived:
    case TcpState::kEstablished: break;
  }
  std::optional<TcpTime> next;
  if (state_ == TcpState::kSynReceived) next = deadline_;
  if (!unacked_.empty()) {
    const TcpTime resend = unacked_.front().sent_at + kTcpResendInterval;
    next = next ? std::min(*next, resend) : resend;
  }
  return next;
}

std::size_t TcpConnection::read(std::span<std::uint8_t> out_buf, std::vector<Packet>& out) {
  const auto room_before = static_cast<std::size_t>(std::max(rcv_adv_.since(rcv_nxt_), 0));
  std::size_t done = 0;
  while (done < out_buf.size() && !rx_chunks_.empty()) {
    const std::vector<std::uint8_t>& chunk = rx_chunks_.front();
    const std::size_t n = std::min(out_buf.size() - done, chunk.size() - rx_offset_);
    std::memcpy(out_buf.data() + done, chunk.data() + rx_offset_, n);
    done += n;
    rx_offset_ += n;
    if (rx_offset_ == chunk.size()) {
      rx_chunks_.pop_front();
      rx_offset_ = 0;
    }
  }
  rx_len_ -= done;
  // Receiver-side silly window avoidance (RFC 9293 §3.8.6.2.2): tell the application about freed
  // space once it is worth a segment, so a sender stalled on a full window resumes.
  const std::size_t free = kTcpReceiveBufferLen - std::min(rx_len_, kTcpReceiveBufferLen);
  if (done != 0 && state_ == TcpState::kEstablished && !fin_received_ &&
      free >= room_before + std::min<std::size_t>(kTcpReceiveBufferLen / 2, mss_)) {
    send_ack(out);
  }
  return done;
}

void TcpConnection::discard_reads() {
  discard_reads_ = true;
  rx_chunks_.clear();
  rx_offset_ = 0;
  rx_len_ = 0;
}

std::size_t TcpConnection::writable_len() const noexcept {
  if (state_ == TcpState::kClosed || state_ == TcpState::kLingering || write_closed_) return 0;
  return kTcpSendBufferLen - std::min(unsent_len_, kTcpSendBufferLen);
}

std::size_t TcpConnection::write(Bytes data, TcpTime now, std::vector<Packet>& out) {
  const std::size_t n = std::min(data.size(), writable_len());
  if (n == 0) return 0;
  unsent_.push_back({std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)), 0});
  unsent_len_ += n;
  send_pending(now, out);
  return n;
}

void TcpConnection::close_write(bool reset, TcpTime now, std::vector<Packet>& out) {
  if (state_ == TcpState::kClosed || write_closed_) return;
  write_closed_ = true;
  if (reset) {
    send_reset(out);
    close(true);
    return;
  }
  send_pending(now, out);
  maybe_linger(now);
}

void TcpConnection::maybe_linger(TcpTime now) {
  if (state_ == TcpState::kEstablished && fin_received_ && fin_sent_ && unacked_.empty()) {
    state_ = TcpState::kLingering;
    deadline_ = now + kTcpLinger;
  }
}

void TcpConnection::close(bool reset) {
  state_ = TcpState::kClosed;
  if (!reset) return;
  reset_ = true;
  unsent_.clear();
  unacked_.clear();
  unsent_len_ = 0;
  unacked_len_ = 0;
  discard_reads();
}

std::size_t TcpConnection::buffered_len() const noexcept { return rx_len_ + unsent_len_ + unacked_len_; }

Packet TcpConnection::build(std::uint8_t flags, SeqNum seq, std::uint16_t window, Bytes payload,
                            std::optional<std::uint16_t> mss, std::optional<std::uint8_t> shift) const {
  // The payload is at most one MSS, so the packet always fits.
  return *build_tcp({flow_.server, flow_.client, seq, rcv_nxt_, flags, window, mss, shift}, payload);
}

}  // namespace ivek::tun
