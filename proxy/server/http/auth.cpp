// The bearer-token authorisation step.
#include <openssl/crypto.h>

#include <cstdlib>

#include "proxy/server/http/http_server.h"
#include "proxy/server/http/jwt.h"
#include "proxy/server/http/middleware.h"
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

}  // namespace

bool hasAdminRole(const Json& claims) {
  auto roles = claims.find("roles");
  if (roles == claims.end() || !roles->is_array()) return false;
  for (const auto& r : *roles) {
    if (r.is_string() && r.get_ref<const std::string&>() == "admins") return true;
  }
  return false;
}

HandlerFunc HTTPServer::authMiddleware() {
  auto log = logger::GetLogger("auth.middleware");
  bool development = env == "development";
  std::string dev_anonymous = development ? DevHeaderValue("DEV_AUTH_TOKEN") : std::string();
  std::string dev_user = development ? DevHeaderValue("DEV_USER_AUTH_TOKEN") : std::string();
  std::string secret = jwtSecret;

  return [log, development, dev_anonymous, dev_user, secret](RequestContext& c) {
    if (c.Method() == "GET" && c.Path() == "/manifests/agent") {
      c.Next();
      return;
    }
    std::string header = c.GetHeader("Authorization");
    if (development) {
      if (ConstantTimeEquals(header, dev_anonymous)) {
        c.Next();
        return;
      }
      if (ConstantTimeEquals(header, dev_user)) {
        if (!c.Get(kUsernameKey)) {
          std::string user = c.Query("username");
          if (user.empty()) user = c.GetHeader("X-Username");
          if (!user.empty()) c.Set(kUsernameKey, user);
        }
        c.Next();
        return;
      }
    }
    if (header.empty()) {
      c.AbortWithStatusJSON(401, ErrorJSON("Missing Authorization header"));
      return;
    }
    std::string_view token = header;
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    auto claims = VerifyHMACToken(token, secret, Time::Now());
    if (!claims) {
      c.AbortWithStatusJSON(401, ErrorJSON("Invalid token"));
      return;
    }
    if (!hasAdminRole(*claims)) {
      log.WithContext(c.Ctx()).Debug("Insufficient permissions", "claims", *claims);
      c.AbortWithStatusJSON(403, ErrorJSON("Insufficient permissions"));
      return;
    }
    auto username = claims->find("username");
    if (username != claims->end() && username->is_string()) {
      c.Set(kUsernameKey, username->get<std::string>());
    } else {
      c.Set(kUsernameKey, username != claims->end() ? *username : Json(nullptr));
    }
    c.Next();
  };
}

}  // namespace velka::http
