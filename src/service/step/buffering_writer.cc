#include "service/step/buffering_writer.h"

#include <algorithm>
#include <mutex>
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
      capacity_(static_cast<size_t>(capacity > 0 ? capacity : kDefaultBufferSize)) {
  buf_.reserve(capacity_);
}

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
  // After an error the rest of the output is dropped, so the buffer is no longer needed.
  buf_.clear();
  return err_;
}

BufferingWriter::BufferingWriter(std::shared_ptr<Sink> target, Duration flush_period,
                                 int buffer_size, Clock& clock)
    : w_(std::make_shared<BufferedSink>(std::move(target),
                                        buffer_size > 0 ? buffer_size : kDefaultBufferSize)),
      flush_period_(std::max(flush_period, Duration(std::chrono::milliseconds(1)))),
      clock_(clock) {
  {
    MutexLock lock(tick_mu_);
    next_tick_ = clock_.Monotonic() + flush_period_;
    tick_timer_ = clock_.AfterFunc(flush_period_, [this] { OnTick(); });
  }
  flusher_ = std::thread([this] { Loop(); });
}

BufferingWriter::~BufferingWriter() { (void)Close(); }  // Close always succeeds

Error BufferingWriter::Write(std::string_view data) {
  ReaderMutexLock lock(mu_);
  if (closed_) return ErrBufferingWriterClosed();
  // The flush activity runs until Close, which waits for this lock: the hand-over completes.
  (void)data_.Send(Context::Background(), std::string(data));
  return Error();
}

Error BufferingWriter::Close() {
  WriterMutexLock lock(mu_);
  if (closed_) return Error();
  (void)shutdown_.Send(Context::Background(), true);  // never closed; the activity is there
  flusher_.join();                                    // it answers the request by ending
  StopTicks();
  closed_ = true;
  return Error();
}

void BufferingWriter::OnTick() {
  MutexLock lock(tick_mu_);
  if (!ticking_) return;
  ticks_.TrySend(true);
  // Ticks missed while the timer ran late are skipped, not queued.
  const MonoTime now = clock_.Monotonic();
  do {
    next_tick_ += flush_period_;
  } while (next_tick_ <= now);
  // Replacing the running timer is safe: stopping a call from inside itself does not wait.
  tick_timer_ = clock_.AfterFunc(next_tick_ - now, [this] { OnTick(); });
}

void BufferingWriter::StopTicks() {
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(tick_mu_);
    ticking_ = false;
    timer = std::move(tick_timer_);
  }
  timer.reset();  // waits for a call in progress, which then sees ticking_ false
}

void BufferingWriter::Loop() {
  for (;;) {
    std::string chunk;
    auto fired = Select(Context::Background(), OnReceive(shutdown_, [](bool) {}),
                        OnReceive(data_, [&](std::string c) { chunk = std::move(c); }),
                        OnReceive(ticks_, [](bool) {}));
    // A forwarding error sticks in w_ and drops the rest of the output; the step is best effort
    // and has nobody to report to.
    if (!fired.ok() || *fired == 0) {
      (void)w_->Flush();
      return;
    }
    (void)(*fired == 1 ? w_->Write(chunk) : w_->Flush());
  }
}

}  // namespace quillbay::step
