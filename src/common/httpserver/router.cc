/*
 * Matches each request against the routes in the order they were added and runs a chain built per
 * request: a copy of the middleware list, then the matched route's handler or a 404 writer.
 * Patterns are split into segments once, when the route is added, and Match walks the request path
 * against them, binding ":" and "*" segments into parameters. Call steps through the chain by
 * index.
 */
#include "common/httpserver/router.h"

#include <string_view>

namespace quillbay::httpserver {

namespace {

// "/a/b" gives "a","b"; "/" gives one empty segment, and "/a/" ends with an empty one, so a
// pattern's trailing slash must also appear in the path.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;  // paths start with "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Each member runs once: a middleware that calls Next runs the rest inside itself, and when it
// returns index_ is already at the end.
void Call::Next() {
  while (index_ < chain_->size()) {
    const Func& fn = (*chain_)[index_++];
    fn(*this);
  }
}

// With a repeated name, the first binding wins.
std::string Call::Param(const std::string& name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return std::string();
}

void Router::Use(Call::Func middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string method, std::string pattern, Call::Func handler) {
  Route route{std::move(method), std::move(pattern), {}, std::move(handler)};
  route.segments = Split(route.pattern);
  routes_.push_back(std::move(route));
}

// For "/users/:id" against "/users/42": "users" matches and pos becomes 7; ":id" binds "42" and
// pos becomes 10, which equals size 9 + 1, so it matches. "/users/42/" leaves pos 10 against 11
// and fails.
bool Router::Match(const Route& route, const std::string& path,
                   std::vector<std::pair<std::string, std::string>>& params) const {
  if (path.empty() || path[0] != '/') return false;
  params.clear();
  size_t pos = 1;  // start of the current segment in path
  for (size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (!seg.empty() && seg[0] == '*') {
      // pos - 1 is the "/" before the current segment, so the value keeps its leading slash, and
      // it is empty when the path ended at the previous segment.
      params.emplace_back(seg.substr(1), path.substr(pos - 1));
      return true;
    }
    if (pos > path.size()) return false;
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    if (!seg.empty() && seg[0] == ':') {
      if (part.empty()) return false;
      params.emplace_back(seg.substr(1), std::string(part));
    } else if (part != seg) {
      return false;
    }
    pos = end + 1;
  }
  return pos == path.size() + 1;
}

void Router::Serve(Request& req, Response& resp) const {
  std::vector<Call::Func> chain = middleware_;
  std::vector<std::pair<std::string, std::string>> params;
  std::string pattern;
  bool found = false;
  // The method comparison is exact, and the first route added that matches wins.
  for (const Route& route : routes_) {
    if (route.method == req.method && Match(route, req.path, params)) {
      chain.push_back(route.handler);
      pattern = route.pattern;
      found = true;
      break;
    }
  }
  if (!found) {
    // A failed Match can leave partial bindings behind.
    params.clear();
    chain.push_back([](Call& c) {
      c.response.SetHeader("Content-Type", "text/plain");
      c.response.Write(404, "404 page not found");
    });
  }
  // The chain lives on this stack frame and the Call only points to it, so the Call must not
  // outlive Serve.
  Call call(req, resp, std::move(pattern), std::move(params), &chain);
  call.Next();
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& resp) { Serve(req, resp); };
}

}  // namespace quillbay::httpserver
