/*
 * Tests Reruns against PoolAPI, a fake that serves one Gateway, one Service with a port pool and a
 * settable list of pods, and acts as both the core and the gateway API. The tests check four
 * things: ports named by pods or reserved in this process are skipped; a freed port waits for its
 * pod to go; a Gateway without an address fails before any pod listing; and sixteen concurrent
 * reservations get sixteen different ports.
 */
#include "driver/kubernetes/ssh.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// A Gateway, a Service and the managed pods, as the test sets them.
class PoolAPI final : public k8s::API {
 public:
  // The address value becomes the host part of every advertised addr.
  json gateway = {{"status", {{"addresses", {{{"type", "IPAddress"}, {"value", "203.0.113.5"}}}}}}};
  // Two pool ports, ssh-1 on 2201 and ssh-2 on 2202, and Reserve considers them in this order.
  json service = {{"spec",
                   {{"ports",
                     {{{"name", "ssh-1"}, {"port", 2201}, {"targetPort", 54782}},
                      {{"name", "ssh-2"}, {"port", 2202}, {"targetPort", 54782}}}}}}};
  json pods = json::array();
  // Every List call's label selector, in call order, so tests can check both which selector was
  // used and whether any listing happened.
  std::vector<std::string> selectors;

  // Any resource other than "gateways" is treated as the Service request, and the expectations
  // check that it is "ssh-pool".
  Result<json> Get(const Context&, const k8s::Resource& res, const std::string& ns,
                   const std::string& name) override {
    EXPECT_EQ(ns, "ci");
    // Locked because the concurrency test reaches Get from sixteen threads at once.
    std::lock_guard lock(mu_);
    if (res.plural == "gateways") {
      EXPECT_EQ(name, "gw");
      return gateway;
    }
    EXPECT_EQ(res.plural, "services");
    EXPECT_EQ(name, "ssh-pool");
    return service;
  }
  Result<json> List(const Context&, const k8s::Resource& res, const std::string&,
                    const k8s::ListOptions& o) override {
    EXPECT_EQ(res.plural, "pods");
    std::lock_guard lock(mu_);
    selectors.push_back(o.label_selector);
    // Wrapped as {"items": pods}, the shape FindInUsePorts reads.
    return json{{"items", pods}};
  }
  // Adds a pod whose only container declares port_name, which makes that name in use for Reserve.
  void AddPodWithPort(const std::string& port_name) {
    std::lock_guard lock(mu_);
    pods.push_back({{"spec",
                     {{"containers",
                       {{{"name", "primary"},
                         {"ports", {{{"name", port_name}, {"containerPort", 54782}}}}}}}}}});
  }
  void RemovePods() {
    std::lock_guard lock(mu_);
    pods = json::array();
  }
  // Reruns calls only Get and List, so the remaining methods just return an "unused" error.
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
  Result<json> Create(const Context&, const k8s::Resource&, const std::string&,
                      const json&) override {
    return Unused();
  }
  Error Delete(const Context&, const k8s::Resource&, const std::string&, const std::string&,
               const k8s::DeleteOptions&) override {
    return Unused();
  }
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource&,
                                                 const std::string&,
                                                 const k8s::ListOptions&) override {
    return Unused();
  }

 private:
  static Error Unused() { return Error::New("unused"); }
  std::mutex mu_;
};

struct Fixture {
  std::shared_ptr<PoolAPI> api = std::make_shared<PoolAPI>();
  // The same fake serves as both the core and the gateway API. Because Get and List never fail
  // here, the retry test and the real clock are never exercised.
  Reruns reruns{api, api, "ci", "gw", "ssh-pool", k8s::IsRetriable, Clock::Real()};
  Context ctx = Context::Background();
};

TEST(RerunsTest, PortsInUseByPodsOrReservedHereAreSkipped) {
  Fixture f;
  // ssh-1 is taken by a pod, so the first reservation must skip to ssh-2.
  f.api->AddPodWithPort("ssh-1");  // another task's pod, maybe another runner's
  Result<Advertise> first = f.reruns.Reserve(f.ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->addr, "203.0.113.5:2202");
  EXPECT_EQ(first->port_name, "ssh-2");
  // ssh-2 is reserved but its pod does not exist yet; ssh-1 still has its pod.
  EXPECT_EQ(f.reruns.Reserve(f.ctx).error().Message(),
            "all SSH ports are in-use by other tasks; please try again later");
  // With the pod gone, ssh-1 is free again, while ssh-2 stays reserved in this process.
  f.api->RemovePods();
  Result<Advertise> second = f.reruns.Reserve(f.ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->port_name, "ssh-1");

  // Freed, but its pod is still being deleted: not offered until the pod is gone.
  f.api->AddPodWithPort("ssh-2");
  // Free gives ssh-2 back to this process, but the pod added just above still names it, so the
  // next Reserve fails.
  f.reruns.Free(*first);
  EXPECT_FALSE(f.reruns.Reserve(f.ctx).ok());
  f.api->RemovePods();
  // Once the pod is gone, the freed ssh-2 is offered again, because ssh-1 is still held by second.
  EXPECT_EQ(f.reruns.Reserve(f.ctx)->port_name, "ssh-2");
  // front() is the selector from the first Reserve's pod listing.
  EXPECT_EQ(f.api->selectors.front(), "app.kubernetes.io/managed-by=quillbay-kube-runner");
}

TEST(RerunsTest, AGatewayWithoutAddressReservesNothing) {
  Fixture f;
  // An empty addresses array is enough to produce the "no address" error.
  f.api->gateway = {{"status", {{"addresses", json::array()}}}};
  EXPECT_EQ(f.reruns.Reserve(f.ctx).error().Message(),
            "gateway \"gw\" in namespace \"ci\" has no address assigned yet. Check its "
            "GatewayStatus and GatewayClass. Verify you have a compatible Gateway controller "
            "installed in your cluster");
  // With no List call made, the error came before ReservePort, so no port was reserved.
  EXPECT_TRUE(f.api->selectors.empty());
}

// Concurrent reservations never share a port.
TEST(RerunsTest, ConcurrentReservationsGetDifferentPorts) {
  Fixture f;
  // Sixteen ports, ssh-0 to ssh-15 on 2200 to 2215, one for each thread.
  json ports = json::array();
  for (int i = 0; i < 16; ++i)
    ports.push_back({{"name", fmt::format("ssh-{}", i)}, {"port", 2200 + i}});
  f.api->service = {{"spec", {{"ports", ports}}}};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 16; ++i) {
    // There are no pods, so only reserved_port_names_, kept under mu_, keeps the threads apart.
    threads.emplace_back([&] {
      Result<Advertise> a = f.reruns.Reserve(f.ctx);
      ASSERT_TRUE(a.ok());
      std::lock_guard lock(mu);
      names.insert(a->port_name);
    });
  }
  for (std::thread& t : threads) t.join();
  // Sixteen distinct names show that no port went to two threads.
  EXPECT_EQ(names.size(), 16u);
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
