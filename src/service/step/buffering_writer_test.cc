#include "service/step/buffering_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillbay::step {
namespace {

// Records every chunk; fails the calls whose numbers (0-based) are listed.
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(std::vector<int> fail = {}) : fail_(std::move(fail)) {}
  Error Write(std::string_view data) override {
    MutexLock lock(mu_);
    int n = static_cast<int>(chunks_.size());
    chunks_.emplace_back(data);
    for (int f : fail_) {
      if (f == n) return failure;
    }
    return Error();
  }
  std::vector<std::string> Chunks() const {
    MutexLock lock(mu_);
    return chunks_;
  }
  const Error failure = Error::New("output refused");

 private:
  std::vector<int> fail_;
  mutable Mutex mu_;
  std::vector<std::string> chunks_ GUARDED_BY(mu_);
};

std::vector<size_t> Sizes(const std::vector<std::string>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

// A write returns once the buffer holds it and what overflowed was forwarded.
void Sync(BufferingWriter& w) { ASSERT_FALSE(w.Write("")); }

// No tick ever comes: chunks are forwarded only when the buffer overflows and on Close.
constexpr Duration kNever = std::chrono::hours(24);

// Runs the forwarding of the ticks. Destroyed at exit, which joins the threads that ended idle.
WorkPool& Pool() {
  static WorkPool pool({});
  return pool;
}

TEST(BufferingWriterTest, BufferSize) {
  struct Case {
    const char* name;
    int buffer_size;
    size_t write;
    std::vector<size_t> before_close;
  };
  const Case cases[] = {
      {"zero means 4096, a write of it stays buffered", 0, 4096, {}},
      {"zero means 4096, one byte more goes at once", 0, 4097, {4097}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock;
    auto sink = std::make_shared<RecordingSink>();
    BufferingWriter w(sink, kNever, c.buffer_size, Pool(), clock);
    ASSERT_FALSE(w.Write(std::string(c.write, 'x')));
    Sync(w);
    EXPECT_EQ(Sizes(sink->Chunks()), c.before_close);
    ASSERT_FALSE(w.Close());
    size_t total = 0;
    for (size_t n : Sizes(sink->Chunks())) total += n;
    EXPECT_EQ(total, c.write);  // Close forwards the rest
  }
}

// A tick is set only while something waits in the buffer, at the next point of the grid that
// starts at creation, whatever the wall clock does; a quiet writer has no timer at all.
TEST(BufferingWriterTest, TicksComeOnlyForBufferedBytesAndStayOnTheirGrid) {
  SimulatedClock clock;
  const MonoTime start = clock.Monotonic();
  auto sink = std::make_shared<RecordingSink>();
  BufferingWriter w(sink, std::chrono::seconds(1), 100, Pool(), clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  const std::chrono::hours steps[] = {std::chrono::hours(-24), std::chrono::hours(24)};
  for (int i = 0; i < 2; ++i) {
    clock.Advance(std::chrono::milliseconds(300));
    clock.SetWallTime(clock.Now() + steps[i]);
    ASSERT_FALSE(w.Write(std::string(1, static_cast<char>('a' + i))));
    EXPECT_TRUE(clock.AwaitTimerAt(start + std::chrono::seconds(i + 1), Duration(0)))
        << "after a step of " << steps[i].count() << "h";
    clock.Advance(start + std::chrono::seconds(i + 1) - clock.Monotonic());  // the tick
    for (int k = 0; k < 1000 && sink->Chunks().size() < static_cast<size_t>(i + 1); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sink->Chunks().size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(clock.PendingTimers(), 0u);  // nothing buffered: no tick
  }
}

TEST(BufferingWriterTest, FirstForwardingErrorSticks) {
  SimulatedClock clock;
  auto sink = std::make_shared<RecordingSink>(std::vector<int>{0});
  BufferingWriter w(sink, kNever, 4, Pool(), clock);
  EXPECT_FALSE(w.Write("abcdefgh"));  // larger than the buffer: forwarded at once, and refused
  EXPECT_FALSE(w.Write("ij"));        // still accepted, never forwarded
  EXPECT_FALSE(w.Write("klmnop"));
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(sink->Chunks(), std::vector<std::string>{"abcdefgh"});
}

TEST(BufferingWriterTest, ClosedIsFinal) {
  SimulatedClock clock;
  auto sink = std::make_shared<RecordingSink>();
  {
    BufferingWriter dropped(sink, kNever, 64, Pool(), clock);
    ASSERT_FALSE(dropped.Write("left in the buffer"));
  }  // the destructor closes: the rest is forwarded and the flush activity joined
  EXPECT_EQ(sink->Chunks(), std::vector<std::string>{"left in the buffer"});

  BufferingWriter w(sink, kNever, 64, Pool(), clock);
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(w.Write("late"), ErrBufferingWriterClosed());
  EXPECT_EQ(w.Write("late").Message(), "BufferingWriter was closed");
  EXPECT_EQ(sink->Chunks().size(), 1u);
}

}  // namespace
}  // namespace quillbay::step
