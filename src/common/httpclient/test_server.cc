/*
 * Runs the Python HTTPS test server as a child process that works in a fresh temporary directory.
 * JSON commands go to the child's stdin, one per line, and each call blocks until the one-line
 * reply arrives on its stdout. The constructor waits for "READY <port> <proxy port>". The
 * destructor closes the child's input so that it exits, then reaps it and deletes the directory.
 * TestServerSuite keeps one server for a suite's tests and resets it before each test.
 */
#include "common/httpclient/test_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

extern char** environ;

namespace quillbay::httpclient::testing {
namespace {
// Any failure to start or talk to the child ends the test binary at once instead of returning an
// error.
[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "test server: %s\n", what.c_str());
  std::abort();
}
}  // namespace

// A linear scan in wire order, so the first match wins, compared without regard to case.
std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "<absent>";
}

TestServer::TestServer(const ServerOptions& options) {
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the new directory's name afterwards.
  char tmpl[] = "/tmp/qb-httpclient-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  dir_ = tmpl;
  ca_file_ = dir_ + "/ca.pem";
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of other children. The dup2 copies made onto the child's fd 0
  // and 1 do not carry the flag, so the child keeps them.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = QB_HTTPCLIENT_TEST_SERVER;
  std::string tls_max = "--tls-max=" + options.max_tls_version;
  // The child is given the directory; CAFile assumes it writes ca.pem there.
  std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), dir_.data()};
  // The option is passed only when set. tls_max and script must stay alive until posix_spawnp
  // returns, and they do.
  if (!options.max_tls_version.empty()) argv.push_back(tls_max.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start python3");
  }
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the child's ends is needed for EOF to work. The child only sees
  // end of input once to_ closes, and fgetc only sees EOF once the child exits.
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  // The leading space skips whitespace. The newline after the ports stays unread, and the first
  // Command skips it.
  if (fscanf(from_, " READY %d %d", &port_, &proxy_port_) != 2) Fail("no READY line");
}

TestServer::~TestServer() {
  // This must happen before waitpid, or waitpid would wait forever for a child still reading
  // commands.
  if (to_) fclose(to_);  // end of input stops the server
  if (from_) fclose(from_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing in a destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestServer::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string TestServer::ProxyURL() const {
  return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

std::string TestServer::Command(const std::string& line) {
  // The flush is needed because the child answers only once it has read the whole line.
  if (fputs((line + "\n").c_str(), to_) < 0 || fflush(to_) != 0) Fail("write");
  std::string reply;
  // Blank lines are read and dropped. Right after the constructor, the first line read is the
  // empty rest of the READY line.
  while (reply.find_first_not_of(" \r\t") == std::string::npos) {  // skips the READY line's end
    reply.clear();
    int c;
    while ((c = fgetc(from_)) != EOF && c != '\n') reply += static_cast<char>(c);
    if (c == EOF && reply.empty()) Fail("server gone");
  }
  return reply;
}

void TestServer::Script(const std::string& path, const std::vector<Answer>& answers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : answers) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [k, v] : a.headers) headers[k] = v;
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& c : a.chunks) chunks.push_back({{"data", c.data}, {"delay", c.delay}});
    list.push_back({{"status", a.status},
                    {"body", a.body},
                    {"headers", headers},
                    {"delay", a.delay},
                    {"body_delay", a.body_delay},
                    {"chunks", chunks}});
  }
  Command(nlohmann::json{{"cmd", "script"}, {"path", path}, {"responses", list}}.dump());
}

std::vector<Recorded> TestServer::Requests() {
  std::vector<Recorded> out;
  const auto reply = nlohmann::json::parse(Command(R"({"cmd": "requests"})"));
  for (const auto& r : reply["requests"]) {
    // Fields in aggregate order: method, path, headers (filled below), body.
    Recorded rec{r["method"], r["path"], {}, r["body"]};
    // Each header arrives as a [name, value] array and is kept in wire order.
    for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
    out.push_back(std::move(rec));
  }
  return out;
}

int TestServer::Connections() {
  // Each counter read is a separate stats round trip.
  return nlohmann::json::parse(Command(R"({"cmd": "stats"})"))["connections"];
}
int TestServer::ProxyConnects() {
  return nlohmann::json::parse(Command(R"({"cmd": "stats"})"))["proxy_connects"];
}
void TestServer::Reset() { Command(R"({"cmd": "reset"})"); }

void ClearProxyEnvironment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

// One pointer is shared by all suites derived from TestServerSuite. gtest runs suites one after
// another, so each suite creates and deletes its own server here.
TestServer* TestServerSuite::server_ = nullptr;

void TestServerSuite::SetUpTestSuite() {
  ClearProxyEnvironment();
  server_ = new TestServer();
}

void TestServerSuite::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

// Relies on SetUpTestSuite having created the server.
void TestServerSuite::SetUp() { server_->Reset(); }

}  // namespace quillbay::httpclient::testing
