/*
 * Checks how ErrorFromResponse turns failed API answers into StatusErrors, and how IsRetriable and
 * ShouldRetryExec classify them. The RetryCase table runs each answer through both predicates,
 * directly and under two layers of Wrap. Table-driven cases pin the Message text, reason and codes
 * for Status bodies and raw bodies. Single tests cover the 2 KiB cap on raw bodies, reading every
 * Status member, fallbacks for absent members, DecodeError and IsKnownReason.
 */
#include "kube/status.h"

#include <gtest/gtest.h>

#include <string>

namespace quillbay::k8s {
namespace {

// A failed Status body with the given reason, message and code; extra is spliced in as more
// members (e.g. a details object).
std::string StatusBody(std::string_view reason, std::string_view message, int code,
                       std::string_view extra = "") {
  // Every body starts as a failed Status, the only kind of body read as a Status; a "Success"
  // Status is handled like any raw body, as the Texts table shows.
  std::string body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure")";
  // reason and message are spliced in unescaped, so callers pass JSON-escaped text: the C++
  // literal pods \\\"p\\\" becomes pods \"p\" in the JSON, which decodes to pods "p".
  body += R"(,"reason":")" + std::string(reason) + R"(","message":")" + std::string(message) +
          R"(","code":)" + std::to_string(code);
  // extra lands after code, e.g. StatusBody("Conflict", "busy", 409, R"("details":{}") ends in
  // ,"code":409,"details":{}}.
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

// One answer and the expected verdicts: retriable for IsRetriable and exec_retriable for
// ShouldRetryExec.
struct RetryCase {
  // Also the gtest parameter name, so it may hold only letters, digits and underscores.
  const char* name;
  int http_status;
  std::string body;
  bool retriable;
  bool exec_retriable;
};

class RetryRulesTest : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryRulesTest, ClassifiesTheAnswer) {
  const RetryCase& c = GetParam();
  // Every case is a GET, so the POST-only "AlreadyExists" choice for a 409 never applies here.
  Error err = ErrorFromResponse(c.http_status, c.body, "GET /api/v1/namespaces/ci/pods/p");
  // No case uses a 2xx code, so each must produce an error.
  ASSERT_TRUE(err);
  EXPECT_EQ(IsRetriable(err), c.retriable) << err.Message();
  EXPECT_EQ(ShouldRetryExec(err), c.exec_retriable) << err.Message();
  // Wrapping changes nothing.
  Error wrapped = Wrap(Wrap(err, "could not read pod"), "task 7");
  // The verdicts must hold through both Wrap layers, not just the outer one.
  EXPECT_EQ(IsRetriable(wrapped), c.retriable);
  EXPECT_EQ(ShouldRetryExec(wrapped), c.exec_retriable);
}

// Holds "error dialing backend", the text ShouldRetryExec needs to retry an internal error.
const std::string kDialing = "error dialing backend: dial tcp 10.1.2.3:10250: connect: refused";

// Pairs pin the boundaries: a known reason such as BadRequest or NotFound hides the 500 and 504
// code fallbacks, while the unknown "SomethingNew" counts as no reason. A retryAfterSeconds of 0
// is no delay request. An UnexpectedServerResponse cause, a raw body or a non-Status kind is
// retriable for REST but not for exec, unless it is a 504 or contains the dialing text. With no
// reason or code in the body, the HTTP 429 still decides.
INSTANTIATE_TEST_SUITE_P(
    Answers, RetryRulesTest,
    testing::Values(
        // Plain failures the caller must handle.
        RetryCase{"NotFound", 404, StatusBody("NotFound", "pods \\\"p\\\" not found", 404), false,
                  false},
        RetryCase{"Forbidden", 403, StatusBody("Forbidden", "pods is forbidden", 403), false,
                  false},
        RetryCase{"Conflict", 409, StatusBody("Conflict", "the object has been modified", 409),
                  false, false},
        RetryCase{"Invalid", 422,
                  StatusBody("Invalid", "Pod \\\"p\\\" is invalid", 422,
                             R"("details":{"causes":[{"reason":"FieldValueInvalid"}]})"),
                  false, false},
        RetryCase{"InternalErrorOther", 500,
                  StatusBody("InternalError", "Internal error occurred: etcd down", 500), false,
                  false},
        // Internal errors: exec retries only a failed dial to the node.
        RetryCase{"InternalErrorDialing", 500, StatusBody("InternalError", kDialing, 500), false,
                  true},
        RetryCase{"Http500UndefinedReasonDialing", 500, StatusBody("", kDialing, 500), false, true},
        RetryCase{"Http500DefinedReasonDialing", 500, StatusBody("BadRequest", kDialing, 500),
                  false, false},
        // Timeouts.
        RetryCase{"Timeout", 504, StatusBody("Timeout", "request timed out", 504), true, true},
        RetryCase{"TimeoutReasonOtherCode", 500, StatusBody("Timeout", "timed out", 500), true,
                  true},
        RetryCase{"Http504NoReason", 504, StatusBody("", "gateway timeout", 504), true, true},
        RetryCase{"Http504UnknownReason", 504, StatusBody("SomethingNew", "x", 504), true, true},
        RetryCase{"Http504DefinedReason", 504, StatusBody("NotFound", "gone away", 504), false,
                  false},
        // Too many requests.
        RetryCase{"TooManyRequests", 429, StatusBody("TooManyRequests", "slow down", 429), true,
                  true},
        RetryCase{"Http429NoReason", 429, StatusBody("", "slow down", 429), true, true},
        RetryCase{"Http429CodeOnlyOnTheWire", 429,
                  R"({"kind":"Status","status":"Failure","message":"slow down"})", true, true},
        RetryCase{"TooManyRequestsReasonOtherCode", 400,
                  StatusBody("TooManyRequests", "slow down", 400), true, true},
        // The server asks for a delay.
        RetryCase{"ServerTimeout", 500, StatusBody("ServerTimeout", "try again", 500), true, true},
        RetryCase{"ServerTimeoutWithDetails", 503,
                  StatusBody("ServerTimeout", "try again", 503, R"("details":{"kind":"pods"})"),
                  true, true},
        RetryCase{"RetryAfterInDetails", 409,
                  StatusBody("Conflict", "busy", 409, R"("details":{"retryAfterSeconds":3})"), true,
                  true},
        RetryCase{"ZeroRetryAfterInDetails", 409,
                  StatusBody("Conflict", "busy", 409, R"("details":{"retryAfterSeconds":0})"),
                  false, false},
        // Answers that are not what the API sends.
        RetryCase{"UnexpectedResponseCause", 409,
                  StatusBody("Conflict", "odd", 409,
                             R"("details":{"causes":[{"reason":"UnexpectedServerResponse"}]})"),
                  true, false},
        RetryCase{"RawNotFound", 404, "404 page not found\n", true, false},
        RetryCase{"RawBadGateway", 502, "<html>Bad Gateway</html>", true, false},
        RetryCase{"RawDialing", 500, kDialing, true, true},
        RetryCase{"RawGatewayTimeout", 504, "", true, true},
        RetryCase{"NotAStatusKind", 404, R"({"kind":"Pod","metadata":{"name":"p"}})", true, false}),
    [](const testing::TestParamInfo<RetryCase>& p) { return p.param.name; });

// Errors that were not built from an HTTP answer at all.
TEST(RetryRulesTest, ErrorsThatAreNotAnswers) {
  // Made for a 200, since a decode failure follows an answer that succeeded.
  const Error decode = MakeDecodeError(200, Error::New("unexpected end of input"), "GET /x");
  const struct {
    const char* name;
    Error err;
    bool retriable;
    bool exec_retriable;
  } cases[] = {
      {"decode", decode, true, false},
      {"wrapped decode", Wrap(decode, "list pods"), true, false},
      {"transport", Error::New("connection refused: error dialing backend"), false, false},
      {"success", Error(), false, false},
  };
  // A bare error containing the dialing text is not retried by exec, because it is not an API
  // error; an empty Error is not retried by either predicate.
  for (const auto& c : cases) {
    EXPECT_EQ(IsRetriable(c.err), c.retriable) << c.name;
    EXPECT_EQ(ShouldRetryExec(c.err), c.exec_retriable) << c.name;
  }
}

// Each case checks Message, Reason, Code, HttpStatus and Request. Notable rows: a 409 gives
// "AlreadyExists" only for POST, a raw 403 body is trimmed, a raw 415 body is used as the text, an
// unknown 418 leaves the reason empty, and an InternalError with no message takes its first
// cause's message after "Internal error occurred: ".
TEST(ErrorFromResponseTest, Texts) {
  const struct {
    int code;
    std::string body;
    // Must come back unchanged from Request().
    const char* request;
    // Expected Reason(); for raw bodies this comes from the HTTP code, e.g. 502 gives
    // "InternalError".
    std::string reason;
    // Expected Message(), the whole text.
    std::string text;
  } cases[] = {
      {404, StatusBody("NotFound", "pods \\\"p\\\" not found", 404), "GET /p", "NotFound",
       "pods \"p\" not found"},
      // A Status without a message speaks for its reason.
      {404, StatusBody("NotFound", "", 404), "GET /p", "NotFound",
       "the server could not find the requested resource"},
      {429, StatusBody("TooManyRequests", "", 429), "GET /p", "TooManyRequests",
       "the server has received too many requests and has asked us to try again later"},
      {500,
       StatusBody("InternalError", "", 500, R"("details":{"causes":[{"message":"etcd down"}]})"),
       "GET /p", "InternalError", "Internal error occurred: etcd down"},
      {410, StatusBody("Gone", "", 410), "GET /p", "Gone",
       "the server responded with the status code 410 but did not return more information "
       "(reason Gone)"},
      // Bodies that are not a Status get the code's wording.
      {500, "etcd is down\n", "GET /p", "InternalError",
       R"(an error on the server ("etcd is down") has prevented the request from succeeding)"},
      {502, "bad \"gateway\"", "GET /p", "InternalError",
       R"(an error on the server ("bad \"gateway\"") has prevented the request from succeeding)"},
      {500, "", "GET /p", "InternalError",
       R"(an error on the server ("") has prevented the request from succeeding)"},
      // Bytes that are not UTF-8 (a proxy's binary page, a character cut at the length limit).
      {502, "bad \xfe gateway \xe2\x82", "GET /p", "InternalError",
       "an error on the server (\"bad \xef\xbf\xbd gateway \xef\xbf\xbd\") has prevented the "
       "request from succeeding"},
      {404, "404 page not found", "GET /p", "NotFound",
       "the server could not find the requested resource"},
      {429, "", "GET /p", "TooManyRequests",
       "the server has received too many requests and has asked us to try again later"},
      {409, "", "POST /api/v1/namespaces/ci/pods", "AlreadyExists",
       "the server reported a conflict"},
      {409, "", "PUT /api/v1/namespaces/ci/pods/p", "Conflict", "the server reported a conflict"},
      {403, "  user ci cannot get pods  ", "GET /p", "Forbidden", "user ci cannot get pods"},
      {400, "", "GET /p", "BadRequest", "the server rejected our request for an unknown reason"},
      {401, "", "GET /p", "Unauthorized",
       "the server has asked for the client to provide credentials"},
      {405, "", "GET /p", "MethodNotAllowed",
       "the server does not allow this method on the requested resource"},
      {406, "", "GET /p", "NotAcceptable",
       "the server was unable to respond with a content type that the client supports"},
      {415, "only json", "GET /p", "UnsupportedMediaType", "only json"},
      {422, "", "GET /p", "Invalid",
       "the server rejected our request due to an error in our request"},
      {503, "", "GET /p", "ServiceUnavailable",
       "the server is currently unable to handle the request"},
      {504, "", "GET /p", "Timeout",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request"},
      {418, "teapot", "GET /p", "",
       "the server responded with the status code 418 but did not return more information"},
      // Not a failed Status after all: treated as any other body.
      {500, R"({"kind":"Status","status":"Success"})", "GET /p", "InternalError",
       R"(an error on the server ("{\"kind\":\"Status\",\"status\":\"Success\"}") has )"
       R"(prevented the request from succeeding)"},
      {404, R"({"kind":"Status","code":"404"})", "GET /p", "NotFound",
       "the server could not find the requested resource"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the body identifies a failing row.
    SCOPED_TRACE(c.body);
    Error err = ErrorFromResponse(c.code, c.body, c.request);
    const StatusError* status = As<StatusError>(err);
    // Raw bodies yield a StatusError too, so the cast never fails for these non-2xx codes.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(status->Reason(), c.reason);
    // Code equals the HTTP code in every row: bodies either repeat it or give none.
    EXPECT_EQ(status->Code(), c.code);
    EXPECT_EQ(status->HttpStatus(), c.code);
    EXPECT_EQ(status->Request(), c.request);
  }
}

TEST(ErrorFromResponseTest, SuccessIsNoError) {
  // Only the code decides here; "{}" is not a Status and is not inspected.
  for (int code : {200, 201, 204}) {
    EXPECT_TRUE(ErrorFromResponse(code, "{}", "GET /p").ok()) << code;
  }
}

TEST(ErrorFromResponseTest, KeepsAtMost2KiBOfARawBody) {
  // 5000 bytes, well over the 2048-byte cap.
  const std::string body(5000, 'x');
  Error err = ErrorFromResponse(500, body, "GET /p");
  const StatusError* status = As<StatusError>(err);
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(status->StatusCauses().size(), 1u);
  EXPECT_EQ(status->StatusCauses()[0].type, kCauseUnexpectedServerResponse);
  // The cause holds exactly the first 2048 bytes of the body.
  EXPECT_EQ(status->StatusCauses()[0].message, std::string(2048, 'x'));
  // Finding no run of 2049 shows the text also uses only the capped part.
  EXPECT_EQ(err.Message().find(std::string(2049, 'x')), std::string::npos);
}

// Every Status member, including details, is copied into StatusError::Status.
TEST(ErrorFromResponseTest, ReadsEveryMemberOfTheStatus) {
  const std::string body = R"({
    "kind": "Status", "apiVersion": "v1", "status": "Failure",
    "message": "Pod \"p\" is invalid", "reason": "Invalid", "code": 422,
    "details": {
      "name": "p", "group": "apps", "kind": "pods", "uid": "u-1", "retryAfterSeconds": 4,
      "causes": [
        {"reason": "FieldValueRequired", "message": "Required value", "field": "spec.containers"},
        {"type": "FieldValueInvalid", "message": "bad", "field": "metadata.name"}
      ]
    }
  })";
  // The reason comes from the body, so the POST method does not turn this into "AlreadyExists".
  Error err = ErrorFromResponse(422, body, "POST /apis/apps/v1/namespaces/ci/pods");
  const StatusError* s = As<StatusError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code(), 422);
  EXPECT_EQ(s->Reason(), "Invalid");
  EXPECT_EQ(s->StatusMessage(), "Pod \"p\" is invalid");
  // A non-empty Status message is the whole text, without any standard sentence.
  EXPECT_EQ(err.Message(), "Pod \"p\" is invalid");
  EXPECT_TRUE(s->HasDetails());
  EXPECT_EQ(s->RetryAfterSeconds(), 4);
  EXPECT_EQ(s->status().name, "p");
  EXPECT_EQ(s->status().group, "apps");
  EXPECT_EQ(s->status().kind, "pods");
  EXPECT_EQ(s->status().uid, "u-1");
  // The first cause names its type with "reason" and the second with "type"; both keys fill
  // StatusCause::type.
  ASSERT_EQ(s->StatusCauses().size(), 2u);
  EXPECT_EQ(s->StatusCauses()[0].type, "FieldValueRequired");
  EXPECT_EQ(s->StatusCauses()[0].message, "Required value");
  EXPECT_EQ(s->StatusCauses()[0].field, "spec.containers");
  EXPECT_EQ(s->StatusCauses()[1].type, "FieldValueInvalid");
  EXPECT_EQ(s->StatusCauses()[1].field, "metadata.name");
}

TEST(ErrorFromResponseTest, AbsentMembers) {
  // No code in the body: the HTTP code stands in; no details: no delay hint.
  Error err = ErrorFromResponse(503, R"({"kind":"Status","reason":"ServiceUnavailable"})", "GET /");
  const StatusError* s = As<StatusError>(err);
  ASSERT_NE(s, nullptr);
  // The body has no code, so the HTTP 503 fills it.
  EXPECT_EQ(s->Code(), 503);
  EXPECT_FALSE(s->HasDetails());
  EXPECT_EQ(s->RetryAfterSeconds(), 0);
  EXPECT_TRUE(s->StatusCauses().empty());

  // A raw answer carries the Retry-After header's delay, which makes it a delay request.
  Error raw = ErrorFromResponse(503, "overloaded", "GET /", 7);
  ASSERT_NE(As<StatusError>(raw), nullptr);
  EXPECT_EQ(As<StatusError>(raw)->RetryAfterSeconds(), 7);
  // HasDetails is true even though the body had no details: the header's delay alone sets it,
  // which lets IsRetriable see a delay request.
  EXPECT_TRUE(As<StatusError>(raw)->HasDetails());
}

TEST(DecodeErrorTest, NamesTheFailureAndKeepsItAsCause) {
  const Error cause = Error::New("syntax error at byte 3");
  Error err = MakeDecodeError(200, cause, "GET /api/v1/pods");
  EXPECT_EQ(err.Message(),
            "the response could not be decoded into the expected object: syntax error at byte 3");
  // Is finds the cause through DecodeError::Causes.
  EXPECT_TRUE(Is(err, cause));
  const DecodeError* d = As<DecodeError>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->HttpStatus(), 200);
  EXPECT_EQ(d->Request(), "GET /api/v1/pods");
  // A DecodeError holds no StatusError, so StatusError-based checks do not apply to it.
  EXPECT_EQ(As<StatusError>(err), nullptr);
}

TEST(KnownReasonTest, EmptyAndInventedReasonsAreNotKnown) {
  EXPECT_TRUE(IsKnownReason("NotFound"));
  EXPECT_TRUE(IsKnownReason("ServiceUnavailable"));
  EXPECT_FALSE(IsKnownReason(""));
  EXPECT_FALSE(IsKnownReason("Unknown"));
  // Matching is case-sensitive.
  EXPECT_FALSE(IsKnownReason("notfound"));
}

}  // namespace
}  // namespace quillbay::k8s
