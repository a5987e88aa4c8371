#include "common/healthcheck/pprof.h"

#include <dirent.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/duration.h"

namespace quillbay::healthcheck {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Cmdline(httpserver::Call& c) {
  std::string args = ReadFile("/proc/self/cmdline");
  if (!args.empty() && args.back() == '\0') args.pop_back();
  c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.response.Write(200, args);
}

// "<tid> <name> <state>" per thread, from /proc.
void Threads(httpserver::Call& c) {
  std::vector<long> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.push_back(std::strtol(e->d_name, nullptr, 10));
    }
    closedir(dir);
  }
  std::sort(ids.begin(), ids.end());
  std::string out = "threads: " + std::to_string(ids.size()) + "\n";
  for (long id : ids) {
    std::string base = "/proc/self/task/" + std::to_string(id);
    std::string name = ReadFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadFile(base + "/stat");
    size_t paren = stat.rfind(')');
    std::string state =
        paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    out += std::to_string(id) + " " + name + " " + state + "\n";
  }
  c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.response.Write(200, out);
}

// The value of a query parameter (not decoded), or empty.
std::string QueryParam(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(pos, end - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return std::string();
}

// A CPU profile over "seconds" (default 30) in the format google-pprof reads. The profiler is
// process-wide, so a second request while one runs gets 409.
void Profile(httpserver::Call& c) {
  static std::atomic<bool> running{false};
  auto fail = [&](int status, const std::string& text) {
    c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.response.SetHeader("X-Content-Type-Options", "nosniff");
    c.response.Write(status, text + "\n");
  };
  long seconds = 30;
  std::string arg = QueryParam(c.request->query, "seconds");
  if (!arg.empty()) {
    char* end = nullptr;
    seconds = std::strtol(arg.c_str(), &end, 10);
    if (*end != '\0' || seconds <= 0) seconds = 30;
  }
  // Past the server's write timeout the answer could not be sent.
  if (seconds >= 55) return fail(400, "profile duration exceeds server's WriteTimeout");
  if (running.exchange(true)) return fail(409, "Could not enable CPU profiling: already running");

  char path[] = "/tmp/qb-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    running = false;
    return fail(500, "Could not enable CPU profiling: no temporary file");
  }
  close(fd);
  if (!ProfilerStart(path)) {
    unlink(path);
    running = false;
    return fail(500, "Could not enable CPU profiling");
  }
  c.request->ctx.WaitFor(std::chrono::seconds(seconds));  // ends early when the client goes
  ProfilerStop();
  running = false;
  std::string profile = ReadFile(path);
  unlink(path);
  c.response.SetHeader("Content-Type", "application/octet-stream");
  c.response.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  c.response.Write(200, profile);
}

void Index(httpserver::Call& c) {
  c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.response.Write(200,
                   "/debug/pprof/\n"
                   "\n"
                   "cmdline: the command line of this process, arguments separated by NUL\n"
                   "profile: a CPU profile over ?seconds=N (default 30), read by google-pprof\n"
                   "threads: every thread of this process with its name and state\n");
}

}  // namespace

httpserver::Call::Func ProfilingHandler() {
  return [](httpserver::Call& c) {
    std::string prof = c.Param("prof");
    if (prof == "/cmdline") return Cmdline(c);
    if (prof == "/profile") return Profile(c);
    if (prof == "/threads" || prof == "/goroutine") return Threads(c);
    Index(c);
  };
}

}  // namespace quillbay::healthcheck
