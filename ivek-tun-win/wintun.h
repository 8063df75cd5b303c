// The TUN adapter of VPN mode.
//
// open_wintun loads the library of a provider (wintun.dll on Windows, /dev/net/tun on Linux; see
// wintun_api.h), opens or creates the adapter, starts a session on it and two threads:
//
//   ivek-wintun-rx   session → receive queue (32,768 packets). Never waits for the engine: a
//                    packet that finds the queue full is dropped, so the ring keeps draining.
//   ivek-wintun-tx   send queue (32,768 packets) → session, up to 256 packets per wake-up.
//                    While that queue is empty and the thread is not writing, send() writes
//                    the packet to the session itself, on the caller's thread: a hop to this
//                    thread for each packet cost more than the write.
//
// The engine talks to the device only through recv() and send(). stop() (also
// run by the destructor) stops both threads, also when the engine stopped reading or the queues
// are full, ends the session and closes the adapter; an adapter this device created disappears
// with it, one it reused stays. After stop() the device stays usable as an object: recv() hands
// out what was queued and then reports the end, send() refuses. A coroutine waiting in either
// keeps its runtime's work counted until stop() wakes it, so stop the device before that runtime.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "ivek-base/byte_reader.h"
#include "ivek-observability/output.h"
#include "ivek-tun-win/packet_queue.h"
#include "ivek-tun-win/tun_error.h"
#include "ivek-tun-win/wintun_api.h"

namespace ivek::tun {

inline constexpr std::size_t kWintunQueueCapacity = 32768;
inline constexpr std::uint32_t kWintunRingCapacity = 0x4000000;  // 64 MiB, the Wintun maximum
inline constexpr int kWintunEmptyPollsBeforeWait = 5;
inline constexpr std::size_t kWintunSendBatch = 256;
inline constexpr const char* kWintunTunnelType = "Velmora";

// How an adapter was obtained, as the version line names it.
enum class OpenOutcome : std::uint8_t { kReusedLeftover, kCreated, kReusedAfterCreateFailed, kCreatedFresh };
[[nodiscard]] std::string_view to_string(OpenOutcome outcome) noexcept;

enum class PacketDirection : std::uint8_t { kFromSystem, kToSystem };

struct WintunOptions {
  // Where the driver version line goes (standard error by default).
  WarningSink diagnostics = kStderrWarnings;
  // Test hook: a packet for which this returns true is dropped (the receive thread calls it for
  // every packet from the system before queueing it; send() or the send thread for every packet
  // about to be written). Called on those threads; must be thread-safe and quick.
  std::function<bool(PacketDirection, Bytes)> drop;
};

// Relaxed counters of the device's two threads.
struct WintunStats {
  std::uint64_t received = 0;       // packets taken from the session
  std::uint64_t dropped_full = 0;   // of those, dropped because the receive queue was full
  std::uint64_t sent = 0;           // packets written to the session
  std::uint64_t dropped_send = 0;   // not written: no slot, or longer than 65,535 bytes
};

// The reader's error: the receive thread has ended and every packet it queued has been read.
struct TunClosed {
  [[nodiscard]] static constexpr std::string_view to_string() noexcept { return "tun adapter closed"; }
};

class WintunDevice {
 public:
  ~WintunDevice();
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] OpenOutcome outcome() const noexcept { return outcome_; }
  [[nodiscard]] const AdapterInterface& interface() const noexcept { return interface_; }
  // The session takes IPv4 TCP segments of up to 64 KiB and cuts them to the MTU itself (see
  // WintunLibrary::segmentation_offload); packets from the system may be that large too.
  [[nodiscard]] bool segmentation_offload() const noexcept { return segmentation_offload_; }

  // The next packet from the system. Only one coroutine reads at a time. The device must outlive
  // the call.
  asio::awaitable<std::expected<Packet, TunClosed>> recv();
  // A packet that is already queued, without waiting; nothing when none is (or the device closed).
  std::optional<Packet> try_recv();
  // Hands `packet` to the system: written at once when nothing is queued before it, else queued,
  // waiting while the send queue is full. False once the device is stopping. Any number of
  // coroutines may send at once; one coroutine's packets reach the system in the order it sent them.
  asio::awaitable<bool> send(Packet packet);

  // Ends the device: both threads stopped and joined, the session ended, the adapter closed.
  // Blocking, idempotent, callable from any thread (not from the device's own threads).
  void stop();

  [[nodiscard]] WintunStats stats() const noexcept;

 private:
  friend std::expected<std::unique_ptr<WintunDevice>, TunError> open_wintun(WintunProvider&, std::string_view, bool,
                                                                          WintunOptions);
  WintunDevice() = default;
  void receive_loop();
  void send_loop();
  void write_packet(const Packet& packet);

  std::string name_;
  OpenOutcome outcome_ = OpenOutcome::kCreated;
  AdapterInterface interface_;
  bool segmentation_offload_ = false;
  WintunOptions options_;
  std::shared_ptr<const WintunLibrary> library_;
  WintunAdapterHandle adapter_ = nullptr;
  WintunSessionHandle session_ = nullptr;
  WintunEvent read_event_{};
  WintunEvent shutdown_event_{};
  bool has_shutdown_event_ = false;
  // Shared with coroutines that may still be resuming inside a queue call when the device goes.
  std::shared_ptr<PacketQueue> receive_queue_ = std::make_shared<PacketQueue>(kWintunQueueCapacity);
  std::shared_ptr<PacketQueue> send_queue_ = std::make_shared<PacketQueue>(kWintunQueueCapacity);
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
  // Held while a packet goes to the session, by send() or by the send thread.
  std::mutex write_mutex_;
  // Packets handed to the send queue and not yet written: send() writes itself only at 0, so a
  // packet never overtakes one sent before it.
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> received_{0}, dropped_full_{0}, sent_{0}, dropped_send_{0};
  std::thread receive_thread_;
  std::thread send_thread_;
};

// Opens the adapter `name` (UTF-8): first the one left over by an earlier run, else a new one; with
// `fresh`, a new one first. Then one line on `options.diagnostics`: "ivek-tun: wintun driver
// version <major>.<minor>; adapter `<name>` <outcome>" (or "... version unavailable (<error>); ...").
// Every failure is `TunError::Io` with a message that begins "wintun: ", and leaves nothing
// loaded, open or running. Blocking.
[[nodiscard]] std::expected<std::unique_ptr<WintunDevice>, TunError> open_wintun(WintunProvider& provider,
                                                                               std::string_view name, bool fresh,
                                                                               WintunOptions options = {});

}  // namespace ivek::tun
