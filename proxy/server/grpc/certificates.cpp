#include "proxy/server/grpc/certificates.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/crypto/crypto.h"
#include "shared/logger/logger.h"

namespace velka::grpcserver {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The newest OpenSSL error of this thread as text (and the queue cleared).
Error OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

Error ErrnoError() { return Error(std::strerror(errno)); }

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

// The contents of the first PEM block in the text, whatever its label.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return der;
}

std::string PEMEncode(const char* label, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()), static_cast<long>(der.size()));
  char* out = nullptr;
  long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
}

Result<std::string> CertificateDER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return Fail(OpenSSLError("cannot encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> PKCS8DER(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return Fail(OpenSSLError("cannot encode key as PKCS#8"));
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (n <= 0) return Fail(OpenSSLError("cannot encode key as PKCS#8"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

Result<PKeyPtr> GenerateRSAKey(unsigned bits) {
  PKeyPtr key(EVP_RSA_gen(bits));
  if (!key) return Fail(OpenSSLError("RSA key generation failed"));
  return key;
}

// The CA certificate and key read from their files, as certificate creation needs them.
struct CAMaterial {
  std::string cert_file;  // the whole file, byte for byte
  X509Ptr cert;
  PKeyPtr key;
};

Result<CAMaterial> LoadCA(const std::string& ca_cert_path, const std::string& ca_key_path) {
  CAMaterial ca;
  auto cert_text = ReadWholeFile(ca_cert_path);
  if (!cert_text) return Fail(Wrap(cert_text.error(), "failed to read CA certificate"));
  auto key_text = ReadWholeFile(ca_key_path);
  if (!key_text) return Fail(Wrap(key_text.error(), "failed to read CA private key"));

  auto cert_der = FirstPEMBlock(*cert_text);
  if (!cert_der) return Fail("failed to parse CA certificate PEM");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der->data());
  ca.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(cert_der->size())));
  if (!ca.cert) return Fail(Wrap(OpenSSLError("malformed certificate"), "failed to parse CA certificate"));

  auto key_der = FirstPEMBlock(*key_text);
  if (!key_der) return Fail("failed to parse CA private key PEM");
  p = reinterpret_cast<const unsigned char*>(key_der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(key_der->size())));
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!p8) return Fail(Wrap(OpenSSLError("malformed PKCS#8 key"), "failed to parse CA private key"));
  ca.key.reset(EVP_PKCS82PKEY(p8.get()));
  if (!ca.key) return Fail(Wrap(OpenSSLError("unsupported PKCS#8 key"), "failed to parse CA private key"));
  if (EVP_PKEY_get_base_id(ca.key.get()) != EVP_PKEY_RSA) return Fail("CA private key is not an RSA key");
  ca.cert_file = std::move(*cert_text);
  return ca;
}

enum class Profile { kRootCA, kServer, kAgent };

struct Subject {
  std::string organizational_unit;
  std::string common_name;
};

Status AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return Ok();
  // A UTF8String without the table's length limits, so that a long agent name still gives a
  // certificate.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Fail(OpenSSLError("cannot set subject"));
  }
  return Ok();
}

Status AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(OpenSSLError("cannot make extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(OpenSSLError("cannot add extension"));
  return Ok();
}

// Fills the certificate of the profile and signs it with `signer` (the CA key; the new key
// itself for the root). The serial number error keeps its doubled wording.
Result<X509Ptr> MakeCertificate(Profile profile, const Subject& subject, EVP_PKEY* subject_key, X509* issuer,
                                EVP_PKEY* signer, const std::string& dns_name) {
  auto serial = crypto::GenerateRandomSerialNumber();
  if (!serial) return Fail(Wrap(serial.error(), "failed to generate serial number for server certificate"));

  X509Ptr cert(X509_new());
  if (!cert) return Fail(OpenSSLError("cannot allocate certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);
  if (BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Fail(OpenSSLError("cannot set serial number"));
  }

  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (auto st = AddNameEntry(name.get(), NID_organizationName, std::string(kCertificateOrganization)); !st) {
    return Fail(st.error());
  }
  if (auto st = AddNameEntry(name.get(), NID_organizationalUnitName, subject.organizational_unit); !st) {
    return Fail(st.error());
  }
  if (auto st = AddNameEntry(name.get(), NID_commonName, subject.common_name); !st) return Fail(st.error());
  X509_set_subject_name(cert.get(), name.get());
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name.get());

  const long days = profile == Profile::kRootCA ? 3650 : profile == Profile::kServer ? 730 : 365;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return Fail(OpenSSLError("cannot set public key"));

  X509* ext_issuer = issuer != nullptr ? issuer : cert.get();
  std::vector<std::pair<int, std::string>> exts;
  switch (profile) {
    case Profile::kRootCA:
      exts = {{NID_key_usage, "critical,keyCertSign,cRLSign"},
              {NID_basic_constraints, "critical,CA:TRUE,pathlen:1"},
              {NID_subject_key_identifier, "hash"}};
      break;
    case Profile::kServer:
      exts = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
              {NID_ext_key_usage, "serverAuth"},
              {NID_basic_constraints, "critical,CA:FALSE"},
              {NID_authority_key_identifier, "keyid"},
              {NID_subject_alt_name, "DNS:" + dns_name}};
      break;
    case Profile::kAgent:
      exts = {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
              {NID_ext_key_usage, "clientAuth"},
              {NID_basic_constraints, "critical,CA:FALSE"},
              {NID_authority_key_identifier, "keyid"}};
      break;
  }
  for (const auto& [nid, value] : exts) {
    if (auto st = AddExtension(cert.get(), ext_issuer, nid, value.c_str()); !st) return Fail(st.error());
  }
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return Fail(OpenSSLError("signing failed"));
  return cert;
}

// Texts of one file write.
struct WriteTexts {
  const char* what;        // "CA certificate", "server private key", ...
  const char* close_what;  // "CA certificate file", "server key file", ...
};

// Writes a certificate file: created or truncated, read-write, 0666 less the umask.
Status WriteCertificateFile(const std::string& path, X509* cert, const WriteTexts& texts) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Wrap(ErrnoError(), fmt::format("failed to open {} for writing", path)));
  auto der = CertificateDER(cert);
  std::string pem = der ? PEMEncode("CERTIFICATE", *der) : std::string();
  if (!der || ::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
    Error cause = der ? ErrnoError() : der.error();
    ::close(fd);
    return Fail(Wrap(cause, fmt::format("failed to write {} to {}", texts.what, path)));
  }
  if (::close(fd) != 0) return Fail(Wrap(ErrnoError(), fmt::format("failed to close {} {}", texts.close_what, path)));
  return Ok();
}

// Writes a key file owner-only (also when the file existed with wider bits).
Status WriteKeyFile(const std::string& path, EVP_PKEY* key, const WriteTexts& texts, const char* marshal_text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap(ErrnoError(), fmt::format("failed to open {} for writing", path)));
  if (::fchmod(fd, 0600) != 0) {
    Error cause = ErrnoError();
    ::close(fd);
    return Fail(Wrap(cause, fmt::format("failed to open {} for writing", path)));
  }
  auto der = PKCS8DER(key);
  if (!der) {
    ::close(fd);
    return Fail(Wrap(der.error(), marshal_text));
  }
  std::string pem = PEMEncode("PRIVATE KEY", *der);
  OPENSSL_cleanse(der->data(), der->size());
  bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  Error cause = ok ? Error("") : ErrnoError();
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!ok) {
    ::close(fd);
    return Fail(Wrap(cause, fmt::format("failed to write {} to {}", texts.what, path)));
  }
  if (::close(fd) != 0) return Fail(Wrap(ErrnoError(), fmt::format("failed to close {} {}", texts.close_what, path)));
  return Ok();
}

std::string EnvOr(const char* name, const std::string& fallback, bool log_default) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  if (log_default) logger::StdLogf("Environment variable {} not set, using default: {}", name, fallback);
  return fallback;
}

}  // namespace

TLSPaths ResolveTLSPaths(const std::string& base_dir, bool log_defaults) {
  const std::filesystem::path certs = std::filesystem::path(base_dir) / "certs";
  TLSPaths p;
  p.ca_cert = EnvOr("PROXY_CA_CERT_PATH", (certs / "ca.crt").string(), log_defaults);
  p.ca_key = EnvOr("PROXY_CA_KEY_PATH", (certs / "ca.key").string(), log_defaults);
  p.server_cert = EnvOr("PROXY_CERT_PATH", (certs / "server.crt").string(), log_defaults);
  p.server_key = EnvOr("PROXY_KEY_PATH", (certs / "server.key").string(), log_defaults);
  return p;
}

Status CreatePrivateDirectories(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path path(dir);
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (cur.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return Fail(Errorf("mkdir {}: {}", cur.string(), std::strerror(errno)));
    struct stat st;
    if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Errorf("mkdir {}: not a directory", cur.string()));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> CertificateOrganizationalUnits(const std::string& pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return Fail("no PEM block");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return Fail(OpenSSLError("malformed certificate"));
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  std::vector<std::string> units;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return Fail(OpenSSLError("malformed organizational unit"));
    units.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return units;
}

int CountPEMCertificates(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int count = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509Ptr cert(d2i_X509(nullptr, &p, len)); cert) ++count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return count;
}

bool FileMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status generateAndSaveRootCA(const std::string& ca_cert_path, const std::string& ca_key_path) {
  auto key = GenerateRSAKey(4096);
  if (!key) return Fail(Wrap(key.error(), "failed to generate CA private key"));
  auto cert = MakeCertificate(Profile::kRootCA, {"", "Proxy Root CA"}, key->get(), nullptr, key->get(), "");
  if (!cert) {
    if (cert.error().Message().starts_with("failed to generate serial number")) return Fail(cert.error());
    return Fail(Wrap(cert.error(), "failed to create CA certificate"));
  }
  if (auto st = WriteCertificateFile(ca_cert_path, cert->get(), {"CA certificate", "CA certificate file"}); !st) {
    return st;
  }
  logger::StdLogf("Saved CA certificate to {}", ca_cert_path);
  if (auto st = WriteKeyFile(ca_key_path, key->get(), {"CA private key", "CA key file"},
                             "failed to marshal CA private key");
      !st) {
    return st;
  }
  logger::StdLogf("Saved CA private key to {}", ca_key_path);
  return Ok();
}

Status generateAndSaveServerCert(const std::string& server_cert_path, const std::string& server_key_path,
                                 const std::string& ca_cert_path, const std::string& ca_key_path,
                                 const std::string& dns_name) {
  auto ca = LoadCA(ca_cert_path, ca_key_path);
  if (!ca) return Fail(ca.error());
  auto key = GenerateRSAKey(2048);
  if (!key) return Fail(Wrap(key.error(), "failed to generate server private key"));
  auto cert = MakeCertificate(Profile::kServer, {"", "Proxy Server"}, key->get(), ca->cert.get(), ca->key.get(),
                              dns_name);
  if (!cert) {
    if (cert.error().Message().starts_with("failed to generate serial number")) return Fail(cert.error());
    return Fail(Wrap(cert.error(), "failed to create server certificate"));
  }
  if (auto st = WriteCertificateFile(server_cert_path, cert->get(), {"server certificate", "server certificate file"});
      !st) {
    return st;
  }
  logger::StdLogf("Saved server certificate to {}", server_cert_path);
  if (auto st = WriteKeyFile(server_key_path, key->get(), {"server private key", "server key file"},
                             "failed to marshal server private key");
      !st) {
    return st;
  }
  logger::StdLogf("Saved server private key to {}", server_key_path);
  return Ok();
}

Result<AgentClientCertificate> issueAgentClientCertificate(const std::string& ca_cert_path,
                                                           const std::string& ca_key_path,
                                                           const std::string& agent_id,
                                                           const std::string& agent_name) {
  auto ca = LoadCA(ca_cert_path, ca_key_path);
  if (!ca) return Fail(ca.error());
  auto key = GenerateRSAKey(2048);
  if (!key) return Fail(Wrap(key.error(), "failed to generate agent private key"));
  auto cert = MakeCertificate(Profile::kAgent, {agent_id, agent_name}, key->get(), ca->cert.get(), ca->key.get(), "");
  if (!cert) {
    if (cert.error().Message().starts_with("failed to generate serial number")) return Fail(cert.error());
    return Fail(Wrap(cert.error(), "failed to create agent certificate"));
  }
  auto cert_der = CertificateDER(cert->get());
  if (!cert_der) return Fail(Wrap(cert_der.error(), "failed to encode agent certificate to PEM"));
  auto key_der = PKCS8DER(key->get());
  if (!key_der) return Fail(Wrap(key_der.error(), "failed to marshal agent private key"));
  AgentClientCertificate out;
  out.certificate_pem = PEMEncode("CERTIFICATE", *cert_der);
  out.private_key_pem = PEMEncode("PRIVATE KEY", *key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  out.ca_certificate_pem = std::move(ca->cert_file);
  return out;
}

}  // namespace velka::grpcserver
