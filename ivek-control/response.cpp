/*
 * Turns control responses into compact JSON text. write_response picks the kind with std::visit:
 * pong, ok and err are short fixed strings, and a status report goes through write_status.
 * write_status drives one ObjectWriter for the outer object and further writers for the nested
 * objects (each upstream, the counters, the degradation report). Each nested object is built into
 * its own string first and then spliced in as a raw member value. Text members are escaped by
 * json_string and optional doubles are formatted by json_number.
 */
#include "ivek-control/response.h"

#include <charconv>
#include <cmath>

namespace ivek::control {
namespace {

// Merges the lambdas into one visitor; the using-declaration brings every lambda's call operator
// into scope, so std::visit picks the overload by the alternative's type.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Builds one object member at a time; the caller writes members in their fixed order.
class ObjectWriter {
 public:
  // The '{' is written at once into the referenced string, which must outlive the writer. close()
  // must be called exactly once after the last member, because nothing else writes the '}'.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // `json` is appended verbatim, so it must already be valid JSON text such as a quoted string, a
  // number, "null" or a nested object.
  void raw(std::string_view name, std::string_view json) {
    key(name);
    out_ += json;
  }
  void text(std::string_view name, std::string_view value) { raw(name, json_string(value)); }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    raw(name, value ? json_string(*value) : "null");
  }
  void boolean(std::string_view name, bool value) { raw(name, value ? "true" : "false"); }
  void number(std::string_view name, std::uint64_t value) { raw(name, std::to_string(value)); }
  void number(std::string_view name, std::optional<double> value) { raw(name, value ? json_number(*value) : "null"); }
  void close() { out_ += '}'; }

 private:
  // first_ puts a comma before every member except the first, so {"a":1,"b":2} never gets a
  // leading or trailing comma.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += json_string(name);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// The hours are widened to uint64 so they pick the integer overload. throughput_ratio is wrapped
// in optional so it picks the double overload, where a non-finite ratio becomes null.
std::string degradation_json(const DegradationReport& r) {
  std::string out;
  ObjectWriter o(out);
  o.number("best_hour_utc", std::uint64_t{r.best_hour_utc});
  o.number("worst_hour_utc", std::uint64_t{r.worst_hour_utc});
  o.number("best_throughput_bps", r.best_throughput_bps);
  o.number("worst_throughput_bps", r.worst_throughput_bps);
  o.number("throughput_ratio", std::optional<double>(r.throughput_ratio));
  o.number("best_hour_rtt_ms", r.best_hour_rtt_ms);
  o.number("worst_hour_rtt_ms", r.worst_hour_rtt_ms);
  o.close();
  return out;
}

void write_status(std::string& out, const StatusReport& s) {
  ObjectWriter o(out);
  o.text("kind", "status");
  o.boolean("active", s.active);
  o.text("mode", s.mode);
  o.text("default_action", s.default_action);
  std::string upstreams = "[";
  for (const UpstreamStatus& u : s.upstreams) {
    // A size above 1 means an entry already follows the '['. Two upstreams therefore give
    // "[{...},{...}]", and no upstreams give "[]".
    if (upstreams.size() > 1) upstreams += ',';
    ObjectWriter e(upstreams);
    e.text("id", u.id);
    e.text("server", u.server);
    e.number("warm_connections", std::uint64_t{u.warm_connections});
    e.optional_text("last_error", u.last_error);
    e.text("tls_mode", u.tls_mode);
    e.close();
  }
  upstreams += ']';
  o.raw("upstreams", upstreams);
  o.optional_text("active_upstream_id", s.active_upstream_id);
  std::string counters;
  ObjectWriter c(counters);
  // One member per counter, in index order, each named by kCounterNames at the same index as its
  // value in the snapshot.
  for (std::size_t i = 0; i < kNumCounters; ++i) c.number(kCounterNames[i], s.transport_counters[i]);
  c.close();
  o.raw("transport_counters", counters);
  o.optional_text("gameboost_warning", s.gameboost_warning);
  // An absent report is written as null, so the member is always present.
  o.raw("peak_degradation", s.peak_degradation ? degradation_json(*s.peak_degradation) : "null");
  o.number("degradation_samples", s.degradation_samples);
  o.close();
}

}  // namespace

// JSON has no NaN or infinity, so those become null. An integral value such as 2 comes out of
// to_chars as "2", and ".0" is appended to give "2.0". Text that already holds '.' or 'e', such as
// "0.5" or "1e+20", is kept as it is.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a format, to_chars gives the shortest text that reads back to the same value.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string write_response(const Response& response) {
  std::string out;
  std::visit(Overloaded{
                 [&](const Pong&) { out = R"({"kind":"pong"})"; },
                 [&](const Ok&) { out = R"({"kind":"ok"})"; },
                 [&](const Err& e) { out = R"({"kind":"err","message":)" + json_string(e.message) + "}"; },
                 [&](const StatusReport& s) { write_status(out, s); },
             },
             response);
  return out;
}

}  // namespace ivek::control
