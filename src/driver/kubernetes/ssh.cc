/*
 * Hands out SSH ports from a Service's pool, paired with a Gateway's address, so that no two tasks
 * get the same port. Reserve reads the Gateway first. ReservePort then holds mu_ while it reads
 * the Service, lists the managed pods through FindInUsePorts, and picks the first port whose name
 * is held neither by a pod nor by this process's reserved_port_names_. Free drops a name from that
 * set, but a freed name that still appears in some pod's ports stays unavailable until that pod is
 * gone.
 */
#include "driver/kubernetes/ssh.h"

#include "driver/kubernetes/fields.h"
#include "kube/retry.h"

namespace quillbay::driver::kubernetes {

Result<Advertise> Reruns::Reserve(const Context& ctx) {
  Result<nlohmann::json> gw = k8s::RetryOn(
      [&] { return gateway_->Get(ctx, k8s::kGateways, namespace_name_, gateway_name_); },
      retriable_, k8s::StandardAPIRetry(), clock_);
  if (!gw.ok()) return gw.error();
  // Only the first address is used, and the check below keeps addresses[0] valid.
  const nlohmann::json& addresses = Member(Member(*gw, "status"), "addresses");
  if (!addresses.is_array() || addresses.empty()) {
    return Errorf(
        "gateway {} in namespace {} has no address assigned yet. Check its GatewayStatus and "
        "GatewayClass. Verify you have a compatible Gateway controller installed in your cluster",
        nlohmann::json(gateway_name_).dump(), nlohmann::json(namespace_name_).dump());
  }
  // Reached only once the Gateway has an address, so a Gateway without one reserves no port.
  Result<Port> port = ReservePort(ctx);
  if (!port.ok()) return port.error();
  return Advertise{fmt::format("{}:{}", Text(addresses[0], "value"), port->number), port->name};
}

void Reruns::Free(const Advertise& advertise) {
  MutexLock lock(mu_);
  // Erasing a name that is not in the set does nothing.
  reserved_port_names_.erase(advertise.port_name);
}

Result<Reruns::Port> Reruns::ReservePort(const Context& ctx) {
  // mu_ stays held across the API calls, so two concurrent reservations cannot both see the same
  // port as free.
  MutexLock lock(mu_);
  Result<nlohmann::json> service =
      k8s::RetryOn([&] { return core_->Get(ctx, k8s::kServices, namespace_name_, service_name_); },
                   retriable_, k8s::StandardAPIRetry(), clock_);
  if (!service.ok()) return service.error();
  Result<std::set<std::string>> in_use = FindInUsePorts(ctx);
  if (!in_use.ok()) return in_use.error();
  const nlohmann::json& ports = Member(Member(*service, "spec"), "ports");
  if (ports.is_array()) {
    for (const nlohmann::json& p : ports) {
      const std::string name = Text(p, "name");
      // Example: ports ssh-1 (2201) and ssh-2 (2202), with a pod using ssh-1, give ssh-2 on 2202.
      // Among free ports, the Service's order decides.
      if (in_use->count(name) > 0 || reserved_port_names_.count(name) > 0) continue;
      const nlohmann::json& number = Member(p, "port");
      // Entries whose port is not an integer are skipped and not reserved.
      if (!number.is_number_integer()) continue;
      reserved_port_names_.insert(name);
      return Port{number.get<int>(), name};
    }
  }
  return Error::New("all SSH ports are in-use by other tasks; please try again later");
}

Result<std::set<std::string>> Reruns::FindInUsePorts(const Context& ctx) {
  Result<nlohmann::json> pods = k8s::RetryOn(
      [&] {
        // Only pods carrying this label count, and the port names their containers declare are the
        // ones in use.
        return core_->List(ctx, k8s::kPods, namespace_name_,
                           {.label_selector = "app.kubernetes.io/managed-by=quillbay-kube-runner"});
      },
      retriable_, k8s::StandardAPIRetry(), clock_);
  if (!pods.ok()) return pods.error();
  std::set<std::string> names;
  for (const nlohmann::json& pod : (*pods)["items"]) {
    const nlohmann::json& containers = Member(Member(pod, "spec"), "containers");
    if (!containers.is_array()) continue;
    for (const nlohmann::json& c : containers) {
      const nlohmann::json& ports = Member(c, "ports");
      if (!ports.is_array()) continue;
      // Port names from every container of every listed pod count, whatever the container's name.
      for (const nlohmann::json& p : ports) names.insert(Text(p, "name"));
    }
  }
  return names;
}

}  // namespace quillbay::driver::kubernetes
