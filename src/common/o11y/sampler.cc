/*
 * Keeps or drops events deterministically: a key from the event's fields picks a rate, and the
 * trace id's CRC-32 keeps the event when below UINT32_MAX / rate, about one id in rate.
 */
#include "common/o11y/sampler.h"

#include <cstdint>

#include "common/o11y/crc32.h"

namespace quillbay::o11y {

namespace {

bool BelowLimit(std::string_view text, uint32_t limit) { return Crc32(text) < limit; }

}  // namespace

bool ShouldSample(std::string_view text, uint32_t rate) {
  if (rate <= 1) return true;
  // Rate 4 gives limit 1073741823, keeping the lowest quarter of checksums.
  return BelowLimit(text, UINT32_MAX / rate);
}

TraceSampler::TraceSampler(SampleKeyFunc key_func, const SampleRates& rates)
    : key_func_(std::move(key_func)) {
  for (const auto& [key, rate] : rates) {
    rates_.push_back(Rate{key, rate, rate <= 1 ? UINT32_MAX : UINT32_MAX / rate});
  }
}

bool TraceSampler::Hook(Event& ev) const {
  std::string key = key_func_(ev.fields);
  const Rate* found = nullptr;
  for (const Rate& r : rates_) {
    if (r.key.size() == key.size() && r.key == key) {
      found = &r;
      break;
    }
  }
  if (!found || found->rate <= 1) {  // rate 1: every event
    ev.sample_rate = 1;
    return true;
  }
  bool keep;
  if (const std::string* id = ev.fields.FindText("trace.trace_id")) {
    keep = BelowLimit(*id, found->limit);
  } else {
    const Value* v = ev.fields.Find("trace.trace_id");
    // Events without a trace id all hash the same string, so a rate keeps all or none of them.
    keep = BelowLimit(v ? v->ToString() : Value().ToString(), found->limit);
  }
  if (keep) ev.sample_rate = found->rate;
  return keep;
}

}  // namespace quillbay::o11y
