// Sinks for log lines: standard error, a caller's stream, and a tee of two sinks.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "common/errors.h"
#include "common/sink.h"

namespace quillbay::o11y {

// The senders serialise their writes, so these sinks need not be thread-safe.

// Standard error, written with write(2) (no stdio buffering; partial writes and EINTR retried).
SinkPtr StderrWriter();

// A stream owned by the caller, which must outlive the writer. An error when the stream fails.
class OstreamWriter final : public Sink {
 public:
  explicit OstreamWriter(std::ostream& os) : os_(os) {}
  Error Write(std::string_view data) override;

 private:
  std::ostream& os_;
};

// Writes each piece first to `first`, then to `second`, whatever the first one did, so that a
// failing second sink never costs the first one a line. Returns the first error met.
class TeeWriter final : public Sink {
 public:
  TeeWriter(SinkPtr first, SinkPtr second) : first_(std::move(first)), second_(std::move(second)) {}
  Error Write(std::string_view data) override;

 private:
  SinkPtr first_;
  SinkPtr second_;
};

}  // namespace quillbay::o11y
