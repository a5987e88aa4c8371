// Turns many small writes into few writes of the target: bytes are gathered in a fixed-size
// buffer by one flush activity and forwarded when the buffer fills and on every flush tick.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/chan.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/sink.h"

namespace quillbay::step {

// "BufferingWriter was closed": the error of writes after Close.
const Error& ErrBufferingWriterClosed();

// A fixed-size buffer in front of a sink. Writes accumulate; a write that does not fit fills
// the buffer up, forwards it as one chunk and goes on with the rest; a rest larger than the
// whole buffer meeting an empty buffer is forwarded directly as one chunk. The first
// forwarding error sticks: nothing more is forwarded and every later call reports it. Not
// thread-safe.
class BufferedSink final : public Sink {
 public:
  // capacity <= 0 means 4096 bytes.
  BufferedSink(std::shared_ptr<Sink> target, int capacity);

  Error Write(std::string_view data) override;
  // Forwards what is buffered as one chunk; nothing happens when the buffer is empty.
  Error Flush();
  size_t Capacity() const { return capacity_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  std::shared_ptr<Sink> target_;
  size_t capacity_;
  std::string buf_;
  Error err_;
};

// Hands every write to a single flush activity, so that chunks keep the order in which writes
// were handed over; the activity forwards the buffer every flush period, counted from
// creation. Safe for any number of concurrent writers.
class BufferingWriter final : public Sink {
 public:
  // Starts the flush activity (a period below 1 ms counts as 1 ms). buffer_size <= 0 means 4096.
  // Forwarding errors are not reported: the first one drops the rest of the output.
  BufferingWriter(std::shared_ptr<Sink> target, Duration flush_period, int buffer_size,
                  Clock& clock = Clock::Real());
  // Closes the writer.
  ~BufferingWriter() override;
  BufferingWriter(const BufferingWriter&) = delete;
  BufferingWriter& operator=(const BufferingWriter&) = delete;

  // Copies data and hands it to the flush activity, waiting until it takes it. Success means
  // the bytes were accepted (forwarding errors are not reported here);
  // ErrBufferingWriterClosed() after Close.
  Error Write(std::string_view data) override;
  // Waits for writes in progress, forwards everything buffered and stops the flush activity.
  // Later writes fail. Always succeeds; a second Close does nothing.
  Error Close();

 private:
  void Loop();
  void OnTick() EXCLUDES(tick_mu_);
  void StopTicks() EXCLUDES(tick_mu_);

  std::shared_ptr<BufferedSink> w_;
  const Duration flush_period_;
  Clock& clock_;
  Chan<std::string> data_;  // hand-over of copied writes to the flush activity
  Chan<bool> shutdown_;     // hand-over of the close request
  Chan<bool> ticks_{1};     // a tick not yet taken; further ones are dropped meanwhile
  std::thread flusher_;

  // The tick timer re-arms itself from its own call, so ticks stay on a fixed grid from
  // creation however late the flush activity takes them.
  Mutex tick_mu_;
  bool ticking_ GUARDED_BY(tick_mu_) = true;
  MonoTime next_tick_ GUARDED_BY(tick_mu_);
  std::unique_ptr<Timer> tick_timer_ GUARDED_BY(tick_mu_);

  SharedMutex mu_;  // shared by writers, exclusive for Close
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quillbay::step
