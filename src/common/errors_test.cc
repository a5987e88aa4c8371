/*
 * Tests for the error library. Wrapping and joining keep both the message chain and the identity
 * of every cause, so Is matches a sentinel by identity rather than by text. As finds a typed node
 * through wrappers and joins, while AsExact inspects only the node it is given. A node may
 * override Is to claim a sentinel, Result never treats an empty Error as success, and fmt prints
 * an empty error as "<nil>".
 */
#include "common/errors.h"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

// A typed node carrying an int code, used to check lookups by type with As and AsExact.
class StatusError final : public ErrorNode {
 public:
  explicit StatusError(int code) : code(code) {}
  std::string Message() const override { return "status " + std::to_string(code); }
  int code;
};

// A node that declares itself equal to a sentinel it does not wrap.
class LooksLike final : public ErrorNode {
 public:
  explicit LooksLike(Error target) : target_(std::move(target)) {}
  std::string Message() const override { return "looks like"; }
  // Compares against the stored target, so Is on this node succeeds for that one Error value and
  // for no other.
  bool Is(const Error& target) const override { return target == target_; }

 private:
  Error target_;
};

TEST(ErrorsTest, WrapKeepsTextAndCause) {
  Error sentinel = Error::New("no task claimed");
  Error wrapped = Wrap(Wrapf(sentinel, "claim {}", "default"), "error calling the runner API");
  EXPECT_EQ(wrapped.Message(), "error calling the runner API: claim default: no task claimed");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("no task claimed")));  // identity, not text
  EXPECT_FALSE(Wrap(Error(), "text"));                       // success stays success
}

TEST(ErrorsTest, JoinSeparatesByLineFeedAndMatchesEveryPart) {
  Error a = Error::New("a failed"), b = Errorf("b failed: {}", 3);
  // The empty Error in the middle is dropped, so the joined message has two lines rather than
  // three.
  Error joined = Join({a, Error(), Wrap(b, "ctx")});
  EXPECT_EQ(joined.Message(), "a failed\nctx: b failed: 3");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_FALSE(Join({Error(), Error()}));
  // Joining a single error gives back an error equal to that same error.
  EXPECT_EQ(Join({a}), a);
}

TEST(ErrorsTest, MatchByTypeThroughWrappingOrExactly) {
  Error status = Error::Make<StatusError>(404);
  Error wrapped = Wrap(Join({Error::New("other"), status}), "call");
  const StatusError* found = As<StatusError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 404);
  // The outermost node here is the Wrap, so AsExact finds nothing even though a StatusError sits
  // two levels inside.
  EXPECT_EQ(AsExact<StatusError>(wrapped), nullptr);
  EXPECT_NE(AsExact<StatusError>(status), nullptr);
  EXPECT_EQ(As<StatusError>(Error()), nullptr);
}

TEST(ErrorsTest, NodesMayDeclareThemselvesASentinel) {
  Error marker = Error::New("");
  EXPECT_TRUE(Is(Wrap(Error::Make<LooksLike>(marker), "x"), marker));
  // A fresh New("") is a different sentinel from marker, so the override's comparison fails.
  EXPECT_FALSE(Is(Error::Make<LooksLike>(marker), Error::New("")));
}

TEST(ErrorsTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(bad.value_or(3), 3);
  // An empty error never makes a successful-looking result.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
  // error() is still truthy, so the empty input was not stored as a successful state.
  EXPECT_TRUE(empty.error());
}

TEST(ErrorsTest, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("{}", Error::New("x")), "x");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace quillbay
