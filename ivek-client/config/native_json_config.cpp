// Checking a native JSON deployment document happens in two passes:
//   1. a streaming reader (nlohmann's SAX parser driven by a schema table) that stops at the
//      first syntax error, unknown, missing or duplicate member, wrong type or out-of-range
//      integer, and reports where it stopped;
//   2. the deployment rules, in a fixed order, over the values the reader kept.
// The reader streams rather than building a tree because a tree silently keeps only the last
// of two equal member names, and because errors must come out in document order.

#include "ivek-client/config/native_json_config.h"

#include "ivek-base/socket_address.h"
#include "ivek-base/text.h"
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ivek {
namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

// " at line L column C" of the last byte a reader consumed (1-based; lines are split at line
// feeds, and a line feed itself ends its line). A reader that ran out of text points one past
// the end.
std::string at_position(std::string_view text, std::size_t consumed) {
  const std::size_t index = consumed == 0 ? 0 : consumed - 1;
  const std::string_view before = text.substr(0, std::min(index, text.size()));
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t column = last_feed == std::string_view::npos ? index + 1 : index - last_feed;
  // The file is at most 16 MiB, so both fit.
  return at_line_column(static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column));
}

// ---------------------------------------------------------------------------------------------
// Host names and addresses

// Dotted-quad IPv4 or IPv6 in its standard text form (RFC 4291 §2.2), no brackets, zone or port.
std::optional<IpAddress> parse_ip(std::string_view s) {
  auto ip = parse_ip_address(s);
  return ip ? std::optional<IpAddress>(*ip) : std::nullopt;
}

bool has_only_host_characters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
  });
}

// Labels as RFC 1035 §2.3.1 draws them: none empty, none starting or ending with a hyphen.
bool has_valid_labels(std::string_view s) {
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view label = s.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    s.remove_prefix(dot + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Schema

enum class Kind : std::uint8_t { kObject, kUint8, kUint16, kInt64, kString, kBool, kStringList };

// Where the reader keeps each leaf value for the rules.
enum class Slot : std::uint8_t {
  kNone,
  kVersion,
  kServerId,
  kServerNodeId,
  kServerHost,
  kServerPort,
  kServerTransport,
  kClientMode,
  kInboundHost,
  kInboundPort,
  kParentalEnabled,
  kParentalProfile,
  kBlockCategories,
  kAllowedDomains,
  kBlockedDomains,
  kSafeSearch,
  kYoutubeRestricted,
  kCredentialsSource,
  kCredentialsEndpoint,
  kCredentialsServerId,
  kCount,
};

struct ObjectSchema;

struct Member {
  std::string_view name;
  Kind kind;
  Slot slot;                    // leaves only
  const ObjectSchema* object;   // kObject only
};

struct ObjectSchema {
  std::string_view type_name;
  std::span<const Member> members;
};

constexpr Member kServerMembers[] = {
    {"id", Kind::kInt64, Slot::kServerId, nullptr},
    {"node_id", Kind::kString, Slot::kServerNodeId, nullptr},
    {"host", Kind::kString, Slot::kServerHost, nullptr},
    {"port", Kind::kUint16, Slot::kServerPort, nullptr},
    {"transport", Kind::kString, Slot::kServerTransport, nullptr},
};
constexpr ObjectSchema kServer{"IvekNativeJsonServer", kServerMembers};

constexpr Member kMixedInboundMembers[] = {
    {"host", Kind::kString, Slot::kInboundHost, nullptr},
    {"port", Kind::kUint16, Slot::kInboundPort, nullptr},
};
constexpr ObjectSchema kMixedInbound{"IvekNativeJsonMixedInbound", kMixedInboundMembers};

constexpr Member kClientMembers[] = {
    {"mode", Kind::kString, Slot::kClientMode, nullptr},
    {"mixed_inbound", Kind::kObject, Slot::kNone, &kMixedInbound},
};
constexpr ObjectSchema kClient{"IvekNativeJsonClient", kClientMembers};

constexpr Member kParentalMembers[] = {
    {"enabled", Kind::kBool, Slot::kParentalEnabled, nullptr},
    {"profile", Kind::kString, Slot::kParentalProfile, nullptr},
    {"block_categories", Kind::kStringList, Slot::kBlockCategories, nullptr},
    {"allowed_domains", Kind::kStringList, Slot::kAllowedDomains, nullptr},
    {"blocked_domains", Kind::kStringList, Slot::kBlockedDomains, nullptr},
    {"safe_search", Kind::kBool, Slot::kSafeSearch, nullptr},
    {"youtube_restricted", Kind::kBool, Slot::kYoutubeRestricted, nullptr},
};
constexpr ObjectSchema kParental{"IvekNativeJsonParentalPolicy", kParentalMembers};

constexpr Member kPolicyMembers[] = {
    {"parental_control", Kind::kObject, Slot::kNone, &kParental},
};
constexpr ObjectSchema kPolicy{"IvekNativeJsonPolicy", kPolicyMembers};

constexpr Member kCredentialsMembers[] = {
    {"source", Kind::kString, Slot::kCredentialsSource, nullptr},
    {"endpoint", Kind::kString, Slot::kCredentialsEndpoint, nullptr},
    {"server_id", Kind::kInt64, Slot::kCredentialsServerId, nullptr},
};
constexpr ObjectSchema kCredentials{"IvekNativeJsonCredentials", kCredentialsMembers};

constexpr Member kDocumentMembers[] = {
    {"version", Kind::kUint8, Slot::kVersion, nullptr},
    {"server", Kind::kObject, Slot::kNone, &kServer},
    {"client", Kind::kObject, Slot::kNone, &kClient},
    {"policy", Kind::kObject, Slot::kNone, &kPolicy},
    {"credentials", Kind::kObject, Slot::kNone, &kCredentials},
};
constexpr ObjectSchema kDocument{"IvekNativeJsonConfig", kDocumentMembers};

// The reader tracks which members of an object it has seen in one bit each.
static_assert(std::size(kParentalMembers) <= 32);

struct IntegerRange {
  std::int64_t min;
  std::int64_t max;
};

IntegerRange range_of(Kind kind) {
  switch (kind) {
    case Kind::kUint8:
      return {0, 255};
    case Kind::kUint16:
      return {0, 65535};
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

bool is_integer_kind(Kind kind) {
  return kind == Kind::kUint8 || kind == Kind::kUint16 || kind == Kind::kInt64;
}

// ---------------------------------------------------------------------------------------------
// Reader

using Value = std::variant<std::monostate, std::int64_t, bool, std::string, std::vector<std::string>>;

// Every leaf of a document that passed the reader; all members are required, so all are set.
class Document {
 public:
  void set(Slot slot, Value v) { values_[static_cast<std::size_t>(slot)] = std::move(v); }
  std::vector<std::string>& list(Slot slot) {
    return std::get<std::vector<std::string>>(values_[static_cast<std::size_t>(slot)]);
  }

  std::int64_t integer(Slot slot) const { return std::get<std::int64_t>(at(slot)); }
  bool flag(Slot slot) const { return std::get<bool>(at(slot)); }
  const std::string& text(Slot slot) const { return std::get<std::string>(at(slot)); }
  const std::vector<std::string>& list(Slot slot) const {
    return std::get<std::vector<std::string>>(at(slot));
  }

 private:
  const Value& at(Slot slot) const { return values_[static_cast<std::size_t>(slot)]; }

  std::array<Value, static_cast<std::size_t>(Slot::kCount)> values_;
};

// A byte iterator that counts how many bytes the parser has pulled, so that every event can be
// placed in the text: the SAX interface reports positions only with syntax errors.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

// SAX handler: walks the schema alongside the parser's events and stops at the first problem.
class SchemaReader {
 public:
  using json = nlohmann::json;

  SchemaReader(std::string_view text, const std::size_t& consumed)
      : text_(text), consumed_(consumed) {}

  Document& document() { return document_; }
  const std::string& error() const { return error_; }

  bool null() { return wrong_type("null", consumed_); }

  bool boolean(bool v) {
    const Expected e = expected();
    if (e.kind != Kind::kBool) {
      return wrong_type(v ? "boolean `true`" : "boolean `false`", consumed_);
    }
    document_.set(e.slot, v);
    return true;
  }

  bool number_integer(json::number_integer_t v) { return integer(v, std::to_string(v)); }

  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(std::nullopt, std::to_string(v));
    }
    return integer(static_cast<std::int64_t>(v), std::to_string(v));
  }

  bool number_float(json::number_float_t, const std::string& raw) {
    // The parser hands integers beyond 64 bits over as floats; they are still integers, only
    // out of every range this document has.
    if (raw.find_first_of(".eE") == std::string::npos) {
      return integer(std::nullopt, raw);
    }
    return wrong_type("floating point `" + shorten(raw) + "`", number_end());
  }

  bool string(std::string& v) {
    const Expected e = expected();
    if (e.kind == Kind::kString) {
      document_.set(e.slot, std::move(v));
      return true;
    }
    if (e.kind == Kind::kStringList && in_list()) {
      document_.list(e.slot).push_back(std::move(v));
      return true;
    }
    return wrong_type("string", consumed_);
  }

  bool binary(json::binary_t&) { return wrong_type("binary", consumed_); }

  bool start_object(std::size_t) {
    const Expected e = expected();
    if (e.kind != Kind::kObject) {
      return wrong_type("object", consumed_);
    }
    stack_.push_back(Frame{e.object, Slot::kNone, 0, 0});
    return true;
  }

  bool key(std::string& name) {
    Frame& frame = stack_.back();
    const auto members = frame.object->members;
    const auto it = std::find_if(members.begin(), members.end(),
                                 [&](const Member& m) { return m.name == name; });
    if (it == members.end()) {
      std::string expectation;
      for (const Member& m : members) {
        expectation += expectation.empty() ? "one of `" : ", `";
        expectation += m.name;
        expectation += '`';
      }
      return fail("unknown field `" + escape_control_characters(name) + "`, expected " + expectation, consumed_);
    }
    const auto index = static_cast<std::size_t>(it - members.begin());
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((frame.seen & bit) != 0) {
      return fail("duplicate field `" + std::string(it->name) + "`", consumed_);
    }
    frame.seen |= bit;
    frame.pending = index;
    return true;
  }

  bool end_object() {
    const Frame& frame = stack_.back();
    for (std::size_t i = 0; i < frame.object->members.size(); ++i) {
      if ((frame.seen & (std::uint32_t{1} << i)) == 0) {
        return fail("missing field `" + std::string(frame.object->members[i].name) + "`", consumed_);
      }
    }
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    const Expected e = expected();
    if (e.kind != Kind::kStringList || in_list()) {
      return wrong_type("array", consumed_);
    }
    document_.set(e.slot, std::vector<std::string>{});
    stack_.push_back(Frame{nullptr, e.slot, 0, 0});
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // Numbers beyond the range of a double reach us as an error instead of a value (the parser's
    // "number overflow", id 406). They are still numbers, only out of every range this document
    // has, so they are reported like any other number out of range, shortened.
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow) return number_float(0, last_token);
    // The parser's text reads "[json.exception.parse_error.N] parse error at line L, column C:
    // <problem>; last read: '<token>'; expected <what>". Keep the problem and what was expected
    // and place them the same way as every other reader error. The token goes: the position
    // says where it is, and it may be a whole unterminated string with line breaks in it.
    std::string_view what = ex.what();
    if (const std::size_t colon = what.find(": "); colon != std::string_view::npos) {
      what.remove_prefix(colon + 2);
    }
    std::string problem(what);
    constexpr std::string_view kLastRead = "; last read: '";
    if (const std::size_t token = what.find(kLastRead); token != std::string_view::npos) {
      problem = what.substr(0, token);
      const std::size_t expected = what.rfind("'; expected ");
      if (expected != std::string_view::npos && expected >= token + kLastRead.size()) {
        problem += what.substr(expected + 1);
      }
    }
    return fail(std::move(problem), position);
  }

 private:
  // A stack entry: an object being read (object set), or a list of strings (object null).
  struct Frame {
    const ObjectSchema* object;
    Slot list_slot;
    std::uint32_t seen;
    std::size_t pending;  // index of the member whose value comes next
  };

  struct Expected {
    Kind kind;
    Slot slot;
    const ObjectSchema* object;
  };

  bool in_list() const { return !stack_.empty() && stack_.back().object == nullptr; }

  // What the next value must be. The parser only ever delivers a value at the top, after a key,
  // or inside an array, so `pending` names a member whenever an object is on top.
  Expected expected() const {
    if (stack_.empty()) {
      return {Kind::kObject, Slot::kNone, &kDocument};
    }
    const Frame& frame = stack_.back();
    if (frame.object == nullptr) {
      return {Kind::kStringList, frame.list_slot, nullptr};
    }
    const Member& m = frame.object->members[frame.pending];
    return {m.kind, m.slot, m.object};
  }

  std::string describe(const Expected& e) const {
    if (in_list()) {
      return "a string";
    }
    switch (e.kind) {
      case Kind::kObject:
        return "an object " + std::string(e.object->type_name);
      case Kind::kUint8:
        return "an integer 0..255";
      case Kind::kUint16:
        return "an integer 0..65535";
      case Kind::kInt64:
        return "a signed 64-bit integer";
      case Kind::kString:
        return "a string";
      case Kind::kBool:
        return "a boolean";
      case Kind::kStringList:
        return "an array of strings";
    }
    return "a value";
  }

  // `value` is empty when the integer does not fit in 64 signed bits.
  bool integer(std::optional<std::int64_t> value, const std::string& text) {
    const Expected e = expected();
    if (!is_integer_kind(e.kind)) {
      return wrong_type("integer `" + shorten(text) + "`", number_end());
    }
    const IntegerRange range = range_of(e.kind);
    if (!value || *value < range.min || *value > range.max) {
      return fail("invalid value: integer `" + shorten(text) + "`, expected " + describe(e),
                  number_end());
    }
    document_.set(e.slot, *value);
    return true;
  }

  // The parser reads one byte past a number to see where it ends (unless the text ends there);
  // the number itself always ends in a digit.
  std::size_t number_end() const {
    if (consumed_ > 0 && consumed_ <= text_.size()) {
      const char last = text_[consumed_ - 1];
      if (last < '0' || last > '9') {
        return consumed_ - 1;
      }
    }
    return consumed_;
  }

  // A number of thousands of digits is not worth echoing whole.
  static std::string shorten(const std::string& number) {
    constexpr std::size_t kMaxShown = 40;
    return number.size() <= kMaxShown ? number : number.substr(0, kMaxShown) + "...";
  }

  bool wrong_type(const std::string& found, std::size_t position) {
    return fail("invalid type: " + found + ", expected " + describe(expected()), position);
  }

  bool fail(std::string problem, std::size_t position) {
    if (error_.empty()) {
      error_ = std::move(problem) + at_position(text_, position);
    }
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  std::vector<Frame> stack_;
  Document document_;
  std::string error_;
};

std::expected<Document, std::string> read_document(std::string_view text) {
  std::size_t consumed = 0;
  SchemaReader reader(text, consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  if (!nlohmann::json::sax_parse(first, last, &reader)) {
    return std::unexpected(reader.error().empty() ? std::string("malformed JSON document")
                                                  : reader.error());
  }
  return std::move(reader.document());
}

// ---------------------------------------------------------------------------------------------
// Rules

constexpr std::string_view kBlockCategories[] = {"adult", "drugs", "malware", "gambling",
                                                 "phishing"};

std::optional<std::string> check_domains(const std::vector<std::string>& domains,
                                         std::string_view field) {
  const std::string prefix = "policy.parental_control." + std::string(field);
  for (const std::string& entry : domains) {
    const std::string_view domain = trim_white_space(entry);
    const std::size_t len = count_characters(domain);
    if (len < 1 || len > 253 || domain.find("..") != std::string_view::npos) {
      return prefix + " contains an invalid domain";
    }
    if (!has_only_host_characters(domain)) {
      return prefix + " contains unsupported characters";
    }
    if (!has_valid_labels(domain)) {
      return prefix + " contains an invalid DNS label";
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_broken_rule(const Document& doc) {
  if (const std::int64_t version = doc.integer(Slot::kVersion); version != 1) {
    return "unsupported IVEK JSON config version " + std::to_string(version);
  }
  if (doc.integer(Slot::kServerId) < 1) {
    return "server.id must be a positive numeric connect id";
  }
  if (trim_white_space(doc.text(Slot::kServerNodeId)).empty()) {
    return "server.node_id must be a non-empty string";
  }
  const std::string_view host = trim_white_space(doc.text(Slot::kServerHost));
  if (const std::size_t len = count_characters(host); len < 1 || len > 253) {
    return "server.host must be 1..253 characters";
  }
  if (!parse_ip(host)) {
    if (!has_only_host_characters(host)) {
      return "server.host contains unsupported characters";
    }
    if (!has_valid_labels(host)) {
      return "server.host contains an invalid DNS label";
    }
  }
  if (doc.integer(Slot::kServerPort) == 0) {
    return "server.port must be in 1..65535";
  }
  if (doc.text(Slot::kServerTransport) != "ivek") {
    return "server.transport must be `ivek`";
  }
  if (const std::string& mode = doc.text(Slot::kClientMode); mode != "proxy" && mode != "vpn") {
    return "client.mode must be `proxy` or `vpn`";
  }
  const auto inbound = parse_ip(doc.text(Slot::kInboundHost));
  if (!inbound) {
    return "client.mixed_inbound.host must be an IP address";
  }
  // 127.0.0.0/8 (RFC 1122 §3.2.1.3) or ::1 (RFC 4291 §2.5.3); an IPv4-mapped 127.x is neither.
  if (!inbound->is_loopback()) {
    return "client.mixed_inbound.host must be loopback";
  }
  if (doc.integer(Slot::kInboundPort) == 0) {
    return "client.mixed_inbound.port must be in 1..65535";
  }
  if (doc.flag(Slot::kParentalEnabled) && trim_white_space(doc.text(Slot::kParentalProfile)).empty()) {
    return "policy.parental_control.profile is required when enabled";
  }
  for (const std::string& category : doc.list(Slot::kBlockCategories)) {
    if (std::find(std::begin(kBlockCategories), std::end(kBlockCategories), category) ==
        std::end(kBlockCategories)) {
      return "unsupported parental block category `" + escape_control_characters(category) + "`";
    }
  }
  if (auto broken = check_domains(doc.list(Slot::kAllowedDomains), "allowed_domains")) {
    return broken;
  }
  if (auto broken = check_domains(doc.list(Slot::kBlockedDomains), "blocked_domains")) {
    return broken;
  }
  if (doc.text(Slot::kCredentialsSource) != "connect") {
    return "credentials.source must be `connect`";
  }
  if (const std::string_view endpoint = trim_white_space(doc.text(Slot::kCredentialsEndpoint));
      endpoint.empty() || endpoint.front() != '/') {
    return "credentials.endpoint must be an absolute API path";
  }
  if (doc.integer(Slot::kCredentialsServerId) != doc.integer(Slot::kServerId)) {
    return "credentials.server_id must match server.id";
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> validate_native_json_config(std::string_view text) {
  auto document = read_document(text);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  if (auto broken = first_broken_rule(*document)) {
    return std::unexpected(std::move(*broken));
  }
  return {};
}

}  // namespace ivek
