// A named HTTP/1.1 server for the admin API: a connection-tracking listener, 55-second read and
// write timeouts, graceful shutdown within a grace period, and registration with the system
// runner as a service and a metric producer.
//
//   auto server = httpserver::Load(ctx, sys, "admin", ":7623", handler);  // bound, not serving
//   ... sys.Run(ctx, delay) runs server->Serve until the run ends.
//
// The HTTP library stays inside server.cc; handlers see the records of http.h.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpserver/http.h"
#include "common/mutex.h"
#include "common/system/system.h"

namespace quillbay::httpserver {

class TrackedListener;

// A connection counted by its listener until Close.
class TrackedConnection {
 public:
  TrackedConnection() = default;
  TrackedConnection(std::shared_ptr<TrackedListener> l, std::string host)
      : l_(std::move(l)), host_(std::move(host)) {}
  TrackedConnection(TrackedConnection&& o) noexcept = default;
  TrackedConnection& operator=(TrackedConnection&& o) noexcept;
  ~TrackedConnection() { Close(); }

  // Uncounts the connection; later calls do nothing.
  void Close();

 private:
  std::shared_ptr<TrackedListener> l_;
  std::string host_;
};

// The connection counters of a listener. Thread-safe: accepting and closing take the write lock,
// Gauges the read lock.
class TrackedListener final : public system::MetricProducer,
                              public std::enable_shared_from_this<TrackedListener> {
 public:
  explicit TrackedListener(std::string name) : name_(std::move(name)) {}

  // Counts a connection accepted from remote_host (without port or IPv6 brackets).
  TrackedConnection Accept(std::string remote_host);

  // name + "-listener".
  std::string MetricName() override { return name_ + "-listener"; }
  // "number_of_remotes", "total_connections", "active_connections",
  // "max_connections_per_remote", "min_connections_per_remote".
  std::map<std::string, double> Gauges(const Context& ctx) override;

 private:
  friend class TrackedConnection;
  void Closed(const std::string& host);

  const std::string name_;
  SharedMutex mu_;
  int64_t accepted_ GUARDED_BY(mu_) = 0;
  int64_t active_conn_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> remotes_ GUARDED_BY(mu_);  // open connections per host
};

class HTTPServer {
 public:
  class Impl;
  explicit HTTPServer(std::unique_ptr<Impl> impl);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves until ctx ends, then shuts down gracefully: no new connections, requests in progress
  // finish within the grace period ("server shutdown failed: ..." when they do not, after which
  // the remaining connections are closed). A serving failure other than the shutdown is returned
  // and also starts the shutdown. Call once.
  Error Serve(const Context& ctx);

  // The bound address ("127.0.0.1:40123", "[::]:7623").
  std::string Address() const;
  const std::shared_ptr<TrackedListener>& Listener() const;
  Duration Grace() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds a listener on network ("tcp", "tcp4" or "tcp6"; empty means "tcp") and address
// ("host:port"; an empty host means every interface, port 0 a free port). grace zero means 10
// seconds. Errors: the listen error ("listen tcp 127.0.0.1:80: bind: permission denied"), also
// recorded on the span "server: new-server <name>".
Result<std::shared_ptr<HTTPServer>> New(const Context& ctx, const std::string& name,
                                        const std::string& address, Handler handler,
                                        const std::string& network = "", Duration grace = {});

// New, then registers Serve as a service of sys and the listener as its metric producer.
// Error: "error starting \"<name>\" server" (the cause is on New's span only).
Result<std::shared_ptr<HTTPServer>> Load(const Context& ctx, system::System& sys,
                                         const std::string& name, const std::string& address,
                                         Handler handler, const std::string& network = "",
                                         Duration grace = {});

}  // namespace quillbay::httpserver
