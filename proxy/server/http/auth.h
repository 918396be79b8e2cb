#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/base/json.h"
#include "shared/base/time.h"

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
  // Shared with the verified-token cache: never changed once made.
  std::shared_ptr<const Json> claims;

  bool Allowed() const { return kind != Kind::kRefused; }
};

// The bearer-token check of the API: one instance serves the authorisation middleware and the
// engine's decision to read a request's body, so both always agree.
class Authorizer {
 public:
  // The development tokens are read from the environment here, once. `clock` gives the time
  // that token limits are checked against (the wall clock when unset).
  Authorizer(std::string_view env, std::string jwt_secret, std::function<Time()> clock = nullptr);

  // `authorization` is the whole Authorization header value ("" when absent).
  Authorization Check(std::string_view method, std::string_view path, std::string_view authorization) const;

 private:
  // A token whose signature and claims were verified, kept by its exact bytes so that a client
  // sending the same token again costs a look-up. Its time limits are checked on every use.
  struct Verified {
    std::shared_ptr<const Json> claims;
    std::optional<int64_t> not_after;   // "exp": refused from this Unix second on
    std::optional<int64_t> not_before;  // "nbf": refused before this Unix second
    bool admin = false;
  };

  Authorization FromVerified(const Verified& v) const;
  std::optional<Verified> Cached(std::string_view token, int64_t now) const;
  void Remember(std::string_view token, Verified v) const;

  bool development_;
  std::string dev_anonymous_;
  std::string dev_user_;
  std::string secret_;
  std::function<Time()> clock_;

  mutable std::shared_mutex cache_mu_;
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, Verified, TokenHash, std::equal_to<>> verified_;
};

}  // namespace velka::http
