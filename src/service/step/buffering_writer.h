// Turns many small writes into few writes of the target: bytes are gathered in a fixed-size
// buffer and forwarded when the buffer fills and at the next flush tick.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/sink.h"
#include "common/workpool.h"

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

// Gathers writes in a fixed-size buffer in front of a sink and forwards it when it fills (on the
// writer's thread) and at the flush ticks, which lie on a grid of the flush period from
// creation. A tick is set only while something waits in the buffer, and its forwarding runs on a
// thread of the pool, so a quiet writer costs no thread and no timer. One lock keeps the buffer
// and its forwarding in order: chunks keep the order in which writes came. Safe for any number
// of concurrent writers.
class BufferingWriter final : public Sink {
 public:
  // A period below 1 ms counts as 1 ms; buffer_size <= 0 means 4096. Forwarding errors are not
  // reported: the first one drops the rest of the output. pool must outlive the writer.
  BufferingWriter(std::shared_ptr<Sink> target, Duration flush_period, int buffer_size,
                  WorkPool& pool, Clock& clock = Clock::Real());
  // Closes the writer.
  ~BufferingWriter() override;
  BufferingWriter(const BufferingWriter&) = delete;
  BufferingWriter& operator=(const BufferingWriter&) = delete;

  // Takes data into the buffer, forwarding what fills it. Success means the bytes were accepted
  // (forwarding errors are not reported here); ErrBufferingWriterClosed() after Close.
  Error Write(std::string_view data) override EXCLUDES(mu_);
  // Waits for writes in progress, forwards everything buffered and stops the ticks. Later writes
  // fail. Always succeeds; a second Close does nothing.
  Error Close() EXCLUDES(mu_);

 private:
  void ArmTick();
  void Flush() EXCLUDES(forward_mu_);

  const Duration flush_period_;
  Clock& clock_;
  const MonoTime start_;  // the ticks' grid

  Mutex forward_mu_;  // held while the buffer is written to or forwarded
  std::shared_ptr<BufferedSink> w_ GUARDED_BY(forward_mu_);

  PoolTimer tick_;  // armed while something waits in the buffer; stopped by Close

  SharedMutex mu_;  // shared by writers, exclusive for Close
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quillbay::step
