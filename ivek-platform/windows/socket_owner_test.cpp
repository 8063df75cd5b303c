// The IP Helper tables against this process's own sockets: a TCP listener and a UDP socket, each
// found as ours, under the name of this test program.
#include "ivek-platform/socket_owner.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <gtest/gtest.h>
#include <windows.h>

#include "ivek-base/os_error.h"
#include "ivek-platform/listener.h"

namespace ivek {
namespace {

// Wine builds the tables from the host's own, but mostly cannot tell which of its processes holds
// a socket and reports owner 0 (no owner); the owners are only checked on Windows itself.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string own_file_name() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return utf8_from_wide(path.substr(path.find_last_of(L'\\') + 1));
}

TEST(SocketOwner, OwnSocketsAreFoundAsThisProcess) {
  const auto pid = static_cast<std::uint32_t>(GetCurrentProcessId());
  EXPECT_EQ(process_executable_name(pid), own_file_name());
  EXPECT_TRUE(process_executable_name(pid).ends_with(".exe"));
  if (under_wine()) GTEST_SKIP() << "wine reports no owners in its socket tables";
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket datagrams(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* what;
    SocketAddress local;
    std::optional<std::uint32_t> owner;
  };
  const SocketAddress tcp = to_socket_address(listener.local_endpoint().address(), listener.local_endpoint().port());
  const SocketAddress udp = to_socket_address(datagrams.local_endpoint().address(), datagrams.local_endpoint().port());
  SocketAddress other_address = tcp;
  other_address.ip = IpAddress::v4(127, 0, 0, 2);
  SocketAddress as_v6 = tcp;
  as_v6.ip = IpAddress{IpAddress::Family::kV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const Case cases[] = {
      {"TCP listener", tcp, pid},
      {"UDP socket", udp, pid},
      {"same port, another address", other_address, std::nullopt},
      {"same port, the IPv6 loopback", as_v6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_socket_owner_pid(c.local), c.owner);
  }
}

TEST(SocketOwner, DualStackSocketOwnsItsIpv4Peers) {
  // A connection to an IPv4 listener from a dual-stack socket is listed in the IPv6 table.
  if (under_wine()) GTEST_SKIP() << "wine reports no owners in its socket tables";
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io, asio::ip::tcp::v6());
  client.set_option(asio::ip::v6_only(false));
  client.connect({asio::ip::make_address("::ffff:127.0.0.1"), listener.local_endpoint().port()});
  const auto local = client.local_endpoint();
  EXPECT_EQ(find_socket_owner_pid(to_socket_address(unmapped(local.address()), local.port())),
            static_cast<std::uint32_t>(GetCurrentProcessId()));
}

TEST(SocketOwner, NoProcessHasNoName) {
  // Process ids are multiples of four; this one is never handed out.
  EXPECT_EQ(process_executable_name(0xFFFFFFFFu), "");
}

}  // namespace
}  // namespace ivek
