#include "cmd/run.h"

#include <ctime>
#include <iostream>

#include "cmd/rootcerts.h"
#include "common/o11y/o11y.h"
#include "common/system/system.h"
#include "common/system/termination.h"

namespace quillbay::cmd {

Error Run(const BuildStamps& stamps, Setup& setup) {
  config::Agent& agent = *setup.agent;
  auto runtime = agent.O11yConfig().Load(stamps.version, "agent");
  if (!runtime.ok()) return runtime.error();

  Error err;
  {
    auto [span_ctx, span] = o11y::StartSpan(runtime->ctx, "main: run");
    // The process-wide stop switch: pulled by the task service (idle timeout, single task).
    auto [ctx, stop] = WithCancel(span_ctx);
    o11y::Log(ctx, "starting agent",
              {o11y::Field("version", stamps.version), o11y::Field("date", stamps.date)});
    if (agent.IsDebug()) o11y::Log(ctx, "debug", {o11y::Field("config", setup.dump)});

    system::System sys;
    err = Wrap(UpdateDefaultTransport(ctx), "failed to load rootcerts");
    if (!err) {
      auto made = agent.MakeDriver(ctx);
      if (!made.ok()) {
        err = Wrap(made.error(), "failed to make driver");
      } else {
        // The task service that uses the driver registers its loops here; the driver's own
        // services come after them.
        for (const auto& service : made->services) sys.AddService(service);
      }
    }
    if (!err) {
      err = sys.Run(ctx, agent.ServiceShutdownDelay());
      if (err && err.Message().find("terminated") != std::string::npos) err = Error();
    }
    sys.Cleanup(ctx);
    stop();
    o11y::End(span, &err);
  }
  runtime->cleanup(runtime->ctx);
  return err;
}

namespace {

// The process logger's line: local date and time, then the message.
void LogFatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << " " << message << std::endl;
}

}  // namespace

int Main(int argc, char** argv) {
  // Before any thread exists, so that every thread leaves the signals to the receiving one.
  termination::InstallSignalHandling();
  const BuildStamps stamps = Stamps();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto setup = ParseCommandLine(stamps, args, config::Environment::Process(), std::cout);
  if (!setup.ok()) {
    std::cerr << config::FormatError("quillbay-runner", setup.error().Message()) << std::endl;
    return 1;
  }
  if (setup->exit) return 0;
  if (Error err = Run(stamps, *setup)) {
    LogFatal(err.Message());
    return 1;
  }
  return 0;
}

}  // namespace quillbay::cmd
