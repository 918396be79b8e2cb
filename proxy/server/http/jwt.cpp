/*
 * Signs and checks compact JSON Web Tokens with OpenSSL's HMAC. Signing and verifying share one
 * choice of digest and one MAC routine, so both accept the same three algorithms. Verification
 * goes from the token's shape through header, claims text and signature to the time claims, and
 * stops with an error at the first failure. The claims are parsed before the signature is
 * compared, but exp and nbf are read only after it has matched.
 */
#include "proxy/server/http/jwt.h"

#include "shared/base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

namespace velka::http {
namespace {

// Matches exactly and case-sensitively; any other name, "none" included, gives null, which both
// callers turn into an error before a MAC is computed.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

Result<std::string> Mac(const EVP_MD* md, std::string_view secret, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null data pointer, so a zero-length key points at a real byte
  // instead; the length passed stays 0.
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (!HMAC(md, key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len)) {
    return Fail("HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A NumericDate claim as whole Unix seconds; an error when it is not a number.
Result<int64_t> NumericDate(const Json& v) {
  if (!v.is_number()) return Fail("not a number");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      // Clamped, since a plain cast of 2^63 would come out negative and make a far-off expiry look
      // long past.
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  double d = std::floor(v.get<double>());
  // 9.2e18 lies just under 2^63 (about 9.223e18); clamping there keeps large values away from the
  // cast below, where an out-of-range conversion is undefined.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

}  // namespace

Result<Json> VerifyHMACToken(std::string_view token, std::string_view secret, const Time& now) {
  size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return Fail("token is malformed");
  size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Fail("token is malformed");
  }
  std::string_view header_b64 = token.substr(0, d1);
  std::string_view claims_b64 = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view sig_b64 = token.substr(d2 + 1);

  auto header_text = Base64URLDecode(header_b64);
  if (!header_text) return Fail("token is malformed: header");
  auto header = ParseJson(*header_text);
  if (!header || !header->is_object()) return Fail("token is malformed: header");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return Fail("token is unverifiable: no signing method");
  const EVP_MD* md = Digest(alg->get<std::string>());
  if (!md) return Fail("token is unverifiable: unexpected signing method");

  auto claims_text = Base64URLDecode(claims_b64);
  if (!claims_text) return Fail("token is malformed: claims");
  auto claims = ParseJson(*claims_text);
  if (!claims || !claims->is_object()) return Fail("token is malformed: claims are not an object");

  auto sig = Base64URLDecode(sig_b64);
  if (!sig) return Fail("token is malformed: signature");
  // The MAC covers the encoded text as received, dot included, so the parsed JSON never has to be
  // serialised again to the same bytes.
  auto want = Mac(md, secret, token.substr(0, d2));
  if (!want) return Fail(want.error());
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both buffers; its
  // running time does not depend on where they differ.
  if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return Fail("token signature is invalid");
  }

  if (auto exp = claims->find("exp"); exp != claims->end()) {
    auto secs = NumericDate(*exp);
    if (!secs) return Fail("token has invalid claims: exp");
    // With exp 100 a token passes at 99 and fails at 100, while nbf 100 already passes at 100.
    if (now.Unix() >= *secs) return Fail("token is expired");
  }
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    auto secs = NumericDate(*nbf);
    if (!secs) return Fail("token has invalid claims: nbf");
    if (now.Unix() < *secs) return Fail("token is not valid yet");
  }
  return std::move(*claims);
}

Result<std::string> SignHMACToken(const Json& claims, std::string_view secret, std::string_view alg) {
  const EVP_MD* md = Digest(alg);
  if (!md) return Fail(Errorf("unsupported signing method {}", alg));
  Json header = {{"alg", std::string(alg)}, {"typ", "JWT"}};
  std::string signing = Base64URLEncode(DumpJson(header)) + "." + Base64URLEncode(DumpJson(claims));
  auto mac = Mac(md, secret, signing);
  if (!mac) return Fail(mac.error());
  return signing + "." + Base64URLEncode(*mac);
}

}  // namespace velka::http
