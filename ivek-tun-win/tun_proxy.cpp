// The engine's shell around the TCP cores:
//   Notifier              a one-waiter wake-up for a stream's reader or writer
//   TunTcpConnection      a core, its mutex, its timer task and the wake-ups
//   TunEngineShared       the connection map, the accept queue, the ingress loop, the UDP
//                         sessions and their queue, the sweeper
//   TunTcpStream          the owner's reads and writes
//   TunUdpReply           replies of a UDP session
#include "ivek-tun-win/tun_proxy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ivek-observability/log_throttle.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/keyed_hash.h"
#include "ivek-tun-win/tun_tcp.h"

namespace ivek::tun {
namespace {

// An auto-reset event for one coroutine: notify() before wait() is remembered, so a wake-up that
// races the waiter is never lost. Waiters recheck their condition, so extra wake-ups are harmless.
class Notifier {
 public:
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor =
              asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          std::unique_lock lock(mutex_);
          if (signalled_) {
            signalled_ = false;
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          waiter_ = [h = std::move(handler), executor]() mutable { asio::post(executor, std::move(h)); };
        },
        asio::use_awaitable);
  }

  void notify() {
    std::move_only_function<void()> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        signalled_ = true;
        return;
      }
      waiter = std::move(waiter_);
      waiter_ = nullptr;
    }
    waiter();
  }

 private:
  std::mutex mutex_;
  bool signalled_ = false;
  std::move_only_function<void()> waiter_;
};

}  // namespace

struct TunTcpConnection : std::enable_shared_from_this<TunTcpConnection> {
  TunTcpConnection(const asio::any_io_executor& executor, WintunDevice& dev, const TcpFlow& f)
      : strand(asio::make_strand(executor)), timer(strand), device(dev), flow(f) {}

  // Who can go on after a change to the core: changed() under the mutex, wake() after it.
  struct Wake {
    bool reader = false, writer = false, timer = false;
    bool flush = false;  // the caller sends the outbox (flush()), nobody else is at it
  };
  // The packets a core built join the outbox in the order they were built, so one connection's
  // segments reach the adapter in sequence order whichever task built them.
  Wake changed(std::vector<Packet>& out) {
    Wake w;
    for (Packet& p : out) outbox.push_back(std::move(p));
    out.clear();
    if (!flushing && !outbox.empty()) flushing = w.flush = true;
    const TcpState state = core->state();
    w.reader = core->readable_len() != 0 || core->read_eof() || state == TcpState::kClosed;
    w.writer = core->writable_len() != 0 || state == TcpState::kClosed;
    // The timer task is woken when the deadline it sleeps on comes earlier, and once at the close.
    const TcpTime next = state == TcpState::kClosed ? TcpTime::min() : core->next_timer().value_or(TcpTime::max());
    if (next < timer_at) {
      timer_at = next;
      w.timer = true;
    }
    return w;
  }
  void wake(const Wake& w) {
    if (w.reader) readable.notify();
    if (w.writer) writable.notify();
    if (w.timer) asio::post(strand, [self = shared_from_this()]() { self->timer.cancel(); });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // only touched on `strand`
  WintunDevice& device;
  const TcpFlow flow;
  Notifier readable;
  Notifier writable;

  std::mutex mutex;
  std::optional<TcpConnection> core;   // guarded by mutex
  TcpTime timer_at = TcpTime::max();  // guarded: what the timer task sleeps until
  bool reset_flag = false;            // guarded
  bool writer_closed = false;         // guarded
  std::deque<Packet> outbox;          // guarded
  bool device_closed = false;         // guarded
  bool flushing = false;              // guarded: a task is sending the outbox
  bool ack_listed = false;            // guarded: in the ingress loop's list of owed ACKs
};

namespace {

// Sends the outbox until it is empty; run only by the task whose changed() claimed it.
asio::awaitable<void> flush(std::shared_ptr<TunTcpConnection> c) {
  for (;;) {
    std::deque<Packet> batch;
    {
      std::lock_guard lock(c->mutex);
      if (c->outbox.empty() || c->device_closed) {
        c->outbox.clear();
        c->flushing = false;
        co_return;
      }
      batch.swap(c->outbox);
    }
    for (Packet& p : batch) {
      if (!co_await c->device.send(std::move(p))) {
        std::lock_guard lock(c->mutex);
        c->device_closed = true;
        break;
      }
    }
  }
}

// Handshake expiry, resends and the linger: sleeps until the core's next deadline, woken early
// when a change brings that deadline forward. Ends when the connection is closed.
asio::awaitable<void> timer_task(std::shared_ptr<TunTcpConnection> c) {
  for (;;) {
    TcpTime at;
    {
      std::lock_guard lock(c->mutex);
      if (c->core->state() == TcpState::kClosed) break;
      at = c->core->next_timer().value_or(TcpTime::max());
      c->timer_at = at;
    }
    c->timer.expires_at(at);
    co_await c->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::vector<Packet> out;
    TunTcpConnection::Wake w;
    {
      std::lock_guard lock(c->mutex);
      c->core->on_timer(TcpClock::now(), out);
      w = c->changed(out);
    }
    w.timer = false;  // this task recomputes its deadline anyway
    c->wake(w);
    if (w.flush) co_await flush(c);
  }
  c->readable.notify();
  c->writable.notify();
}

using AcceptChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<TunTcpConnection>)>;
using UdpChannel = asio::experimental::concurrent_channel<void(asio::error_code, TunUdpDatagram)>;

}  // namespace

struct TunEngineShared {
  TunEngineShared(const asio::any_io_executor& ex, WintunDevice& dev, std::uint32_t mtu, TransportCounters& c)
      : executor(ex), device(dev), counters(c), mss(engine_mss(mtu)),
        segment_len(dev.segmentation_offload() ? kTcpMaxSegmentLen : 0), accepted(ex, kTunAcceptQueueCapacity),
        udp_ingress(ex, kTunUdpIngressQueueCapacity), sweep_strand(asio::make_strand(ex)), sweep_timer(sweep_strand) {}

  asio::awaitable<void> on_tcp(const Ipv4Packet& ip, const TcpSegment& seg);
  // The ACKs the cores left owed during one turn of the ingress loop, sent at its end.
  asio::awaitable<void> flush_acks();
  void on_udp(const Ipv4Packet& ip, const UdpDatagram& datagram);
  void sweep();

  asio::any_io_executor executor;
  WintunDevice& device;
  TransportCounters& counters;
  const std::uint16_t mss;
  const std::size_t segment_len;  // of the segments the cores build: one MSS unless the adapter cuts them
  AcceptChannel accepted;
  UdpChannel udp_ingress;
  // The maps: changed by the ingress loop (one task) and the sweeper, read by the counts.
  mutable std::mutex map_mutex;
  std::unordered_map<TcpFlow, std::shared_ptr<TunTcpConnection>, TcpFlowHash> connections;
  UdpSessionTable udp_sessions;  // guarded by map_mutex
  std::vector<std::shared_ptr<TunTcpConnection>> acks_owed;  // only touched by the ingress loop
  asio::strand<asio::any_io_executor> sweep_strand;
  asio::steady_timer sweep_timer;  // only touched on sweep_strand
  bool stopping = false;           // only touched on sweep_strand
};

void TunEngineShared::on_udp(const Ipv4Packet& ip, const UdpDatagram& datagram) {
  const UdpFlow flow{{ip.source, datagram.source_port}, {ip.destination, datagram.destination_port}};
  switch (udp_ingress_verdict(flow.server)) {
    case UdpIngressVerdict::kAccept: break;
    case UdpIngressVerdict::kDrop: return;
    case UdpIngressVerdict::kDropCounted: counters.add(Counter::tun_udp_ingress_dropped); return;
  }
  std::shared_ptr<UdpReplyPath> path;
  {
    std::lock_guard lock(map_mutex);
    path = udp_sessions.touch(flow, UdpClock::now());
  }
  TunUdpDatagram d{flow.client, flow.server, {datagram.payload.begin(), datagram.payload.end()},
                   TunUdpReply(std::move(path), device)};
  if (udp_ingress.try_send(asio::error_code{}, std::move(d))) return;
  counters.add(Counter::tun_udp_ingress_dropped);
  log_throttled("tun_udp_ingress_full", std::string("tun-udp: ingress queue full, datagram dropped: ") +
                                            (udp_ingress.is_open() ? "no available capacity" : "channel closed"));
}

void TunEngineShared::sweep() {
  std::lock_guard lock(map_mutex);
  udp_sessions.sweep(UdpClock::now());
  // Connections that ended by a timer leave the map here, without a packet of theirs.
  std::erase_if(connections, [](const auto& entry) {
    std::lock_guard conn_lock(entry.second->mutex);
    return entry.second->core->state() == TcpState::kClosed;
  });
}

namespace {

// Runs on the engine's sweep strand until the ingress loop ends.
asio::awaitable<void> sweeper(std::shared_ptr<TunEngineShared> e) {
  while (!e->stopping) {
    e->sweep_timer.expires_after(kUdpSweepInterval);
    co_await e->sweep_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (e->stopping) break;
    e->sweep();
  }
}

}  // namespace

asio::awaitable<void> TunEngineShared::on_tcp(const Ipv4Packet& ip, const TcpSegment& seg) {
  std::vector<Packet> out;
  const TcpFlow flow{{ip.source, seg.source_port}, {ip.destination, seg.destination_port}};
  const TcpTime now = TcpClock::now();
  std::shared_ptr<TunTcpConnection> c;
  {
    std::lock_guard lock(map_mutex);  // the sweeper erases from another thread
    auto it = connections.find(flow);
    if (it != connections.end()) c = it->second;
  }
  const bool new_syn = (seg.flags & (wire::kTcpSyn | wire::kTcpAck)) == wire::kTcpSyn;
  if (c && new_syn) {
    // A repeated SYN of the same connection (our SYN-ACK was lost) goes to it; any other SYN
    // replaces it.
    std::unique_lock lock(c->mutex);
    if (c->core->state() == TcpState::kClosed || c->core->client_isn() != seg.seq) {
      c->core->abort();
      auto w = c->changed(out);
      lock.unlock();
      c->wake(w);
      c = nullptr;
    }
  }
  if (!c) {
    if (!new_syn) co_return;  // no connection: ignored, no RST
    c = std::make_shared<TunTcpConnection>(executor, device, flow);
    c->core.emplace(flow, seg, mss, initial_sequence(flow, process_hash_key(), std::chrono::system_clock::now()), now,
                    out, segment_len);
    TunTcpConnection::Wake w;
    {
      std::lock_guard lock(c->mutex);
      w = c->changed(out);
    }
    {
      std::lock_guard lock(map_mutex);
      connections[flow] = c;
    }
    asio::co_spawn(c->strand, timer_task(c), asio::detached);
    if (w.flush) co_await flush(c);
    co_await accepted.async_send(asio::error_code{}, c, asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  TunTcpConnection::Wake w;
  bool closed = false;
  bool list_ack = false;
  {
    std::lock_guard lock(c->mutex);
    c->core->on_segment(seg, now, out);
    w = c->changed(out);
    closed = c->core->state() == TcpState::kClosed;
    list_ack = c->core->ack_owed() && !std::exchange(c->ack_listed, true);
  }
  if (list_ack) acks_owed.push_back(c);
  c->wake(w);
  if (w.flush) co_await flush(c);
  if (closed) {
    std::lock_guard lock(map_mutex);
    connections.erase(flow);
  }
}

asio::awaitable<void> TunEngineShared::flush_acks() {
  std::vector<std::shared_ptr<TunTcpConnection>> owed;
  owed.swap(acks_owed);
  for (const auto& c : owed) {
    std::vector<Packet> out;
    TunTcpConnection::Wake w;
    {
      std::lock_guard lock(c->mutex);
      c->ack_listed = false;
      c->core->flush_ack(out);
      w = c->changed(out);
    }
    c->wake(w);
    if (w.flush) co_await flush(c);
  }
}

TunProxy::TunProxy(const asio::any_io_executor& executor, WintunDevice& device, std::uint32_t mtu,
                   TransportCounters& counters)
    : shared_(std::make_shared<TunEngineShared>(executor, device, mtu, counters)) {}

TunProxy::~TunProxy() = default;

std::size_t TunProxy::num_connections() const {
  std::lock_guard lock(shared_->map_mutex);
  return shared_->connections.size();
}

std::size_t TunProxy::num_udp_sessions() const {
  std::lock_guard lock(shared_->map_mutex);
  return shared_->udp_sessions.size();
}

asio::awaitable<TunClosed> TunProxy::run() {
  TunEngineShared& e = *shared_;
  asio::co_spawn(e.sweep_strand, sweeper(shared_), asio::detached);
  constexpr std::size_t kBatch = 256;
  for (;;) {
    auto first = co_await e.device.recv();
    if (!first) break;
    // A packet is taken from the queue only when this turn will still handle it.
    std::optional<Packet> packet = std::move(*first);
    for (std::size_t n = 1; packet; packet = n++ < kBatch ? e.device.try_recv() : std::nullopt) {
      const auto ip = parse_ipv4(*packet);
      if (!ip) continue;
      if (ip->protocol == wire::kProtocolTcp) {
        if (const auto seg = parse_tcp(*ip)) co_await e.on_tcp(*ip, *seg);
      } else if (ip->protocol == wire::kProtocolUdp) {
        if (const auto datagram = parse_udp(*ip)) e.on_udp(*ip, *datagram);
      }
    }
    // The queue is empty or the turn is over: no segment that could carry these ACKs is at hand.
    co_await e.flush_acks();
  }
  asio::post(e.sweep_strand, [s = shared_]() {
    s->stopping = true;
    s->sweep_timer.cancel();
  });
  e.accepted.close();
  e.udp_ingress.close();
  std::unordered_map<TcpFlow, std::shared_ptr<TunTcpConnection>, TcpFlowHash> connections;
  {
    std::lock_guard lock(e.map_mutex);
    connections.swap(e.connections);
    e.udp_sessions.clear();
  }
  for (auto& [flow, c] : connections) {
    TunTcpConnection::Wake w;
    std::vector<Packet> none;
    {
      std::lock_guard lock(c->mutex);
      c->core->abort();
      w = c->changed(none);
    }
    c->wake(w);
  }
  co_return TunClosed{};
}

asio::awaitable<std::optional<TunTcpStream>> TunProxy::accept() {
  auto [ec, conn] = co_await shared_->accepted.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec || !conn) co_return std::nullopt;
  co_return TunTcpStream(std::move(conn));
}

asio::awaitable<std::optional<TunUdpDatagram>> TunProxy::receive_udp() {
  auto [ec, datagram] = co_await shared_->udp_ingress.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(datagram);
}

asio::awaitable<bool> TunUdpReply::send(Bytes payload) const {
  if (!is_open()) co_return false;
  const UdpFlow& flow = path_->flow();
  auto packet = build_udp(flow.server, flow.client, payload.first(std::min(payload.size(), wire::kUdpMaxPayloadLen)));
  if (!packet) co_return false;
  const bool queued = co_await device_->send(std::move(*packet));
  co_return queued;
}

TunTcpStream::TunTcpStream(std::shared_ptr<TunTcpConnection> conn) noexcept : conn_(std::move(conn)) {}

TunTcpStream::~TunTcpStream() {
  if (!conn_) return;
  std::vector<Packet> out;
  TunTcpConnection::Wake w;
  {
    std::lock_guard lock(conn_->mutex);
    conn_->core->discard_reads();
    if (!conn_->writer_closed) {
      conn_->writer_closed = true;
      conn_->core->close_write(conn_->reset_flag, TcpClock::now(), out);
    }
    w = conn_->changed(out);
  }
  conn_->wake(w);
  if (w.flush) asio::co_spawn(conn_->strand, flush(conn_), asio::detached);
}

Endpoint TunTcpStream::client() const noexcept { return conn_->flow.client; }
Endpoint TunTcpStream::target() const noexcept { return conn_->flow.server; }

std::size_t TunTcpStream::buffered_len() const {
  std::lock_guard lock(conn_->mutex);
  return conn_->core->buffered_len();
}

void TunTcpStream::set_reset(bool reset) noexcept {
  std::lock_guard lock(conn_->mutex);
  conn_->reset_flag = reset;
}

asio::awaitable<std::expected<std::size_t, std::error_code>> TunTcpStream::read(std::span<std::uint8_t> buf) {
  TunTcpConnection& c = *conn_;
  for (;;) {
    std::vector<Packet> out;
    std::optional<std::expected<std::size_t, std::error_code>> result;
    TunTcpConnection::Wake w;
    {
      std::lock_guard lock(c.mutex);
      if (c.core->was_reset()) {
        result = std::unexpected(std::make_error_code(std::errc::connection_reset));
      } else if (const std::size_t n = c.core->read(buf, out); n != 0 || buf.empty()) {
        result = n;
      } else if (c.core->read_eof()) {
        result = 0;
      } else if (c.core->state() == TcpState::kClosed) {
        result = std::unexpected(std::make_error_code(std::errc::connection_reset));
      }
      w = c.changed(out);
    }
    c.wake(w);
    if (w.flush) co_await flush(conn_);
    if (result) co_return *result;
    co_await c.readable.wait();
  }
}

asio::awaitable<std::expected<void, std::error_code>> TunTcpStream::write(Bytes data) {
  TunTcpConnection& c = *conn_;
  while (!data.empty()) {
    std::vector<Packet> out;
    std::size_t n = 0;
    bool gone = false;
    TunTcpConnection::Wake w;
    {
      std::lock_guard lock(c.mutex);
      gone = c.writer_closed || c.core->state() == TcpState::kClosed || c.core->state() == TcpState::kLingering;
      if (!gone) n = c.core->write(data, TcpClock::now(), out);
      w = c.changed(out);
    }
    c.wake(w);
    if (w.flush) co_await flush(conn_);
    if (gone) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    data = data.subspan(n);
    if (n == 0) co_await c.writable.wait();
  }
  co_return std::expected<void, std::error_code>{};
}

asio::awaitable<void> TunTcpStream::close_write() {
  TunTcpConnection& c = *conn_;
  std::vector<Packet> out;
  TunTcpConnection::Wake w;
  {
    std::lock_guard lock(c.mutex);
    if (c.writer_closed) co_return;
    c.writer_closed = true;
    c.core->close_write(c.reset_flag, TcpClock::now(), out);
    w = c.changed(out);
  }
  c.wake(w);
  if (w.flush) co_await flush(conn_);
}

}  // namespace ivek::tun
