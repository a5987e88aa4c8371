/*
 * Gives transports that only implement RoundTrip working Stream and StartStream calls. Stream
 * reads the whole answer first and hands the body over in one write. StartStream runs that
 * blocking Stream on a thread owned by a ThreadStream, and the handlers run on that thread. A
 * pause parks the thread until Resume and on_resume let it go on. The ended flag lets Wait return
 * once on_end has returned.
 */
#include "common/httpclient/transport.h"

#include <thread>

#include "common/httpclient/client.h"
#include "common/mutex.h"
#include "common/wakeup.h"

namespace quillbay::httpclient {
namespace {

// StartStream of a transport that has only blocking calls: Stream on a thread of its own.
class ThreadStream final : public AsyncStream {
 public:
  ThreadStream(Transport* transport, TransportRequest req, StreamOptions options,
               StreamHandlers handlers)
      : handlers_(std::move(handlers)) {
    // The stream owns a cancelable context derived from Background, so the stream is ended only by
    // Cancel or destruction.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // The thread uses this until it finishes; the destructor joins it before any member is
    // destroyed.
    thread_ = std::thread([this, transport, ctx = ctx, req = std::move(req), options] {
      BodySink sink(this, ctx);
      Error err =
          transport->Stream(ctx, req, options, [&](const ResponseHead& head) -> Result<Sink*> {
            if (Error e = handlers_.on_head(head)) return e;
            return static_cast<Sink*>(&sink);
          });
      // After a cancel, whatever error Stream returned is reported as Canceled().
      if (ctx.Err()) err = Canceled();
      handlers_.on_end(err);
      // ended_ is set only after on_end returns, so Wait cannot return earlier.
      MutexLock lock(mu_);
      ended_ = true;
      changed_.NotifyAll();
    });
  }
  ~ThreadStream() override {
    // Cancelling first wakes a paused thread and stops the transfer, so the join does not hang.
    Cancel();
    thread_.join();
  }

  void Resume() override {
    MutexLock lock(mu_);
    // resume_ is one flag, so several Resumes before the thread wakes count as one.
    resume_ = true;
    changed_.NotifyAll();
  }
  void Cancel() override { cancel_(); }
  void Wait() override {
    MutexLock lock(mu_);
    while (!ended_) changed_.Wait(mu_);
  }

 private:
  // Hands the body to the handler; a pause holds the stream's thread here until a resume that
  // on_resume lets through, or the end of the stream's context.
  class BodySink final : public Sink {
   public:
    BodySink(ThreadStream* s, const Context& ctx) : s_(s), ctx_(ctx) {}
    Error Write(std::string_view data) override {
      Result<BodyAction> action = s_->handlers_.on_body(data);
      if (!action.ok()) return action.error();
      if (*action == BodyAction::kContinue) return Error();
      // Ties the end of ctx to a Resume, so a Cancel also wakes the wait below.
      OnContextEnd wake(ctx_, [s = s_] { s->Resume(); });
      for (;;) {
        {
          MutexLock lock(s_->mu_);
          while (!s_->resume_) s_->changed_.Wait(s_->mu_);
          // Consumes the resume so that a later pause waits for a new one.
          s_->resume_ = false;
        }
        // Checking ctx first means a cancel while paused ends with ctx's error without calling
        // on_resume.
        if (Error err = ctx_.Err()) return err;
        Result<BodyAction> resumed = s_->handlers_.on_resume();
        if (!resumed.ok()) return resumed.error();
        // kPause loops back and waits for the next Resume.
        if (*resumed == BodyAction::kContinue) return Error();
      }
    }

   private:
    ThreadStream* s_;
    // Refers to the ctx captured by the thread's lambda, which outlives this sink.
    const Context& ctx_;
  };

  StreamHandlers handlers_;
  CancelFunc cancel_;
  Mutex mu_;
  CondVar changed_;
  bool resume_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Error Transport::Stream(const Context& ctx, const TransportRequest& req,
                        const StreamOptions& options, const HeadHandler& on_head) {
  // Only options.trace is used; timeout, redirects and read size are ignored.
  Result<TransportResponse> response = RoundTrip(ctx, req, options.trace);
  if (!response.ok()) return response.error();
  // The reason comes from the status code's standard text, not from the server.
  ResponseHead head{response->status, std::string(StatusText(response->status)),
                    std::move(response->headers)};
  Result<Sink*> sink = on_head(head);
  if (!sink.ok()) return sink.error();
  // A null sink discards the body, and an empty body gets no Write.
  if (*sink == nullptr || response->body.empty()) return Error();
  return (*sink)->Write(response->body);
}

std::unique_ptr<AsyncStream> Transport::StartStream(const TransportRequest& req,
                                                    const StreamOptions& options,
                                                    StreamHandlers handlers) {
  // The stream keeps the raw transport pointer, so the transport must outlive it.
  return std::make_unique<ThreadStream>(this, req, options, std::move(handlers));
}

}  // namespace quillbay::httpclient
