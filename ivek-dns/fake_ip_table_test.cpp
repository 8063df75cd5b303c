#include "ivek-dns/fake_ip_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

namespace ivek::dns {
namespace {

IpAddress ip(std::string_view text) { return *parse_ip_address(text); }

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
      EXPECT_EQ(table.assign(op.arg).to_string(), op.expected);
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
      {"asking again keeps the address and the place in the eviction order",
       2,
       {assign("a", "198.18.0.2"), assign("b", "198.18.0.3"), assign("a", "198.18.0.2"), assign("c", "198.18.0.4"),
        lookup("198.18.0.2", ""), lookup("198.18.0.3", "b")}},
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
  for (std::size_t i = 0; i + 1 < FakeIpTable::kNumAddresses; ++i) table.assign("n" + std::to_string(i));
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
  for (std::size_t i = 0; i < FakeIpTable::kNumAddresses; ++i) table.assign("n" + std::to_string(i));
  EXPECT_EQ(table.assign("n0").to_string(), "198.18.0.2");  // still there
  EXPECT_EQ(table.assign("wrapped").to_string(), "198.18.0.2");
  EXPECT_EQ(table.lookup(ip("198.18.0.2")).value_or(""), "wrapped");
  EXPECT_EQ(table.lookup(ip("198.18.0.3")).value_or(""), "n1");
  EXPECT_NE(table.assign("n0").to_string(), "198.18.0.2");
  EXPECT_EQ(table.num_names(), FakeIpTable::kNumAddresses);
}

TEST(FakeIpTable, AgreesWithANaiveModelOnRandomNames) {
  // The model: a list of (name, address) in assignment order, trimmed from the front.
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
      } else {
        if (!model.empty() && model.size() >= capacity) model.erase(model.begin());
        expected = IpAddress::v4(198, 18, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next))
                       .to_string();
        ++next;
        model.emplace_back(lowered, expected);
      }
      ASSERT_EQ(table.assign(name).to_string(), expected) << name;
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
        const IpAddress address = table.assign(name);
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
