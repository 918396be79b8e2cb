#pragma once

#include <string>
#include <string_view>

#include "shared/base/json.h"

namespace velka::http {

// What the bearer-token check says about one request.
struct Authorization {
  enum class Kind {
    kPublic,        // a route open to everyone
    kDevAnonymous,  // the anonymous development token
    kDevUser,       // the development user token; the user comes from the request
    kToken,         // a valid token with the admin role; `claims` holds its claims
    kRefused,       // `status` (401 or 403) with `message`; for 403 `claims` holds the claims
  };
  Kind kind = Kind::kRefused;
  int status = 0;
  std::string message;
  Json claims;

  bool Allowed() const { return kind != Kind::kRefused; }
};

// The bearer-token check of the API: one instance serves the authorisation middleware and the
// engine's decision to read a request's body, so both always agree.
class Authorizer {
 public:
  // The development tokens are read from the environment here, once.
  Authorizer(std::string_view env, std::string jwt_secret);

  // `authorization` is the whole Authorization header value ("" when absent).
  Authorization Check(std::string_view method, std::string_view path, std::string_view authorization) const;

 private:
  bool development_;
  std::string dev_anonymous_;
  std::string dev_user_;
  std::string secret_;
};

}  // namespace velka::http
