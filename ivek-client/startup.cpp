// The start-up sequence is a list of named steps run in order by the main task. A step either
// lets the sequence go on, ends it successfully (check mode), or fails with a message, which is
// fatal: the process exits with status 1 after undoing its changes to the machine's routes
// (shutdown.h); nothing else that was started is stopped first.
//
// The last step is the accept loop of the mixed inbound listener, which runs for the life of the
// process.
#include "ivek-client/startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ivek-base/os_error.h"
#include "ivek-base/text.h"
#include "ivek-client/config/command_line.h"
#include "ivek-client/config/config.h"
#include "ivek-client/control.h"
#include "ivek-client/upstream/dns_bootstrap.h"
#include "ivek-client/proxy/inbound_context.h"
#include "ivek-client/proxy/mixed_inbound.h"
#include "ivek-client/config/native_json_config.h"
#include "ivek-client/process_name_lookup.h"
#include "ivek-client/routing.h"
#include "ivek-client/runtime.h"
#include "ivek-client/shutdown.h"
#include "ivek-client/system_routes.h"
#include "ivek-client/tun/game_policy.h"
#include "ivek-client/tun/startup.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-dns/dns_server.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-observability/degradation.h"
#include "ivek-observability/output.h"
#include "ivek-platform/control_channel.h"
#include "ivek-platform/listener.h"
#include "ivek-platform/process_limits.h"
#include "ivek-platform/termination.h"
#include "ivek-routing/rule_set.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A configuration file is a few kilobytes; anything this large is a mistake, and reading it
// whole would only waste memory.
constexpr std::size_t kMaxConfigFileLen = 16 * 1024 * 1024;

// What the steps build up and hand on to each other and to the tasks they start.
struct Startup {
  std::span<const std::string_view> args;
  // The runtime's pool for blocking calls, and its executor.
  asio::thread_pool* blocking_pool = nullptr;
  asio::any_io_executor blocking;
  CommandLine command_line;
  std::string config_text;
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const RuleSet> rule_set;
  std::shared_ptr<const UpstreamPoolTable> pools;
  // Written by the control server's set_active, read for each new inbound connection.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Fed by the degradation sampler, read by the control server's status.
  std::shared_ptr<DegradationTracker> degradation = std::make_shared<DegradationTracker>();
  // Shared with the layers that turn a fake target back into its name; empty without `[dns]`.
  std::shared_ptr<dns::FakeIpTable> fake_ips;
  std::optional<tcp::acceptor> mixed_inbound;
  // Shared by every connection handler; the accept loop hands it on.
  std::shared_ptr<InboundContext> inbound = std::make_shared<InboundContext>();
};

enum class Next { kContinue, kExitSuccess };
using StepResult = std::expected<Next, std::string>;

struct Step {
  std::string_view name;
  asio::awaitable<StepResult> (*run)(Startup&);
};

std::expected<std::string, std::string> read_config(const std::string& path) {
  auto text = read_whole_file(path, kMaxConfigFileLen);
  if (text) return std::move(*text);
  if (text.error() == kFileTooLargeError) return std::unexpected("config `" + path + "` is larger than 16 MiB");
  return std::unexpected("failed to read config `" + path + "`: " + os_error_text(text.error()));
}

// --- steps -----------------------------------------------------------------------------------

asio::awaitable<StepResult> print_build_line(Startup&) {
  print_info("ivek-client build_id=" + std::string(kBuildId));
  co_return Next::kContinue;
}

asio::awaitable<StepResult> read_command_line(Startup& s) {
  s.command_line = parse_command_line(s.args);
  co_return Next::kContinue;
}

asio::awaitable<StepResult> read_config_file(Startup& s) {
  auto text = read_config(s.command_line.config_path);
  if (!text) co_return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) co_return std::unexpected("stream did not contain valid UTF-8");
  s.config_text = std::move(*text);
  co_return Next::kContinue;
}

std::expected<SocketAddress, std::string> dns_listen_address(const DnsConfig& dns) {
  auto listen = parse_socket_address(dns.listen);
  if (!listen) return std::unexpected("dns.listen is not a valid socket address: " + listen.error());
  return *listen;
}

asio::awaitable<StepResult> check_mode(Startup& s) {
  if (!s.command_line.check_mode) co_return Next::kContinue;
  const bool is_json = trim_white_space(s.config_text).starts_with('{');
  if (is_json) {
    if (auto ok = validate_native_json_config(s.config_text); !ok) co_return std::unexpected(ok.error());
  } else {
    auto config = load_client_config(s.config_text, kStderrWarnings);
    if (!config) co_return std::unexpected(config.error());
    // The rule set is built exactly as a normal start builds it, list files included.
    auto rules = RuleSet::compile(config->routing, config->upstream_ids(), config->default_upstream);
    if (!rules) co_return std::unexpected(rules.error());
    if (config->dns) {
      if (auto listen = dns_listen_address(*config->dns); !listen) co_return std::unexpected(listen.error());
    }
  }
  print_info("ivek-client " + std::string(is_json ? "json" : "toml") +
             " config check ok: " + s.command_line.config_path);
  co_return Next::kExitSuccess;
}

asio::awaitable<StepResult> load_config(Startup& s) {
  auto config = load_client_config(s.config_text, kStderrWarnings);
  if (!config) co_return std::unexpected(config.error());
  s.config = std::make_shared<const ClientConfig>(std::move(*config));
  // The text can be megabytes and the main task lives as long as the process.
  std::string().swap(s.config_text);
  co_return Next::kContinue;
}

asio::awaitable<void> clean_up_routes_of(std::shared_ptr<const ClientConfig> config) {
  clean_up_after_earlier_run(*config);
  co_return;
}

// Before anything else touches the network: what an earlier run that did not end on purpose left
// in the routing tables would misroute this run's own connections.
asio::awaitable<StepResult> clean_up_stale_routes(Startup& s) {
  auto cleanup = clean_up_routes_of(s.config);
  co_await asio::co_spawn(s.blocking, std::move(cleanup), asio::use_awaitable);
  co_return Next::kContinue;
}

// Upstream addresses are pinned once, on a copy that replaces the configuration before any task
// shares it. Failed lookups are warnings; nothing here is fatal.
asio::awaitable<StepResult> pin_upstream_addresses(Startup& s) {
  auto config = std::make_shared<ClientConfig>(*s.config);
  co_await pin_server_addresses(*config, dns::builtin_public_resolvers(), kStderrWarnings);
  s.config = std::move(config);
  co_return Next::kContinue;
}

asio::awaitable<StepResult> warn_gpu_offload(Startup& s) {
  if (s.config->gpu_offload_experimental) {
    print_diag(
        "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled and uses CPU "
        "crypto for latency/stability");
  }
  co_return Next::kContinue;
}

asio::awaitable<StepResult> print_config_summary(Startup& s) {
  print_info(config_summary_line(*s.config, kGamePolicyVersion));
  co_return Next::kContinue;
}

asio::awaitable<StepResult> build_rule_set(Startup& s) {
  auto rules = RuleSet::compile(s.config->routing, s.config->upstream_ids(), s.config->default_upstream);
  if (!rules) co_return std::unexpected(rules.error());
  s.rule_set = std::make_shared<const RuleSet>(std::move(*rules));
  co_return Next::kContinue;
}

// One empty pool per upstream; each prepares its handshake settings (one certificate verifier per
// upstream) here, once.
asio::awaitable<StepResult> build_upstream_pools(Startup& s) {
  s.pools = build_pool_table(*s.config, PoolEnvironment{});
  s.inbound->backoff = std::make_shared<InboundBackoff>();
  s.inbound->active = s.active;
  co_return Next::kContinue;
}

// The control server starts before anything else listens, so a tool can see into a client that is
// still coming up.
asio::awaitable<StepResult> spawn_control_server(Startup& s) {
  auto context = std::make_shared<ControlContext>();
  context->pools = s.pools;
  context->config = s.config;
  context->rule_set = s.rule_set;
  context->active = s.active;
  context->degradation = s.degradation;
  context->exit_process = [] { shut_down_and_exit(0); };
  asio::co_spawn(co_await asio::this_coro::executor, run_control_server(control_channel_location(), std::move(context)),
                 asio::detached);
  co_return Next::kContinue;
}

dns::SplitDnsSettings split_dns_settings(const DnsConfig& dns, const dns::PublicResolvers& fixed) {
  dns::SplitDnsSettings out;
  out.direct_servers = dns::direct_server_list(dns.upstream_direct, fixed);
  out.geo_local_suffixes = dns.geo_local_suffixes;
  if (!dns.geo_local_suffixes.empty()) out.geo_local_servers = dns::geo_local_server_list(dns.upstream_geo_local, fixed);
  out.fake_direct = dns.fake_direct;
  out.split_direct_real_dns = dns.split_direct_real_dns;
  return out;
}

asio::awaitable<std::optional<dns::AnswerPinner>> answer_pinner(asio::any_io_executor blocking) {
  auto defer = [blocking](std::function<void()> job) { asio::post(blocking, std::move(job)); };
  auto pin = start_host_route_pinner(std::move(defer));
  if (!pin) co_return std::nullopt;
  co_return dns::AnswerPinner{std::move(*pin), std::move(blocking)};
}

// The split-DNS resolver runs whenever `[dns]` is present, in proxy mode too.
asio::awaitable<StepResult> start_split_dns(Startup& s) {
  if (!s.config->dns) {
    s.fake_ips = std::make_shared<dns::FakeIpTable>();
    co_return Next::kContinue;
  }
  const DnsConfig& dns = *s.config->dns;
  const auto listen = dns_listen_address(dns);
  if (!listen) co_return std::unexpected(listen.error());
  // Whoever can reach the resolver can fill the fake-IP table and learn which names are tunnelled.
  if (!listen->ip.is_loopback() && !s.config->tun_enabled()) {
    print_diag("warn: dns.listen " + listen->to_string() +
               " is not a loopback address: other hosts can use the split-DNS resolver and fill its fake-IP table");
  }
  s.fake_ips = std::make_shared<dns::FakeIpTable>(dns.fake_ip_capacity, dns.fake_ip_ttl_secs);
  std::optional<dns::AnswerPinner> pinner;
  if (dns.split_direct_real_dns) {
    auto starting = answer_pinner(s.blocking);
    pinner = co_await asio::co_spawn(s.blocking, std::move(starting), asio::use_awaitable);
  }
  auto resolver = std::make_shared<const dns::SplitDnsResolver>(
      s.rule_set, s.fake_ips, split_dns_settings(dns, dns::builtin_public_resolvers()), std::move(pinner));
  auto listeners = dns::bind_dns_listeners(co_await asio::this_coro::executor, *listen);
  if (!listeners) {
    co_return std::unexpected("split-DNS resolver on " + listen->to_string() + ": " + listeners.error().message());
  }
  const std::string local = listeners->local.to_string();
  if (!listeners->tcp) print_diag("ivek-dns: TCP listener disabled on " + local + ": " + listeners->tcp_error.message());
  dns::start_dns_serving(std::move(resolver), std::move(*listeners));
  print_info("ivek-dns: split-DNS resolver listening on " + local);
  co_return Next::kContinue;
}

// VPN mode starts beside the proxy: its task reports its own failures, and the rest of the client
// runs on without it.
asio::awaitable<StepResult> spawn_tun(Startup& s) {
  if (!s.config->tun_enabled()) co_return Next::kContinue;
  if (!s.inbound->process_lookup) s.inbound->process_lookup = std::make_shared<ProcessNameLookup>();
  auto session = std::make_shared<TunSession>();
  session->config = s.config;
  session->rule_set = s.rule_set;
  session->pools = s.pools;
  session->fake_ips = s.fake_ips;
  session->process_lookup = s.inbound->process_lookup;
  session->route_log = std::make_shared<const RouteLog>();
  session->blocking = s.blocking_pool;
  asio::co_spawn(co_await asio::this_coro::executor, run_tun(std::move(session)), asio::detached);
  co_return Next::kContinue;
}

asio::awaitable<StepResult> bind_mixed_inbound(Startup& s) {
  const SocketAddress& listen = s.config->mixed_listen;
  const auto fail = [&](const std::error_code& ec) {
    return std::unexpected("mixed inbound listener on " + listen.to_string() + ": " + ec.message());
  };
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  if (const std::error_code ec = listen_tcp(acceptor, to_tcp_endpoint(listen))) co_return fail(ec);
  asio::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec);
  print_info("ivek-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on " +
             to_socket_address(local.address(), local.port()).to_string());
  s.inbound->own_port = local.port();
  s.mixed_inbound.emplace(std::move(acceptor));
  co_return Next::kContinue;
}

// The warm-up reports its own line once it is done; nothing waits for it.
asio::awaitable<StepResult> spawn_warm_pool(Startup& s) {
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, warm_up(s.pools, [](std::string_view line) { print_info(line); }), asio::detached);
  co_return Next::kContinue;
}

asio::awaitable<StepResult> spawn_degradation_sampler(Startup& s) {
  auto default_upstream_rtt = [pool = s.pools->find(s.config->default_upstream)]() -> std::optional<double> {
    return pool ? pool->try_connect_ewma_ms() : std::nullopt;
  };
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_degradation_sampler(s.degradation, std::move(default_upstream_rtt), transport_counters()),
                 asio::detached);
  co_return Next::kContinue;
}

asio::awaitable<StepResult> print_routing_default_action(Startup& s) {
  print_info("ivek-client routing default action: " + s.rule_set->default_action().to_string());
  co_return Next::kContinue;
}

asio::awaitable<StepResult> create_process_lookup(Startup& s) {
  // VPN mode's flows may have made it already; both share one.
  if (!s.inbound->process_lookup) s.inbound->process_lookup = std::make_shared<ProcessNameLookup>();
  s.inbound->blocking = s.blocking;
  co_return Next::kContinue;
}

asio::awaitable<StepResult> accept_loop(Startup& s) {
  tcp::acceptor& acceptor = *s.mixed_inbound;
  s.inbound->config = s.config;
  s.inbound->pools = s.pools;
  s.inbound->rule_set = s.rule_set;
  s.inbound->fake_ips = s.fake_ips;
  s.inbound->route_log = std::make_shared<const RouteLog>();
  const std::shared_ptr<const InboundContext> context = std::move(s.inbound);
  asio::steady_timer backoff(acceptor.get_executor());
  bool warned_shortage = false;
  for (;;) {
    // Each connection gets a strand of its own: its handler runs several waits at once.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) {
      warned_shortage = false;
      const auto executor = socket.get_executor();
      asio::co_spawn(executor, handle_inbound(std::move(socket), context), asio::detached);
      continue;
    }
    switch (classify_accept_error(ec)) {
      case AcceptFailure::kRetryNow:
        continue;
      case AcceptFailure::kRetryLater:
        if (!warned_shortage) {
          print_diag("warn: mixed inbound accept failed: " + ec.message() + "; retrying");
          warned_shortage = true;
        }
        backoff.expires_after(100ms);
        co_await backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      case AcceptFailure::kFatal:
        co_return std::unexpected("mixed inbound accept failed: " + ec.message());
    }
  }
}

constexpr Step kSteps[] = {
    {"build line", print_build_line},
    {"command line", read_command_line},
    {"read configuration file", read_config_file},
    {"check mode", check_mode},
    {"load configuration", load_config},
    {"stale route cleanup", clean_up_stale_routes},
    {"server address bootstrap", pin_upstream_addresses},
    {"gpu offload warning", warn_gpu_offload},
    {"configuration summary", print_config_summary},
    {"rule set", build_rule_set},
    {"upstream pool table", build_upstream_pools},
    {"control server", spawn_control_server},
    {"split-DNS resolver", start_split_dns},
    {"VPN mode", spawn_tun},
    {"mixed inbound listener", bind_mixed_inbound},
    {"warm pool", spawn_warm_pool},
    {"degradation sampler", spawn_degradation_sampler},
    {"routing default action", print_routing_default_action},
    {"process lookup", create_process_lookup},
    {"accept loop", accept_loop},
};

asio::awaitable<StepResult> run_steps(std::span<const std::string_view> args, asio::thread_pool& blocking) {
  Startup startup;
  startup.args = args;
  startup.blocking_pool = &blocking;
  startup.blocking = blocking.get_executor();
  for (const Step& step : kSteps) {
    StepResult result;
    try {
      result = co_await step.run(startup);
    } catch (const std::exception& e) {
      // Nothing in the steps throws by design; should a library call do so (memory exhaustion),
      // the process still ends the documented way, saying where it happened.
      result = std::unexpected("internal error in step `" + std::string(step.name) + "`: " + e.what());
    }
    if (!result || *result == Next::kExitSuccess) co_return result;
  }
  co_return Next::kExitSuccess;
}

asio::awaitable<int> main_task(std::span<const std::string_view> args, asio::thread_pool& blocking) {
  const StepResult result = co_await run_steps(args, blocking);
  if (result) co_return 0;
  print_diag("Error: \"" + result.error() + "\"");
  co_return 1;
}

}  // namespace

int run_client(std::span<const std::string_view> args) {
  // Before any thread exists, so that only the watcher receives SIGINT and SIGTERM.
  block_termination_signals();
  watch_termination_requests([](std::string_view request) {
    print_info("ivek-client stopping on " + std::string(request));
    shut_down_and_exit(0);
  });
  raise_open_file_limit();
  tune_heap_for_relaying();
  try {
    Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));
    const int status = runtime.run(main_task(args, runtime.blocking_pool()));
    // The tasks the main task started (pools, heartbeats, the control server) are still there;
    // tearing them down with the runtime would only race the exit. The process ends as after quit.
    shut_down_and_exit(status);
  } catch (const std::system_error&) {
    print_diag("Failed building the Runtime");
    return 1;
  }
}

}  // namespace ivek
