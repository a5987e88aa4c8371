#include "service/step/buffering_writer.h"

#include <algorithm>
#include <utility>

namespace quillbay::step {

namespace {
constexpr int kDefaultBufferSize = 4096;
}  // namespace

const Error& ErrBufferingWriterClosed() {
  static const Error err = Error::New("BufferingWriter was closed");
  return err;
}

BufferedSink::BufferedSink(std::shared_ptr<Sink> target, int capacity)
    : target_(std::move(target)),
      capacity_(static_cast<size_t>(capacity > 0 ? capacity : kDefaultBufferSize)) {}

Error BufferedSink::Write(std::string_view data) {
  while (!err_ && data.size() > capacity_ - buf_.size()) {
    if (buf_.empty()) {
      // Copying a write larger than the whole buffer would only split it.
      err_ = target_->Write(data);
      data = {};
    } else {
      size_t n = capacity_ - buf_.size();
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      (void)Flush();  // a failure sticks in err_ and is returned below
    }
  }
  if (err_) return err_;
  buf_.append(data);
  return Error();
}

Error BufferedSink::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return Error();
  err_ = target_->Write(buf_);
  // Released, not just emptied (swapped: assigning an empty string keeps the buffer): a step
  // that is quiet most of its time (a task's lifecycle step while the task runs) holds none.
  std::string().swap(buf_);
  return err_;
}

BufferingWriter::BufferingWriter(std::shared_ptr<Sink> target, Duration flush_period,
                                 int buffer_size, WorkPool& pool, Clock& clock)
    : flush_period_(std::max(flush_period, Duration(std::chrono::milliseconds(1)))),
      clock_(clock),
      start_(clock.Monotonic()),
      w_(std::make_shared<BufferedSink>(std::move(target),
                                        buffer_size > 0 ? buffer_size : kDefaultBufferSize)),
      tick_(clock, pool, [this] { Flush(); }) {}

BufferingWriter::~BufferingWriter() { (void)Close(); }  // Close always succeeds

Error BufferingWriter::Write(std::string_view data) {
  ReaderMutexLock lock(mu_);
  if (closed_) return ErrBufferingWriterClosed();
  bool waiting = false;
  {
    MutexLock forward(forward_mu_);
    // A forwarding error sticks in w_ and drops the rest of the output; the step is best effort
    // and has nobody to report to.
    (void)w_->Write(data);
    waiting = w_->Buffered() > 0;
  }
  if (waiting) ArmTick();
  return Error();
}

Error BufferingWriter::Close() {
  WriterMutexLock lock(mu_);
  if (closed_) return Error();
  tick_.Stop();
  Flush();
  closed_ = true;
  return Error();
}

void BufferingWriter::ArmTick() {
  // The next point of the grid after now; ticks missed meanwhile are not made up.
  const MonoTime now = clock_.Monotonic();
  const MonoTime next = start_ + ((now - start_) / flush_period_ + 1) * flush_period_;
  tick_.Arm(next - now);
}

void BufferingWriter::Flush() {
  MutexLock forward(forward_mu_);
  (void)w_->Flush();
}

}  // namespace quillbay::step
