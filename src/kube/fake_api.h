// Test doubles of the Kubernetes client: a watch the test feeds, and an API whose every call
// fails with "unused" until a test overrides it. Tests only.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kube/client.h"

namespace quillbay::k8s::testing {

// A watch whose events the test sends; End closes it as the server would. With capacity 0,
// Send returns only once the reader took the event.
class FakeWatch final : public Watch {
 public:
  explicit FakeWatch(std::vector<WatchEvent> events = {}, bool ends = false, size_t capacity = 1024)
      : events_(capacity) {
    for (WatchEvent& e : events) (void)events_.TrySend(std::move(e));
    if (ends) events_.Close();
  }
  Chan<WatchEvent>& Events() override { return events_; }
  void Stop() override { events_.Close(); }
  Error Err() override { return Error(); }

  Error Send(const Context& ctx, WatchEvent event) { return events_.Send(ctx, std::move(event)); }
  void End() { events_.Close(); }

 private:
  Chan<WatchEvent> events_;
};

// A watch of callbacks whose events the test hands to the handlers on the test's own thread, as
// the real client hands them over on its thread.
class HandlerWatch final : public Watch {
 public:
  explicit HandlerWatch(WatchHandlers handlers) : handlers_(std::move(handlers)) {
    closed_.Close();
  }
  void Deliver(WatchEvent e) { handlers_.on_event(std::move(e)); }
  // The server ends the watch: on_end, once.
  void End() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
    }
    handlers_.on_end(Error());
  }
  Chan<WatchEvent>& Events() override { return closed_; }
  void Stop() override { End(); }
  Error Err() override { return Error(); }

 private:
  WatchHandlers handlers_;
  Chan<WatchEvent> closed_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

class FakeAPI : public API {
 public:
  static Error Unused() { return Error::New("unused"); }

  Result<ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
  Result<nlohmann::json> Get(const Context&, const Resource&, const std::string&,
                             const std::string&) override {
    return Unused();
  }
  Result<nlohmann::json> Create(const Context&, const Resource&, const std::string&,
                                const nlohmann::json&) override {
    return Unused();
  }
  Error Delete(const Context&, const Resource&, const std::string&, const std::string&,
               const DeleteOptions&) override {
    return Unused();
  }
  Result<nlohmann::json> List(const Context&, const Resource&, const std::string&,
                              const ListOptions&) override {
    return Unused();
  }
  Result<std::unique_ptr<Watch>> StartWatch(const Context&, const Resource&, const std::string&,
                                            const ListOptions&) override {
    return Unused();
  }
};

}  // namespace quillbay::k8s::testing
