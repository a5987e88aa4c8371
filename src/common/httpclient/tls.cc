/*
 * Keeps the process-wide trust hook as a shared pointer behind a mutex. Setting swaps the pointer,
 * and reading copies it, so a connection keeps using the hook it got even if the hook is replaced
 * meanwhile.
 */
#include "common/httpclient/tls.h"

#include <mutex>

namespace quillbay::httpclient {
namespace {
std::mutex hook_mu;
std::shared_ptr<const internal::TrustHook> hook;  // guarded by hook_mu
}  // namespace

void SetTrustHook(std::function<void(void* ssl_ctx)> fn) {
  std::shared_ptr<const internal::TrustHook> next;
  // An empty function leaves next null, so clearing stores nullptr.
  if (fn) next = std::make_shared<const internal::TrustHook>(std::move(fn));
  std::lock_guard lock(hook_mu);
  hook = std::move(next);
}

namespace internal {
std::shared_ptr<const TrustHook> CurrentTrustHook() {
  std::lock_guard lock(hook_mu);
  // Returns a copy made under the lock.
  return hook;
}
}  // namespace internal

}  // namespace quillbay::httpclient
