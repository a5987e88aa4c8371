// Deterministic trace sampling: an event's key picks a rate, and the CRC-32 of its trace id
// decides, so every event of a trace that shares a rate is kept or dropped together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/o11y/fields.h"

namespace quillbay::o11y {

// The sampling key of an event, from its fields.
using SampleKeyFunc = std::function<std::string(const Fields&)>;
// Rate per sampling key; a key not listed has rate 1 (always kept).
using SampleRates = std::map<std::string, uint32_t, std::less<>>;

// True for rate 1 (and 0, which is never configured). Otherwise true when the CRC-32 (IEEE) of
// text is below 4294967295 / rate: about one text in `rate`, always the same ones.
bool ShouldSample(std::string_view text, uint32_t rate);

class TraceSampler {
 public:
  TraceSampler(SampleKeyFunc key_func, const SampleRates& rates);

  // Whether to keep ev, by the rate of its key and its "trace.trace_id" (in its "%v" form). A
  // kept event carries the rate. Thread-safe.
  bool Hook(Event& ev) const;

 private:
  // A handful of keys: a flat list compared by length first beats a tree, and the limit is
  // worked out once instead of dividing for every event.
  struct Rate {
    std::string key;
    uint32_t rate;
    uint32_t limit;  // keep when the checksum is below this
  };

  const SampleKeyFunc key_func_;
  std::vector<Rate> rates_;
};

}  // namespace quillbay::o11y
