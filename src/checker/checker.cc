/*
 * MayClaim moves a failure count up on each failed check and down on each pass, kept within zero
 * and threshold, so a single pass after a stop reopens claiming.
 */
#include "checker/checker.h"

namespace quillbay::checker {

bool Checker::MayClaim(const Context& ctx) {
  if (inner_->Passes(ctx)) {
    if (failed_checks_ > 0) --failed_checks_;
  } else if (failed_checks_ < threshold_) {
    ++failed_checks_;
  }
  return failed_checks_ < threshold_;
}

}  // namespace quillbay::checker
