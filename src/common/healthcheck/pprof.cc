#include "common/healthcheck/pprof.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

void Index(httpserver::Call& c) {
  c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.response.Write(200,
                   "/debug/pprof/\n"
                   "\n"
                   "cmdline: the command line of this process, arguments separated by NUL\n"
                   "threads: every thread of this process with its name and state\n");
}

}  // namespace

httpserver::Call::Func ProfilingHandler() {
  return [](httpserver::Call& c) {
    std::string prof = c.Param("prof");
    if (prof == "/cmdline") return Cmdline(c);
    if (prof == "/threads" || prof == "/goroutine") return Threads(c);
    Index(c);
  };
}

}  // namespace quillbay::healthcheck
