// Typed errors of the Kubernetes API and the tests that decide whether a failed call is worth
// another attempt.
//
// A failed answer becomes a StatusError: the HTTP code and, when the body is a Status object,
// its reason, message and details. Its text is the Status message; without one, a sentence
// chosen from the reason or the HTTP code, worded as Kubernetes clients word them ("the server
// could not find the requested resource"). An answer that is not a Status keeps its body in the
// text ("an error on the server (\"...\") has prevented the request from succeeding") and
// carries a cause of type "UnexpectedServerResponse".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace quillbay::k8s {

// One entry of a Status's details.causes.
struct StatusCause {
  std::string type;  // "reason" on the wire, e.g. "FieldValueInvalid"
  std::string message;
  std::string field;
};

// The cause type put on errors made from an answer that is not a Status object.
inline constexpr std::string_view kCauseUnexpectedServerResponse = "UnexpectedServerResponse";

// A failed Kubernetes API call, as the server described it.
class StatusError : public ErrorNode {
 public:
  // The decoded Status, or the one made up for an answer that was not a Status.
  struct Status {
    int code = 0;         // the Status's code, or the HTTP code when it gave none
    std::string reason;   // e.g. "NotFound"; empty when the server gave none
    std::string message;  // the Status's own message; may be empty
    bool has_details = false;
    std::string name, group, kind, uid;
    std::vector<StatusCause> causes;
    int retry_after_seconds = 0;
  };

  StatusError(int http_status, Status status, std::string request);

  // The text described at the top of this file.
  std::string Message() const override;

  int HttpStatus() const { return http_status_; }
  int Code() const { return status_.code; }
  const std::string& Reason() const { return status_.reason; }
  // The Status's own message, without the stand-in used when it is empty.
  const std::string& StatusMessage() const { return status_.message; }
  // The server's delay hint from the details, 0 when absent.
  int RetryAfterSeconds() const { return status_.retry_after_seconds; }
  bool HasDetails() const { return status_.has_details; }
  // details.causes (named apart from ErrorNode::Causes, which lists wrapped errors).
  const std::vector<StatusCause>& StatusCauses() const { return status_.causes; }
  const Status& status() const { return status_; }
  // The call that failed, as given to ErrorFromResponse ("GET /api/v1/...").
  const std::string& Request() const { return request_; }

 private:
  int http_status_;
  Status status_;
  std::string request_;
};

// An answer that could not be read as the object the caller expected (bad JSON, wrong kind).
// Its text is "the response could not be decoded into the expected object: <cause>".
class DecodeError : public ErrorNode {
 public:
  DecodeError(int http_status, Error cause, std::string request)
      : http_status_(http_status), cause_(std::move(cause)), request_(std::move(request)) {}
  std::string Message() const override;
  std::vector<Error> Causes() const override { return {cause_}; }

  int HttpStatus() const { return http_status_; }
  const Error& Cause() const { return cause_; }
  const std::string& Request() const { return request_; }

 private:
  int http_status_;
  Error cause_;
  std::string request_;
};

// The error for an API answer: success for a 2xx code; otherwise a StatusError read from the
// Status body, or made from the code and the body text (at most 2 KiB of it) when the body is
// not a failed Status. method_and_path names the call ("POST /api/v1/namespaces/ci/pods"); its
// method tells an "AlreadyExists" conflict (POST) from another. retry_after_seconds is the
// answer's Retry-After header, used for answers that are not a Status.
Error ErrorFromResponse(int http_status, std::string_view body, std::string_view method_and_path,
                        int retry_after_seconds = 0);

// A DecodeError for a successful answer the caller could not read; cause says why.
Error MakeDecodeError(int http_status, const Error& cause, std::string_view method_and_path);

// The StatusError in err's tree, or nullptr.
inline const StatusError* AsStatusError(const Error& err) { return As<StatusError>(err); }

// True when reason is one the API defines ("NotFound", "Timeout", ...); "" is not.
bool IsKnownReason(std::string_view reason);

// Worth another attempt of a REST call: the server asked for a delay (details with reason
// "ServerTimeout" or a positive retryAfterSeconds), reason "ServerTimeout", too many requests
// (reason "TooManyRequests" or 429), a timeout (reason "Timeout", or 504 with no defined
// reason), a DecodeError, or an answer that was not a Status at all. Looks through wrapping.
bool IsRetriable(const Error& err);

// Worth another attempt of an exec call: an API error that asks for a delay, is a timeout, too
// many requests, or an internal error (reason "InternalError", or 500 with no defined reason)
// whose text contains "error dialing backend". Looks through wrapping.
bool ShouldRetryExec(const Error& err);

}  // namespace quillbay::k8s
