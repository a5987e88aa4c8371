#include "kube/watch_decoder.h"

#include <cstdint>

#include "kube/status.h"

namespace quillbay::k8s {

std::string_view WatchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
    case WatchEventType::kError:
      return "ERROR";
  }
  return "";
}

Error ErrorOfEvent(const WatchEvent& event) {
  if (event.type != WatchEventType::kError) return Error();
  // The Status's code when it is an error's HTTP status: a code of success (or none, or
  // nonsense) must not make the event stand for no error at all.
  int code = 500;
  if (event.object.is_object()) {
    auto it = event.object.find("code");
    if (it != event.object.end() && it->is_number_integer()) {
      const auto given = it->get<int64_t>();  // past INT64_MAX: negative, so refused
      if (given >= 400 && given <= 599) code = static_cast<int>(given);
    }
  }
  return ErrorFromResponse(code, event.object.dump(), "WATCH");
}

Error WatchDecoder::Feed(std::string_view chunk, const OnEvent& on_event) {
  size_t start = 0;  // first byte of chunk not yet copied into buf_
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        start = i + 1;
        continue;
      }
      if (c != '{') {
        // A byte that is not UTF-8 on its own shows as U+FFFD rather than throwing.
        return Errorf("watch stream: unexpected {} between events",
                      nlohmann::json(std::string(1, c))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
      start = i;
      depth_ = 1;
      continue;
    }
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        buf_.append(chunk.substr(start, i + 1 - start));
        start = i + 1;
        if (Error err = Decode(on_event)) return err;
      }
    }
  }
  if (depth_ > 0) {
    buf_.append(chunk.substr(start));
    if (buf_.size() > kMaxEventBytes) {
      return Errorf("watch stream: event larger than {} bytes", kMaxEventBytes);
    }
  }
  return Error();
}

Error WatchDecoder::Decode(const OnEvent& on_event) {
  nlohmann::json doc = nlohmann::json::parse(buf_, nullptr, /*allow_exceptions=*/false);
  // Released: a watch waits long between events, and need not hold the largest one meanwhile.
  std::string().swap(buf_);
  if (doc.is_discarded()) return Error::New("watch stream: an event that is not valid JSON");
  auto type = doc.find("type");
  auto object = doc.find("object");
  if (type == doc.end() || !type->is_string() || object == doc.end()) {
    return Error::New("watch stream: an object that is not a watch event");
  }
  WatchEvent event;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "ADDED") {
    event.type = WatchEventType::kAdded;
  } else if (name == "MODIFIED") {
    event.type = WatchEventType::kModified;
  } else if (name == "DELETED") {
    event.type = WatchEventType::kDeleted;
  } else if (name == "BOOKMARK") {
    event.type = WatchEventType::kBookmark;
  } else if (name == "ERROR") {
    event.type = WatchEventType::kError;
  } else {
    return Errorf("watch stream: unknown event type {}", nlohmann::json(name).dump());
  }
  event.object = std::move(*object);
  return on_event(std::move(event));
}

}  // namespace quillbay::k8s
