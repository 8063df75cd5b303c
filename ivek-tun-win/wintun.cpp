// The adapter logic over the entry-point table: loading and the logger, the open outcomes, the
// session, the two packet threads and the teardown. Map:
//   strings and errors      UTF-8 <-> UTF-16
//   open_wintun             load, open or create (with the interface check), version line,
//                           session, events, threads; a failure at any step tears down the
//                           half-built device through its destructor
//   receive_loop / send_loop   the two threads
//   stop / ~WintunDevice    teardown, threads first
#include "ivek-tun-win/wintun.h"

#include <cstring>
#include <system_error>
#include <utility>

#include "ivek-base/os_error.h"
#include "ivek-base/text.h"
#include "ivek-tun-win/ip_wire.h"

namespace ivek::tun {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Driver messages: warnings and errors become diagnostic lines; the informational ones narrate
// every step of adapter creation and would drown the start-up output.
void IVEK_WINTUN_CALL log_driver_message(WintunLogLevel level, std::uint64_t, const WintunChar* message) {
  if (level == kWintunLogInfo || message == nullptr) return;
  print_diag("ivek-tun: wintun: " + escape_control_characters(from_wintun_string(message)));
}

}  // namespace

bool WintunProvider::claim_logger_registration() noexcept { return !logger_registered_.exchange(true); }

WintunString to_wintun_string(std::string_view utf8) {
  WintunString out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t c = kReplacement;
    std::size_t len = 1;
    if (auto decoded = decode_utf8(utf8)) std::tie(c, len) = *decoded;
    utf8.remove_prefix(len);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<WintunChar>(0xD800 + (c >> 10)));
      out.push_back(static_cast<WintunChar>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<WintunChar>(c));
    }
  }
  return out;
}

std::string from_wintun_string(const WintunChar* utf16) {
  std::string out;
  for (const WintunChar* p = utf16; *p != 0; ++p) {
    char32_t c = static_cast<char16_t>(*p);
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string_view to_string(OpenOutcome outcome) noexcept {
  switch (outcome) {
    case OpenOutcome::kReusedLeftover:
      return "reused-leftover";
    case OpenOutcome::kCreated:
      return "created";
    case OpenOutcome::kReusedAfterCreateFailed:
      return "reused-after-create-failed";
    case OpenOutcome::kCreatedFresh:
      return "created-fresh";
  }
  return "created";
}

std::expected<std::unique_ptr<WintunDevice>, TunError> open_wintun(WintunProvider& provider, std::string_view name,
                                                                  bool fresh, WintunOptions options) {
  auto fail = [](std::string_view message) { return std::unexpected(TunError::io("wintun: " + std::string(message))); };
  auto loaded = provider.load();
  if (!loaded) return fail(loaded.error());

  // From here on the device owns everything it is given; returning early drops it, and its
  // destructor releases what was built so far in reverse order.
  std::unique_ptr<WintunDevice> dev(new WintunDevice());
  dev->name_ = std::string(name);
  dev->options_ = std::move(options);
  dev->library_ = std::move(*loaded);
  const WintunLibrary& lib = *dev->library_;
  const WintunEntryPoints& api = lib.api();
  if (provider.claim_logger_registration()) api.WintunSetLogger(&log_driver_message);

  const WintunString wide_name = to_wintun_string(name);
  const WintunString tunnel_type = to_wintun_string(kWintunTunnelType);
  // An adapter counts only once the system lists it under its alias; otherwise it is closed again.
  auto confirm = [&](WintunAdapterHandle adapter, bool opened) -> std::expected<WintunAdapterHandle, std::string> {
    auto found = lib.find_interface(wide_name, opened);
    if (!found) {
      api.WintunCloseAdapter(adapter);
      return std::unexpected(found.error());
    }
    dev->interface_ = *found;
    return adapter;
  };
  auto try_open = [&]() -> std::expected<WintunAdapterHandle, std::string> {
    WintunAdapterHandle adapter = api.WintunOpenAdapter(wide_name.c_str());
    if (adapter == nullptr) return std::unexpected("WintunOpenAdapter failed");
    return confirm(adapter, true);
  };
  auto try_create = [&]() -> std::expected<WintunAdapterHandle, std::string> {
    const WintunGuid guid = lib.new_guid();
    WintunAdapterHandle adapter = api.WintunCreateAdapter(wide_name.c_str(), tunnel_type.c_str(), &guid);
    if (adapter == nullptr) return std::unexpected("Failed to create adapter");
    return confirm(adapter, false);
  };

  std::expected<WintunAdapterHandle, std::string> adapter = std::unexpected("");
  if (!fresh && (adapter = try_open())) {
    dev->outcome_ = OpenOutcome::kReusedLeftover;
  } else if ((adapter = try_create())) {
    dev->outcome_ = fresh ? OpenOutcome::kCreatedFresh : OpenOutcome::kCreated;
  } else if ((adapter = try_open())) {
    dev->outcome_ = OpenOutcome::kReusedAfterCreateFailed;
  } else {
    return fail(adapter.error());
  }
  dev->adapter_ = *adapter;

  const std::string subject = "; adapter `" + dev->name_ + "` " + std::string(to_string(dev->outcome_));
  if (const std::uint32_t version = api.WintunGetRunningDriverVersion(); version != 0) {
    dev->options_.diagnostics("ivek-tun: wintun driver version " + std::to_string(version >> 16) + "." +
                              std::to_string(version & 0xFFFF) + subject);
  } else {
    dev->options_.diagnostics("ivek-tun: wintun driver version unavailable (" + lib.error_text(lib.last_error()) + ")" +
                              subject);
  }

  dev->session_ = api.WintunStartSession(dev->adapter_, kWintunRingCapacity);
  if (dev->session_ == nullptr) return fail("WintunStartSession failed");
  dev->segmentation_offload_ = lib.segmentation_offload(dev->session_);
  auto shutdown = lib.create_event();
  if (!shutdown) return fail(lib.error_text(shutdown.error()));
  dev->shutdown_event_ = *shutdown;
  dev->has_shutdown_event_ = true;
  dev->read_event_ = api.WintunGetReadWaitEvent(dev->session_);

  try {
    dev->receive_thread_ = std::thread([d = dev.get()] { d->receive_loop(); });
    dev->send_thread_ = std::thread([d = dev.get()] { d->send_loop(); });
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  return dev;
}

void WintunDevice::receive_loop() {
  library_->name_current_thread("ivek-wintun-rx");
  const WintunEntryPoints& api = library_->api();
  int empty_polls = 0;
  // The stop flag is looked at on every turn, not only while waiting: under a steady stream of
  // packets the thread might otherwise never reach the wait that sees the shutdown event, and the
  // teardown, which joins it before the session ends, would hang.
  while (!stopping_.load(std::memory_order_relaxed)) {
    std::uint32_t len = 0;
    std::uint8_t* slot = api.WintunReceivePacket(session_, &len);
    if (slot == nullptr) {
      if (library_->last_error() != library_->no_more_items()) break;
      if (++empty_polls < kWintunEmptyPollsBeforeWait) continue;
      empty_polls = 0;
      if (library_->wait_any(read_event_, shutdown_event_) != WaitResult::kReadable) break;
      continue;
    }
    empty_polls = 0;
    Packet packet(slot, slot + len);
    api.WintunReleaseReceivePacket(session_, slot);
    received_.fetch_add(1, std::memory_order_relaxed);
    if (options_.drop && options_.drop(PacketDirection::kFromSystem, packet)) continue;
    if (!receive_queue_->try_push(std::move(packet))) dropped_full_.fetch_add(1, std::memory_order_relaxed);
  }
  // The reader sees the end once it has read what is queued.
  receive_queue_->close();
}

void WintunDevice::send_loop() {
  library_->name_current_thread("ivek-wintun-tx");
  std::vector<Packet> batch;
  batch.reserve(kWintunSendBatch);
  while (send_queue_->pop_batch(batch, kWintunSendBatch)) {
    {
      std::lock_guard lock(write_mutex_);
      for (const Packet& packet : batch) write_packet(packet);
      queued_.fetch_sub(batch.size(), std::memory_order_relaxed);
    }
    batch.clear();
  }
}

void WintunDevice::write_packet(const Packet& packet) {
  if (packet.size() > wire::kIpv4MaxPacketLen ||
      (options_.drop && options_.drop(PacketDirection::kToSystem, packet))) {
    dropped_send_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const WintunEntryPoints& api = library_->api();
  std::uint8_t* slot = api.WintunAllocateSendPacket(session_, static_cast<std::uint32_t>(packet.size()));
  if (slot == nullptr) {
    dropped_send_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(slot, packet.data(), packet.size());
  api.WintunSendPacket(session_, slot);
  sent_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<std::expected<Packet, TunClosed>> WintunDevice::recv() {
  const std::shared_ptr<PacketQueue> queue = receive_queue_;
  auto packet = co_await queue->pop();
  if (!packet) co_return std::unexpected(TunClosed{});
  co_return std::move(*packet);
}

std::optional<Packet> WintunDevice::try_recv() { return receive_queue_->try_pop(); }

asio::awaitable<bool> WintunDevice::send(Packet packet) {
  {
    // Never waits for the lock: when the send thread or another sender holds it, the packet
    // joins the queue instead.
    std::unique_lock lock(write_mutex_, std::try_to_lock);
    if (lock.owns_lock() && queued_.load(std::memory_order_relaxed) == 0) {
      if (stopping_.load(std::memory_order_relaxed)) co_return false;
      write_packet(packet);
      co_return true;
    }
  }
  queued_.fetch_add(1, std::memory_order_relaxed);
  // The device may be gone once the push resumes (it refuses only when stopping): no member is
  // touched after it.
  const std::shared_ptr<PacketQueue> queue = send_queue_;
  co_return co_await queue->push(std::move(packet));
}

WintunStats WintunDevice::stats() const noexcept {
  return {received_.load(std::memory_order_relaxed), dropped_full_.load(std::memory_order_relaxed),
          sent_.load(std::memory_order_relaxed), dropped_send_.load(std::memory_order_relaxed)};
}

// Threads first: neither may touch the session once it has ended (the Wintun ring is unmapped
// then), so the session ends only after both have been joined. The shutdown event wakes the
// receive thread from its wait; closing the send queue wakes the send thread.
void WintunDevice::stop() {
  std::call_once(stopped_, [this] {
    stopping_.store(true, std::memory_order_relaxed);
    if (has_shutdown_event_) library_->set_event(shutdown_event_);
    send_queue_->close();
    if (receive_thread_.joinable()) receive_thread_.join();
    if (send_thread_.joinable()) send_thread_.join();
    receive_queue_->close();
    if (library_ == nullptr) return;
    // A send() writing on its own thread finishes before the session ends; later ones see the stop.
    std::lock_guard write_lock(write_mutex_);
    const WintunEntryPoints& api = library_->api();
    if (session_ != nullptr) api.WintunEndSession(session_);
    if (has_shutdown_event_) library_->close_event(shutdown_event_);
    if (adapter_ != nullptr) api.WintunCloseAdapter(adapter_);
  });
}

WintunDevice::~WintunDevice() { stop(); }

}  // namespace ivek::tun
