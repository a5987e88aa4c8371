#include "cmd/run.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <thread>

#include "cmd/rootcerts.h"
#include "common/healthcheck/health.h"
#include "common/memory.h"
#include "common/o11y/o11y.h"
#include "common/system/system.h"
#include "common/system/termination.h"
#include "service/service.h"

namespace quillbay::cmd {
namespace {

// The task service waits for its first task-agent download, which never ends while the runner
// API is unreachable; a termination signal in that time pulls the stop switch so that the
// process still stops. After start-up the system's termination watcher takes over.
Error AddTaskService(const Context& ctx, const CancelFunc& stop, service::Config config,
                     bool& stopped) {
  auto signals = termination::Subscribe();
  auto [watch_ctx, end_watch] = WithCancel(Context::Background());
  std::atomic<bool> signalled{false};
  std::thread watcher([&, watch_ctx = watch_ctx] {
    Result<int> signo = signals->Receive(watch_ctx);
    if (!signo.ok()) return;
    signalled.store(true);
    o11y::Log(ctx, "shutdown signal received during start-up",
              {o11y::Field("signal", termination::SignalName(*signo))});
    stop();
  });
  Error err = service::Add(ctx, std::move(config));
  end_watch();
  watcher.join();
  stopped = signalled.load();
  return err;
}

}  // namespace

bool IsNormalStop(const Error& err) { return Is(err, termination::Terminated()); }

Error Run(const BuildStamps& stamps, Setup& setup) {
  Mode& mode = *setup.mode;
  auto runtime = mode.O11yConfig().Load(stamps.version, "agent");
  if (!runtime.ok()) return runtime.error();

  Error err;
  {
    auto [span_ctx, span] = o11y::StartSpan(runtime->ctx, "main: run");
    // The process-wide stop switch: pulled by the task service (idle timeout, single task).
    auto [ctx, stop] = WithCancel(span_ctx);
    o11y::Log(ctx, "starting agent",
              {o11y::Field("version", stamps.version), o11y::Field("date", stamps.date)});
    if (mode.IsDebug()) o11y::Log(ctx, "debug", {o11y::Field("config", setup.dump)});

    system::System sys;
    service::Config service_config = mode.ServiceConfig();
    service_config.system = &sys;
    service_config.version = stamps.version;
    service_config.context_cancel = stop;
    err = Wrap(UpdateDefaultTransport(ctx), "failed to load rootcerts");
    std::vector<driver::SystemService> driver_services;
    if (!err) {
      auto made = mode.MakeDriver(ctx);
      if (!made.ok()) {
        err = Wrap(made.error(), "failed to make driver");
      } else {
        service_config.driver = made->driver;
        service_config.tokens_by_resource_class_name = made->tokens_by_resource_class_name;
        driver_services = made->services;
      }
    }
    bool stopped_during_startup = false;
    if (!err) err = AddTaskService(ctx, stop, std::move(service_config), stopped_during_startup);
    if (!err) {
      // The driver's own services come after the task service's.
      for (const auto& service : driver_services) sys.AddService(service);
    }
    if (!err && !mode.HealthCheckAddress().empty()) {
      err = healthcheck::Load(ctx, mode.HealthCheckAddress(), sys, runtime->metrics).error();
    }
    if (!err) {
      err = sys.Run(ctx, mode.ServiceShutdownDelay());
      if (IsNormalStop(err)) err = Error();
    }
    // A termination signal during start-up is a normal end, like one during the run.
    if (stopped_during_startup) err = Error();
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
  // Before any thread exists, so that every thread leaves the signals to the receiving one, and
  // every thread's allocations go to the few arenas.
  termination::InstallSignalHandling();
  memory::LimitArenas();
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
