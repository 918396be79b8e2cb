// The bearer-token authorisation step.
#include "proxy/server/http/auth.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "proxy/server/http/http_server.h"
#include "proxy/server/http/jwt.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/logger/logger.h"

namespace velka::http {
namespace {

// The whole Authorization value that a configured development token stands for; empty when
// the setting is unset or empty, which nothing matches.
std::string DevHeaderValue(const char* setting) {
  const char* v = std::getenv(setting);
  if (!v || !*v) return {};
  return std::string("Bearer ") + v;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Authorization Refused(int status, std::string message, Json claims = nullptr) {
  return Authorization{Authorization::Kind::kRefused, status, std::move(message), std::move(claims)};
}

}  // namespace

bool hasAdminRole(const Json& claims) {
  auto roles = claims.find("roles");
  if (roles == claims.end() || !roles->is_array()) return false;
  for (const auto& r : *roles) {
    if (r.is_string() && r.get_ref<const std::string&>() == "admins") return true;
  }
  return false;
}

Authorizer::Authorizer(std::string_view env, std::string jwt_secret)
    : development_(env == "development"),
      dev_anonymous_(development_ ? DevHeaderValue("DEV_AUTH_TOKEN") : std::string()),
      dev_user_(development_ ? DevHeaderValue("DEV_USER_AUTH_TOKEN") : std::string()),
      secret_(std::move(jwt_secret)) {}

Authorization Authorizer::Check(std::string_view method, std::string_view path,
                                std::string_view authorization) const {
  using Kind = Authorization::Kind;
  if (method == "GET" && path == "/manifests/agent") return Authorization{Kind::kPublic};
  if (development_) {
    if (ConstantTimeEquals(authorization, dev_anonymous_)) return Authorization{Kind::kDevAnonymous};
    if (ConstantTimeEquals(authorization, dev_user_)) return Authorization{Kind::kDevUser};
  }
  if (authorization.empty()) return Refused(401, "Missing Authorization header");
  std::string_view token = authorization;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  auto claims = VerifyHMACToken(token, secret_, Time::Now());
  if (!claims) return Refused(401, "Invalid token");
  if (!hasAdminRole(*claims)) return Refused(403, "Insufficient permissions", std::move(*claims));
  return Authorization{Kind::kToken, 0, {}, std::move(*claims)};
}

HandlerFunc HTTPServer::authMiddleware() {
  auto log = logger::GetLogger("auth.middleware");
  return [log, auth = authorizer_](RequestContext& c) {
    Authorization a = auth->Check(c.Method(), c.Path(), c.GetHeader("Authorization"));
    switch (a.kind) {
      case Authorization::Kind::kPublic:
      case Authorization::Kind::kDevAnonymous:
        break;
      case Authorization::Kind::kDevUser:
        if (!c.Get(kUsernameKey)) {
          std::string user = c.Query("username");
          if (user.empty()) user = c.GetHeader("X-Username");
          if (!user.empty()) c.Set(kUsernameKey, user);
        }
        break;
      case Authorization::Kind::kRefused:
        if (a.status == 403) log.WithContext(c.Ctx()).Debug("Insufficient permissions", "claims", a.claims);
        c.AbortWithStatusJSON(a.status, ErrorJSON(a.message));
        return;
      case Authorization::Kind::kToken: {
        auto username = a.claims.find("username");
        if (username != a.claims.end() && username->is_string()) {
          c.Set(kUsernameKey, username->get<std::string>());
        } else {
          c.Set(kUsernameKey, username != a.claims.end() ? *username : Json(nullptr));
        }
        break;
      }
    }
    c.Next();
  };
}

}  // namespace velka::http
