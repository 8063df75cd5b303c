#include "ivek-client/upstream/dns_bootstrap.h"

#include <algorithm>
#include <charconv>

#include "ivek-dns/rfc1035.h"

namespace ivek {
namespace {

constexpr std::uint16_t kDefaultServerPort = 443;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<std::string> configured_resolver_of(const ClientConfig& config) {
  if (!config.dns) return std::nullopt;
  return config.dns->upstream_direct;
}

}  // namespace

std::expected<ServerHostPort, IoError> split_server_text(std::string_view server) {
  const auto colon = server.rfind(':');
  const bool whole =
      colon == std::string_view::npos || colon == 0 || server.substr(0, colon).find(':') != std::string_view::npos;
  if (whole) return ServerHostPort{std::string(server), kDefaultServerPort};
  const auto port = parse_port(server.substr(colon + 1));
  if (!port) return std::unexpected(make_io_error(std::errc::invalid_argument, "invalid server port"));
  return ServerHostPort{std::string(server.substr(0, colon)), *port};
}

std::expected<std::vector<SocketAddress>, IoError> ipv4_addresses_with_port(std::string_view host,
                                                                            std::span<const IpAddress> answers,
                                                                            std::uint16_t port) {
  std::vector<SocketAddress> out;
  for (const IpAddress& ip : answers) {
    const SocketAddress address{ip, port};
    if (ip.is_v4() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  if (out.empty()) {
    return std::unexpected(
        make_io_error(std::errc::no_such_file_or_directory, "no IPv4 address for `" + std::string(host) + "`"));
  }
  return out;
}

asio::awaitable<std::expected<std::vector<SocketAddress>, IoError>> resolve_server_address(
    std::string server, std::optional<std::string> configured_resolver, dns::PublicResolvers fixed) {
  const auto split = split_server_text(server);
  if (!split) co_return std::unexpected(split.error());
  if (const auto literal = parse_ip_address(split->host)) {
    co_return std::vector<SocketAddress>{{*literal, split->port}};
  }
  auto servers = dns::direct_server_list(configured_resolver, fixed);
  const auto answers = co_await dns::query_upstreams(std::move(servers), split->host, dns::kTypeA);
  if (!answers) co_return std::unexpected(answers.error());
  co_return ipv4_addresses_with_port(split->host, *answers, split->port);
}

asio::awaitable<std::expected<std::vector<SocketAddress>, IoError>> server_addresses(
    const UpstreamConfig& upstream, std::optional<std::string> configured_resolver, dns::PublicResolvers fixed) {
  if (!upstream.pinned_addresses.empty()) co_return upstream.pinned_addresses;
  auto resolved = co_await resolve_server_address(upstream.server, std::move(configured_resolver), std::move(fixed));
  if (!resolved) {
    co_return std::unexpected(
        std::move(resolved.error()).with_context("server address `" + upstream.server + "` did not resolve"));
  }
  co_return resolved;
}

std::string pinned_line(std::string_view id, std::span<const SocketAddress> addresses) {
  std::string out = "upstream `" + std::string(id) + "` pinned to [";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) out += ", ";
    out += addresses[i].to_string();
  }
  return out + "]";
}

asio::awaitable<void> pin_server_addresses(ClientConfig& config, dns::PublicResolvers fixed, WarningSink diag) {
  const std::optional<std::string> configured = configured_resolver_of(config);
  for (UpstreamConfig& upstream : config.upstreams) {
    auto resolved = co_await resolve_server_address(upstream.server, configured, fixed);
    if (resolved) {
      upstream.pinned_addresses = std::move(*resolved);
    } else {
      diag("warn: upstream `" + upstream.id + "` startup DNS lookup failed (" + resolved.error().message +
           "); falling back to live DNS on demand");
    }
  }
  for (const UpstreamConfig& upstream : config.upstreams) {
    if (!upstream.pinned_addresses.empty()) diag(pinned_line(upstream.id, upstream.pinned_addresses));
  }
}

}  // namespace ivek
