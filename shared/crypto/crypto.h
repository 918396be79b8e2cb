#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "shared/base/error.h"

// The cryptographic formats the proxy and its agents exchange: RSA key texts, key ids, the
// hybrid RSA-OAEP + AES-GCM payload, PKCS#1 v1.5 signatures and certificate serial numbers.
// Every function is stateless and safe to call from any number of threads at once.
namespace velka::crypto {

// An RSA public key. Immutable once made; copies share the underlying key.
class PublicKey {
 public:
  // The OpenSSL key, for X.509 work; owned by this object.
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend class PrivateKey;
  friend struct KeyAccess;
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An RSA private key (which also holds its public half). Immutable once made.
class PrivateKey {
 public:
  EVP_PKEY* get() const { return key_.get(); }
  // The public half, as a key that holds no private material.
  PublicKey Public() const;

 private:
  friend struct KeyAccess;
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A freshly generated private key and its public half.
struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// Owns a BIGNUM.
struct BigNumFree {
  void operator()(BIGNUM* bn) const;
};
using BigNum = std::unique_ptr<BIGNUM, BigNumFree>;

// A new 2048-bit RSA key pair from the process-wide random source.
Result<KeyPair> GenerateKeyPair();

// Lower-case hex of the first 16 bytes of SHA-256 over the key's PKCS#1 DER (32 characters).
std::string GenerateKeyID(const PublicKey& key);
Result<std::string> GenerateKeyIDFromPEM(std::string_view public_key_text);

// Key text: standard base64 of a PEM document holding the PKCS#1 DER
// ("RSA PUBLIC KEY" / "RSA PRIVATE KEY").
std::string EncodePublicKeyToPEM(const PublicKey& key);
std::string EncodePrivateKeyToPEM(const PrivateKey& key);
// The first PEM block of the decoded text is read whatever its label; its contents must be
// PKCS#1 DER and nothing else.
Result<PublicKey> DecodePublicKeyFromPEM(std::string_view text);
Result<PrivateKey> DecodePrivateKeyFromPEM(std::string_view text);

// Hybrid ciphertext: u32 big-endian length L, the RSA-OAEP(SHA-256) wrapped AES-256 key (L
// bytes), a 12-byte nonce, then the AES-GCM sealed payload with its 16-byte tag.
Result<std::string> EncryptWithPublicKey(std::string_view payload, std::string_view public_key_text);
Result<std::string> DecryptWithPrivateKey(std::string_view ciphertext, std::string_view private_key_text);
// The same, carried as standard base64 text.
Result<std::string> EncryptPayload(std::string_view payload, std::string_view public_key_text);
Result<std::string> DecryptPayload(std::string_view payload_text, std::string_view private_key_text);

// Base64 of an RSASSA-PKCS1-v1_5 signature over SHA-256 of the message.
Result<std::string> SignMessage(std::string_view message, std::string_view private_key_text);
// False on any failure, never an error.
bool VerifySignature(std::string_view message, std::string_view signature_text, std::string_view public_key_text);
// True when both texts decode and the private key's signature verifies with the public key.
bool VerifyKeyPair(std::string_view public_key_text, std::string_view private_key_text);

// A uniformly drawn integer in 1 .. 2^128 - 1.
Result<BigNum> GenerateRandomSerialNumber();

// Equality whose running time does not depend on where the inputs first differ (it does
// depend on their lengths). Use it for secrets, tokens and signatures.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velka::crypto
