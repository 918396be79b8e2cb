/*
 * Encrypts, signs and identifies with RSA keys that travel as base64 around a PEM document. Key
 * text passes through KeyBlock and ParsePKCS1 into an OpenSSL handle owned by a key object, and
 * the encoders go the opposite way. Payloads are sealed with a fresh AES key in GCM mode, and that
 * key is wrapped with RSA-OAEP and sent along in front of the data. Encryption and decryption must
 * agree on this byte layout and on the padding digests. Failures come back as a Result or as
 * false, and secret buffers are overwritten on the way out.
 */
#include "shared/crypto/crypto.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "shared/base/encoding.h"

namespace velka::crypto {

// Builds keys from OpenSSL handles; the classes keep their constructors private so that a key
// object always holds a key.
struct KeyAccess {
  // Takes over the caller's reference to the handle, which must not be freed again elsewhere. The
  // same holds for MakePrivate.
  static PublicKey MakePublic(EVP_PKEY* pkey) { return PublicKey(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free)); }
  static PrivateKey MakePrivate(EVP_PKEY* pkey) {
    return PrivateKey(std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free));
  }
};

void BigNumFree::operator()(BIGNUM* bn) const { BN_free(bn); }

namespace {

constexpr int kRSABits = 2048;
constexpr size_t kAESKeySize = 32;
// Both sides use this length: the nonce is written without a length of its own, so changing it
// would make existing ciphertexts unreadable. The tag size below is fixed in the same way.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr std::string_view kPublicBlockType = "RSA PUBLIC KEY";
constexpr std::string_view kPrivateBlockType = "RSA PRIVATE KEY";
// Signed and verified by VerifyKeyPair only; it never leaves the process.
constexpr std::string_view kKeyPairTestText = "verify";

// Overwrites a buffer that held secret bytes before it is released.
class Wiped {
 public:
  // Keeps a reference, so the guard must be declared after its string: locals are destroyed in
  // reverse order, and the bytes are then overwritten while the string still exists.
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() {
    // Covers the contents as they are at that moment, and OPENSSL_cleanse is used because a plain
    // memset before release may be optimised away.
    if (!s_.empty()) OPENSSL_cleanse(s_.data(), s_.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// The text of the most recent OpenSSL error, and an empty error queue afterwards.
std::string OpenSSLError(std::string_view fallback) {
  // The queue belongs to the thread and keeps old entries until it is cleared. The newest entry is
  // read, and all are dropped so that a later failure does not report this one.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text = buf.data();
  } else {
    text = std::string(fallback);
  }
  ERR_clear_error();
  return text;
}

// These deleters let unique_ptr release the OpenSSL contexts on every return path, early failures
// included.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Chosen for a non-const string, so that OpenSSL can write into it; the string must already have
// been resized to hold the output.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Standard base64; line feeds and carriage returns anywhere in the text are skipped.
Result<std::string> DecodeBase64Text(std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return Base64Decode(text);
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  return Base64Decode(compact);
}

// The contents of the first well-formed PEM block in `text`, whatever its label. A block
// begins with a "-----BEGIN <label>-----" line at the start of a line, may carry "Name: value"
// header lines, and ends with the matching "-----END <label>-----" line.
std::optional<std::string> FirstPEMBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  size_t from = 0;
  while (true) {
    size_t begin = text.find(kBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    // A rejected candidate resumes the search just behind its own marker, so a malformed block
    // does not hide a good one after it.
    from = begin + kBegin.size();
    if (begin != 0 && text[begin - 1] != '\n') continue;

    size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view type_line = text.substr(from, eol - from);
    // Trailing blanks and the carriage return of a CRLF line end are not part of the label line.
    while (!type_line.empty() && (type_line.back() == '\r' || type_line.back() == ' ' || type_line.back() == '\t')) {
      type_line.remove_suffix(1);
    }
    if (!type_line.ends_with(kDashes)) continue;
    std::string_view label = type_line.substr(0, type_line.size() - kDashes.size());

    // The end line must close the same label.
    std::string end_line = std::string(kEnd) + std::string(label) + std::string(kDashes);
    size_t body_start = eol + 1;
    size_t end = std::string_view::npos;
    // The end text counts only at the start of a line, so matches in the middle of a line are
    // passed over. Starting at body_start also allows an empty body.
    for (size_t pos = text.find(end_line, body_start); pos != std::string_view::npos;
         pos = text.find(end_line, pos + 1)) {
      if (pos == body_start || text[pos - 1] == '\n') {
        end = pos;
        break;
      }
    }
    if (end == std::string_view::npos) continue;

    std::string_view body = text.substr(body_start, end - body_start);
    // Header lines ("Proc-Type: ...") come first and are closed by an empty line.
    if (size_t first_eol = body.find('\n');
        first_eol != std::string_view::npos && body.substr(0, first_eol).find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      size_t blank_crlf = body.find("\n\r\n");
      // Headers without a closing empty line make the block malformed, and the search moves on.
      if (blank == std::string_view::npos && blank_crlf == std::string_view::npos) continue;
      // The earlier of the two kinds of empty line ends the headers. The skip is 3 bytes for LF CR
      // LF and 2 for LF LF, which puts the body right after the empty line.
      if (blank_crlf != std::string_view::npos && (blank == std::string_view::npos || blank_crlf < blank)) {
        body.remove_prefix(blank_crlf + 3);
      } else {
        body.remove_prefix(blank + 2);
      }
    }
    std::string compact;
    compact.reserve(body.size());
    for (char c : body) {
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
    }
    auto der = Base64Decode(compact);
    // A body that is not valid base64 also only skips this block.
    if (!der) continue;
    return std::move(*der);
  }
}

std::string PEMDocument(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out;
  // The fixed parts of both marker lines take 32 bytes, and a shorter last line adds one more line
  // feed, so 40 leaves a little room and the text is built without growing.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += "-----BEGIN ";
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of the source, so the last line may be shorter: 100 characters give
    // lines of 64 and 36.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  // For a private key this text is as secret as the key itself.
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

std::string EncodeDER(EVP_PKEY* pkey, int selection) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr));
  unsigned char* buf = nullptr;
  size_t len = 0;
  // A null `buf` makes the encoder allocate the output, which must then be freed here. Failure is
  // reported as an empty string, which no real key encodes to.
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &buf, &len) != 1 || buf == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<const char*>(buf), len);
  // Overwrites the encoder's buffer before freeing it, since it may hold a private key.
  OPENSSL_clear_free(buf, len);
  return der;
}

// PKCS#1 DER (RSAPublicKey or RSAPrivateKey) into a key; the whole input must be consumed.
Result<EVP_PKEY*> ParsePKCS1(std::string_view der, int selection) {
  // The handle is returned raw and belongs to the caller, who passes it on to KeyAccess. Each
  // failure after decoding must therefore free it first.
  EVP_PKEY* pkey = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", selection, nullptr, nullptr));
  if (!dctx) return Fail(OpenSSLError("no decoder for PKCS#1 RSA keys"));
  const unsigned char* p = Bytes(der);
  size_t len = der.size();
  if (der.empty() || OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || pkey == nullptr) {
    if (pkey != nullptr) EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Fail("not a PKCS#1 RSA key structure");
  }
  // The decoder has moved `len` down to the number of bytes it did not read, so anything but 0 is
  // left-over input.
  if (len != 0) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return Fail("trailing data after the key structure");
  }
  // The decoder also takes other structures that hold an RSA key (SubjectPublicKeyInfo,
  // PKCS#8). PKCS#1 DER is canonical, so the input was PKCS#1 exactly when writing the key
  // back as PKCS#1 gives the same bytes.
  std::string again = EncodeDER(pkey, selection == OSSL_KEYMGMT_SELECT_PUBLIC_KEY ? OSSL_KEYMGMT_SELECT_PUBLIC_KEY
                                                                                  : OSSL_KEYMGMT_SELECT_KEYPAIR);
  // The sizes are compared first because CRYPTO_memcmp reads der.size() bytes from both buffers. A
  // failed encoding is empty and so counts as different.
  bool same = again.size() == der.size() && CRYPTO_memcmp(again.data(), der.data(), der.size()) == 0;
  OPENSSL_cleanse(again.data(), again.size());
  if (!same) {
    EVP_PKEY_free(pkey);
    return Fail("not a PKCS#1 RSA key structure");
  }
  return pkey;
}

std::string PublicDER(EVP_PKEY* pkey) { return EncodeDER(pkey, OSSL_KEYMGMT_SELECT_PUBLIC_KEY); }

// The key's PEM block contents after the two outer decodings; `what` is "public" or "private".
Result<std::string> KeyBlock(std::string_view text, std::string_view what) {
  // The text is base64 of a whole PEM document, whose body is base64 again. This call removes the
  // outer layer and FirstPEMBlock the inner one, leaving DER.
  auto decoded = DecodeBase64Text(text);
  if (!decoded) return Fail(fmt::format("failed to decode base64 {} key: {}", what, decoded.error().Message()));
  Wiped wipe_decoded(*decoded);
  auto block = FirstPEMBlock(*decoded);
  if (!block) return Fail("failed to decode PEM block");
  return std::move(*block);
}

bool Sha256(std::string_view data, std::array<unsigned char, 32>& out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == out.size();
}

Result<std::string> Sign(EVP_PKEY* pkey, std::string_view message) {
  MdCtx mctx(EVP_MD_CTX_new());
  size_t siglen = 0;
  if (!mctx || EVP_DigestSignInit(mctx.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
      EVP_DigestSign(mctx.get(), nullptr, &siglen, Bytes(message), message.size()) != 1) {
    return Fail(OpenSSLError("signing failed"));
  }
  std::string sig(siglen, '\0');
  if (EVP_DigestSign(mctx.get(), Bytes(sig), &siglen, Bytes(message), message.size()) != 1) {
    return Fail(OpenSSLError("signing failed"));
  }
  sig.resize(siglen);
  return sig;
}

bool Verify(EVP_PKEY* pkey, std::string_view message, std::string_view signature) {
  MdCtx mctx(EVP_MD_CTX_new());
  // No padding is set here or in Sign, so both use OpenSSL's default for RSA, PKCS#1 v1.5, with
  // SHA-256. Changing one side alone would make every check fail.
  bool ok = mctx && EVP_DigestVerifyInit(mctx.get(), nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(mctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  // A rejected signature leaves entries in the error queue, which would otherwise turn up in the
  // message of some later failure.
  ERR_clear_error();
  return ok;
}

Status SetOAEP(EVP_PKEY_CTX* ctx) {
  // Wrapping and unwrapping both come through here, so they agree on SHA-256 for the label digest
  // and for MGF1. With a 2048-bit key this padding leaves room for 256 - 2 * 32 - 2 = 190 bytes,
  // enough for the 32-byte AES key but not for a payload of any length.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1) {
    return Fail(OpenSSLError("cannot set up RSA-OAEP"));
  }
  return Ok();
}

const EVP_CIPHER* GCMCipher(size_t key_size) {
  // Encryption here always uses a 32-byte key, but decryption picks the cipher from the unwrapped
  // key's length, so 16 and 24 bytes work as well. Other lengths give null.
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// EVP update calls take an int length; large inputs go in pieces.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
  // 2^30 fits in an int, whose maximum is 2^31 - 1. An input of 2.5 GiB goes through in pieces of
  // 1, 1 and 0.5 GiB.
  constexpr size_t kChunk = size_t{1} << 30;
  size_t written = out.size();
  // GCM output is as long as its input, so growing by in.size() is enough. Output is appended
  // behind what `out` already holds, and `in` must not point into `out`, which may move.
  out.resize(written + in.size());
  for (size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    unsigned char* dst = Bytes(out) + written;
    int rc = encrypt ? EVP_EncryptUpdate(ctx, dst, &outl, Bytes(in) + off, n)
                     : EVP_DecryptUpdate(ctx, dst, &outl, Bytes(in) + off, n);
    // On failure `out` keeps its grown size, with whatever was written so far; the caller has to
    // discard it.
    if (rc != 1) return false;
    written += static_cast<size_t>(outl);
  }
  out.resize(written);
  return true;
}

void PutU32BE(std::string& out, uint32_t v) {
  // Highest byte first: a length of 256 is written as 00 00 01 00.
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

uint32_t GetU32BE(std::string_view in) {
  // Needs at least 4 bytes, which the caller checks. The cast to uint8_t keeps a byte such as FF
  // at 255, where a signed char would spread its sign over the higher bits.
  return (uint32_t{static_cast<uint8_t>(in[0])} << 24) | (uint32_t{static_cast<uint8_t>(in[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(in[2])} << 8) | uint32_t{static_cast<uint8_t>(in[3])};
}

}  // namespace

PublicKey PrivateKey::Public() const {
  // Writing and reading back only the public fields gives a handle of its own without the private
  // numbers.
  std::string der = PublicDER(key_.get());
  auto pkey = ParsePKCS1(der, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  // Re-reading the public half we just wrote only fails when memory runs out; the full key
  // then serves, since every public operation works on it as well.
  if (!pkey) return PublicKey(key_);
  return KeyAccess::MakePublic(*pkey);
}

Result<KeyPair> GenerateKeyPair() {
  EVP_PKEY* pkey = EVP_RSA_gen(kRSABits);
  if (pkey == nullptr) {
    return Fail(fmt::format("failed to generate private key: {}", OpenSSLError("RSA key generation failed")));
  }
  // From here on the key object owns the handle, and Public works from it.
  PrivateKey priv = KeyAccess::MakePrivate(pkey);
  PublicKey pub = priv.Public();
  return KeyPair{std::move(priv), std::move(pub)};
}

std::string GenerateKeyID(const PublicKey& key) {
  std::array<unsigned char, 32> digest{};
  if (!Sha256(PublicDER(key.get()), digest)) return {};
  // Keeps the first 16 of the 32 digest bytes, which gives 32 hex digits. The digest is taken over
  // the canonical DER, so the same key has the same ID however its text was wrapped. The ID is
  // empty if hashing fails.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

Result<std::string> GenerateKeyIDFromPEM(std::string_view public_key_text) {
  auto key = DecodePublicKeyFromPEM(public_key_text);
  if (!key) return Fail(fmt::format("failed to decode public key: {}", key.error().Message()));
  return GenerateKeyID(*key);
}

std::string EncodePublicKeyToPEM(const PublicKey& key) {
  return Base64Encode(PEMDocument(kPublicBlockType, PublicDER(key.get())));
}

std::string EncodePrivateKeyToPEM(const PrivateKey& key) {
  std::string der = EncodeDER(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR);
  // The DER and the PEM text are both overwritten when the function returns, after the result has
  // been built. The returned text still holds the key, and looking after it is up to the caller.
  Wiped wipe_der(der);
  std::string pem = PEMDocument(kPrivateBlockType, der);
  Wiped wipe_pem(pem);
  return Base64Encode(pem);
}

Result<PublicKey> DecodePublicKeyFromPEM(std::string_view text) {
  auto block = KeyBlock(text, "public");
  if (!block) return Fail(block.error());
  auto pkey = ParsePKCS1(*block, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
  if (!pkey) return Fail(fmt::format("failed to parse public key: {}", pkey.error().Message()));
  return KeyAccess::MakePublic(*pkey);
}

Result<PrivateKey> DecodePrivateKeyFromPEM(std::string_view text) {
  auto block = KeyBlock(text, "private");
  if (!block) return Fail(block.error());
  // The block holds the private key's DER and is needed only until ParsePKCS1 has read it.
  Wiped wipe_block(*block);
  auto pkey = ParsePKCS1(*block, OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
  if (!pkey) return Fail(fmt::format("failed to parse private key: {}", pkey.error().Message()));
  return KeyAccess::MakePrivate(*pkey);
}

Result<std::string> EncryptWithPublicKey(std::string_view payload, std::string_view public_key_text) {
  auto key = DecodePublicKeyFromPEM(public_key_text);
  if (!key) return Fail(fmt::format("failed to decode public key: {}", key.error().Message()));

  // A new key is made for every call, so two encryptions of the same payload share neither key nor
  // output.
  std::string aes_key(kAESKeySize, '\0');
  Wiped wipe_key(aes_key);
  if (RAND_bytes(Bytes(aes_key), static_cast<int>(aes_key.size())) != 1) {
    return Fail(fmt::format("failed to generate AES key: {}", OpenSSLError("random source failed")));
  }

  std::string wrapped;
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    size_t outlen = 0;
    Status oaep = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 ? SetOAEP(ctx.get())
                                                                 : Status(Fail(OpenSSLError("no RSA context")));
    if (!oaep) return Fail(fmt::format("failed to encrypt AES key: {}", oaep.error().Message()));
    // Asks for the output size first; for RSA it equals the modulus size, 256 bytes for a 2048-bit
    // key.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, Bytes(aes_key), aes_key.size()) != 1) {
      return Fail(fmt::format("failed to encrypt AES key: {}", OpenSSLError("RSA-OAEP encryption failed")));
    }
    wrapped.resize(outlen);
    if (EVP_PKEY_encrypt(ctx.get(), Bytes(wrapped), &outlen, Bytes(aes_key), aes_key.size()) != 1) {
      return Fail(fmt::format("failed to encrypt AES key: {}", OpenSSLError("RSA-OAEP encryption failed")));
    }
    wrapped.resize(outlen);
  }

  CipherCtx cctx(EVP_CIPHER_CTX_new());
  if (!cctx) return Fail(fmt::format("failed to create AES cipher: {}", OpenSSLError("out of memory")));

  // GCM must never see the same nonce twice under one key, so the nonce is drawn anew along with
  // the key.
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(Bytes(nonce), static_cast<int>(nonce.size())) != 1) {
    return Fail(fmt::format("failed to generate nonce: {}", OpenSSLError("random source failed")));
  }

  // The order matters: the cipher is chosen first, then the nonce length is set, and only then are
  // key and nonce handed over, since the nonce is read at the length set before. Decryption
  // follows the same steps.
  if (EVP_EncryptInit_ex(cctx.get(), GCMCipher(aes_key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(cctx.get(), nullptr, nullptr, Bytes(aes_key), Bytes(nonce)) != 1) {
    return Fail(fmt::format("failed to create GCM: {}", OpenSSLError("AES-GCM set-up failed")));
  }

  std::string out;
  out.reserve(4 + wrapped.size() + kNonceSize + payload.size() + kTagSize);
  // The layout is a 4-byte length of the wrapped key, the wrapped key, the nonce, the encrypted
  // payload and the tag. With a 2048-bit key, 5 bytes of payload give 4 + 256 + 12 + 5 + 16 = 293
  // bytes.
  PutU32BE(out, static_cast<uint32_t>(wrapped.size()));
  out += wrapped;
  out += nonce;
  int final_len = 0;
  unsigned char final_block[16];
  std::string tag(kTagSize, '\0');
  // The tag exists only after the final call, so it is fetched last. GCM holds back no partial
  // block, so final_block stays unused.
  if (!CipherUpdate(cctx.get(), true, payload, out) ||
      EVP_EncryptFinal_ex(cctx.get(), final_block, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1) {
    // The sealing step has no error text of its own: it cannot fail once the mode is set up.
    return Fail(fmt::format("failed to create GCM: {}", OpenSSLError("AES-GCM encryption failed")));
  }
  out += tag;
  return out;
}

Result<std::string> DecryptWithPrivateKey(std::string_view ciphertext, std::string_view private_key_text) {
  auto key = DecodePrivateKeyFromPEM(private_key_text);
  if (!key) return Fail(fmt::format("failed to decode private key: {}", key.error().Message()));

  if (ciphertext.size() < 4) return Fail("invalid ciphertext format: too short");
  // Held in 64 bits so that adding 16 to a length near 2^32 cannot wrap round and slip past the
  // check below.
  uint64_t wrapped_len = GetU32BE(ciphertext);
  // The 16 is the 4-byte length plus the 12-byte nonce, so the three substr calls below stay in
  // range. For 300 bytes with a wrapped length of 256, 272 are needed and 28 remain: 12 of payload
  // and 16 of tag.
  if (static_cast<uint64_t>(ciphertext.size()) < wrapped_len + 16) {
    return Fail("invalid ciphertext format: insufficient data");
  }
  std::string_view wrapped = ciphertext.substr(4, wrapped_len);
  std::string_view nonce = ciphertext.substr(4 + wrapped_len, kNonceSize);
  std::string_view sealed = ciphertext.substr(16 + wrapped_len);

  std::string aes_key;
  Wiped wipe_key(aes_key);
  {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
    size_t outlen = 0;
    // One fixed text for every unwrapping failure, so the reply says nothing about the padding.
    auto fail = [] {
      ERR_clear_error();
      return Fail("failed to decrypt AES key: decryption error");
    };
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetOAEP(ctx.get())) return fail();
    if (wrapped.empty() || EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, Bytes(wrapped), wrapped.size()) != 1) {
      return fail();
    }
    // The first call reports only an upper bound, so the buffer starts at that size and is cut to
    // the real key length after unwrapping.
    aes_key.resize(outlen);
    if (EVP_PKEY_decrypt(ctx.get(), Bytes(aes_key), &outlen, Bytes(wrapped), wrapped.size()) != 1) return fail();
    aes_key.resize(outlen);
  }

  // The unwrapped key can have any length the sender chose, so it is checked here before the
  // cipher reads it.
  const EVP_CIPHER* cipher = GCMCipher(aes_key.size());
  if (cipher == nullptr) {
    return Fail(fmt::format("failed to create AES cipher: invalid key size {}", aes_key.size()));
  }
  CipherCtx cctx(EVP_CIPHER_CTX_new());
  if (!cctx) return Fail(fmt::format("failed to create AES cipher: {}", OpenSSLError("out of memory")));
  if (EVP_DecryptInit_ex(cctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(cctx.get(), nullptr, nullptr, Bytes(aes_key), Bytes(nonce)) != 1) {
    return Fail(fmt::format("failed to create GCM: {}", OpenSSLError("AES-GCM set-up failed")));
  }

  auto open_failed = [] {
    ERR_clear_error();
    return Fail("failed to decrypt data: message authentication failed");
  };
  // The sealed part must hold at least the tag; exactly 16 bytes mean an empty payload.
  if (sealed.size() < kTagSize) return open_failed();
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied because the control call takes a pointer to writable memory.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain;
  plain.reserve(body.size());
  // Decrypted bytes appear in `plain` before anything is proved about them. The expected tag must
  // be set before the final call, which is where it is compared.
  if (!CipherUpdate(cctx.get(), false, body, plain) ||
      EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return open_failed();
  }
  int final_len = 0;
  unsigned char final_block[16];
  if (EVP_DecryptFinal_ex(cctx.get(), final_block, &final_len) != 1) {
    // Nothing of an unauthenticated payload leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return open_failed();
  }
  return plain;
}

Result<std::string> EncryptPayload(std::string_view payload, std::string_view public_key_text) {
  auto sealed = EncryptWithPublicKey(payload, public_key_text);
  if (!sealed) return Fail(sealed.error());
  return Base64Encode(*sealed);
}

Result<std::string> DecryptPayload(std::string_view payload_text, std::string_view private_key_text) {
  // Line breaks are tolerated here, so a payload text that was wrapped on its way still decodes.
  auto sealed = DecodeBase64Text(payload_text);
  if (!sealed) return Fail(fmt::format("failed to decode base64 payload: {}", sealed.error().Message()));
  return DecryptWithPrivateKey(*sealed, private_key_text);
}

Result<std::string> SignMessage(std::string_view message, std::string_view private_key_text) {
  auto key = DecodePrivateKeyFromPEM(private_key_text);
  if (!key) return Fail(fmt::format("failed to decode private key: {}", key.error().Message()));
  auto sig = Sign(key->get(), message);
  if (!sig) return Fail(fmt::format("failed to sign message: {}", sig.error().Message()));
  return Base64Encode(*sig);
}

bool VerifySignature(std::string_view message, std::string_view signature_text, std::string_view public_key_text) {
  // A bad key, bad base64 and a wrong signature all give false; the caller cannot tell them apart.
  auto key = DecodePublicKeyFromPEM(public_key_text);
  if (!key) return false;
  auto sig = DecodeBase64Text(signature_text);
  if (!sig) return false;
  return Verify(key->get(), message, *sig);
}

bool VerifyKeyPair(std::string_view public_key_text, std::string_view private_key_text) {
  auto pub = DecodePublicKeyFromPEM(public_key_text);
  if (!pub) return false;
  auto priv = DecodePrivateKeyFromPEM(private_key_text);
  if (!priv) return false;
  // The two halves belong together exactly when a signature made with one verifies with the other.
  // Text that cannot be decoded counts as no match.
  auto sig = Sign(priv->get(), kKeyPairTestText);
  if (!sig) return false;
  return Verify(pub->get(), kKeyPairTestText, *sig);
}

Result<BigNum> GenerateRandomSerialNumber() {
  BigNum serial(BN_new());
  // BN_RAND_TOP_ANY leaves the top bit free, so the number lies between 0 and 2^128 - 1 and may be
  // shorter than 128 bits.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return Fail(Wrap(Error(OpenSSLError("random source failed")),
                     "failed to generate serial number for server certificate"));
  }
  // Certificate serial numbers must be positive, so the one value that is not, zero, becomes 1.
  if (BN_is_zero(serial.get())) BN_one(serial.get());
  return serial;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The time taken depends on the lengths but not on where the contents differ. Equal sizes are
  // also needed because CRYPTO_memcmp reads a.size() bytes from both.
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered without passing it on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velka::crypto
