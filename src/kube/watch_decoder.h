// Reads the body of a watch answer: a stream of JSON objects {"type": ..., "object": {...}},
// normally one per line, cut into chunks anywhere by the network.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace quillbay::k8s {

enum class WatchEventType { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", ...
std::string_view WatchEventTypeName(WatchEventType type);

struct WatchEvent {
  WatchEventType type = WatchEventType::kAdded;
  // The object; for kError a Status (see ErrorOfEvent).
  nlohmann::json object;
};

// The error an ERROR event stands for: a StatusError made from its Status object (410 "Expired"
// when the watch's resource version is too old). Success for every other event.
Error ErrorOfEvent(const WatchEvent& event);

// Splits a byte stream into top-level JSON objects whatever the chunking (by brace depth,
// aware of strings and escapes) and decodes each into a WatchEvent. Not thread-safe.
class WatchDecoder {
 public:
  // The largest event accepted; a bigger one is an error rather than unbounded memory.
  static constexpr size_t kMaxEventBytes = 32u << 20;

  using OnEvent = std::function<Error(WatchEvent&&)>;

  // Feeds the next chunk; calls on_event for each event completed by it, in order. Errors:
  // on_event's (decoding stops there), text between events that is not white space, an object
  // that is not JSON or not an event (no known "type", no "object"), an event over the limit.
  // After an error the decoder must not be fed again.
  Error Feed(std::string_view chunk, const OnEvent& on_event);

  // True when part of an event has been read but not its end (the stream broke mid-event).
  bool InEvent() const { return depth_ > 0; }

 private:
  Error Decode(const OnEvent& on_event);

  std::string buf_;  // the event being read
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace quillbay::k8s
