#pragma once

#include <string_view>

#include "shared/base/json.h"
#include "shared/http/context.h"

namespace velka::http {

// The request value that the authorisation sets for a token that names a user: a
// std::string when the claim is text, else the claim's JSON value (null when absent).
inline constexpr const char* kUsernameKey = "username";

// The error envelope of the API: {"error": message}.
Json ErrorJSON(std::string_view message);

// Takes X-Request-Id (or a new random UUID), puts it into the request's Context and echoes it
// in the answer's header before the rest of the chain runs.
HandlerFunc RequestIDMiddleware();
// One INFO "http request" entry per request once the rest of the chain has returned.
HandlerFunc StructuredLogger();
// Turns a fault in a later step into 500 with no body and one ERROR "http panic recovered".
HandlerFunc Recovery();

}  // namespace velka::http
