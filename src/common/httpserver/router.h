// A small HTTP router: GET/POST/... routes with path parameters (":name" matches one segment,
// "*name" the rest of the path including its leading "/") and a middleware chain. Routes match
// the raw, still percent-encoded path. Unknown routes run the middleware chain and answer 404.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/httpserver/http.h"

namespace quillbay::httpserver {

// One request on its way through the chain: the request, the response, the matched route's
// path parameters, a per-request store and the errors recorded meanwhile.
class Call {
 public:
  using Func = std::function<void(Call&)>;

  Call(Request& req, Response& resp, std::string route,
       std::vector<std::pair<std::string, std::string>> params, const std::vector<Func>* chain)
      : request(&req),
        response(resp),
        route_(std::move(route)),
        params_(std::move(params)),
        chain_(chain) {}

  // Runs the rest of the chain; a middleware calls it to wrap what follows.
  void Next();
  // Stops the chain: the members after the current one do not run.
  void Abort() { index_ = chain_->size(); }
  bool Aborted() const { return index_ >= chain_->size(); }

  // The matched route pattern; empty when no route matched.
  const std::string& Route() const { return route_; }
  // Path parameters in pattern order.
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  // A parameter's value, or empty.
  std::string Param(const std::string& name) const;

  void Set(const std::string& key, std::any value) { store_[key] = std::move(value); }
  // The value stored under key, or nullptr when absent or of another type.
  template <typename T>
  const T* Get(const std::string& key) const {
    auto it = store_.find(key);
    return it == store_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  void AddError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // The request; a middleware may replace what it points to (for example by a copy carrying a
  // new context), which later members then see.
  Request* request;
  Response& response;

 private:
  std::string route_;
  std::vector<std::pair<std::string, std::string>> params_;
  const std::vector<Func>* chain_;
  size_t index_ = 0;
  std::map<std::string, std::any> store_;
  std::vector<Error> errors_;
};

// Built on one thread, then used concurrently (read-only).
class Router {
 public:
  // Adds a middleware; it runs for every request, in the order added, before the route.
  void Use(Call::Func middleware);
  // Adds a route. A pattern is "/"-separated; a segment ":x" binds one segment, a last segment
  // "*x" binds the rest of the path (with its leading "/").
  void Handle(std::string method, std::string pattern, Call::Func handler);
  void GET(std::string pattern, Call::Func handler) {
    Handle("GET", std::move(pattern), std::move(handler));
  }
  // Serves one request: the chain of the matched route, or of the 404 answer.
  void Serve(Request& req, Response& resp) const;
  // The router as a server handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Call::Func handler;
  };
  bool Match(const Route& route, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& params) const;

  std::vector<Call::Func> middleware_;
  std::vector<Route> routes_;
};

}  // namespace quillbay::httpserver
