// Senders: where kept events go. The text sender writes one human-readable line per event
// (plain or coloured), the JSON sender one JSON object per line, and the multi-sender fans an
// event out to several of them.
//
// Every sender builds the whole line before taking its lock and writes it with one Write under
// the lock, so the lines of concurrent events never interleave. Events are written on the thread
// that ends the span; there is no queue and no delivery response.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/o11y/fields.h"
#include "common/o11y/writer.h"

namespace quillbay::o11y {

class Sender {
 public:
  virtual ~Sender() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Error Flush() = 0;
  // Writes the event; write errors are ignored (the line is lost). Thread-safe.
  virtual void Add(const Event& event) = 0;
};

// Appends the text line of ev, "\n" included:
//   HH:MM:SS <last 5 of trace id | unkwn> <duration_ms %.3f>ms <name> k=v k=v...
// Fields in key order, leaving out name, service, version, duration_ms, trace.* and meta.*.
// With colour, the trace mark and the name get a colour of their own and the key "error" is
// bold white on red.
void AppendTextLine(std::string& out, const Event& ev, bool colour);

// Appends text, wrapped in a 256-colour escape picked by its CRC-32 when colour is set: the
// same text always gets the same colour.
void AppendColoured(std::string& out, std::string_view text, bool colour);

// Appends the JSON line of ev, "\n" included:
//   {"data":{...},"samplerate":N,"time":"<RFC 3339>","dataset":"..."}
// "samplerate" is left out when it is 1, "dataset" when it is empty.
void AppendJsonLine(std::string& out, const Event& ev);

// Appends t in local time as RFC 3339 with up to nine fractional digits (trailing zeros
// dropped) and the zone offset ("Z" for UTC): 2024-05-01T12:20:30.5+02:00.
void AppendRfc3339(std::string& out, Time t);

// Human-readable lines, plain or coloured.
class TextSender final : public Sender {
 public:
  TextSender(SinkPtr w, bool colour) : w_(std::move(w)), colour_(colour) {}
  Error Start() override { return Error(); }
  Error Stop() override { return Error(); }
  Error Flush() override { return Error(); }
  void Add(const Event& event) override;

 private:
  Mutex mu_;
  SinkPtr w_ GUARDED_BY(mu_);  // so that writes to it are serialised
  const bool colour_;
};

// One JSON object per line.
class JsonSender final : public Sender {
 public:
  explicit JsonSender(SinkPtr w) : w_(std::move(w)) {}
  Error Start() override { return Error(); }
  Error Stop() override { return Error(); }
  Error Flush() override { return Error(); }
  void Add(const Event& event) override;

 private:
  Mutex mu_;
  SinkPtr w_ GUARDED_BY(mu_);  // so that writes to it are serialised
};

// Gives every event to each of its senders in order. Senders are added before Start and never
// after, so Add needs no lock.
class MultiSender final : public Sender {
 public:
  void AddSender(std::unique_ptr<Sender> sender) { senders_.push_back(std::move(sender)); }
  size_t size() const { return senders_.size(); }

  // Starts each sender in order, stopping at the first error; with no senders at all the error
  // "no senders configured" (which only means that nothing will be written).
  Error Start() override;
  // Stop and Flush call every sender and return the last error.
  Error Stop() override;
  Error Flush() override;
  void Add(const Event& event) override;

 private:
  std::vector<std::unique_ptr<Sender>> senders_;
};

}  // namespace quillbay::o11y
