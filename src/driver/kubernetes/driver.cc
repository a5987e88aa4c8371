/*
 * Turns the runner's options into a Kubernetes driver bundle: NewDriver connects to the cluster,
 * merges resource-class tokens read from secrets, requires a token for every resource class, and
 * optionally adds a garbage-collection service and SSH reruns. The resulting KubernetesDriver then
 * builds node constraint checks and tasks per resource class. Every task receives the shared API
 * client, clock and describer work pool. Platform queries the server version on demand.
 */
#include "driver/kubernetes/driver.h"

#include <set>

#include "common/backoff.h"
#include "common/base64.h"
#include "common/o11y/o11y.h"
#include "common/worker/worker.h"
#include "driver/kubernetes/checker.h"
#include "driver/kubernetes/gc.h"
#include "driver/kubernetes/task.h"
#include "kube/retry.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

constexpr Duration kVersionTimeout = std::chrono::seconds(30);
// Limit on a single garbage-collection run, handed to the worker loop as its work_timeout.
constexpr Duration kGCWorkTimeout = std::chrono::minutes(5);

// Strips ASCII whitespace at both ends, e.g. "  name\n" gives b=2, e=5 and substr(2, 4) = "name";
// an all-blank or empty input gives "".
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

class KubernetesDriver final : public Driver {
 public:
  KubernetesDriver(k8s::Connection conn, Options options, std::shared_ptr<Reruns> reruns,
                   Clock& clock)
      : conn_(std::move(conn)),
        options_(std::move(options)),
        reruns_(std::move(reruns)),
        clock_(clock) {}

  // A resource class missing from the options still gets a checker, built from an empty template
  // object.
  std::shared_ptr<ConstraintCheck> MakeConstraintCheck(const std::string& resource_class) override {
    auto it = options_.task_pod_config.resource_classes.find(resource_class);
    nlohmann::json pod_template = it != options_.task_pod_config.resource_classes.end()
                                      ? it->second.pod_template
                                      : nlohmann::json::object();
    return NewNodeChecker(conn_.api, std::move(pod_template));
  }

  // Fills a TaskRecord from the driver's shared connection, options, reruns, clock and pool, plus
  // the pod template of the named class when it is configured.
  std::unique_ptr<Task> MakeTask(TaskConfig config, const std::string& resource_class) override {
    TaskRecord r;
    r.client = conn_.api;
    r.rest_config = conn_.config;
    r.ssh_reruns = reruns_;
    r.namespace_name = options_.namespace_name;
    r.shared_task_agent_volume = options_.shared_task_volume;
    auto it = options_.task_pod_config.resource_classes.find(resource_class);
    if (it != options_.task_pod_config.resource_classes.end()) {
      r.pod_config = it->second.pod_template;  // a deep copy: the task changes only its own
    }
    r.autodetect_platform = options_.autodetect_platform;
    r.disable_pod_deletion = options_.disable_pod_deletion_on_task_cleanup;
    r.logging_image = options_.logging_image;
    r.logging_secret = options_.logging_secret;
    r.exec_user = config.job.PrimaryContainerUser();
    r.clock = &clock_;
    r.pool = pool_;
    // Moved last: exec_user above reads from config, which the move leaves empty.
    r.tc = std::move(config);
    return NewTask(std::move(r));
  }

  // The version query gets 30 seconds and its context is cancelled right after; on any failure,
  // version and virtualization are both reported as "unknown".
  runner::Platform Platform() override {
    runner::Platform p = runner::Populate("Kubernetes-Runner");
    auto [ctx, cancel] = WithTimeout(Context::Background(), kVersionTimeout);
    Result<k8s::ServerVersion> v = conn_.api->GetServerVersion(ctx);
    cancel();
    if (!v.ok()) {
      p.version = "unknown";
      p.virtualization = "unknown";
    } else {
      p.version = v->git_version;
      p.virtualization = v->platform;
    }
    return p;
  }

  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override {
    return {{"linux", {"amd64", "arm64"}}};
  }

 private:
  const k8s::Connection conn_;
  const Options options_;
  const std::shared_ptr<Reruns> reruns_;
  Clock& clock_;
  // Runs the tasks' pod describers' snapshots; shared by every task of the driver.
  const std::shared_ptr<WorkPool> pool_ = std::make_shared<WorkPool>(WorkPool::Options{});
};

// Later secrets win; keys naming no configured resource class are ignored.
void MergeTokensFromSecrets(const Context& ctx, k8s::API& api, Options& options, Clock& clock) {
  // The trimmed name is used for the lookup, while log entries keep the name as configured.
  for (const std::string& configured : options.token_secrets) {
    const std::string name = Trim(configured);
    Result<nlohmann::json> secret =
        k8s::RetryOn([&] { return api.Get(ctx, k8s::kSecrets, options.namespace_name, name); },
                     k8s::IsRetriable, k8s::StandardAPIRetry(), clock);
    // A secret that cannot be read, even after the standard retries, is logged and skipped; the
    // remaining secrets are still merged.
    if (!secret.ok()) {
      o11y::LogError(ctx, "failed loading tokens from K8s secret", secret.error(),
                     {{"secret", configured}});
      continue;
    }
    auto data = secret->find("data");
    // A secret without an object-valued "data" field contributes no tokens.
    if (data == secret->end() || !data->is_object()) continue;
    for (auto& [key, value] : data->items()) {
      auto rc = options.task_pod_config.resource_classes.find(key);
      // Non-string values are skipped without a log entry; only undecodable base64 is reported.
      if (rc == options.task_pod_config.resource_classes.end() || !value.is_string()) continue;
      Result<std::string> token = Base64Decode(value.get<std::string>());
      if (!token.ok()) {
        o11y::LogError(ctx, "failed loading tokens from K8s secret",
                       Errorf("the value of key \"{}\" is not base64", key),
                       {{"secret", configured}});
        continue;
      }
      // Overwrites any token set by an earlier secret or by the configuration for this class.
      rc->second.token = secret::String(std::move(*token));
    }
  }
}

SystemService GCService(const Options& options, std::shared_ptr<k8s::API> api, Clock& clock) {
  GCConfig gc{.namespace_name = options.namespace_name,
              .interval = options.gc_interval,
              .threshold = options.gc_threshold,
              .is_authorized_to_get_nodes = options.autodetect_platform};
  // The outer lambda keeps its own copy of gc, owns api and holds clock by reference, so the clock
  // must outlive the service. The inner work captures those members by reference.
  return [gc, api = std::move(api), &clock](const Context& ctx) -> Error {
    worker::Config config;
    config.loop_name = "k8s-gc";
    config.back_off = std::make_shared<ConstantBackOff>(gc.interval);
    config.work_timeout = kGCWorkTimeout;
    // Always "back off": the next run starts one interval after this one ended.
    config.work = [&gc, &api, &clock](const Context& work_ctx) -> Error {
      CleanUpDanglingObjects(work_ctx, gc, *api, clock);
      return worker::ShouldBackOffError();
    };
    config.clock = &clock;
    worker::Run(ctx, config);
    return Error();
  };
}

}  // namespace

Result<std::shared_ptr<Reruns>> SetUpSSHReruns(std::shared_ptr<k8s::API> core,
                                               const k8s::RestConfig& rest, const Options& options,
                                               const Deps& deps) {
  // Disabled SSH yields an ok result holding a null pointer, not an error.
  if (!options.ssh_enabled) return std::shared_ptr<Reruns>();
  // deps.gateway_client, when set, replaces the default client built from the same REST config.
  Result<std::shared_ptr<k8s::API>> gateway =
      deps.gateway_client ? deps.gateway_client(rest) : k8s::NewClient(rest);
  if (!gateway.ok()) return Wrap(gateway.error(), "failed to set up SSH reruns");
  Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::Real();
  auto r = std::make_shared<Reruns>(std::move(core), std::move(*gateway), options.namespace_name,
                                    options.ssh_gateway_name, options.ssh_service_name,
                                    k8s::IsRetriable, clock);
  return r;
}

Result<Bundle> NewDriver(const Context& ctx, Options options, Deps deps) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::Real();
  Result<k8s::Connection> conn =
      deps.connect ? deps.connect(options.kubeconfig) : k8s::Connect(options.kubeconfig);
  if (!conn.ok()) return conn.error();

  // Must run before the token check below, because secrets may supply tokens the configuration
  // lacks.
  MergeTokensFromSecrets(ctx, *conn->api, options, clock);

  Bundle bundle;
  for (const auto& [name, rc] : options.task_pod_config.resource_classes) {
    // A class left without a token aborts the driver; the name is JSON-quoted, e.g. no tokens set
    // for runner resource class: "small".
    if (rc.token.empty()) {
      return Error::New(
          fmt::format("no tokens set for runner resource class: {}", nlohmann::json(name).dump()));
    }
    bundle.tokens_by_resource_class_name[name] = rc.token;
  }
  if (options.gc_enabled) bundle.services.push_back(GCService(options, conn->api, clock));

  // Called before conn is moved into the driver, since it reads conn->api and conn->config.
  Result<std::shared_ptr<Reruns>> reruns = SetUpSSHReruns(conn->api, conn->config, options, deps);
  if (!reruns.ok()) return reruns.error();
  bundle.driver = std::make_shared<KubernetesDriver>(std::move(*conn), std::move(options),
                                                     std::move(*reruns), clock);
  return bundle;
}

}  // namespace quillbay::driver::kubernetes
