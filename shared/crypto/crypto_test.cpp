#include "shared/crypto/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::crypto {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::filesystem::path TestDataDir() {
  if (const char* src = std::getenv("VELKA_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::filesystem::path(src) / "shared/crypto/testdata";
  }
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One pair for the whole program: RSA key generation is the slow step.
struct Keys {
  KeyPair pair;
  std::string pub;
  std::string priv;
};
const Keys& TestKeys() {
  static const Keys keys = [] {
    auto pair = GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    return Keys{*pair, EncodePublicKeyToPEM(pair->public_key), EncodePrivateKeyToPEM(pair->private_key)};
  }();
  return keys;
}
const Keys& OtherKeys() {
  static const Keys keys = [] {
    auto pair = GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    return Keys{*pair, EncodePublicKeyToPEM(pair->public_key), EncodePrivateKeyToPEM(pair->private_key)};
  }();
  return keys;
}

std::string PEMText(std::string_view b64_text) { return *Base64Decode(b64_text); }

// A key in another DER structure, as a key text (PEM written by OpenSSL, then base64).
std::string OtherStructureText(EVP_PKEY* pkey, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", structure, nullptr);
  unsigned char* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &buf, &len), 1);
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return Base64Encode(pem);
}

TEST(KeyText, RoundTripsAndHasTheDocumentedShape) {
  const Keys& k = TestKeys();
  std::string pem = PEMText(k.pub);
  EXPECT_THAT(pem, StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END RSA PUBLIC KEY-----\n"));
  std::string priv_pem = PEMText(k.priv);
  EXPECT_THAT(priv_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(priv_pem.ends_with("\n-----END RSA PRIVATE KEY-----\n"));
  // Body lines are 64 characters except the last.
  std::istringstream lines(priv_pem);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) body.push_back(line);
  }
  ASSERT_GT(body.size(), 2u);
  for (size_t i = 0; i + 1 < body.size(); ++i) EXPECT_EQ(body[i].size(), 64u);
  EXPECT_LE(body.back().size(), 64u);

  auto pub = DecodePublicKeyFromPEM(k.pub);
  ASSERT_TRUE(pub.has_value()) << pub.error().Message();
  EXPECT_EQ(EncodePublicKeyToPEM(*pub), k.pub);
  auto priv = DecodePrivateKeyFromPEM(k.priv);
  ASSERT_TRUE(priv.has_value()) << priv.error().Message();
  EXPECT_EQ(EncodePrivateKeyToPEM(*priv), k.priv);
  EXPECT_EQ(EncodePublicKeyToPEM(priv->Public()), k.pub);
  EXPECT_EQ(EVP_PKEY_get_bits(k.pair.private_key.get()), 2048);
}

TEST(KeyText, ReadsTheFirstBlockWhateverItsLabelAndSurroundings) {
  const Keys& k = TestKeys();
  std::string pem = PEMText(k.pub);
  std::string relabelled = pem;
  relabelled.replace(relabelled.find("RSA PUBLIC KEY"), 14, "ANYTHING");
  relabelled.replace(relabelled.rfind("RSA PUBLIC KEY"), 14, "ANYTHING");
  std::string crlf;
  for (char c : pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string b64 = Base64Encode("leading text\n" + pem + "trailing text\n" + PEMText(OtherKeys().pub));
  std::string wrapped;  // base64 broken into lines, which the decoder skips
  for (size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";

  for (const std::string& text : {Base64Encode(relabelled), Base64Encode(crlf), b64, wrapped}) {
    auto id = GenerateKeyIDFromPEM(text);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(*id, GenerateKeyID(k.pair.public_key));
  }
}

TEST(KeyText, RefusesWithTheDocumentedErrors) {
  const Keys& k = TestKeys();
  std::string spki = OtherStructureText(k.pair.public_key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
  std::string pkcs8 = OtherStructureText(k.pair.private_key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo");
  ASSERT_THAT(PEMText(spki), StartsWith("-----BEGIN PUBLIC KEY-----"));
  ASSERT_THAT(PEMText(pkcs8), StartsWith("-----BEGIN PRIVATE KEY-----"));
  // PKCS#1 DER with one extra byte after it.
  std::string der = *Base64Decode([&] {
    std::string pem = PEMText(k.pub);
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("-----")) body += line;
    }
    return body;
  }());
  std::string trailing = Base64Encode("-----BEGIN RSA PUBLIC KEY-----\n" + Base64Encode(der + '\0') +
                                      "\n-----END RSA PUBLIC KEY-----\n");

  struct Case {
    std::string name;
    std::string text;
    bool is_public;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"SubjectPublicKeyInfo block", spki, true, "failed to parse public key: "},
      {"PKCS#8 block", pkcs8, false, "failed to parse private key: "},
      {"private block as public key", k.priv, true, "failed to parse public key: "},
      {"public block as private key", k.pub, false, "failed to parse private key: "},
      {"trailing data after the DER", trailing, true, "failed to parse public key: "},
      {"PEM not wrapped in base64", PEMText(k.pub), true, "failed to decode base64 public key: "},
      {"PEM not wrapped in base64 (private)", PEMText(k.priv), false, "failed to decode base64 private key: "},
      {"blank inside the base64", k.pub.substr(0, 8) + " " + k.pub.substr(8), true,
       "failed to decode base64 public key: "},
      {"missing padding", Base64Encode(PEMText(k.pub) + "x").substr(0, Base64Encode(PEMText(k.pub) + "x").size() - 2),
       true, "failed to decode base64 public key: "},
      {"no PEM block", Base64Encode("just text"), true, "failed to decode PEM block"},
      {"no PEM block (private)", Base64Encode("just text"), false, "failed to decode PEM block"},
      {"begin line without end line", Base64Encode("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n"), true,
       "failed to decode PEM block"},
      {"empty text", "", true, "failed to decode PEM block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.is_public) {
      auto r = DecodePublicKeyFromPEM(c.text);
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), StartsWith(c.error_prefix));
      auto id = GenerateKeyIDFromPEM(c.text);
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().Message(), "failed to decode public key: " + r.error().Message());
      auto enc = EncryptWithPublicKey("x", c.text);
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error().Message(), "failed to decode public key: " + r.error().Message());
    } else {
      auto r = DecodePrivateKeyFromPEM(c.text);
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), StartsWith(c.error_prefix));
      auto dec = DecryptWithPrivateKey("xxxx", c.text);
      ASSERT_FALSE(dec.has_value());
      EXPECT_EQ(dec.error().Message(), "failed to decode private key: " + r.error().Message());
      auto sig = SignMessage("m", c.text);
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(sig.error().Message(), "failed to decode private key: " + r.error().Message());
    }
  }
  EXPECT_EQ(EncryptWithPublicKey("x", Base64Encode("no block")).error().Message(),
            "failed to decode public key: failed to decode PEM block");
}

TEST(KeyID, IsThirtyTwoLowerHexAndDependsOnTheKeyAlone) {
  const Keys& k = TestKeys();
  std::string id = GenerateKeyID(k.pair.public_key);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(GenerateKeyID(k.pair.private_key.Public()), id);
  EXPECT_EQ(*GenerateKeyIDFromPEM(k.pub), id);
  std::string relabelled = PEMText(k.pub);
  relabelled.insert(0, "comment\n");
  EXPECT_EQ(*GenerateKeyIDFromPEM(Base64Encode(relabelled)), id);
  EXPECT_NE(GenerateKeyID(OtherKeys().pair.public_key), id);
}

TEST(HybridPayload, RoundTripsIncludingEmptyAndLargePayloads) {
  const Keys& k = TestKeys();
  std::string large(300000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  for (const std::string& payload : {std::string(), std::string("{\"name\":\"agent-one\"}"), large}) {
    auto sealed = EncryptWithPublicKey(payload, k.pub);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    EXPECT_EQ(sealed->size(), 256 + payload.size() + 32);
    EXPECT_EQ(sealed->substr(0, 4), std::string("\x00\x00\x01\x00", 4));
    auto opened = DecryptWithPrivateKey(*sealed, k.priv);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, payload);

    auto text = EncryptPayload(payload, k.pub);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto back = DecryptPayload(*text, k.priv);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, payload);
  }
}

TEST(HybridPayload, FreshKeyAndNonceEveryTime) {
  const Keys& k = TestKeys();
  auto a = EncryptWithPublicKey("same", k.pub);
  auto b = EncryptWithPublicKey("same", k.pub);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(4, 256), b->substr(4, 256));
  EXPECT_NE(a->substr(260, 12), b->substr(260, 12));
  EXPECT_EQ(*DecryptWithPrivateKey(*a, k.priv), "same");
  EXPECT_EQ(*DecryptWithPrivateKey(*b, k.priv), "same");
}

TEST(HybridPayload, TamperedTruncatedAndForeignCiphertextsAreRefused) {
  const Keys& k = TestKeys();
  const std::string sealed = *EncryptWithPublicKey("attack at dawn", k.pub);
  auto flip = [&](size_t at) {
    std::string s = sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  auto with_length = [&](uint32_t l) {
    std::string s = sealed;
    s[0] = static_cast<char>(l >> 24);
    s[1] = static_cast<char>(l >> 16);
    s[2] = static_cast<char>(l >> 8);
    s[3] = static_cast<char>(l);
    return s;
  };
  struct Case {
    std::string name;
    std::string ciphertext;
    std::string error;  // a prefix, or the whole text when it ends without ": "
  };
  const std::vector<Case> cases = {
      {"empty", "", "invalid ciphertext format: too short"},
      {"1 byte", sealed.substr(0, 1), "invalid ciphertext format: too short"},
      {"3 bytes", sealed.substr(0, 3), "invalid ciphertext format: too short"},
      {"length claims more than there is", sealed.substr(0, 4 + 256 + 11), "invalid ciphertext format: insufficient data"},
      {"length of 2^32-1", with_length(0xffffffff), "invalid ciphertext format: insufficient data"},
      {"header, key and nonce but no tag", sealed.substr(0, 4 + 256 + 12), "failed to decrypt data: "},
      {"tag cut short", sealed.substr(0, sealed.size() - 1), "failed to decrypt data: "},
      {"payload cut off", sealed.substr(0, sealed.size() - 16), "failed to decrypt data: "},
      {"changed byte in the sealed part", flip(4 + 256 + 12 + 2), "failed to decrypt data: "},
      {"changed byte in the tag", flip(sealed.size() - 1), "failed to decrypt data: "},
      {"changed nonce", flip(4 + 256), "failed to decrypt data: "},
      {"changed wrapped key", flip(4 + 10), "failed to decrypt AES key: "},
      {"zero length wrapped key", with_length(0), "failed to decrypt AES key: "},
      {"shorter length field", with_length(255), "failed to decrypt AES key: "},
      {"made for another key", *EncryptWithPublicKey("attack at dawn", OtherKeys().pub), "failed to decrypt AES key: "},
      {"extra byte at the end", sealed + "x", "failed to decrypt data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptWithPrivateKey(c.ciphertext, k.priv);
    ASSERT_FALSE(r.has_value());
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().Message(), c.error);
    }
    auto via_text = DecryptPayload(Base64Encode(c.ciphertext), k.priv);
    ASSERT_FALSE(via_text.has_value());
    EXPECT_EQ(via_text.error().Message(), r.error().Message());
  }
  // The unwrapping failure reads the same whatever went wrong inside the padding.
  EXPECT_EQ(DecryptWithPrivateKey(flip(4 + 10), k.priv).error().Message(),
            DecryptWithPrivateKey(flip(4 + 200), k.priv).error().Message());

  auto bad_b64 = DecryptPayload("not base64!", k.priv);
  ASSERT_FALSE(bad_b64.has_value());
  EXPECT_THAT(bad_b64.error().Message(), StartsWith("failed to decode base64 payload: "));
}

TEST(Signature, SignsAndVerifies) {
  const Keys& k = TestKeys();
  auto sig = SignMessage("proxy_challenge_1", k.priv);
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EXPECT_EQ(Base64Decode(*sig)->size(), 256u);
  EXPECT_TRUE(VerifySignature("proxy_challenge_1", *sig, k.pub));
  // PKCS#1 v1.5 is deterministic.
  EXPECT_EQ(*SignMessage("proxy_challenge_1", k.priv), *sig);

  std::string flipped = *Base64Decode(*sig);
  flipped[100] = static_cast<char>(flipped[100] ^ 0x20);
  struct Case {
    std::string name;
    std::string message;
    std::string signature;
    std::string key;
  };
  const std::vector<Case> refused = {
      {"other message", "proxy_challenge_2", *sig, k.pub},
      {"other key", "proxy_challenge_1", *sig, OtherKeys().pub},
      {"signature not base64", "proxy_challenge_1", "***", k.pub},
      {"changed signature", "proxy_challenge_1", Base64Encode(flipped), k.pub},
      {"truncated signature", "proxy_challenge_1", Base64Encode(Base64Decode(*sig)->substr(0, 255)), k.pub},
      {"empty signature", "proxy_challenge_1", "", k.pub},
      {"malformed key text", "proxy_challenge_1", *sig, "AAAA"},
      {"private key as public key", "proxy_challenge_1", *sig, k.priv},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifySignature(c.message, c.signature, c.key));
  }
}

TEST(KeyPairCheck, TrueOnlyForTheTwoHalvesOfOnePair) {
  const Keys& k = TestKeys();
  const Keys& o = OtherKeys();
  EXPECT_TRUE(VerifyKeyPair(k.pub, k.priv));
  EXPECT_TRUE(VerifyKeyPair(o.pub, o.priv));
  EXPECT_FALSE(VerifyKeyPair(k.pub, o.priv));
  EXPECT_FALSE(VerifyKeyPair(o.pub, k.priv));
  EXPECT_FALSE(VerifyKeyPair(k.priv, k.priv));
  EXPECT_FALSE(VerifyKeyPair(k.pub, k.pub));
  EXPECT_FALSE(VerifyKeyPair("", k.priv));
  EXPECT_FALSE(VerifyKeyPair(k.pub, ""));
}

TEST(SerialNumber, LiesBetweenOneAndTwoToThe128) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto serial = GenerateRandomSerialNumber();
    ASSERT_TRUE(serial.has_value());
    EXPECT_FALSE(BN_is_zero(serial->get()));
    EXPECT_FALSE(BN_is_negative(serial->get()));
    EXPECT_LE(BN_num_bits(serial->get()), 128);
    char* hex = BN_bn2hex(serial->get());
    seen.insert(hex);
    OPENSSL_free(hex);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

// Fixed vectors made once by the second implementation (testdata/interop.py, mode "vectors").
TEST(Interop, FixedVectorsOfTheSecondImplementation) {
  auto v = ParseJson(ReadFile(TestDataDir() / "vectors.json"));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const Json& j = *v;
  const std::string pub = j["public"], priv = j["private"];
  const std::string plaintext = *Base64Decode(j["plaintext"].get<std::string>());
  const std::string message = j["message"], signature = j["signature"];

  auto decoded = DecodePublicKeyFromPEM(pub);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(EncodePublicKeyToPEM(*decoded), pub);
  EXPECT_EQ(EncodePrivateKeyToPEM(*DecodePrivateKeyFromPEM(priv)), priv);
  EXPECT_EQ(GenerateKeyID(*decoded), j["key_id"]);
  EXPECT_EQ(*SignMessage(message, priv), signature);
  EXPECT_TRUE(VerifySignature(message, signature, pub));
  EXPECT_TRUE(VerifyKeyPair(pub, priv));
  for (const char* field : {"payload", "payload_aes128", "payload_aes192"}) {
    SCOPED_TRACE(field);
    auto opened = DecryptPayload(j[field].get<std::string>(), priv);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plaintext);
  }
  auto bad = DecryptPayload(j["payload_bad_key_size"].get<std::string>(), priv);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("failed to create AES cipher: "));
}

// Runs the second implementation on material made here and checks what it makes in turn.
TEST(Interop, BothDirectionsWithTheSecondImplementation) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (!std::filesystem::exists(kPython) ||
      std::system("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 with the 'cryptography' module (Debian python3-cryptography) is needed";
  }
  const Keys& k = TestKeys();
  const std::string message = "agent_challenge_42";
  const std::string plaintext = "{\"agent_id\":\"\",\"name\":\"agent-one\"}";
  Json req;
  req["mode"] = "check";
  req["public"] = k.pub;
  req["private"] = k.priv;
  req["message"] = message;
  req["plaintext"] = Base64Encode(plaintext);
  req["payload"] = *EncryptPayload(plaintext, k.pub);
  req["signature"] = *SignMessage(message, k.priv);

  std::filesystem::path in = std::filesystem::temp_directory_path() /
                             ("velka-crypto-interop-" + NewUUID() + ".json");
  {
    std::ofstream out(in);
    out << DumpJson(req);
  }
  std::string cmd = std::string(kPython) + " '" + (TestDataDir() / "interop.py").string() + "' < '" + in.string() + "'";
  std::string output;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = pclose(pipe);
  std::filesystem::remove(in);
  ASSERT_EQ(status, 0) << output;
  auto parsed = ParseJson(output);
  ASSERT_TRUE(parsed.has_value()) << output;
  const Json& r = *parsed;

  // Our material, read by the other side.
  EXPECT_EQ(r["public_text_again"], k.pub);
  EXPECT_EQ(r["private_text_again"], k.priv);
  EXPECT_EQ(r["key_id"], GenerateKeyID(k.pair.public_key));
  EXPECT_EQ(r["opened"], Base64Encode(plaintext));
  EXPECT_EQ(r["signature_valid"], true);
  EXPECT_EQ(r["signature"], req["signature"]);

  // The other side's material, read here.
  const Json& own = r["own"];
  const std::string pub = own["public"], priv = own["private"], signature = own["signature"];
  auto key = DecodePublicKeyFromPEM(pub);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(EncodePublicKeyToPEM(*key), pub);
  EXPECT_EQ(EncodePrivateKeyToPEM(*DecodePrivateKeyFromPEM(priv)), priv);
  EXPECT_EQ(GenerateKeyID(*key), own["key_id"]);
  EXPECT_EQ(*GenerateKeyIDFromPEM(pub), own["key_id"]);
  EXPECT_TRUE(VerifySignature(message, signature, pub));
  EXPECT_FALSE(VerifySignature(message + "x", signature, pub));
  EXPECT_EQ(*SignMessage(message, priv), own["signature"]);
  EXPECT_TRUE(VerifyKeyPair(pub, priv));
  EXPECT_FALSE(VerifyKeyPair(pub, k.priv));
  for (const char* field : {"payload", "payload_aes128", "payload_aes192"}) {
    SCOPED_TRACE(field);
    auto opened = DecryptPayload(own[field].get<std::string>(), priv);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plaintext);
  }
  EXPECT_THAT(DecryptPayload(own["payload"].get<std::string>(), k.priv).error().Message(),
              StartsWith("failed to decrypt AES key: "));
  EXPECT_THAT(DecryptPayload(own["payload_bad_key_size"].get<std::string>(), priv).error().Message(),
              StartsWith("failed to create AES cipher: "));
}

}  // namespace
}  // namespace velka::crypto
