#include "ivek-ctl/control_commands.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "ivek-control/framing.h"
#include "ivek-ctl/command.h"
#include "ivek-observability/output.h"
#include "ivek-platform/control_channel.h"

namespace ivek {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A status answer is a few kilobytes; a length far beyond it is not an answer of ours.
constexpr std::uint32_t kMaxResponseLen = 64 * 1024 * 1024;
constexpr auto kExchangeTimeout = 5s;

int fail(std::string_view message) {
  print_diag("ivek-ctl: " + std::string(message));
  return 1;
}

// Sends `request` and hands the answer to `on_answer`; "err" answers fail with their message.
int run_request(const control::Request& request, const std::function<int(const std::string&)>& on_answer) {
  const auto answer = exchange_control_request(control_channel_location(), request);
  if (!answer) return fail(answer.error());
  const json parsed = json::parse(*answer, nullptr, false);
  if (parsed.is_object() && parsed.value("kind", "") == "err") {
    return fail(parsed.contains("message") && parsed["message"].is_string() ? parsed["message"].get<std::string>()
                                                                             : *answer);
  }
  return on_answer(*answer);
}

// Prints the kind of a short answer ("pong", "ok").
int print_kind(const std::string& answer) {
  const json parsed = json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("kind") || !parsed["kind"].is_string()) {
    return fail("unexpected answer: " + answer);
  }
  print_info(parsed["kind"].get<std::string>());
  return 0;
}

std::uint64_t counter(const json& status, const char* name) {
  const auto& counters = status.at("transport_counters");
  return counters.contains(name) && counters[name].is_number_unsigned() ? counters[name].get<std::uint64_t>() : 0;
}

std::string text_or(const json& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

struct StatusOptions {
  bool json = false;
  std::optional<unsigned> watch_seconds;
};

int run_status(const StatusOptions& o) {
  if (o.json) {
    return run_request(control::Status{}, [](const std::string& answer) {
      print_info(answer);
      return 0;
    });
  }
  std::optional<json> previous;
  auto previous_at = std::chrono::steady_clock::now();
  for (;;) {
    std::string answer_text;
    const int rc = run_request(control::Status{}, [&](const std::string& answer) {
      answer_text = answer;
      return 0;
    });
    if (rc != 0) return rc;
    const auto now = std::chrono::steady_clock::now();
    std::optional<ThroughputWindow> window;
    const json current = json::parse(answer_text, nullptr, false);
    if (previous && current.is_object() && current.contains("transport_counters")) {
      window = ThroughputWindow{
          counter(current, "data_bytes_sent") - std::min(counter(current, "data_bytes_sent"), counter(*previous, "data_bytes_sent")),
          counter(current, "data_bytes_received") -
              std::min(counter(current, "data_bytes_received"), counter(*previous, "data_bytes_received")),
          std::chrono::duration<double>(now - previous_at).count()};
    }
    const auto table = render_status(answer_text, window);
    if (!table) return fail("unexpected answer: " + answer_text);
    std::fputs(table->c_str(), stdout);
    std::fflush(stdout);
    if (!o.watch_seconds) return 0;
    previous = current;
    previous_at = now;
    std::this_thread::sleep_for(std::chrono::seconds(*o.watch_seconds));
    std::fputs("\n", stdout);
  }
}

}  // namespace

std::expected<std::string, std::string> exchange_control_request(const std::string& location,
                                                                 const control::Request& request) {
  auto client = ControlClient::connect(location, kExchangeTimeout);
  if (!client) {
    const std::error_code ec = client.error();
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused) {
      return std::unexpected("no ivek-client is running (nothing serves the control channel " + location + ")");
    }
    return std::unexpected("cannot reach the control channel " + location + ": " + ec.message());
  }
  const auto frame = control::encode_frame(control::write_request(request));
  if (const std::error_code ec = client->write_all(*frame)) {
    return std::unexpected("sending the request failed: " + ec.message());
  }
  std::array<std::uint8_t, control::kFrameHeaderLen> header{};
  if (const std::error_code ec = client->read_exactly(header)) {
    if (ec == std::errc::connection_aborted) return std::unexpected("the client closed the connection without an answer");
    return std::unexpected("reading the answer failed: " + ec.message());
  }
  const std::uint32_t len = control::frame_length(header);
  if (len > kMaxResponseLen) return std::unexpected("the answer announces " + std::to_string(len) + " bytes; refused");
  std::string text(len, '\0');
  if (const std::error_code ec = client->read_exactly({reinterpret_cast<std::uint8_t*>(text.data()), text.size()})) {
    return std::unexpected("reading the answer failed: " + ec.message());
  }
  return text;
}

std::string human_bytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::optional<std::string> render_status(std::string_view status_json, const std::optional<ThroughputWindow>& window) {
  const json s = json::parse(status_json, nullptr, false);
  if (!s.is_object() || s.value("kind", json()) != "status") return std::nullopt;
  try {
    std::string out;
    out += fmt::format("mode: {}    active: {}    default action: {}\n", text_or(s.at("mode"), "?"),
                       s.at("active").get<bool>() ? "yes" : "no (new connections are dropped)",
                       text_or(s.at("default_action"), "?"));
    std::vector<std::array<std::string, 5>> rows{{"UPSTREAM", "SERVER", "WARM", "STATE", "TLS"}};
    for (const json& u : s.at("upstreams")) {
      rows.push_back({text_or(u.at("id"), "?"), text_or(u.at("server"), "?"),
                      std::to_string(u.at("warm_connections").get<std::uint64_t>()),
                      text_or(u.at("last_error"), "-"), text_or(u.at("tls_mode"), "?")});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += i + 1 < row.size() ? pad(row[i], widths[i] + 2) : row[i];
      out += line + "\n";
    }
    out += fmt::format("traffic: sent {}, received {}", human_bytes(counter(s, "data_bytes_sent")),
                       human_bytes(counter(s, "data_bytes_received")));
    if (window && window->seconds > 0) {
      const auto rate = [&](std::uint64_t b) {
        return human_bytes(static_cast<std::uint64_t>(static_cast<double>(b) / window->seconds)) + "/s";
      };
      out += fmt::format("; since last refresh: up {}, down {}", rate(window->sent_bytes), rate(window->received_bytes));
    }
    out += "\n";
    const std::uint64_t samples = s.at("degradation_samples").get<std::uint64_t>();
    const json& peak = s.at("peak_degradation");
    if (peak.is_object()) {
      const auto hour = [&](const char* h, const char* bps, const char* rtt) {
        std::string text = fmt::format("{:02}:00 UTC ({}/s", peak.at(h).get<unsigned>(),
                                       human_bytes(peak.at(bps).get<std::uint64_t>()));
        if (peak.at(rtt).is_number()) text += fmt::format(", rtt {:.1f} ms", peak.at(rtt).get<double>());
        return text + ")";
      };
      out += fmt::format("degradation ({} samples): best hour {}, worst hour {}, worst/best {}\n", samples,
                         hour("best_hour_utc", "best_throughput_bps", "best_hour_rtt_ms"),
                         hour("worst_hour_utc", "worst_throughput_bps", "worst_hour_rtt_ms"),
                         peak.at("throughput_ratio").is_number()
                             ? fmt::format("{:.2f}", peak.at("throughput_ratio").get<double>())
                             : std::string("n/a"));
    } else {
      out += fmt::format("degradation ({} samples): no report yet (needs traffic in two hours of the day)\n", samples);
    }
    if (s.at("gameboost_warning").is_string()) out += "warning: " + s.at("gameboost_warning").get<std::string>() + "\n";
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

CommandRunner add_ping_command(CLI::App& app) {
  app.add_subcommand("ping", "Check that ivek-client is running and answering");
  return [] { return run_request(control::Ping{}, print_kind); };
}

CommandRunner add_status_command(CLI::App& app) {
  auto options = std::make_shared<StatusOptions>();
  CLI::App* sub = app.add_subcommand("status", "Show the running client's state: upstreams, traffic, degradation");
  CLI::Option* as_json = sub->add_flag("--json", options->json, "print the answer exactly as received");
  sub->add_option("--watch", options->watch_seconds, "refresh every SECONDS with the throughput since the last refresh")
      ->check(CLI::Range(1u, 86400u))
      ->excludes(as_json);
  return [options] { return run_status(*options); };
}

CommandRunner add_set_active_command(CLI::App& app) {
  auto state = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("set-active", "Accept (on) or drop (off) new proxy connections");
  sub->add_option("state", *state, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
  return [state] { return run_request(control::SetActive{*state == "on"}, print_kind); };
}

CommandRunner add_set_mode_command(CLI::App& app) {
  auto mode = std::make_shared<std::string>();
  CLI::App* sub = app.add_subcommand("set-mode", "Ask for proxy or TUN mode (TUN needs a restart with [tun] enabled)");
  sub->add_option("mode", *mode, "proxy or tun")->required()->check(CLI::IsMember({"proxy", "tun"}));
  return [mode] {
    return run_request(control::SetMode{*mode == "tun" ? control::RequestedMode::kTun : control::RequestedMode::kProxy},
                       print_kind);
  };
}

CommandRunner add_quit_command(CLI::App& app) {
  app.add_subcommand("quit", "End the running client");
  return [] { return run_request(control::Quit{}, print_kind); };
}

}  // namespace ivek
