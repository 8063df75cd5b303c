// The packet engine of VPN mode: it reads the adapter's IPv4 packets, terminates every TCP
// connection a local application opens through it (one `TcpConnection` core each, see tun_tcp.h)
// and hands each to its owner as a `TunTcpStream`; UDP datagrams go to the flow layer as
// `TunUdpDatagram`s, one session per four-tuple (tun_udp.h).
//
//   TunProxy::run()       the ingress loop, one task: adapter packet → parse → connection map
//                         (keyed by four-tuple, SipHash under a per-process key) → core; the
//                         packets the cores answer with go straight to the adapter's send queue.
//                         UDP: drop list → session table → UDP ingress queue.
//   accept queue          1,024 new streams; the ingress loop waits while it is full.
//   UDP ingress queue     2,048 datagrams, offered without waiting: a full queue drops the datagram
//                         (counted in tun_udp_ingress_dropped, one throttled line).
//   sweeper               every 10 s on its own strand: sessions idle for 60 s and connections that
//                         ended by a timer leave their maps.
//   per connection        a timer task on its own strand (handshake expiry, resends, linger); the
//                         stream's reads and writes run the core under the connection's mutex,
//                         held only for in-memory work.
//
// Memory per connection is bounded: at most kTcpReceiveBufferLen received and unread (or held
// after a gap), at most kTcpSendBufferLen written and unsent, and what is in flight within the
// application's window. UDP replies wait for room in the adapter's send queue instead of piling up.
// The adapter must outlive the engine, every stream and every reply handle.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "ivek-observability/transport_counters.h"
#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/tun_udp.h"
#include "ivek-tun-win/wintun.h"

namespace ivek::tun {

inline constexpr std::size_t kTunAcceptQueueCapacity = 1024;
inline constexpr std::size_t kTunUdpIngressQueueCapacity = 2048;

struct TunTcpConnection;
struct TunEngineShared;

// One TCP connection of a local application, seen from the server's side. Reads and writes may
// run at the same time (one reader, one writer); dropping the stream discards unread data and
// closes the writer (FIN, or RST with the reset flag).
class TunTcpStream {
 public:
  explicit TunTcpStream(std::shared_ptr<TunTcpConnection> conn) noexcept;
  TunTcpStream(TunTcpStream&&) noexcept = default;
  TunTcpStream& operator=(TunTcpStream&&) = delete;
  ~TunTcpStream();

  // The application's endpoint, and the destination it connected to.
  [[nodiscard]] Endpoint client() const noexcept;
  [[nodiscard]] Endpoint target() const noexcept;

  // Up to buf.size() bytes in order, waiting for some; 0 at the application's FIN;
  // `connection_reset` after a RST, a handshake that never completed or an engine that ended.
  asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf);
  // All of `data`, waiting while the send buffer is full; `broken_pipe` once the connection or
  // the writer has closed.
  asio::awaitable<std::expected<void, std::error_code>> write(Bytes data);
  // With the flag set, closing the writer sends RST instead of FIN.
  void set_reset(bool reset) noexcept;
  // Closes the writer: FIN after everything written, or RST. Idempotent.
  asio::awaitable<void> close_write();
  // Payload bytes the connection holds now: received and unread or held after a gap, written and
  // unsent, sent and unacknowledged (diagnostics).
  [[nodiscard]] std::size_t buffered_len() const;

 private:
  std::shared_ptr<TunTcpConnection> conn_;
};

// Where replies to one UDP four-tuple go. Copyable and thread-safe.
class TunUdpReply {
 public:
  TunUdpReply() = default;
  TunUdpReply(std::shared_ptr<UdpReplyPath> path, WintunDevice& device) noexcept
      : path_(std::move(path)), device_(&device) {}

  // Sends `payload` (cut to 65,507 bytes) as a datagram from the target to the application,
  // waiting while the adapter's send queue is full. False once the session has been swept (idle
  // for 60 s) or the adapter has stopped: the flow is over.
  asio::awaitable<bool> send(Bytes payload) const;
  [[nodiscard]] bool is_open() const noexcept { return path_ && path_->is_open(); }

 private:
  std::shared_ptr<UdpReplyPath> path_;
  WintunDevice* device_ = nullptr;
};

// One datagram of a local application, with the way back to it.
struct TunUdpDatagram {
  Endpoint client;
  Endpoint target;
  std::vector<std::uint8_t> payload;
  TunUdpReply reply;
};

class TunProxy {
 public:
  // The engine over `device`, its tasks on `executor`; `mtu` gives the MSS (max(MTU − 40, 536));
  // dropped datagrams are counted in `counters`, which must outlive the engine.
  TunProxy(const asio::any_io_executor& executor, WintunDevice& device, std::uint32_t mtu,
           TransportCounters& counters);
  ~TunProxy();
  TunProxy(const TunProxy&) = delete;
  TunProxy& operator=(const TunProxy&) = delete;

  // The ingress loop: runs until the adapter closes, then ends every connection and the accept
  // queue and returns the adapter's error. Run it once.
  asio::awaitable<TunClosed> run();
  // The next new connection; nothing once the engine has ended.
  asio::awaitable<std::optional<TunTcpStream>> accept();
  // The next datagram for the flow layer; nothing once the engine has ended. One consumer.
  asio::awaitable<std::optional<TunUdpDatagram>> receive_udp();
  // Connections and UDP sessions in their maps (tests and diagnostics).
  [[nodiscard]] std::size_t num_connections() const;
  [[nodiscard]] std::size_t num_udp_sessions() const;

 private:
  std::shared_ptr<TunEngineShared> shared_;
};

}  // namespace ivek::tun
