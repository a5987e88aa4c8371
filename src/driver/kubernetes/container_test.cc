/*
 * Unit tests of ContainerChannel against a scripted exec function, without a cluster.
 * FakeContainer records every request and answers each by the shape of its words: the two-word su
 * probe, any call naming /bin/bash, the script "exit 200", the /proc/1/fd/1 writability test, and
 * a per-test `other` handler for the rest. Setup runs those probes first, so tests clear the
 * recorded calls before checking the call under test. Exit status 200 is the sentinel a wrapped
 * line reports on success.
 */
#include "driver/kubernetes/container.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quillbay::driver::kubernetes {
namespace {

using Words = std::vector<std::string>;

// The error of a non-zero exit status; Exit(200) is what a wrapped line's `&& exit 200` yields on
// success.
Error Exit(int code) { return Error::Make<k8s::ExitCodeError>(code); }

// A container as the exec calls see it: which probes fail, and what every call was.
struct FakeContainer {
  // True: the user probe fails with status 1, so Setup drops the user.
  bool su_refuses = false;
  // False: any call naming /bin/bash fails as a missing executable, and Setup falls back to
  // /bin/sh.
  bool has_bash = true;
  // False: the output-copying probe exits 1 instead of 200.
  bool log_writable = true;
  std::function<Error(const k8s::ExecRequest&)> other;  // everything else
  std::vector<k8s::ExecRequest> calls;

  ExecFunc Func() {
    return [this](const Context&, const k8s::ExecRequest& req) -> Error {
      calls.push_back(req);
      const Words& w = req.command;
      if (w.size() == 2 && w[0] == "/bin/su") return su_refuses ? Exit(1) : Error();
      bool bash = std::find(w.begin(), w.end(), "/bin/bash") != w.end();
      if (bash && !has_bash) return Error::New("executable file not found in $PATH");
      // su puts the user name after the script, so the script is then the next-to-last word:
      // {"/bin/su","-s","/bin/sh","-c",S,"ci"} gives S.
      std::string script = w.size() >= 3 ? w[w.size() - (w[0] == "/bin/su" ? 2 : 1)] : "";
      if (script == "exit 200") return Exit(200);
      if (script.find("test -w /proc/1/fd/1") != std::string::npos) {
        return log_writable ? Exit(200) : Exit(1);
      }
      return other ? other(req) : Exit(200);
    };
  }
};

TEST(ContainerTest, SetupChoosesUserShellAndOutputCopying) {
  struct Case {
    std::string name;
    bool su_refuses, has_bash, log_writable;
    Words want;  // the words of Cmd("echo hi") afterwards
  };
  // The tee into /proc/1/fd/1 under pipefail shows up only in bash rows; "no bash" has a writable
  // log yet no tee.
  const std::vector<Case> cases = {
      {"all there",
       false,
       true,
       true,
       {"/bin/su", "-s", "/bin/bash", "-c",
        "(set -o pipefail ; echo hi 2>&1 | tee /proc/1/fd/1) && exit 200", "ci"}},
      {"su refuses the user",
       true,
       true,
       true,
       {"/bin/bash", "-c", "(set -o pipefail ; echo hi 2>&1 | tee /proc/1/fd/1) && exit 200"}},
      {"no bash", true, false, true, {"/bin/sh", "-c", "(echo hi) && exit 200"}},
      {"log not writable", true, true, false, {"/bin/bash", "-c", "(echo hi) && exit 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContainer fake{
        .su_refuses = c.su_refuses, .has_bash = c.has_bash, .log_writable = c.log_writable};
    ContainerChannel ch(fake.Func(), "ci", "ci");
    ch.Setup(Context::Background(), "task-1", "primary");
    EXPECT_EQ(ch.Name(), "primary");
    EXPECT_EQ(ch.PodName(), "task-1");
    // Drops the probe calls so only Cmd's single exec call is compared.
    fake.calls.clear();
    EXPECT_FALSE(ch.Cmd(Context::Background(), "echo hi"));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].command, c.want);
    EXPECT_EQ(fake.calls[0].pod, "task-1");
    EXPECT_EQ(fake.calls[0].container, "primary");
    EXPECT_EQ(fake.calls[0].ns, "ci");
  }
}

TEST(ContainerTest, CmdOutcomes) {
  struct Case {
    std::string name;
    Error result;
    std::string want;  // "" success
    bool unexpected_end = false;
  };
  // Status 0 without the sentinel means the line never reached `&& exit 200`, so it counts as an
  // early end, not success; a failing line keeps its ExitCodeError as cause, two spaces before the
  // colon.
  const std::vector<Case> cases = {
      {"sentinel", Exit(200), ""},
      {"failed line", Exit(1),
       "error executing command /bin/sh -c (false) && exit 200  : command terminated with exit "
       "code 1"},
      {"plain status 0", Error(), "remote command connection unexpectedly terminated", true},
      {"silent peer",
       WithKind(Error::New("websocket peer stopped answering"),
                k8s::ErrConnectionUnexpectedlyTerminated()),
       "websocket peer stopped answering", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContainer fake{.has_bash = false};
    fake.other = [&](const k8s::ExecRequest&) { return c.result; };
    ContainerChannel ch(fake.Func(), "ci", "");
    ch.Setup(Context::Background(), "p", "c");
    Error e = ch.Cmd(Context::Background(), "false");
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(Is(e, k8s::ErrConnectionUnexpectedlyTerminated()), c.unexpected_end);
  }
}

class CopyToTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("container_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    src_ = (dir_ / "agent").string();
    std::ofstream(src_, std::ios::binary) << content_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string src_;
  // 300 KiB plus "end" (307203 bytes): many 4096-byte reads, and the tail shows nothing is cut
  // off.
  std::string content_ = std::string(300 * 1024, 'a') + "end";
};

TEST_F(CopyToTest, StreamsTheFileAndChecksItInTheContainer) {
  FakeContainer fake{.has_bash = false};
  std::string received, check;
  fake.other = [&](const k8s::ExecRequest& req) -> Error {
    // Only the transfer has a stdin source and `cat > ` in its script; it is drained until a read
    // fails or returns 0.
    if (req.stdin_source != nullptr && req.command[2].find("cat > ") != std::string::npos) {
      char buf[4096];
      for (;;) {
        Result<std::size_t> n = req.stdin_source->Read(Context::Background(), buf);
        if (!n.ok() || *n == 0) break;
        received.append(buf, *n);
      }
      return Error();  // no sentinel here: a plain end is success
    }
    if (req.command[2].find("sha256sum") != std::string::npos) check = req.command[2];
    return Exit(200);
  };
  ContainerChannel ch(fake.Func(), "ci", "");
  ch.Setup(Context::Background(), "p", "c");
  fake.calls.clear();
  ASSERT_FALSE(ch.CopyTo(Context::Background(), src_, "/opt/agent/bin/task-agent"));
  // mkdir of the parent directory, the piped transfer, then the checksum.
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].command,
            (Words{"/bin/sh", "-c", "(mkdir -p /opt/agent/bin) && exit 200"}));
  EXPECT_EQ(fake.calls[1].command, WrappedCmdArr("cat > /opt/agent/bin/task-agent", ""));
  EXPECT_EQ(received, content_);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content_.data()), content_.size(), digest);
  std::string hex;
  // Lowercase hex, two characters per byte, as sha256sum -c reads it.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(check,
            "(printf \"" + hex + "  /opt/agent/bin/task-agent\" | sha256sum -c -) && exit 200");
}

TEST_F(CopyToTest, FailuresNameTheStep) {
  struct Case {
    std::string name;
    std::string failing;  // the command text that fails with status 1
    std::string want_prefix;
  };
  // A failed mkdir is an ExecError whose cause is the inner ExecError, hence the repeated prefix.
  const std::vector<Case> cases = {
      {"mkdir", "mkdir -p /a", "error executing command mkdir -p /a  : error executing command"},
      {"checksum", "sha256sum", "invalid checksum: error executing command /bin/sh -c (printf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContainer fake{.has_bash = false};
    fake.other = [&](const k8s::ExecRequest& req) -> Error {
      // command[2] is the script since there is neither bash nor a user.
      if (req.command[2].find(c.failing) != std::string::npos) return Exit(1);
      return req.command[2].find("cat > ") != std::string::npos ? Error() : Exit(200);
    };
    ContainerChannel ch(fake.Func(), "ci", "");
    ch.Setup(Context::Background(), "p", "c");
    Error e = ch.CopyTo(Context::Background(), src_, "/a/agent");
    EXPECT_EQ(e.Message().rfind(c.want_prefix, 0), 0u) << e.Message();
  }
  // A missing source fails at open, before any exec call and even without Setup.
  FakeContainer unused;
  ContainerChannel ch(unused.Func(), "ci", "");
  Error e = ch.CopyTo(Context::Background(), (dir_ / "missing").string(), "/a/b");
  EXPECT_EQ(e.Message(), "open " + (dir_ / "missing").string() + ": No such file or directory");
}

TEST(ContainerTest, WrappedCommandWords) {
  // A private temp dir (removed by the trap on exit) holds a mode-600 fifo; the line writes into
  // it while a background cat copies it out, and the line's status is the exit status.
  const std::string script =
      "tmpdir=$(mktemp -dt quillbay.XXXXXX) ;\ntrap 'rm -rf \"$tmpdir\"' EXIT ;\npipe=\"$tmpdir\"/"
      "pipe ;\nmkfifo -m 600 \"$pipe\" ;\ncat < \"$pipe\" & (cat > /x) > \"$pipe\" ;\nexit $?";
  EXPECT_EQ(WrappedCmdArr("cat > /x", ""), (Words{"/bin/sh", "-c", script}));
  // With a user, su runs the same script under /bin/sh, the user name last.
  EXPECT_EQ(WrappedCmdArr("cat > /x", "u"), (Words{"/bin/su", "-s", "/bin/sh", "-c", script, "u"}));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
