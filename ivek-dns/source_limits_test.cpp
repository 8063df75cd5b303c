// The per-sender limits with time moved by hand: the new-name bucket of each sender, and the
// senders beyond the remembered ones, who share a bucket until idle senders are forgotten.
#include "ivek-dns/source_limits.h"

#include <gtest/gtest.h>

namespace ivek::dns {
namespace {

const SteadyTime kT0 = SteadyTime{} + std::chrono::hours(1);

SocketAddress sender(std::size_t n) {
  return {IpAddress::v4(127, 0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8)),
          static_cast<std::uint16_t>(n)};
}

TEST(SourceLimits, SendersBeyondTheRememberedOnesShareABucket) {
  SourceLimits limits({.new_name_burst = 1, .new_names_per_sec = 1});
  for (std::size_t i = 0; i < SourceLimits::kMaxTrackedSources; ++i) {
    ASSERT_TRUE(limits.take_new_name(sender(i), kT0));
  }
  EXPECT_FALSE(limits.take_new_name(sender(0), kT0)) << "its burst is used up";
  const SocketAddress late = sender(SourceLimits::kMaxTrackedSources);
  const SocketAddress later = sender(SourceLimits::kMaxTrackedSources + 1);
  EXPECT_TRUE(limits.take_new_name(late, kT0)) << "the shared bucket starts full";
  EXPECT_FALSE(limits.take_new_name(later, kT0)) << "and is shared";
  // A second later every remembered bucket is full again, so they are forgotten and the newcomer
  // gets a bucket of its own.
  EXPECT_TRUE(limits.take_new_name(later, kT0 + std::chrono::seconds(1)));
  EXPECT_FALSE(limits.take_new_name(later, kT0 + std::chrono::seconds(1)));
  EXPECT_TRUE(limits.take_new_name(late, kT0 + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace ivek::dns
