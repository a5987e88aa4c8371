// A resource-class constraint check with hysteresis: claiming stops after `threshold` more
// failures than passes (counted from the last time the count was zero) and resumes after the
// first pass that follows.
#pragma once

#include <memory>

#include "common/context.h"
#include "driver/driver.h"

namespace quillbay::checker {

// Used only by its own check loop; not thread-safe.
class Checker {
 public:
  Checker(std::shared_ptr<driver::ConstraintCheck> inner, int threshold)
      : inner_(std::move(inner)), threshold_(threshold) {}
  // Runs the inner check and gives whether the resource class may go on claiming.
  bool MayClaim(const Context& ctx);

 private:
  std::shared_ptr<driver::ConstraintCheck> inner_;
  int threshold_;
  int failed_checks_ = 0;
};

}  // namespace quillbay::checker
