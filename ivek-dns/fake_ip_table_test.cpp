#include "ivek-dns/fake_ip_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace ivek::dns {
namespace {

IpAddress ip(std::string_view text) { return *parse_ip_address(text); }

const SteadyTime kT0 = SteadyTime{} + std::chrono::hours(1);

// Assigns with TTL 0, a second after the call before: nothing is held back, so only capacity and
// order decide (a name asked again within a second keeps its place).
std::string assign_unheld(FakeIpTable& table, std::string_view name) {
  static SteadyTime now = kT0;
  now += std::chrono::seconds(1);
  const auto address = table.assign(name, 0, now);
  return address ? address->to_string() : "refused";
}

// One call on the table: assign a name (expecting its address) or look an address up (expecting
// a name, or "" for nothing).
struct Op {
  enum Kind { kAssign, kLookup } kind;
  std::string_view arg;
  std::string_view expected;
};
Op assign(std::string_view name, std::string_view address) { return {Op::kAssign, name, address}; }
Op lookup(std::string_view address, std::string_view name) { return {Op::kLookup, address, name}; }

void run(FakeIpTable& table, const std::vector<Op>& ops) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE("op " + std::to_string(i) + ": " + std::string(op.arg));
    if (op.kind == Op::kAssign) {
      EXPECT_EQ(assign_unheld(table, op.arg), op.expected);
    } else {
      EXPECT_EQ(table.lookup(ip(op.arg)).value_or(""), op.expected);
    }
  }
}

TEST(FakeIpTable, AssignmentAndEviction) {
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"addresses start at 198.18.0.2 and count up; names differing in case share one",
       FakeIpTable::kDefaultCapacity,
       {assign("a.example", "198.18.0.2"), assign("b.example", "198.18.0.3"), assign("A.Example", "198.18.0.2"),
        lookup("198.18.0.2", "a.example"), lookup("198.18.0.3", "b.example"), lookup("198.18.0.4", ""),
        lookup("198.18.0.1", ""), lookup("10.0.0.1", "")}},
      {"capacity 2: c evicts a; a comes back with a new address and evicts b",
       2,
       {assign("a", "198.18.0.2"), assign("b", "198.18.0.3"), assign("c", "198.18.0.4"), lookup("198.18.0.2", ""),
        lookup("198.18.0.3", "b"), assign("a", "198.18.0.5"), lookup("198.18.0.3", ""), lookup("198.18.0.4", "c"),
        lookup("198.18.0.5", "a")}},
      {"asking again keeps the address and makes the name the most recently answered",
       2,
       {assign("a", "198.18.0.2"), assign("b", "198.18.0.3"), assign("a", "198.18.0.2"), assign("c", "198.18.0.4"),
        lookup("198.18.0.2", "a"), lookup("198.18.0.3", "")}},
      {"fresh addresses before given-back ones",
       2,
       {assign("a", "198.18.0.2"), assign("b", "198.18.0.3"), assign("c", "198.18.0.4"), assign("d", "198.18.0.5")}},
      {"capacity 0 keeps only the newest name",
       0,
       {assign("a", "198.18.0.2"), lookup("198.18.0.2", "a"), assign("b", "198.18.0.3"), lookup("198.18.0.2", ""),
        lookup("198.18.0.3", "b"), assign("b", "198.18.0.3")}},
      {"capacity 1 behaves like 0",
       1,
       {assign("a", "198.18.0.2"), assign("b", "198.18.0.3"), lookup("198.18.0.2", ""), lookup("198.18.0.3", "b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeIpTable table(c.capacity);
    run(table, c.ops);
  }
}

TEST(FakeIpTable, WrapsAfterTheLastAddressOfTheRange) {
  // Small capacity, so the walk through the whole range is quick and old names are long gone.
  FakeIpTable table(3);
  for (std::size_t i = 0; i + 1 < FakeIpTable::kNumAddresses; ++i) assign_unheld(table, "n" + std::to_string(i));
  run(table, {
                 assign("last", "198.19.255.254"),
                 assign("first-again", "198.18.0.2"),
                 assign("second-again", "198.18.0.3"),
                 lookup("198.19.255.254", "last"),
                 lookup("198.18.0.2", "first-again"),
                 lookup("198.19.255.255", ""),
             });
  EXPECT_EQ(table.num_names(), 3u);
}

TEST(FakeIpTable, FullRangeCapacityNeverGivesALiveAddressAgain) {
  // Capacities above the range are cut to it; at the range's size an address comes round again
  // only after its name was evicted.
  FakeIpTable table(FakeIpTable::kNumAddresses + 10);
  EXPECT_EQ(table.capacity(), FakeIpTable::kNumAddresses);
  for (std::size_t i = 0; i < FakeIpTable::kNumAddresses; ++i) assign_unheld(table, "n" + std::to_string(i));
  EXPECT_EQ(assign_unheld(table, "n0"), "198.18.0.2");  // still there, and now the most recent
  EXPECT_EQ(assign_unheld(table, "wrapped"), "198.18.0.3");
  EXPECT_EQ(table.lookup(ip("198.18.0.2")).value_or(""), "n0");
  EXPECT_EQ(table.lookup(ip("198.18.0.3")).value_or(""), "wrapped");
  EXPECT_EQ(assign_unheld(table, "n1"), "198.18.0.4");  // n2 made room
  EXPECT_EQ(table.num_names(), FakeIpTable::kNumAddresses);
}

// An address stays with its name for four TTLs after its last answer: a name that would need it
// is refused, and a name answered again keeps it longer.
TEST(FakeIpTable, HeldAddressesAreNeitherEvictedNorReused) {
  FakeIpTable table(2, 30);
  const auto at = [&](int secs, std::string_view name) {
    const auto address = table.assign(name, 30, kT0 + std::chrono::seconds(secs));
    return address ? address->to_string() : "refused";
  };
  EXPECT_EQ(at(0, "a"), "198.18.0.2");
  EXPECT_EQ(at(0, "b"), "198.18.0.3");
  EXPECT_EQ(at(119, "c"), "refused") << "a is held until 120 s";
  EXPECT_EQ(table.lookup(ip("198.18.0.2")).value_or(""), "a");
  EXPECT_EQ(table.renew("A", 30, kT0 + std::chrono::seconds(100)).value_or(IpAddress{}).to_string(), "198.18.0.2");
  // Asked again within the second: the hold and the order stay (b is still the least recent).
  EXPECT_TRUE(table.renew("b", 30, kT0 + std::chrono::milliseconds(500)).has_value());
  EXPECT_FALSE(table.renew("c", 30, kT0 + std::chrono::seconds(100)).has_value());
  EXPECT_EQ(at(120, "c"), "198.18.0.4") << "b was answered least recently and its hold has ended";
  EXPECT_EQ(table.lookup(ip("198.18.0.3")).value_or(""), "");
  EXPECT_EQ(at(200, "d"), "refused") << "a was answered again at 100 s: held until 220 s";
  EXPECT_EQ(at(220, "d"), "198.18.0.5");
  EXPECT_EQ(table.lookup(ip("198.18.0.2")).value_or(""), "");
  EXPECT_EQ(table.num_names(), 2u);

  // The largest TTL the configuration takes holds for a week, not for centuries.
  FakeIpTable patient(1, UINT32_MAX);
  ASSERT_TRUE(patient.assign("a", UINT32_MAX, kT0).has_value());
  EXPECT_FALSE(patient.assign("b", UINT32_MAX, kT0 + FakeIpTable::kMaxHold - std::chrono::seconds(1)).has_value());
  EXPECT_TRUE(patient.assign("b", UINT32_MAX, kT0 + FakeIpTable::kMaxHold).has_value());
}

TEST(FakeIpTable, AgreesWithANaiveModelOnRandomNames) {
  // The model: a list of (name, address), least recently answered first, trimmed from the front.
  // No address is handed out twice while fewer than the range's addresses were used.
  std::mt19937 rng(7);
  for (std::size_t capacity : {0u, 1u, 2u, 5u, 40u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    FakeIpTable table(capacity);
    std::vector<std::pair<std::string, std::string>> model;
    std::uint32_t next = 2;
    for (int i = 0; i < 2000; ++i) {
      std::string name = "h" + std::to_string(rng() % 60);
      if (rng() % 4 == 0) name[0] = 'H';
      std::string lowered = name;
      lowered[0] = 'h';
      const auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == lowered; });
      std::string expected;
      if (it != model.end()) {
        expected = it->second;
        std::rotate(it, it + 1, model.end());  // now the most recently answered
      } else {
        if (!model.empty() && model.size() >= capacity) model.erase(model.begin());
        expected = IpAddress::v4(198, 18, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next))
                       .to_string();
        ++next;
        model.emplace_back(lowered, expected);
      }
      ASSERT_EQ(assign_unheld(table, name), expected) << name;
    }
    for (const auto& [name, address] : model) EXPECT_EQ(table.lookup(ip(address)).value_or(""), name);
    EXPECT_EQ(table.num_names(), model.size());
  }
}

TEST(FakeIpTable, ManyThreadsAgreeOnEveryNamesAddress) {
  FakeIpTable table(1000);
  constexpr int kThreads = 4;
  std::vector<std::map<std::string, std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string name = "n" + std::to_string((i * 7 + t) % 300);
        const IpAddress address = table.assign(name, 30, kT0).value();
        seen[t][name] = address.to_string();
        (void)table.lookup(address);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 300 names fit, so nobody was evicted and each name has one address for every thread.
  for (int t = 1; t < kThreads; ++t) {
    for (const auto& [name, address] : seen[t]) {
      if (seen[0].contains(name)) {
        EXPECT_EQ(seen[0].at(name), address) << name;
      }
    }
  }
  EXPECT_EQ(table.num_names(), 300u);
}

TEST(FakeIpTable, RangeTest) {
  for (const char* in : {"198.18.0.0", "198.18.0.1", "198.19.255.255", "198.19.0.7"}) {
    EXPECT_TRUE(FakeIpTable::in_fake_range(ip(in))) << in;
  }
  for (const char* out : {"198.17.255.255", "198.20.0.0", "10.0.0.1", "::ffff:198.18.0.2"}) {
    EXPECT_FALSE(FakeIpTable::in_fake_range(ip(out))) << out;
  }
}

}  // namespace
}  // namespace ivek::dns
