// Helpers for tests of HTTP servers: a tiny blocking HTTP/1.1 client on raw sockets, and an
// event provider whose JSON lines the test can read.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/o11y/provider.h"
#include "common/o11y/testing.h"

namespace quillbay::httpserver::testing {

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// One client connection to 127.0.0.1:port, optionally from another loopback address.
class Conn {
 public:
  explicit Conn(int port, const char* source = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  }
  ~Conn() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;  // a profiling signal
      ASSERT_GT(n, 0) << "send: " << strerror(errno);
      sent += static_cast<size_t>(n);
    }
  }
  // Sends a GET with the extra header lines ("Name: value\r\n" each).
  void SendGet(const std::string& target, const std::string& extra = "") {
    Send("GET " + target + " HTTP/1.1\r\nHost: test.local\r\nUser-Agent: probe/1\r\n" + extra +
         "\r\n");
  }
  // Reads one answer (Content-Length bodies only); status 0 when the connection ended first.
  Answer Read() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    size_t len = 0;
    std::istringstream lines(a.head);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Content-Length:", 0) == 0) len = std::stoul(line.substr(15));
    }
    while (buf_.size() < len) {
      if (!Fill()) return Answer{};
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }
  Answer Get(const std::string& target, const std::string& extra = "") {
    SendGet(target, extra);
    return Read();
  }
  // True when the server has closed the connection (reads until end of stream).
  bool Closed() {
    while (Fill()) {
    }
    return true;
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);  // a profiling signal
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The port of "host:port".
inline int PortOf(const std::string& address) {
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// An event provider writing JSON lines that the test reads back, with recorded metrics.
class Events {
 public:
  Events() {
    o11y::Config config;
    config.format = "json";
    config.writer = std::make_shared<FuncSink>([this](std::string_view data) {
      std::lock_guard lock(mu_);
      out_.append(data);
      return Error();
    });
    config.metrics = metrics;
    provider = o11y::NewProvider(std::move(config));
    ctx = o11y::WithProvider(Context::Background(), provider);
  }

  // The "data" of every event named name, oldest first.
  std::vector<nlohmann::json> Named(const std::string& name) {
    std::vector<nlohmann::json> found;
    std::lock_guard lock(mu_);
    std::istringstream lines(out_);
    for (std::string line; std::getline(lines, line);) {
      auto data = nlohmann::json::parse(line)["data"];
      if (data.value("name", "") == name) found.push_back(data);
    }
    return found;
  }
  // Waits (up to 10 s) for n events named name.
  std::vector<nlohmann::json> Await(const std::string& name, size_t n = 1) {
    for (int i = 0; i < 1000; ++i) {
      auto found = Named(name);
      if (found.size() >= n) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Named(name);
  }

  std::shared_ptr<o11y::testing::RecordingMetrics> metrics =
      std::make_shared<o11y::testing::RecordingMetrics>();
  o11y::ProviderPtr provider;
  Context ctx = Context::Background();

 private:
  std::mutex mu_;
  std::string out_;  // guarded by mu_
};

}  // namespace quillbay::httpserver::testing
