// The bearer-token authorisation step.
#include "proxy/server/http/auth.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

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
  // An empty side never matches, so a missing header cannot equal a development token that is not
  // configured. CRYPTO_memcmp takes one length for both buffers, so the sizes must agree first.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Authorization Refused(int status, std::string message, std::shared_ptr<const Json> claims = nullptr) {
  return Authorization{Authorization::Kind::kRefused, status, std::move(message), std::move(claims)};
}

// Tokens kept at most; the cache starts over when it is full. Clients reuse a handful of
// tokens, so this bounds memory against a client that sends a new one every time.
constexpr size_t kMaxVerifiedTokens = 4096;

// A time claim as the verification read it; absent (or not a number, which verification
// refuses) gives nothing.
std::optional<int64_t> TimeClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    // Values above INT64_MAX are capped, as a plain cast would turn a far-off expiry into a
    // negative time.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  // Rounds down, so 1700000000.9 becomes 1700000000. The limits below lie just inside the int64_t
  // range, because converting a double outside it is undefined.
  double d = std::floor(it->get<double>());
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

// Only an array holding the exact string "admins" counts; a bare string "admins" as the value of
// roles does not, and elements of other types are skipped.
bool hasAdminRole(const Json& claims) {
  auto roles = claims.find("roles");
  if (roles == claims.end() || !roles->is_array()) return false;
  for (const auto& r : *roles) {
    if (r.is_string() && r.get_ref<const std::string&>() == "admins") return true;
  }
  return false;
}

// The development tokens are read from the environment only when env is "development", and only
// here, so later changes have no effect. Their initialisers use development_, which must therefore
// be declared before them.
Authorizer::Authorizer(std::string_view env, std::string jwt_secret, std::function<Time()> clock)
    : development_(env == "development"),
      dev_anonymous_(development_ ? DevHeaderValue("DEV_AUTH_TOKEN") : std::string()),
      dev_user_(development_ ? DevHeaderValue("DEV_USER_AUTH_TOKEN") : std::string()),
      secret_(std::move(jwt_secret)),
      clock_(clock ? std::move(clock) : std::function<Time()>([] { return Time::Now(); })) {}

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
  // The prefix is optional and case-sensitive: "Bearer abc" and "abc" yield the same token and
  // share one cache entry.
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  // Read once, so that the cache and the full verification judge the token at the same moment.
  const Time now = clock_();
  if (auto hit = Cached(token, now.Unix())) return FromVerified(*hit);
  auto claims = VerifyHMACToken(token, secret_, now);
  if (!claims) return Refused(401, "Invalid token");
  // Any verified token is cached, including one without the admin role, so its repeated 403 needs
  // no new verification; tokens that fail verification are not kept.
  Verified v;
  v.not_after = TimeClaim(*claims, "exp");
  v.not_before = TimeClaim(*claims, "nbf");
  v.admin = hasAdminRole(*claims);
  // The claims are moved away here, so everything read from them has to come before this line.
  v.claims = std::make_shared<const Json>(std::move(*claims));
  Authorization out = FromVerified(v);
  Remember(token, std::move(v));
  return out;
}

Authorization Authorizer::FromVerified(const Verified& v) const {
  if (!v.admin) return Refused(403, "Insufficient permissions", v.claims);
  return Authorization{Authorization::Kind::kToken, 0, {}, v.claims};
}

// Returns a copy, because Remember may clear the map on another thread once the shared lock is
// released; the claims themselves stay shared.
std::optional<Authorizer::Verified> Authorizer::Cached(std::string_view token, int64_t now) const {
  std::shared_lock lk(cache_mu_);
  auto it = verified_.find(token);
  if (it == verified_.end()) return std::nullopt;
  const Verified& v = it->second;
  // Outside its time limits the token goes through the whole verification, which refuses it
  // just as it did the first time.
  if (v.not_after && now >= *v.not_after) return std::nullopt;
  // The start is inclusive and the expiry exclusive: with nbf 100 and exp 200 the entry serves
  // from 100 to 199.
  if (v.not_before && now < *v.not_before) return std::nullopt;
  return v;
}

void Authorizer::Remember(std::string_view token, Verified v) const {
  std::unique_lock lk(cache_mu_);
  if (verified_.size() >= kMaxVerifiedTokens) verified_.clear();
  // Two requests may verify the same new token at once; the later one simply replaces the equal
  // entry.
  verified_.insert_or_assign(std::string(token), std::move(v));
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
        // A username set by an earlier step is kept; otherwise the query parameter comes before
        // the X-Username header, and with neither the key stays unset.
        if (!c.Get(kUsernameKey)) {
          std::string user = c.Query("username");
          if (user.empty()) user = c.GetHeader("X-Username");
          if (!user.empty()) c.Set(kUsernameKey, user);
        }
        break;
      case Authorization::Kind::kRefused:
        if (a.status == 403) {
          log.WithContext(c.Ctx()).Debug("Insufficient permissions", "claims", a.claims ? *a.claims : Json(nullptr));
        }
        c.AbortWithStatusJSON(a.status, ErrorJSON(a.message));
        // Returns without calling Next, so a refused request goes no further along the chain.
        return;
      case Authorization::Kind::kToken: {
        const Json& claims = *a.claims;
        auto username = claims.find("username");
        if (username != claims.end() && username->is_string()) {
          c.Set(kUsernameKey, username->get<std::string>());
        } else {
          // The key is set for each accepted token: a username that is not a string is passed on
          // as its JSON value, and a missing one as null.
          c.Set(kUsernameKey, username != claims.end() ? *username : Json(nullptr));
        }
        break;
      }
    }
    c.Next();
  };
}

}  // namespace velka::http
