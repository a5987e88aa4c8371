#include "common/o11y/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace quillbay::o11y {

namespace {

class FdWriter final : public Sink {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: {}", std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

 private:
  int fd_;
};

}  // namespace

SinkPtr StderrWriter() { return std::make_shared<FdWriter>(STDERR_FILENO); }

Error OstreamWriter::Write(std::string_view data) {
  os_.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!os_) return Error::New("stream write failed");
  return Error();
}

Error TeeWriter::Write(std::string_view data) {
  Error first = first_->Write(data);
  Error second = second_->Write(data);
  return first ? first : second;
}

}  // namespace quillbay::o11y
