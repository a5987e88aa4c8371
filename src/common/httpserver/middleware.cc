/*
 * Builds the default router chain for the HTTP servers: the tracing middleware opens one span per
 * request and times it, recovery turns an escaping exception into 500, and the cancellation
 * detector runs innermost. Each member calls Next, so the detector checks for cancellation after
 * the handler returns and leaves its flag in the call's store. The tracing layer reads that flag
 * later and reports the request as 499.
 */
#include "common/httpserver/middleware.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>

namespace quillbay::httpserver {

const Error& ErrAbortHandler() {
  static const Error err = Error::New("net/http: abort Handler");
  return err;
}

namespace {

// The host part of "host:port" or "[v6]:port".
std::string HostOf(const std::string& addr) {
  // For "[::1]:8080" the result is "::1"; without a closing bracket the whole address is returned.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// Answers 500 when a later member crashes, and records the crash on the request's span.
void Recovery(Call& c) {
  try {
    c.Next();
  } catch (...) {
    // The exception is captured so it can be rethrown below and classified after the 500 is set.
    std::exception_ptr panic = std::current_exception();
    c.Abort();
    c.response.status = 500;
    const Context& ctx = c.request->ctx;
    o11y::SpanPtr span = o11y::FromContext(ctx).GetSpan(ctx);
    // Without a span the 500 still stands, but nothing is recorded.
    if (!span) return;
    try {
      std::rethrow_exception(panic);
    } catch (const AbortHandler&) {
      o11y::AddResultToSpan(*span, ErrAbortHandler());
    } catch (...) {
      (void)o11y::HandlePanic(ctx, *span, panic);
    }
  }
}

// Marks requests whose client went away; otherwise puts the router's errors on the span.
void CancellationDetector(Call& c) {
  c.Next();
  const Context& ctx = c.request->ctx;
  // Checked after Next, so a client that leaves while the handler runs is still caught.
  if (Is(ctx.Err(), Canceled())) {
    c.Set(kContextCancelledKey, true);
  } else if (!c.Errors().empty()) {
    o11y::AddField(ctx, kRouterErrorsField, Join(c.Errors()));
  }
}

}  // namespace

Call::Func Middleware(o11y::ProviderPtr provider, const std::string& server_name) {
  // The metrics client is resolved once, when the middleware is built, not per request.
  o11y::Provider* p = provider ? provider.get() : &o11y::NoopProvider();
  o11y::MetricsProvider* metrics = &p->MetricsProvider();
  return [provider, p, metrics, server_name](Call& c) {
    auto start = std::chrono::steady_clock::now();
    Request& req = *c.request;
    Context ctx = o11y::WithProvider(req.ctx, provider);
    ctx = o11y::WithBaggage(ctx, o11y::GetBaggage(ctx, req.Header("otcorrelations")));

    std::string name = fmt::format("http-server {}: {} {}", server_name, req.method, c.Route());
    o11y::SpanPtr span;
    // If a span is already in the context a child span is started; otherwise the trace is
    // continued from the request's propagation headers.
    if (p->GetSpan(ctx)) {
      std::tie(ctx, span) = p->StartSpan(ctx, name);
    } else {
      std::tie(ctx, span) =
          p->Helpers().InjectPropagation(ctx, o11y::PropagationContextFromHeader(req.headers));
      span->AddRawField("name", name);
    }

    // Handlers log into the request's span through the copy's context.
    Request with_span = req;
    with_span.ctx = ctx;
    // c.request points at a local copy, so it is set back to req below, before the copy goes out
    // of scope.
    c.request = &with_span;

    for (const auto& [key, value] : c.Params()) span->AddRawField("handler.vars." + key, value);
    span->AddRawField("meta.type", "http_server");
    span->AddRawField("http.server_name", server_name);
    span->AddRawField("http.route", c.Route());
    span->AddRawField("http.client_ip", HostOf(req.remote_addr));
    span->AddRawField("http.method", req.method);
    span->AddRawField("http.url", req.target);
    span->AddRawField("http.target", UnescapePath(req.path));
    span->AddRawField("http.host", req.host);
    span->AddRawField("http.scheme", "");
    span->AddRawField("http.user_agent", req.Header("User-Agent"));
    span->AddRawField("http.request_content_length", req.content_length);

    // The rest runs under recovery, so a crash there never skips the span's end.
    try {
      c.Next();
    } catch (...) {
      // Catching here keeps the span's end and the timing metric from being skipped.
      c.response.status = 500;
    }
    c.request = &req;

    int status = c.response.Status();
    // 499 replaces whatever status the handler wrote.
    if (const bool* cancelled = c.Get<bool>(kContextCancelledKey); cancelled && *cancelled) {
      status = 499;
    }
    span->AddRawField("http.status_code", status);
    span->AddRawField("http.response_content_length", static_cast<int64_t>(c.response.Size()));

    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (void)metrics->TimeInMilliseconds(
        "handler", ms,
        {"http.server_name:" + server_name, "http.method:" + req.method, "http.route:" + c.Route(),
         "http.status_code:" + std::to_string(status)},
        1);
    span->End();
  };
}

std::unique_ptr<Router> Default(const Context& ctx, const std::string& server_name) {
  auto router = std::make_unique<Router>();
  // Middleware is added first so it wraps the others and sees Recovery's 500 and the detector's
  // flag.
  router->Use(Middleware(o11y::GetProvider(ctx), server_name));
  router->Use(Recovery);
  router->Use(CancellationDetector);
  return router;
}

}  // namespace quillbay::httpserver
