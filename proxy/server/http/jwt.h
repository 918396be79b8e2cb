#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace velka::http {

// Verifies a compact JSON Web Token signed with HMAC (HS256, HS384 or HS512 only) and returns
// its claims, which must be a JSON object. `exp`, when present, must be a number after `now`;
// `nbf`, when present, a number not after `now` (whole seconds, no leeway). No claim is required.
Result<Json> VerifyHMACToken(std::string_view token, std::string_view secret, const Time& now);

// Signs claims into a compact token ("HS256", "HS384" or "HS512").
Result<std::string> SignHMACToken(const Json& claims, std::string_view secret, std::string_view alg = "HS256");

}  // namespace velka::http
