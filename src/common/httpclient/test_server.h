// Runs testdata/https_server.py for tests: an HTTPS server with a CA made at start and a
// CONNECT proxy, scripted and inspected over the child's standard input and output.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillbay::httpclient::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay = 0;       // seconds before the answer
  double body_delay = 0;  // seconds after the first body byte
};

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  // The value of the first header of that name (any case), or "<absent>".
  std::string Header(const std::string& name) const;
};

class TestServer {
 public:
  // Starts the server; aborts the test binary when it cannot.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string BaseURL() const;   // "https://127.0.0.1:<port>"
  std::string ProxyURL() const;  // "http://127.0.0.1:<port>"
  const std::string& CAFile() const { return ca_file_; }

  void Script(const std::string& path, const std::vector<Answer>& answers);
  std::vector<Recorded> Requests();
  int Connections();    // TCP connections accepted by the HTTPS server
  int ProxyConnects();  // tunnels opened by the proxy
  void Reset();

 private:
  nlohmann::json Command(const nlohmann::json& cmd);

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  int proxy_port_ = 0;
  std::string dir_;
  std::string ca_file_;
};

}  // namespace quillbay::httpclient::testing
