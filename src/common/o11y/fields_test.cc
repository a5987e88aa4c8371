/*
 * Checks Fields against std::map in randomized rounds with a fixed seed. Each round fills two
 * Fields with the same Set calls as two model maps, then applies MergeUnder, MergeOver or Erase by
 * round number. It then compares iteration order, contents and Find results with the model.
 */
#include "common/o11y/fields.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace quillbay::o11y {
namespace {

// Keys that share long prefixes, differ past the eighth byte, or only in length.
const std::vector<std::string> kKeys = {
    "a",
    "ab",
    "abcdefgh",
    std::string("abcdefgh\0", 9),
    "abcdefghi",
    "abcdefgz",
    "app.task_id",
    "app.task_idx",
    "service",
    "service.name",
    "service_name",
    "meta.local_hostname",
    "meta.type",
    "trace.trace_id",
    "trace.span_id",
    "trace.parent_id",
    "\xff",
    "",
    "name",
    "duration_ms",
};

using Model = std::map<std::string, int64_t>;

// Iteration must be strictly ascending, so a duplicate key or a misplaced slot fails here. The
// size check catches entries the walk skipped.
Model Contents(const Fields& f) {
  Model m;
  std::string last;
  bool first = true;
  for (const auto& [key, value] : f) {
    EXPECT_TRUE(first || last < key) << "out of order: " << last << " then " << key;
    first = false;
    last = key;
    m[key] = std::get<int64_t>(value.get());
  }
  EXPECT_EQ(m.size(), f.size());
  return m;
}

// Random operations against a std::map model, with a fixed seed.
TEST(FieldsTest, BehavesLikeASortedMap) {
  std::mt19937 rng(7);
  auto key = [&] { return kKeys[rng() % kKeys.size()]; };
  for (int round = 0; round < 200; ++round) {
    Fields f, other;
    Model fm, om;
    for (int i = 0; i < 12; ++i) {
      std::string k = key();
      int64_t v = static_cast<int64_t>(rng() % 1000);
      f.Set(k, v);
      fm[k] = v;
      k = key();
      other.Set(k, -v);
      om[k] = -v;
    }
    // Cycles the three operations, so over 200 rounds each runs 66 or 67 times.
    switch (round % 3) {
      case 0:
        f.MergeUnder(other);
        for (auto& [k, v] : om) fm.emplace(k, v);  // ours wins
        break;
      case 1:
        f.MergeOver(other);
        for (auto& [k, v] : om) fm[k] = v;  // theirs wins
        break;
      case 2: {
        std::string k = key();
        EXPECT_EQ(f.Erase(k), fm.erase(k) == 1);
        break;
      }
    }
    ASSERT_EQ(Contents(f), fm) << "round " << round;
    // Every known key is looked up, present or not, so misses for absent keys are checked as well
    // as hits.
    for (const auto& k : kKeys) {
      const Value* v = f.Find(k);
      ASSERT_EQ(v != nullptr, fm.count(k) == 1) << k;
      if (v) {
        EXPECT_EQ(std::get<int64_t>(v->get()), fm[k]);
      }
    }
  }
}

}  // namespace
}  // namespace quillbay::o11y
