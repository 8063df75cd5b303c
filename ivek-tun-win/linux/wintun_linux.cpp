// The Wintun entry points on Linux, over a TUN device of /dev/net/tun (IFF_TUN | IFF_NO_PI: the
// device reads and writes bare IP packets, as a Wintun ring does):
//
//   adapter   the interface of the adapter's name, held by an open descriptor of /dev/net/tun.
//             WintunCreateAdapter makes a new one (IFF_TUN_EXCL: never an existing one); it is not
//             persistent, so the kernel removes it when the adapter closes, as Wintun removes an
//             adapter its handle created. WintunOpenAdapter attaches to an existing device, such as
//             a persistent one made with `ip tuntap add`, which stays after the close.
//   session   the descriptor made non-blocking and the interface brought up; the device's own
//             queue is the ring. One receive slot and one send slot, since one thread receives and
//             one thread sends.
//   offload   every packet crosses the descriptor behind a virtio-net header (IFF_VNET_HDR), which
//             the slots keep out of the caller's sight. With TCP segmentation and checksum offload
//             switched on for the session (TUNSETOFFLOAD), the kernel hands over IPv4 TCP segments of
//             up to 64 KiB whose checksum it left partial (received checksums are never checked
//             here), and takes segments of that size from us, cut to the interface's MTU on its
//             side, and completes the checksum of every TCP segment we send with data (the engine
//             leaves those out). A Wintun ring has no such offload. IVEK_TUN_OFFLOAD=off leaves it
//             off.
//   events    the read-wait event is the descriptor itself; other events are eventfds.
//   version   the running kernel's version, whose tun driver this is.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/os_error.h"
#include "ivek-tun-win/checksum.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/wintun.h"
#include "ivek-tun-win/wintun_api.h"

namespace ivek::tun {

struct WintunAdapter {
  int fd = -1;
  std::string name;
};

namespace {

// The virtio-net header of IFF_VNET_HDR (VIRTIO 1.2 §5.1.6, without num_buffers), in this machine's
// byte order, which the tun driver uses unless told otherwise. <linux/virtio_net.h> declares it
// too but cannot be included from C++ (a member named `class`).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;  // the IP and TCP headers each cut segment repeats
  std::uint16_t gso_size = 0;  // payload per cut segment
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
constexpr std::uint8_t kVnetGsoTcpv4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
constexpr std::size_t kVnetHeaderLen = sizeof(VnetHeader);

}  // namespace

struct WintunSession {
  WintunAdapter* adapter = nullptr;
  // Each slot starts with room for the virtio-net header; callers see the packet after it.
  std::vector<std::uint8_t> receive_slot = std::vector<std::uint8_t>(kVnetHeaderLen + wire::kIpv4MaxPacketLen);
  std::vector<std::uint8_t> send_slot = std::vector<std::uint8_t>(kVnetHeaderLen + wire::kIpv4MaxPacketLen);
  std::uint32_t send_len = 0;
  bool send_slot_taken = false;
  int empty_receives = 0;  // in a row, since the last read that found the device empty
  bool offload = false;
  // For the interface's MTU, which the kernel cuts our large segments to (SIOCGIFMTU).
  int ioctl_socket = -1;
  std::uint32_t mtu = 0;  // as last read
};

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;

std::atomic<WintunLoggerCallback> g_logger{nullptr};

void log_warning(const std::string& text) {
  if (WintunLoggerCallback logger = g_logger.load()) logger(kWintunLogWarn, 0, to_wintun_string(text).c_str());
}

// The interface name, or nothing (errno set) when it cannot be one.
std::optional<std::string> interface_name(const WintunChar* name) {
  std::string ifname = from_wintun_string(name);
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
    errno = ifname.empty() ? EINVAL : ENAMETOOLONG;
    return std::nullopt;
  }
  return ifname;
}

WintunAdapterHandle attach(const WintunChar* name, int extra_flags) {
  auto ifname = interface_name(name);
  if (!ifname) return nullptr;
  const int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname->c_str(), ifname->size());
  // IFF_TUN_EXCL is the sign bit of the 16-bit flags field.
  req.ifr_flags = static_cast<short>(static_cast<std::uint16_t>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | extra_flags));
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  return new WintunAdapter{fd, *ifname};
}

WintunAdapterHandle create_adapter(const WintunChar* name, const WintunChar*, const WintunGuid*) {
  return attach(name, IFF_TUN_EXCL);
}

WintunAdapterHandle open_adapter(const WintunChar* name) {
  // TUNSETIFF without IFF_TUN_EXCL would create a missing device; opening must not.
  auto ifname = interface_name(name);
  if (!ifname) return nullptr;
  if (::if_nametoindex(ifname->c_str()) == 0) return nullptr;
  return attach(name, 0);
}

void close_adapter(WintunAdapterHandle adapter) {
  ::close(adapter->fd);
  delete adapter;
}

int delete_driver() { return 1; }

void get_adapter_luid(WintunAdapterHandle adapter, std::uint64_t* luid) {
  *luid = ::if_nametoindex(adapter->name.c_str());
}

std::uint32_t get_running_driver_version() {
  utsname uts{};
  if (::uname(&uts) != 0) return 0;
  const char* p = uts.release;
  const char* end = p + std::strlen(p);
  std::uint32_t major = 0, minor = 0;
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.' ||
      std::from_chars(r.ptr + 1, end, minor).ec != std::errc() || major > 0xFFFF || minor > 0xFFFF) {
    errno = ENOTSUP;
    return 0;
  }
  return major << 16 | minor;
}

void set_logger(WintunLoggerCallback callback) { g_logger.store(callback); }

bool set_link_up(const std::string& ifname) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
  bool ok = ::ioctl(sock, SIOCGIFFLAGS, &req) == 0;
  if (ok && (req.ifr_flags & IFF_UP) == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(sock, SIOCSIFFLAGS, &req) == 0;
  }
  const int err = errno;
  ::close(sock);
  errno = err;
  return ok;
}

bool offload_wanted() {
  const char* value = std::getenv("IVEK_TUN_OFFLOAD");
  if (value == nullptr) return true;
  const std::string_view v(value);
  return v != "0" && v != "off" && v != "false" && v != "no";
}

// Segmentation and checksum offload for the session. Without it (an old kernel, or switched off)
// the header stays and is all zeros: whole, checksummed packets within the MTU each way.
bool enable_offload(WintunSession& session) {
  if (!offload_wanted()) return false;
  session.ioctl_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (session.ioctl_socket < 0) return false;
  if (::ioctl(session.adapter->fd, TUNSETOFFLOAD, kOffloads) == 0) return true;
  log_warning("TCP segmentation offload unavailable on " + session.adapter->name + ": " + os_error_text(errno));
  return false;
}

WintunSessionHandle start_session(WintunAdapterHandle adapter, std::uint32_t) {
  const int flags = ::fcntl(adapter->fd, F_GETFL);
  if (flags < 0 || ::fcntl(adapter->fd, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
  // A Wintun adapter carries traffic while a session runs; a Linux interface only while it is up.
  // Without the privilege to raise it (a device handed to an unprivileged user) the owner may
  // have raised it already, so this is a warning, not a failure.
  if (!set_link_up(adapter->name)) log_warning("could not bring up " + adapter->name + ": " + os_error_text(errno));
  auto* session = new WintunSession{adapter};
  session->offload = enable_offload(*session);
  return session;
}

void end_session(WintunSessionHandle session) {
  if (session->ioctl_socket >= 0) ::close(session->ioctl_socket);
  delete session;
}

WintunEvent get_read_wait_event(WintunSessionHandle session) { return session->adapter->fd; }

std::uint8_t* receive_packet(WintunSessionHandle session, std::uint32_t* packet_size) {
  // After an empty receive the adapter's loop asks again a few times before it waits: on a Wintun
  // ring that is a look at memory, here each would be a read system call. Only the first of the
  // run reads; the wait that follows (poll) sees whatever arrived in between.
  if (session->empty_receives != 0) {
    if (++session->empty_receives >= kWintunEmptyPollsBeforeWait) session->empty_receives = 0;
    errno = EAGAIN;
    return nullptr;
  }
  for (;;) {
    const ssize_t n = ::read(session->adapter->fd, session->receive_slot.data(), session->receive_slot.size());
    if (n > static_cast<ssize_t>(kVnetHeaderLen)) {
      // The header only says how the kernel would have the packet segmented and checksummed;
      // the packet itself is a whole IPv4 datagram either way.
      *packet_size = static_cast<std::uint32_t>(static_cast<std::size_t>(n) - kVnetHeaderLen);
      return session->receive_slot.data() + kVnetHeaderLen;
    }
    if (n >= 0 && n <= static_cast<ssize_t>(kVnetHeaderLen)) {
      if (n != 0) continue;  // a header without a packet
      errno = EPIPE;
    }
    if (errno == EAGAIN) session->empty_receives = 1;
    if (errno != EINTR) return nullptr;
  }
}

void release_receive_packet(WintunSessionHandle, const std::uint8_t*) {}

std::uint8_t* allocate_send_packet(WintunSessionHandle session, std::uint32_t packet_size) {
  if (session->send_slot_taken || packet_size > session->send_slot.size()) {
    errno = ENOBUFS;
    return nullptr;
  }
  session->send_slot_taken = true;
  session->send_len = packet_size;
  return session->send_slot.data() + kVnetHeaderLen;
}

// The interface's MTU now; it can change under a running session (`ip link set mtu`).
std::uint32_t current_mtu(WintunSession& session) {
  ifreq req{};
  std::memcpy(req.ifr_name, session.adapter->name.c_str(), session.adapter->name.size());
  if (::ioctl(session.ioctl_socket, SIOCGIFMTU, &req) == 0 && req.ifr_mtu > 0) {
    session.mtu = static_cast<std::uint32_t>(req.ifr_mtu);
  }
  return session.mtu;
}

// The virtio-net header for `packet`: none for anything but an IPv4 TCP segment with data. Such a
// segment leaves its checksum to the kernel: the field then holds only the pseudo-header's sum,
// which the kernel completes (per segment), or leaves unchecked when it delivers the segment whole
// to a local socket. One beyond the MTU also goes as one for the kernel to cut into MTU-sized
// segments.
VnetHeader offload_header(WintunSession& session, std::span<std::uint8_t> packet) {
  VnetHeader hdr;
  if (!session.offload) return hdr;
  ByteReader r{Bytes(packet)};
  const auto version_ihl = r.u8();
  (void)r.bytes(8);  // type of service, total length, identification, fragment, TTL
  const auto protocol = r.u8();
  if (!version_ihl || !protocol || (*version_ihl >> 4) != wire::kIpVersion4 || *protocol != wire::kProtocolTcp) {
    return hdr;
  }
  const std::size_t ip_len = (*version_ihl & 0x0Fu) * 4u;
  if (ip_len < wire::kIpv4HeaderLen) return hdr;
  ByteReader tcp{Bytes(packet)};
  if (!tcp.bytes(ip_len + 12)) return hdr;
  const auto data_offset = tcp.u8();
  if (!data_offset) return hdr;
  const std::size_t headers_len = ip_len + (*data_offset >> 4) * 4u;
  // No data: the engine summed it in full.
  if (headers_len < ip_len + wire::kTcpHeaderLen || headers_len >= packet.size()) return hdr;
  InternetChecksum pseudo;
  pseudo.add(Bytes(packet).subspan(12, 8));  // source and destination
  pseudo.add_u16(wire::kProtocolTcp);
  pseudo.add_u16(static_cast<std::uint16_t>(packet.size() - ip_len));
  const auto partial = static_cast<std::uint16_t>(~pseudo.finish());
  packet[ip_len + wire::kTcpChecksumOffset] = static_cast<std::uint8_t>(partial >> 8);
  packet[ip_len + wire::kTcpChecksumOffset + 1] = static_cast<std::uint8_t>(partial);
  hdr.flags = kVnetNeedsChecksum;
  hdr.csum_start = static_cast<std::uint16_t>(ip_len);
  hdr.csum_offset = static_cast<std::uint16_t>(wire::kTcpChecksumOffset);
  if (packet.size() > session.mtu && packet.size() > current_mtu(session) && session.mtu > headers_len) {
    hdr.gso_type = kVnetGsoTcpv4;
    hdr.hdr_len = static_cast<std::uint16_t>(headers_len);
    hdr.gso_size = static_cast<std::uint16_t>(session.mtu - headers_len);
  }
  return hdr;
}

void send_packet(WintunSessionHandle session, const std::uint8_t*) {
  const VnetHeader hdr =
      offload_header(*session, std::span(session->send_slot.data() + kVnetHeaderLen, session->send_len));
  std::memcpy(session->send_slot.data(), &hdr, sizeof hdr);
  // The kernel takes the packet whole or refuses it (a malformed one); like a Wintun ring slot,
  // a refused packet is simply gone.
  while (::write(session->adapter->fd, session->send_slot.data(), kVnetHeaderLen + session->send_len) < 0 &&
         errno == EINTR) {
  }
  session->send_slot_taken = false;
}

constexpr WintunEntryPoints kEntryPoints{
    create_adapter,  open_adapter,        close_adapter,       delete_driver,          get_adapter_luid,
    get_running_driver_version, set_logger, start_session, end_session, get_read_wait_event,
    receive_packet,  release_receive_packet, allocate_send_packet, send_packet,
};

class LinuxWintunLibrary final : public WintunLibrary {
 public:
  const WintunEntryPoints& api() const noexcept override { return kEntryPoints; }
  std::uint32_t last_error() const noexcept override { return static_cast<std::uint32_t>(errno); }
  std::string error_text(std::uint32_t error) const override { return os_error_text(static_cast<int>(error)); }
  std::uint32_t no_more_items() const noexcept override { return EAGAIN; }

  std::expected<WintunEvent, std::uint32_t> create_event() const override {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(static_cast<std::uint32_t>(errno));
    return fd;
  }
  void set_event(WintunEvent event) const noexcept override { (void)::eventfd_write(event, 1); }
  void close_event(WintunEvent event) const noexcept override { ::close(event); }

  WaitResult wait_any(WintunEvent read, WintunEvent shutdown) const noexcept override {
    std::array<pollfd, 2> fds{{{read, POLLIN, 0}, {shutdown, POLLIN, 0}}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kFailed;
      }
      if (fds[1].revents != 0) return WaitResult::kShutdown;
      if ((fds[0].revents & POLLIN) != 0) return WaitResult::kReadable;
      // The device went away under us (POLLERR, POLLHUP, POLLNVAL).
      errno = EIO;
      return WaitResult::kFailed;
    }
  }

  WintunGuid new_guid() const noexcept override {
    // Linux interfaces have no GUID; the value only has to be what Wintun would be given.
    WintunGuid guid;
    std::array<std::uint8_t, 16> bytes{};
    (void)::getrandom(bytes.data(), bytes.size(), 0);
    std::memcpy(&guid, bytes.data(), sizeof guid);
    return guid;
  }

  std::expected<AdapterInterface, std::string> find_interface(const WintunString& alias, bool) const override {
    const std::string ifname = from_wintun_string(alias.c_str());
    const unsigned index = ::if_nametoindex(ifname.c_str());
    if (index == 0) return std::unexpected(os_error_text(errno));
    return AdapterInterface{index, index, {}};
  }

  void name_current_thread(const char* name) const noexcept override { ::pthread_setname_np(::pthread_self(), name); }

  bool segmentation_offload(WintunSessionHandle session) const noexcept override { return session->offload; }
};

class LinuxWintunProvider final : public WintunProvider {
 public:
  std::expected<std::shared_ptr<const WintunLibrary>, std::string> load() override {
    // The counterpart of a missing wintun.dll: no TUN driver, or no access to it.
    const int fd = ::open(kTunDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    ::close(fd);
    static const auto library = std::make_shared<const LinuxWintunLibrary>();
    return library;
  }
};

}  // namespace

WintunProvider& system_wintun_provider() {
  static LinuxWintunProvider provider;
  return provider;
}

}  // namespace ivek::tun
