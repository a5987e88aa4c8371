// The Kubernetes API as the runner uses it: a thin client of the published REST API.
//
// API is the interface the driver codes against (tests substitute fakes); NewClient gives the
// real one over libcurl, sharing one TLS and credential set-up between REST calls and watches.
// Objects travel as JSON; failed calls give the StatusError and DecodeError of status.h.
//
//   std::shared_ptr<API> api = NewClient(rest_config).value();
//   Result<nlohmann::json> pod = api->Get(ctx, kPods, "ci", "task-1");
//   Result<std::unique_ptr<Watch>> w = api->StartWatch(ctx, kPods, "ci",
//                                                      {.field_selector = "metadata.name=task-1"});
//   Select(ctx, OnReceive((*w)->Events(), [&](WatchEvent e) { ... }), ...);
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"
#include "kube/rest_config.h"
#include "kube/watch_decoder.h"

namespace quillbay::k8s {

// A kind of object: where its REST paths are.
struct Resource {
  std::string group;  // empty for the core group
  std::string version;
  std::string plural;
  bool namespaced = true;
};

inline const Resource kPods{"", "v1", "pods", true};
inline const Resource kSecrets{"", "v1", "secrets", true};
inline const Resource kEvents{"", "v1", "events", true};
inline const Resource kServices{"", "v1", "services", true};
inline const Resource kNodes{"", "v1", "nodes", false};
inline const Resource kGateways{"gateway.networking.k8s.io", "v1", "gateways", true};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;  // watches: changes after this version; empty: from now
  bool allow_bookmarks = false;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Foreground", "Background", "Orphan"; empty: the server's
};

struct ServerVersion {
  std::string git_version;  // "v1.32.0"
  std::string platform;     // "linux/amd64"
};

// An open watch. Its events arrive on Events() in the server's order; the channel is closed when
// the watch ends: the server closed the stream, the connection broke, the stream held something
// that is not an event, Stop was called or the context given to StartWatch ended. Thread-safe;
// destroying it stops it.
class Watch {
 public:
  virtual ~Watch() = default;
  virtual Chan<WatchEvent>& Events() = 0;
  // Ends the watch and waits until its reader is done; Events() is closed after. Idempotent.
  virtual void Stop() = 0;
  // Why the watch ended, once Events() is closed: success for a clean end (server closed, Stop,
  // the context), else the broken connection or the malformed stream.
  virtual Error Err() = 0;
};

// Where the events of a watch go when it calls back rather than filling its channel. The
// handlers run one at a time, in the server's order, on a thread of the client's, and must be
// short and must not block.
struct WatchHandlers {
  std::function<void(WatchEvent&&)> on_event;
  // Once, last, when the watch ended: what Watch::Err gives then.
  std::function<void(const Error&)> on_end;
};

// The operations the runner asks of the API server. Namespace arguments are ignored for
// cluster-wide resources. Implementations are safe for concurrent use.
class API {
 public:
  virtual ~API() = default;

  // GET /version. Errors: transport failures, StatusError, DecodeError.
  virtual Result<ServerVersion> GetServerVersion(const Context& ctx) = 0;
  // The named object. StatusError "NotFound" when there is none.
  virtual Result<nlohmann::json> Get(const Context& ctx, const Resource& res, const std::string& ns,
                                     const std::string& name) = 0;
  // Creates obj and gives the object the server stored (with its generated name).
  virtual Result<nlohmann::json> Create(const Context& ctx, const Resource& res,
                                        const std::string& ns, const nlohmann::json& obj) = 0;
  virtual Error Delete(const Context& ctx, const Resource& res, const std::string& ns,
                       const std::string& name, const DeleteOptions& options) = 0;
  // The list object; its "items" member holds the objects (an array, possibly empty).
  virtual Result<nlohmann::json> List(const Context& ctx, const Resource& res,
                                      const std::string& ns, const ListOptions& options) = 0;
  // Opens a watch and returns once the server accepted it. Errors: as Get's (a refused watch
  // gives the server's StatusError). The watch lives until Stop or ctx ends.
  virtual Result<std::unique_ptr<Watch>> StartWatch(const Context& ctx, const Resource& res,
                                                    const std::string& ns,
                                                    const ListOptions& options) = 0;
  // The same watch, handing its events to handlers instead of its channel (Events() stays empty
  // and is closed at the end): a follower that has no thread of its own. Stop returns once
  // on_end has run; on_end does not run when opening fails. This default reads StartWatch's
  // channel on a thread of the watch's own; the real client needs none.
  virtual Result<std::unique_ptr<Watch>> StartWatch(const Context& ctx, const Resource& res,
                                                    const std::string& ns,
                                                    const ListOptions& options,
                                                    WatchHandlers handlers);
};

struct ClientOptions {
  std::string user_agent;    // empty: "quillbay-runner"
  Duration call_timeout{0};  // a whole REST call (not a watch); 0: 2 minutes
  size_t watch_buffer = 64;  // events read ahead of a slow consumer
  // Makes the transport of REST calls (watch false) or of watches (watch true) for a TLS
  // set-up; empty: libcurl. Tests substitute a scripted one.
  std::function<std::shared_ptr<httpclient::Transport>(const tls::Options&, bool watch)>
      make_transport;
};

// The real client. Error: the TLS part of config is unusable (CA data or client certificate
// that cannot be read; tls::CheckOptions's text).
Result<std::shared_ptr<API>> NewClient(const RestConfig& config, ClientOptions options = {});

// The REST path of a collection or one object: "/api/v1/namespaces/ci/pods[/name]".
std::string ResourcePath(const Resource& res, const std::string& ns, const std::string& name = "");

}  // namespace quillbay::k8s
