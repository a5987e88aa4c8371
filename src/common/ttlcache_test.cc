/*
 * Tests TTLCache on a SimulatedClock: expiry at set time plus ttl no matter how often entries are
 * read, indifference to wall-clock steps, and removal by the background loop once per interval. It
 * also checks that Stop ends the loop for good. The fixture records when the loop last armed its
 * timer, so each pass can be driven exactly.
 */
#include "common/ttlcache.h"

#include <gtest/gtest.h>

#include <string>

namespace quillbay {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class TTLCacheTest : public ::testing::Test {
 protected:
  // Runs one pass of the expiry loop: wait until it sleeps, wake it, and wait until it sleeps
  // again (it re-arms its timer only after the pass).
  void RunLoopOnce() {
    ASSERT_TRUE(clock_.AwaitTimers(1));
    // Advances only what is left of the interval: with the loop armed at 0s and the clock already
    // at 4s, this moves 56s.
    clock_.Advance(kInterval - clock_.Since(loop_armed_));
    ASSERT_TRUE(clock_.AwaitTimers(1));
    loop_armed_ = clock_.Monotonic();
  }

  static constexpr Duration kTTL = seconds(10);
  static constexpr Duration kInterval = minutes(1);
  SimulatedClock clock_;
  // Declared before cache_, so it reads about when the loop first arms. cache_ is declared last,
  // so it is destroyed first and its loop stops before clock_ goes.
  MonoTime loop_armed_ = clock_.Monotonic();
  TTLCache<std::string, int> cache_{kTTL, kInterval, clock_};
};

// a expires at 10s, b at 14s and c at 304s. Reset at 10s, b lasts to 20s. Len counts expired a
// plus b.
TEST_F(TTLCacheTest, EntriesExpireAtTheirTimeAndReadsDoNotExtendIt) {
  cache_.Set("a", 1);
  clock_.Advance(seconds(4));
  cache_.Set("b", 2);
  cache_.Set("c", 3, minutes(5));
  clock_.Advance(seconds(5));
  EXPECT_EQ(cache_.Get("a"), 1);  // 9s old
  clock_.Advance(seconds(1));
  EXPECT_EQ(cache_.Get("a"), std::nullopt) << "the read at 9s must not extend it";
  EXPECT_EQ(cache_.Get("b"), 2);
  cache_.Set("b", 20);  // a new entry: a new time to live
  clock_.Advance(seconds(9));
  EXPECT_EQ(cache_.Get("b"), 20);
  EXPECT_EQ(cache_.Get("c"), 3);
  cache_.Delete("c");
  EXPECT_EQ(cache_.Get("c"), std::nullopt);
  EXPECT_EQ(cache_.Len(), 2u) << "expired entries stay until the loop runs";
}

TEST_F(TTLCacheTest, WallClockStepsNeitherExpireNorReviveEntries) {
  cache_.Set("a", 1);
  // Only monotonic time counts, so a lives through both wall steps until Advance reaches its 10s.
  clock_.SetWallTime(clock_.Now() + std::chrono::hours(24));
  EXPECT_EQ(cache_.Get("a"), 1);
  clock_.SetWallTime(clock_.Now() - std::chrono::hours(48));
  clock_.Advance(kTTL);
  EXPECT_EQ(cache_.Get("a"), std::nullopt);
}

// The first pass at 60s drops old (expired at 10s). Passes at 120, 180, 240 and 300s follow, and
// the last drops long because now equals its expiry.
TEST_F(TTLCacheTest, LoopRemovesExpiredEntries) {
  cache_.Set("old", 1);
  cache_.Set("long", 2, minutes(5));
  RunLoopOnce();
  EXPECT_EQ(cache_.Len(), 1u);
  EXPECT_EQ(cache_.Get("long"), 2);
  for (int i = 0; i < 4; ++i) RunLoopOnce();
  EXPECT_EQ(cache_.Len(), 0u);
}

TEST_F(TTLCacheTest, StopJoinsTheLoop) {
  cache_.Set("a", 1);
  // Stop is called while the loop sleeps; no pending timer afterwards shows the sleep was
  // cancelled and not merely outlived.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  cache_.Stop();
  cache_.Stop();  // harmless
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(minutes(10));
  EXPECT_EQ(cache_.Len(), 1u) << "no loop runs after Stop";
  EXPECT_EQ(cache_.Get("a"), std::nullopt);
}

}  // namespace
}  // namespace quillbay
