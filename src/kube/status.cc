/*
 * Turns an HTTP answer from a Kubernetes API server into an error, and decides whether that error
 * is worth retrying. ErrorFromResponse returns no error for 2xx. Otherwise it tries DecodeStatus
 * to read the body as a failed Status; when that fails, it builds a Status from the HTTP code and
 * the trimmed, length-limited body, with one cause marking an unexpected server response.
 * StatusError::Message picks the server's message or a reason-specific default sentence.
 * IsRetriable and ShouldRetryExec combine private predicates over reason, code, details and
 * causes.
 */
#include "kube/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace quillbay::k8s {
namespace {

using json = nlohmann::json;

// Kubernetes clients keep at most this much of a body that is not a Status.
constexpr size_t kMaxUnstructuredBody = 2048;

// The reasons the API defines; "" (unknown) is not among them.
constexpr std::array<std::string_view, 19> kKnownReasons = {
    "Unauthorized",
    "Forbidden",
    "NotFound",
    "AlreadyExists",
    "Conflict",
    "Gone",
    "Invalid",
    "ServerTimeout",
    "StoreReadError",
    "Timeout",
    "TooManyRequests",
    "BadRequest",
    "MethodNotAllowed",
    "NotAcceptable",
    "RequestEntityTooLarge",
    "UnsupportedMediaType",
    "InternalError",
    "Expired",
    "ServiceUnavailable",
};

// The sentence for a reason when the server's Status gave no message; empty when the reason
// has none of its own.
std::string_view ReasonText(std::string_view reason) {
  // Searched linearly. Reasons without an entry, such as Forbidden or InternalError, give an empty
  // view.
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"NotFound", "the server could not find the requested resource"},
      {"AlreadyExists", "the server reported a conflict"},
      {"Conflict", "the server reported a conflict"},
      {"BadRequest", "the server rejected our request for an unknown reason"},
      {"Unauthorized", "the server has asked for the client to provide credentials"},
      {"NotAcceptable",
       "the server was unable to respond with a content type that the client supports"},
      {"MethodNotAllowed", "the server does not allow this method on the requested resource"},
      {"Invalid", "the server rejected our request due to an error in our request"},
      {"ServiceUnavailable", "the server is currently unable to handle the request"},
      {"Timeout",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request"},
      {"TooManyRequests",
       "the server has received too many requests and has asked us to try again later"},
      {"ServerTimeout",
       "the server cannot complete the requested operation at this time, try again later"},
  };
  for (const auto& [r, text] : kTexts) {
    if (r == reason) return text;
  }
  return {};
}

// For example, code 418 gives "the server responded with the status code 418 but did not return
// more information".
std::string NoInformationText(int code) {
  return fmt::format(
      "the server responded with the status code {} but did not return more "
      "information",
      code);
}

// The reason and message a Kubernetes client gives an answer whose body is not a Status.
// server_message is the body's text.
std::pair<std::string, std::string> GenericResponse(int code, bool post,
                                                    const std::string& server_message) {
  // 409 becomes AlreadyExists only for POST and Conflict otherwise. Only 403, 406 and 415 can
  // carry the body text as the message; the other listed codes use the reason's default sentence.
  switch (code) {
    case 409:
      return {post ? "AlreadyExists" : "Conflict", "the server reported a conflict"};
    case 403:
      // The body says who may not do what; keep it.
      return {"Forbidden", server_message};
    case 406:
      // An empty body, or exactly the word unknown, falls back to the default sentence.
      if (server_message.empty() || server_message == "unknown") {
        return {"NotAcceptable", std::string(ReasonText("NotAcceptable"))};
      }
      return {"NotAcceptable", server_message};
    case 415:
      return {"UnsupportedMediaType", server_message};
    case 400:
      return {"BadRequest", std::string(ReasonText("BadRequest"))};
    case 401:
      return {"Unauthorized", std::string(ReasonText("Unauthorized"))};
    case 404:
      return {"NotFound", std::string(ReasonText("NotFound"))};
    case 405:
      return {"MethodNotAllowed", std::string(ReasonText("MethodNotAllowed"))};
    case 422:
      return {"Invalid", std::string(ReasonText("Invalid"))};
    case 429:
      return {"TooManyRequests", std::string(ReasonText("TooManyRequests"))};
    case 503:
      return {"ServiceUnavailable", std::string(ReasonText("ServiceUnavailable"))};
    case 504:
      return {"Timeout", std::string(ReasonText("Timeout"))};
    default:
      break;
  }
  // Remaining codes of 500 and above, such as 502, become InternalError with the body quoted as a
  // JSON string. Anything else, for example 418, gets an empty reason and the generic sentence.
  if (code >= 500) {
    // The body is any bytes (also UTF-8 cut at the length limit): quoted, not rejected.
    return {"InternalError",
            fmt::format("an error on the server ({}) has prevented the request from succeeding",
                        json(server_message).dump(-1, ' ', false, json::error_handler_t::replace))};
  }
  return {"", NoInformationText(code)};
}

// Strips spaces, tabs and line breaks from both ends; empty or all-whitespace input gives an empty
// view. For example, "  x \n" gives "x".
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// A missing or null key reads as empty, so a Status may omit any string member.
std::string StringField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();  // throws on a wrong type: then the body is not a Status
}

// A missing or null key gives 0. A float or string throws, which DecodeStatus treats as a body
// that is not a Status.
int IntField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(key);
  return it->get<int>();
}

// The body as a failed Status, or nothing when it is not one (not JSON, another kind, a
// successful Status, or members of the wrong type).
std::optional<StatusError::Status> DecodeStatus(std::string_view body, int http_status) {
  // Without exceptions, bad text parses to a discarded value, which is not an object, so any
  // non-JSON body returns nullopt.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  try {
    if (StringField(doc, "kind") != "Status") return std::nullopt;
    if (StringField(doc, "status") == "Success") return std::nullopt;
    StatusError::Status status;
    status.code = IntField(doc, "code");
    // A missing or zero code takes the HTTP status, so a Status without a code sent with 404
    // reports 404.
    if (status.code == 0) status.code = http_status;
    status.reason = StringField(doc, "reason");
    status.message = StringField(doc, "message");
    auto details = doc.find("details");
    // has_details is set only for an object; null details count as absent, and any other type
    // rejects the whole body.
    if (details != doc.end() && !details->is_null()) {
      if (!details->is_object()) return std::nullopt;
      status.has_details = true;
      status.name = StringField(*details, "name");
      status.group = StringField(*details, "group");
      status.kind = StringField(*details, "kind");
      status.uid = StringField(*details, "uid");
      status.retry_after_seconds = IntField(*details, "retryAfterSeconds");
      auto causes = details->find("causes");
      if (causes != details->end() && !causes->is_null()) {
        if (!causes->is_array()) return std::nullopt;
        for (const json& c : *causes) {
          if (!c.is_object()) return std::nullopt;
          StatusCause cause;
          // "reason" is the wire name of the cause's type; "type" is accepted as well.
          cause.type = StringField(c, "reason");
          if (cause.type.empty()) cause.type = StringField(c, "type");
          cause.message = StringField(c, "message");
          cause.field = StringField(c, "field");
          status.causes.push_back(std::move(cause));
        }
      }
    }
    return status;
  } catch (const std::exception&) {
    // A member of the wrong type thrown from the field readers makes the whole body count as not a
    // Status.
    return std::nullopt;
  }
}

// A delay is suggested only when details exist and either the reason is ServerTimeout or
// retryAfterSeconds is positive.
bool SuggestsDelay(const StatusError& s) {
  return s.HasDetails() && (s.Reason() == "ServerTimeout" || s.RetryAfterSeconds() > 0);
}
// Code 504 counts only with an unknown reason, so a 504 carrying another known reason is not a
// timeout.
bool IsTimeout(const StatusError& s) {
  return s.Reason() == "Timeout" || (!IsKnownReason(s.Reason()) && s.Code() == 504);
}
// Unlike the timeout and internal checks, code 429 counts whatever the reason.
bool IsTooManyRequests(const StatusError& s) {
  return s.Reason() == "TooManyRequests" || s.Code() == 429;
}
bool IsInternalError(const StatusError& s) {
  return s.Reason() == "InternalError" || (!IsKnownReason(s.Reason()) && s.Code() == 500);
}
// True for errors built by ErrorFromResponse from a body that was not a Status, since those always
// carry this cause.
bool IsUnexpectedResponse(const StatusError& s) {
  return s.HasDetails() &&
         std::any_of(s.StatusCauses().begin(), s.StatusCauses().end(),
                     [](const StatusCause& c) { return c.type == kCauseUnexpectedServerResponse; });
}

}  // namespace

StatusError::StatusError(int http_status, Status status, std::string request)
    : http_status_(http_status), status_(std::move(status)), request_(std::move(request)) {}

// Tries, in order: the server's message, the InternalError wording, the reason's default sentence,
// and finally the generic code sentence. For example, code 418 with reason Teapot gives the
// generic sentence followed by " (reason Teapot)".
std::string StatusError::Message() const {
  if (!status_.message.empty()) return status_.message;
  if (status_.reason == "InternalError") {
    // The server's own wording for an internal error, which names the failure in a cause.
    if (!status_.causes.empty() && !status_.causes.front().message.empty()) {
      return "Internal error occurred: " + status_.causes.front().message;
    }
    return "Internal error occurred";
  }
  if (std::string_view text = ReasonText(status_.reason); !text.empty()) {
    return std::string(text);
  }
  std::string text = NoInformationText(status_.code);
  if (!status_.reason.empty()) text += fmt::format(" (reason {})", status_.reason);
  return text;
}

std::string DecodeError::Message() const {
  return "the response could not be decoded into the expected object: " + cause_.Message();
}

// An exact, case-sensitive match against the fixed list, so the empty reason is never known.
bool IsKnownReason(std::string_view reason) {
  return std::find(kKnownReasons.begin(), kKnownReasons.end(), reason) != kKnownReasons.end();
}

Error ErrorFromResponse(int http_status, std::string_view body, std::string_view method_and_path,
                        int retry_after_seconds) {
  // Any status from 200 to 299 is success whatever the body holds.
  if (http_status >= 200 && http_status <= 299) return Error();
  if (auto status = DecodeStatus(body, http_status)) {
    return Error::Make<StatusError>(http_status, std::move(*status), std::string(method_and_path));
  }
  // The body is cut to 2048 bytes before trimming, so whitespace near the cut is trimmed too.
  const std::string server_message(Trim(body.substr(0, kMaxUnstructuredBody)));
  // The method is the text before the first space; "POST /api/v1/pods" yields POST, so a 409 there
  // becomes AlreadyExists.
  const std::string_view method = method_and_path.substr(0, method_and_path.find(' '));
  auto [reason, message] = GenericResponse(http_status, method == "POST", server_message);
  StatusError::Status status;
  status.code = http_status;
  status.reason = std::move(reason);
  status.message = std::move(message);
  status.has_details = true;
  // retry_after_seconds is used only on this path; a decoded Status keeps its own value from
  // details.
  status.retry_after_seconds = retry_after_seconds;
  status.causes.push_back(
      StatusCause{std::string(kCauseUnexpectedServerResponse), server_message, ""});
  return Error::Make<StatusError>(http_status, std::move(status), std::string(method_and_path));
}

Error MakeDecodeError(int http_status, const Error& cause, std::string_view method_and_path) {
  return Error::Make<DecodeError>(http_status, cause, std::string(method_and_path));
}

// Decode failures are always retried, and errors of any other class that is not a StatusError
// never are.
bool IsRetriable(const Error& err) {
  if (As<DecodeError>(err) != nullptr) return true;
  const StatusError* s = As<StatusError>(err);
  if (s == nullptr) return false;
  return SuggestsDelay(*s) || s->Reason() == "ServerTimeout" || IsTooManyRequests(*s) ||
         IsTimeout(*s) || IsUnexpectedResponse(*s);
}

// Unlike IsRetriable, decode failures and unexpected-response causes alone do not qualify.
bool ShouldRetryExec(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  if (s == nullptr) return false;
  if (SuggestsDelay(*s) || IsTimeout(*s) || s->Reason() == "ServerTimeout" ||
      IsTooManyRequests(*s)) {
    return true;
  }
  // An internal error qualifies only when its message mentions dialing the backend.
  return IsInternalError(*s) && s->Message().find("error dialing backend") != std::string::npos;
}

}  // namespace quillbay::k8s
