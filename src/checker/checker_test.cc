/*
 * Table test of Checker's hysteresis: a scripted inner check returns preset results in order, and
 * each case compares the sequence of MayClaim answers with the expected one.
 */
#include "checker/checker.h"

#include <gtest/gtest.h>

#include <deque>

namespace quillbay::checker {
namespace {

// Each Passes call consumes the front result, so a case lists one inner result per MayClaim call.
struct Scripted : driver::ConstraintCheck {
  std::deque<bool> results;
  bool Passes(const Context&) override {
    bool r = results.front();
    results.pop_front();
    return r;
  }
};

TEST(CheckerTest, Hysteresis) {
  struct Case {
    int threshold;
    std::deque<bool> inner;
    std::vector<bool> want;
  } cases[] = {
      {3, {false, false, false, true}, {true, true, false, true}},
      {3,
       {false, false, false, false, false, true, true},
       {true, true, false, false, false, true, true}},
      {2, {false, true, false, false}, {true, true, true, false}},
      {0, {true, false, true}, {false, false, false}},
  };
  // Example, threshold 2 with inner false, true, false, false: the count goes 1, 0, 1, 2, giving
  // true, true, true, false. With threshold 0 the count can never rise and 0 < 0 is false, so
  // every answer is false.
  for (const auto& c : cases) {
    auto inner = std::make_shared<Scripted>();
    inner->results = c.inner;
    Checker checker(inner, c.threshold);
    std::vector<bool> got;
    for (size_t i = 0; i < c.want.size(); ++i)
      got.push_back(checker.MayClaim(Context::Background()));
    EXPECT_EQ(got, c.want) << "threshold " << c.threshold;
  }
}

}  // namespace
}  // namespace quillbay::checker
