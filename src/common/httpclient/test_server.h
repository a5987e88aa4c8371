// Runs testdata/https_server.py for tests: an HTTPS server with a CA made at start and a
// CONNECT proxy, scripted and inspected over the child's standard input and output.
//
// Suites that share one server derive from TestServerSuite:
//
//   class ClientTest : public testing::TestServerSuite {};
//   TEST_F(ClientTest, X) { server().Script("/p", {{.status = 503}}); ... }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace quillbay::httpclient::testing {

// A piece of a chunked body, sent after a pause.
struct Chunk {
  std::string data;
  double delay = 0;  // seconds before this chunk
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay = 0;           // seconds before the answer
  double body_delay = 0;      // seconds after the first body byte
  std::vector<Chunk> chunks;  // when not empty: a chunked body of these instead of body
};

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  // The value of the first header of that name (any case), or "<absent>".
  std::string Header(const std::string& name) const;
};

struct ServerOptions {
  // "1.1": an old server that offers TLS 1.1 and nothing newer. Empty: what Python offers.
  std::string max_tls_version;
};

class TestServer {
 public:
  // Starts the server; aborts the test binary when it cannot.
  explicit TestServer(const ServerOptions& options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string BaseURL() const;   // "https://127.0.0.1:<port>"
  std::string ProxyURL() const;  // "http://127.0.0.1:<port>"
  int Port() const { return port_; }
  const std::string& CAFile() const { return ca_file_; }

  void Script(const std::string& path, const std::vector<Answer>& answers);
  std::vector<Recorded> Requests();
  int Connections();    // TCP connections accepted by the HTTPS server
  int ProxyConnects();  // tunnels opened by the proxy
  void Reset();

 private:
  // Sends one JSON command line and returns the server's one-line JSON reply.
  std::string Command(const std::string& line);

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  int proxy_port_ = 0;
  std::string dir_;
  std::string ca_file_;
};

// Unsets every proxy variable libcurl reads (https_proxy, all_proxy, no_proxy, ... in both
// cases), so that calls go straight to a test server whatever the developer's shell has set.
void ClearProxyEnvironment();

// A suite whose tests share one server: before the suite's first test the proxy variables are
// cleared and the server started; before each test its scripts, records and counters are reset.
// A subclass that overrides SetUp calls TestServerSuite::SetUp first.
class TestServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static TestServer& server() { return *server_; }

 private:
  static TestServer* server_;
};

}  // namespace quillbay::httpclient::testing
