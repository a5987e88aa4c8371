// The channel into a task pod's primary container: shell command lines with a reliable exit
// status, and file copies checked by SHA-256 inside the container. Everything goes through the
// pod's exec sub-resource; nothing stays open between calls.
//
//   kubernetes::ContainerChannel c(config, "ci", "ci-user");
//   c.Setup(ctx, "task-1", "primary");
//   Error err = c.Cmd(ctx, "mkdir -p /work");
//   err = c.CopyTo(ctx, "/var/lib/agent/task-agent", "/work/bin/task-agent");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/errors.h"
#include "common/sink.h"
#include "kube/exec.h"
#include "kube/rest_config.h"

namespace quillbay::driver::kubernetes {

// A failed exec call: "error executing command <words>  : <cause>" (two spaces before ':').
class ExecError : public ErrorNode {
 public:
  ExecError(std::string cmd, Error cause) : cmd_(std::move(cmd)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }
  // The command words joined with single spaces.
  const std::string& Command() const { return cmd_; }

 private:
  std::string cmd_;
  Error cause_;
};

// The operations the task pod uses.
class Container {
 public:
  virtual ~Container() = default;
  // Runs one shell command line to completion. Errors: ExecError (a non-zero status carries an
  // k8s::ExitCodeError cause), k8s::ErrConnectionUnexpectedlyTerminated() when the stream ended
  // without the command's end being reported. Stops the process when Setup was not called.
  virtual Error Cmd(const Context& ctx, const std::string& line) = 0;
  // Copies the local file src to dst in the container (directories created), streamed through a
  // fixed buffer, and checks its SHA-256 there. Errors: opening src (as is), ExecError of the
  // mkdir or the transfer, "invalid checksum: <ExecError>".
  virtual Error CopyTo(const Context& ctx, const std::string& src, const std::string& dst) = 0;
  virtual const std::string& Name() const = 0;
  // Binds the channel to a container and probes it (user switch, bash or sh, output copying).
  // Reports nothing: failed probes only change which user and shell are used.
  virtual void Setup(const Context& ctx, const std::string& pod, const std::string& name) = 0;
};

// Runs one exec call (retries included); replaceable in tests.
using ExecFunc = std::function<Error(const Context&, const k8s::ExecRequest&)>;

// The real one: k8s::Exec with config and options.
ExecFunc RealExec(k8s::RestConfig config, k8s::ExecOptions options = {});

// A Container of one task. Not thread-safe: one user at a time.
class ContainerChannel final : public Container {
 public:
  // stdin feeds every Cmd and the user test (may be null); stdout and stderr receive the output
  // of exec calls (null: the output is not asked for). user empty: the container's default.
  ContainerChannel(ExecFunc exec, std::string ns, std::string user,
                   std::shared_ptr<k8s::Source> stdin_source = nullptr,
                   SinkPtr stdout_sink = nullptr, SinkPtr stderr_sink = nullptr);

  Error Cmd(const Context& ctx, const std::string& line) override;
  Error CopyTo(const Context& ctx, const std::string& src, const std::string& dst) override;
  const std::string& Name() const override { return name_; }
  const std::string& PodName() const { return pod_; }
  void Setup(const Context& ctx, const std::string& pod, const std::string& name) override;

  // What Setup decided.
  const std::string& shell() const { return shell_; }
  const std::string& user() const { return user_; }
  bool to_stdout() const { return to_stdout_; }

 private:
  Error Exec(const Context& ctx, const std::vector<std::string>& words, bool expect_sentinel,
             k8s::Source* in, Sink* out, Sink* err);

  ExecFunc exec_;
  std::string ns_;
  std::string user_;
  std::shared_ptr<k8s::Source> stdin_;
  SinkPtr stdout_;
  SinkPtr stderr_;
  std::string pod_;
  std::string name_;
  std::string shell_;
  bool to_stdout_ = false;
};

// The words that run command line `line` through a private named pipe, as `user` when set
// (always with /bin/sh).
std::vector<std::string> WrappedCmdArr(const std::string& line, const std::string& user);

// The check of a copied file: printf "<hex>  <path>" | sha256sum -c -
std::string ChecksumCmd(const std::string& hex_sha256, const std::string& path);

}  // namespace quillbay::driver::kubernetes
