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

std::array<std::uint8_t, 12> flow_bytes(const TcpFlow& flow) noexcept {
  std::array<std::uint8_t, 12> tuple{};
  std::memcpy(tuple.data(), flow.client.address.data(), 4);
  std::memcpy(tuple.data() + 4, flow.server.address.data(), 4);
  tuple[8] = static_cast<std::uint8_t>(flow.client.port >> 8);
  tuple[9] = static_cast<std::uint8_t>(flow.client.port);
  tuple[10] = static_cast<std::uint8_t>(flow.server.port >> 8);
  tuple[11] = static_cast<std::uint8_t>(flow.server.port);
  return tuple;
}

std::size_t TcpFlowHash::operator()(const TcpFlow& flow) const noexcept {
  return static_cast<std::size_t>(siphash24(process_hash_key(), flow_bytes(flow)));
}

SeqNum initial_sequence(const TcpFlow& flow, const SipKey& key, std::chrono::system_clock::time_point wall_now) noexcept {
  const auto tuple = flow_bytes(flow);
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
                             TcpTime now, std::vector<Packet>& out, std::size_t segment_len)
    : flow_(flow), deadline_(now + kTcpHandshakeTimeout), iss_(isn), snd_una_(isn), snd_nxt_(isn),
      // RFC 7323 §2.2: the window of a SYN is never scaled.
      snd_wnd_(syn.window), last_window_field_(syn.window), irs_(syn.seq), rcv_nxt_(syn.seq + 1),
      rcv_adv_(syn.seq + 1) {
  mss_ = std::max(syn.mss ? std::min(engine_mss, *syn.mss) : engine_mss, kTcpLowestMss);
  segment_len_ = std::max<std::size_t>(std::min(segment_len, kTcpMaxSegmentLen) / mss_, 1) * mss_;
  // Each side scales its own windows by the shift it sent (RFC 7323 §2.2): the client's are read with
  // its shift, ours go out scaled by the one we answer with. Without a shift from the client
  // neither side scales.
  const std::uint8_t offered = syn.window_scale.value_or(0);
  snd_shift_ = std::min(offered, kTcpMaxPeerWindowScale);
  rcv_shift_ = std::min(offered, kTcpMaxWindowScale);
  rcv_adv_ = rcv_nxt_ + kTcpMaxWindowField;
  if (offered != 0) echoed_shift_ = rcv_shift_;
  unacked_.push_back({now, iss_, wire::kTcpSyn | wire::kTcpAck, {}, iss_ + 1});
  out.push_back(build_sent(unacked_.front()));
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
      unacked_len_ -= unacked_.front().payload.size();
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
  // What we already have is skipped; what lies beyond the right edge we promised is not taken.
  const std::int32_t have = rcv_nxt_.since(segment.seq);
  const std::uint32_t skip = have > 0 ? std::min(static_cast<std::uint32_t>(have), len) : 0;
  const SeqNum start = segment.seq + skip;
  const auto room = static_cast<std::uint32_t>(std::max(rcv_adv_.since(start), 0));
  const std::uint32_t take = std::min(len - skip, room);
  const Bytes bytes = segment.payload.subspan(skip, take);
  // Only data that simply continues the stream may wait for its ACK; a sender reads the ACK of a
  // repeat, of data after a gap or of data that fills one as news (RFC 5681 §4.2).
  bool may_delay = !fin && skip == 0 && take == len && held_.empty();
  if (take != 0) {
    if (start == rcv_nxt_) {
      deliver(bytes);
    } else {
      hold_out_of_order(start, bytes);
      may_delay = false;
    }
  }
  if (fin && skip + take == len) {
    const SeqNum fin_seq = segment.seq + len;
    if (fin_seq == rcv_nxt_) {
      rcv_nxt_ = rcv_nxt_ + 1;
      fin_received_ = true;
      held_.clear();
      held_len_ = 0;
    } else if (rcv_nxt_.before(fin_seq)) {
      held_fin_ = fin_seq;
    }
  }
  if (may_delay && ++segments_unacked_ < 2) return;
  // Also the answer to data after a gap: the duplicate ACK that tells the sender what is missing
  // (RFC 5681 §4.2).
  send_ack(out);
}

void TcpConnection::flush_ack(std::vector<Packet>& out) {
  if (segments_unacked_ != 0 && state_ != TcpState::kClosed) send_ack(out);
}

void TcpConnection::hold_out_of_order(SeqNum seq, Bytes bytes) {
  // Offsets from rcv_nxt_: everything held lies inside the window, so they order correctly.
  const auto off = [this](SeqNum s) { return s.since(rcv_nxt_); };
  const SeqNum end = seq + static_cast<std::uint32_t>(bytes.size());
  std::size_t first = 0;
  while (first < held_.size() && off(held_[first].end()) < off(seq)) ++first;
  std::size_t last = first;  // runs [first, last) touch or overlap the new bytes
  while (last < held_.size() && off(held_[last].seq) <= off(end)) ++last;
  if (first == last) {
    if (held_.size() == kTcpMaxOutOfOrderRuns) return;  // the sender will send it again
    held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(first), Run{seq, {bytes.begin(), bytes.end()}});
    held_len_ += bytes.size();
    return;
  }
  Run& run = held_[first];
  // New bytes from the run's end up to `upto` (the run always ends at or after `seq`).
  const auto extend_to = [&](SeqNum upto) {
    if (off(upto) <= off(run.end())) return;
    const auto from = static_cast<std::size_t>(run.end().since(seq));
    const auto to = static_cast<std::size_t>(upto.since(seq));
    run.bytes.insert(run.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(to));
    held_len_ += to - from;
  };
  if (off(seq) < off(run.seq)) {
    const auto before = static_cast<std::size_t>(run.seq.since(seq));
    std::vector<std::uint8_t> joined(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(before));
    joined.insert(joined.end(), run.bytes.begin(), run.bytes.end());
    run.bytes = std::move(joined);
    run.seq = seq;
    held_len_ += before;
  }
  for (std::size_t next = first + 1; next < last; ++next) {
    extend_to(held_[next].seq);
    run.bytes.insert(run.bytes.end(), held_[next].bytes.begin(), held_[next].bytes.end());
  }
  extend_to(end);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(first + 1),
              held_.begin() + static_cast<std::ptrdiff_t>(last));
}

void TcpConnection::deliver(Bytes bytes) {
  if (!discard_reads_) {
    rx_chunks_.emplace_back(bytes.begin(), bytes.end());
    rx_len_ += bytes.size();
  }
  rcv_nxt_ = rcv_nxt_ + static_cast<std::uint32_t>(bytes.size());
  deliver_held();
}

void TcpConnection::deliver_held() {
  while (!held_.empty() && held_.front().seq.since(rcv_nxt_) <= 0) {
    Run run = std::move(held_.front());
    held_.erase(held_.begin());
    held_len_ -= run.bytes.size();
    const auto have = static_cast<std::size_t>(rcv_nxt_.since(run.seq));
    if (have >= run.bytes.size()) continue;
    const std::size_t n = run.bytes.size() - have;
    if (!discard_reads_) {
      if (have == 0) {
        rx_chunks_.push_back(std::move(run.bytes));
      } else {
        rx_chunks_.emplace_back(run.bytes.begin() + static_cast<std::ptrdiff_t>(have), run.bytes.end());
      }
      rx_len_ += n;
    }
    rcv_nxt_ = rcv_nxt_ + static_cast<std::uint32_t>(n);
  }
  if (held_fin_ && *held_fin_ == rcv_nxt_) {
    rcv_nxt_ = rcv_nxt_ + 1;
    fin_received_ = true;
    held_.clear();
    held_len_ = 0;
  }
}

void TcpConnection::send_pending(TcpTime now, std::vector<Packet>& out) {
  if (state_ != TcpState::kEstablished) return;
  const std::size_t limit = std::min(std::max<std::size_t>(snd_wnd_, mss_), kTcpMaxInFlight);
  while (unsent_len_ != 0) {
    const auto in_flight = static_cast<std::size_t>(snd_nxt_.since(snd_una_));
    if (in_flight + mss_ > limit) return;
    // Whole MSS within the window (RFC 9293 §3.8.6.2.1: no small segment while more is waiting).
    const std::size_t n = std::min({segment_len_, unsent_len_, (limit - in_flight) / mss_ * mss_});
    bool ends_chunk = false;
    auto payload = take_unsent(n, ends_chunk);
    send_tracked(wire::kTcpAck | (ends_chunk ? wire::kTcpPsh : 0), std::move(payload), static_cast<std::uint32_t>(n),
                 now, out);
  }
  if (write_closed_ && !fin_sent_) {
    send_tracked(wire::kTcpFin | wire::kTcpAck, {}, 1, now, out);
    fin_sent_ = true;
  }
}

std::vector<std::uint8_t> TcpConnection::take_unsent(std::size_t len, bool& ends_chunk) {
  std::vector<std::uint8_t> payload;
  payload.reserve(len);
  while (payload.size() < len) {
    Chunk& chunk = unsent_.front();
    const std::size_t n = std::min(len - payload.size(), chunk.bytes.size() - chunk.offset);
    const auto from = chunk.bytes.begin() + static_cast<std::ptrdiff_t>(chunk.offset);
    payload.insert(payload.end(), from, from + static_cast<std::ptrdiff_t>(n));
    chunk.offset += n;
    ends_chunk = chunk.offset == chunk.bytes.size();
    if (ends_chunk) unsent_.pop_front();
  }
  unsent_len_ -= len;
  return payload;
}

void TcpConnection::send_tracked(std::uint8_t flags, std::vector<std::uint8_t> payload, std::uint32_t seq_len,
                                 TcpTime now, std::vector<Packet>& out) {
  const std::size_t len = payload.size();
  unacked_.push_back({now, snd_nxt_, flags, std::move(payload), snd_nxt_ + seq_len});
  out.push_back(build_sent(unacked_.back()));
  snd_nxt_ = snd_nxt_ + seq_len;
  unacked_len_ += len;
}

void TcpConnection::send_ack(std::vector<Packet>& out) {
  out.push_back(build(wire::kTcpAck, snd_nxt_, advertise(), {}));
}

void TcpConnection::send_reset(std::vector<Packet>& out) {
  out.push_back(build(wire::kTcpRst | wire::kTcpAck, snd_nxt_, 0, {}));
}

void TcpConnection::resend_oldest(TcpTime now, std::vector<Packet>& out) {
  if (unacked_.empty()) return;
  out.push_back(build_sent(unacked_.front()));
  unacked_.front().sent_at = now;
}

Packet TcpConnection::build_sent(const Sent& sent) {
  // RFC 7323 §2.2: the window of a SYN-ACK is never scaled.
  if (sent.flags & wire::kTcpSyn) return build(sent.flags, sent.seq, kTcpMaxWindowField, {}, mss_, echoed_shift_);
  return build(sent.flags, sent.seq, advertise(), sent.payload);
}

std::uint16_t TcpConnection::advertise() {
  segments_unacked_ = 0;  // every segment that advertises a window acknowledges rcv_nxt_ too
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
  // space once it is worth a segment, so a sender stalled on a full window resumes. While it still
  // has half the largest window we can offer it is not stalled, and the ACK of its next segment
  // carries the new window: an update per read would cost the adapter a packet per read.
  const std::size_t free = kTcpReceiveBufferLen - std::min(rx_len_, kTcpReceiveBufferLen);
  const std::size_t largest_room = std::min(kTcpReceiveBufferLen, std::size_t{kTcpMaxWindowField} << rcv_shift_);
  if (done != 0 && state_ == TcpState::kEstablished && !fin_received_ && room_before < largest_room / 2 &&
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
  held_.clear();
  held_len_ = 0;
}

std::size_t TcpConnection::buffered_len() const noexcept {
  return rx_len_ + held_len_ + unsent_len_ + unacked_len_;
}

Packet TcpConnection::build(std::uint8_t flags, SeqNum seq, std::uint16_t window, Bytes payload,
                            std::optional<std::uint16_t> mss, std::optional<std::uint8_t> shift) const {
  // The payload is at most one segment, so the packet always fits. Segments beyond the MSS mean an
  // adapter with offload, which completes the checksum of every segment that carries data.
  const TcpChecksum checksum =
      segment_len_ > mss_ && !payload.empty() ? TcpChecksum::kLeftToAdapter : TcpChecksum::kFull;
  return *build_tcp({flow_.server, flow_.client, seq, rcv_nxt_, flags, window, mss, shift}, payload, checksum);
}

}  // namespace ivek::tun
