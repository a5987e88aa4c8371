// SSH reruns: for each task that asks for SSH, one free port of the operator's pool (the ports
// of a Service that a Gateway exposes), never given to two tasks, also across runner instances
// that share the namespace (their task pods declare the ports they use).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// A reservation: what the task-agent advertises and the name its container port takes.
struct Advertise {
  std::string addr;  // "<gateway address>:<service port>"
  std::string port_name;
};

class Reruns {
 public:
  Reruns(std::shared_ptr<k8s::API> core, std::shared_ptr<k8s::API> gateway,
         std::string namespace_name, std::string gateway_name, std::string service_name,
         std::function<bool(const Error&)> retriable, Clock& clock)
      : core_(std::move(core)),
        gateway_(std::move(gateway)),
        namespace_name_(std::move(namespace_name)),
        gateway_name_(std::move(gateway_name)),
        service_name_(std::move(service_name)),
        retriable_(std::move(retriable)),
        clock_(clock) {}

  // A free port of the pool with the Gateway's address. Errors: the API's (after the standard
  // retries), the Gateway without an address, "all SSH ports are in-use by other tasks; please
  // try again later". Thread-safe; reservations of this process happen one at a time.
  Result<Advertise> Reserve(const Context& ctx);
  // Gives a successful reservation's port back to this process's pool. Thread-safe.
  void Free(const Advertise& advertise);

  const std::string& GatewayName() const { return gateway_name_; }
  const std::string& ServiceName() const { return service_name_; }

 private:
  struct Port {
    int number = 0;
    std::string name;
  };
  Result<Port> ReservePort(const Context& ctx) EXCLUDES(mu_);
  Result<std::set<std::string>> FindInUsePorts(const Context& ctx);

  const std::shared_ptr<k8s::API> core_;
  const std::shared_ptr<k8s::API> gateway_;
  const std::string namespace_name_;
  const std::string gateway_name_;
  const std::string service_name_;
  const std::function<bool(const Error&)> retriable_;
  Clock& clock_;

  Mutex mu_;  // held across a whole ReservePort, API calls included
  std::set<std::string> reserved_port_names_ GUARDED_BY(mu_);
};

}  // namespace quillbay::driver::kubernetes
