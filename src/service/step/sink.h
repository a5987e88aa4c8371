// The byte sink the "Task lifecycle" step's output is written through.
#pragma once

#include <string_view>

#include "common/errors.h"

namespace quillbay::step {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of data (the caller may reuse its buffer afterwards) or gives an error, in which
  // case none of it was taken. Thread safety is the implementation's to state.
  virtual Error Write(std::string_view data) = 0;
};

}  // namespace quillbay::step
