#include "proxy/server/grpc/certificates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/base/encoding.h"
#include "shared/crypto/crypto.h"
#include "proxy/testing/agent_gateway.h"
#include "shared/testing/nats_test_server.h"

namespace velka::grpcserver {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr ParsePEM(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

std::string NameEntry(X509_NAME* name, int nid) {
  int idx = X509_NAME_get_index_by_NID(name, nid, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

int NameCount(X509_NAME* name, int nid) {
  int count = 0;
  for (int idx = -1; (idx = X509_NAME_get_index_by_NID(name, nid, idx)) >= 0;) ++count;
  return count;
}

// Verifies the certificate against the CA for the purpose (client or server authentication).
bool Verifies(X509* cert, X509* ca, int purpose) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class CertificatesTest : public ::testing::Test {
 protected:
  static std::string CA() { return testing::SharedTestCA() + "/ca.crt"; }
  static std::string CAKey() { return testing::SharedTestCA() + "/ca.key"; }
};

TEST_F(CertificatesTest, RootCAProfileAndFileModes) {
  EXPECT_EQ(ModeOf(CAKey()), 0600u);
  auto ca = ParsePEM(ReadAll(CA()));
  ASSERT_TRUE(ca);
  X509_NAME* subject = X509_get_subject_name(ca.get());
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "Dornvale AB");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "Proxy Root CA");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(ca.get())), 0);
  EXPECT_EQ(X509_get_version(ca.get()), X509_VERSION_3);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 4096);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 1);
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(ReadAll(CAKey()).starts_with("-----BEGIN PRIVATE KEY-----"));
}

TEST_F(CertificatesTest, ServerCertificateHasOneDNSNameAndVerifiesForServerAuth) {
  const std::string dir = testing::MakeTempDir("velka-server-");
  ASSERT_TRUE(generateAndSaveServerCert(dir + "/s.crt", dir + "/s.key", CA(), CAKey(), "proxy.test"));
  EXPECT_EQ(ModeOf(dir + "/s.key"), 0600u);
  auto cert = ParsePEM(ReadAll(dir + "/s.crt"));
  auto ca = ParsePEM(ReadAll(CA()));
  ASSERT_TRUE(cert && ca);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "Proxy Server");
  EXPECT_EQ(X509_check_host(cert.get(), "proxy.test", 0, 0, nullptr), 1);
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(sans), 1);
  GENERAL_NAMES_free(sans);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER);
  EXPECT_TRUE(Verifies(cert.get(), ca.get(), X509_PURPOSE_SSL_SERVER));
  testing::RemoveTree(dir);
}

TEST_F(CertificatesTest, AgentCertificateNamesTheAgentAndVerifiesForClientAuth) {
  const std::string long_name(100, 'n');  // longer than the usual 64-character limit
  for (const std::string& name : {std::string("agent-one"), long_name}) {
    auto issued = issueAgentClientCertificate(CA(), CAKey(), "0f0e-agent-id", name);
    ASSERT_TRUE(issued) << issued.error().Message();
    EXPECT_EQ(issued->ca_certificate_pem, ReadAll(CA()));
    EXPECT_TRUE(issued->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    auto cert = ParsePEM(issued->certificate_pem);
    auto ca = ParsePEM(issued->ca_certificate_pem);
    ASSERT_TRUE(cert && ca);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(NameEntry(subject, NID_organizationName), "Dornvale AB");
    EXPECT_EQ(NameCount(subject, NID_organizationalUnitName), 1);
    EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "0f0e-agent-id");
    EXPECT_EQ(NameEntry(subject, NID_commonName), name);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_CLIENT);
    EXPECT_TRUE(Verifies(cert.get(), ca.get(), X509_PURPOSE_SSL_CLIENT));
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
    EXPECT_LE(serial->length, 17);
  }
}

TEST_F(CertificatesTest, OrganizationalUnitsOfACertificate) {
  auto agent = issueAgentClientCertificate(CA(), CAKey(), "0f0e-agent-id", "agent-one");
  ASSERT_TRUE(agent) << agent.error().Message();
  auto units = CertificateOrganizationalUnits(agent->certificate_pem);
  ASSERT_TRUE(units) << units.error().Message();
  EXPECT_EQ(*units, std::vector<std::string>{"0f0e-agent-id"});

  units = CertificateOrganizationalUnits(ReadAll(CA()));
  ASSERT_TRUE(units) << units.error().Message();
  EXPECT_TRUE(units->empty());

  for (const std::string& bad : {std::string(), std::string("not a certificate"),
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    EXPECT_FALSE(CertificateOrganizationalUnits(bad)) << bad;
  }
}

TEST_F(CertificatesTest, CAKeyMustBePKCS8RSA) {
  const std::string dir = testing::MakeTempDir("velka-badca-");
  // A PKCS#1 block of a valid RSA key.
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto pkcs1 = Base64Decode(crypto::EncodePrivateKeyToPEM(pair->private_key));
  ASSERT_TRUE(pkcs1);
  WriteAll(dir + "/pkcs1.key", *pkcs1);
  // A PKCS#8 block of an EC key.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  WriteAll(dir + "/ec.key", std::string(data, static_cast<size_t>(n)));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  WriteAll(dir + "/empty.key", "no pem here");

  struct Case {
    std::string key;
    std::string prefix;
  };
  for (const Case& c : {Case{"pkcs1.key", "failed to parse CA private key: "},
                        Case{"ec.key", "CA private key is not an RSA key"},
                        Case{"empty.key", "failed to parse CA private key PEM"},
                        Case{"missing.key", "failed to read CA private key: "}}) {
    SCOPED_TRACE(c.key);
    auto issued = issueAgentClientCertificate(CA(), dir + "/" + c.key, "id", "name");
    ASSERT_FALSE(issued);
    EXPECT_TRUE(issued.error().Message().starts_with(c.prefix)) << issued.error().Message();
    auto server = generateAndSaveServerCert(dir + "/s.crt", dir + "/s.key", CA(), dir + "/" + c.key, "x");
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().Message().starts_with(c.prefix)) << server.error().Message();
  }
  auto no_ca = issueAgentClientCertificate(dir + "/none.crt", CAKey(), "id", "name");
  ASSERT_FALSE(no_ca);
  EXPECT_TRUE(no_ca.error().Message().starts_with("failed to read CA certificate: "));
  WriteAll(dir + "/junk.crt", "junk");
  no_ca = issueAgentClientCertificate(dir + "/junk.crt", CAKey(), "id", "name");
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().Message(), "failed to parse CA certificate PEM");
  testing::RemoveTree(dir);
}

TEST_F(CertificatesTest, KeyFileRewrittenOwnerOnlyAndDirectoriesPrivate) {
  const std::string dir = testing::MakeTempDir("velka-modes-");
  const std::string nested = dir + "/a/b/certs";
  ASSERT_TRUE(CreatePrivateDirectories(nested));
  EXPECT_EQ(ModeOf(dir + "/a"), 0700u);
  EXPECT_EQ(ModeOf(nested), 0700u);
  ASSERT_TRUE(CreatePrivateDirectories(nested));  // existing directories are fine

  WriteAll(nested + "/s.key", "old");
  ASSERT_EQ(::chmod((nested + "/s.key").c_str(), 0644), 0);
  ASSERT_TRUE(generateAndSaveServerCert(nested + "/s.crt", nested + "/s.key", CA(), CAKey(), "x"));
  EXPECT_EQ(ModeOf(nested + "/s.key"), 0600u);
  EXPECT_EQ(CountPEMCertificates(ReadAll(nested + "/s.crt") + ReadAll(CA())), 2);
  EXPECT_EQ(CountPEMCertificates("nothing"), 0);
  EXPECT_TRUE(FileMissing(nested + "/none"));
  EXPECT_FALSE(FileMissing(nested + "/s.key"));
  testing::RemoveTree(dir);
}

}  // namespace
}  // namespace velka::grpcserver
