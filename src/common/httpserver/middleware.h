// The default router set-up of the runner's HTTP servers: tracing, crash recovery and detection
// of requests whose client went away.
#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/errors.h"
#include "common/httpserver/router.h"
#include "common/o11y/o11y.h"

namespace quillbay::httpserver {

// Stored as true in a call's store when the client went away before the answer; the tracing
// middleware then records the status as 499.
inline constexpr const char* kContextCancelledKey = "o11y-context-cancelled-key";
// The span field that carries errors the router recorded for a request.
inline constexpr const char* kRouterErrorsField = "router_internal_errors";

// What a handler throws to abort its answer on purpose; recovery answers 500 and records the
// result on the span without reporting a crash.
struct AbortHandler {};
// The error recorded for AbortHandler ("net/http: abort Handler").
const Error& ErrAbortHandler();

// A router with, in this order, Middleware(provider of ctx, server_name), crash recovery and
// the client-cancellation detector.
std::unique_ptr<Router> Default(const Context& ctx, const std::string& server_name);

// One span per request ("http-server <name>: <method> <route>") with the HTTP fields, continuing
// the caller's trace from its trace header, and the "handler" timing metric. The metrics client
// is taken from provider now; a null provider means the facade's no-op provider.
Call::Func Middleware(o11y::ProviderPtr provider, const std::string& server_name);

}  // namespace quillbay::httpserver
