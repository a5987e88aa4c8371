// Byte sinks for log lines: standard error, a caller's stream, and a tee of two sinks.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "common/errors.h"

namespace quillbay::o11y {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; an error means some or all of it was lost. Implementations are not
  // thread-safe unless they say so: the senders serialise their writes.
  virtual Error Write(std::string_view data) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Standard error, written with write(2) (no stdio buffering; partial writes and EINTR retried).
WriterPtr StderrWriter();

// A stream owned by the caller, which must outlive the writer. An error when the stream fails.
class OstreamWriter final : public Writer {
 public:
  explicit OstreamWriter(std::ostream& os) : os_(os) {}
  Error Write(std::string_view data) override;

 private:
  std::ostream& os_;
};

// Writes each piece first to `first`, then to `second`, whatever the first one did, so that a
// failing second sink never costs the first one a line. Returns the first error met.
class TeeWriter final : public Writer {
 public:
  TeeWriter(WriterPtr first, WriterPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Error Write(std::string_view data) override;

 private:
  WriterPtr first_;
  WriterPtr second_;
};

}  // namespace quillbay::o11y
