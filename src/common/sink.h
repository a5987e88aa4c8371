// The one byte-sink type: log lines, the "Task lifecycle" step's output, downloaded bodies and
// everything else that consumes bytes in order go through it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "common/errors.h"

namespace quillbay {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of data (the caller may reuse its buffer afterwards) or gives an error, in which
  // case some or all of it was lost. Thread safety is the implementation's to state.
  virtual Error Write(std::string_view data) = 0;
};
using SinkPtr = std::shared_ptr<Sink>;

// A sink made of a function; as thread-safe as the function.
class FuncSink final : public Sink {
 public:
  using Func = std::function<Error(std::string_view)>;
  explicit FuncSink(Func fn) : fn_(std::move(fn)) {}
  Error Write(std::string_view data) override { return fn_(data); }

 private:
  Func fn_;
};

}  // namespace quillbay
