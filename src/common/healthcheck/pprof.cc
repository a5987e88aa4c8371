#include "common/healthcheck/pprof.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/healthcheck/stacks.h"

namespace quillbay::healthcheck {

namespace {

// How long a thread has to answer the stack signal: a thread that is not scheduled in that time
// (or blocks the signal) is listed without its stack.
constexpr Duration kStackWait = std::chrono::milliseconds(100);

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

void Text(httpserver::Call& c, int status, const std::string& body) {
  c.response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  c.response.SetHeader("X-Content-Type-Options", "nosniff");
  c.response.Write(status, body);
}

// "threads: N", then per thread "<tid> <name> <state>" and its frames, innermost first.
void Threads(httpserver::Call& c) {
  std::vector<ThreadStack> threads = CaptureThreadStacks(kStackWait);
  std::string out = "threads: " + std::to_string(threads.size()) + "\n";
  for (const ThreadStack& t : threads) {
    out += "\n" + std::to_string(t.tid) + " " + t.name + " " + t.state + "\n";
    if (!t.answered) out += "    (no stack: the thread did not answer)\n";
    for (uintptr_t pc : t.frames) {
      std::string name = Symbolize(pc);
      out += fmt::format("    {:#x} {}\n", pc, name.empty() ? "??" : name);
    }
  }
  Text(c, 200, out);
}

// The statistics of glibc's allocator as its XML (malloc_info): arenas, free chunks, mapped
// memory. glibc keeps no allocation sites, so there is no heap profile in pprof's format.
void Heap(httpserver::Call& c) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  if (f == nullptr) return Text(c, 500, "could not read the allocator's statistics\n");
  int rc = malloc_info(0, f);
  fclose(f);
  std::string xml(data, size);
  free(data);  // NOLINT: open_memstream's buffer is malloc'd
  if (rc != 0) return Text(c, 500, "could not read the allocator's statistics\n");
  c.response.SetHeader("Content-Type", "application/xml; charset=utf-8");
  c.response.Write(200, xml);
}

// The pprof symbol protocol: GET says that lookups are available; a POST body (or the query)
// of addresses joined by "+" gives "<address> <function>" for each known one.
void Symbol(httpserver::Call& c) {
  std::string out = "num_symbols: 1\n";
  const std::string& words = c.request->method == "POST" ? c.request->body : c.request->query;
  size_t pos = 0;
  while (pos < words.size()) {
    size_t end = words.find('+', pos);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(pos, end - pos);
    pos = end + 1;
    uintptr_t pc = std::strtoull(word.c_str(), nullptr, 0);
    if (pc == 0) continue;
    std::string name = FunctionName(pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", pc, name);
  }
  Text(c, 200, out);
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
  auto fail = [&](int status, const std::string& text) { Text(c, status, text + "\n"); };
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
  Text(c, 200,
       "/debug/pprof/\n"
       "\n"
       "cmdline: the command line of this process, arguments separated by NUL\n"
       "heap: glibc's allocator statistics as XML (malloc_info); no allocation sites\n"
       "profile: a CPU profile over ?seconds=N (default 30), read by google-pprof\n"
       "symbol: function names of addresses (POST 0x1+0x2), as google-pprof asks them\n"
       "threads: every thread of this process with its name, state and stack\n");
}

}  // namespace

httpserver::Call::Func ProfilingHandler() {
  return [](httpserver::Call& c) {
    std::string prof = c.Param("prof");
    if (c.request->method == "POST" && prof != "/symbol") {
      return Text(c, 405, "only /debug/pprof/symbol takes POST\n");
    }
    if (prof == "/cmdline") return Cmdline(c);
    if (prof == "/profile") return Profile(c);
    if (prof == "/threads" || prof == "/goroutine") return Threads(c);
    if (prof == "/heap") return Heap(c);
    if (prof == "/symbol") return Symbol(c);
    Index(c);
  };
}

}  // namespace quillbay::healthcheck
