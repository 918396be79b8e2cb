#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"

// The proxy's own small certificate authority: the root CA, the server certificate and the
// agents' client certificates.
namespace velka::grpcserver {

// The organisation written into every certificate the proxy makes.
inline constexpr std::string_view kCertificateOrganization = "Dornvale AB";

// The four TLS files.
struct TLSPaths {
  std::string ca_cert;
  std::string ca_key;
  std::string server_cert;
  std::string server_key;
};

// The paths from PROXY_CA_CERT_PATH, PROXY_CA_KEY_PATH, PROXY_CERT_PATH and PROXY_KEY_PATH, each
// defaulting to a file in "certs" under `base_dir`. With `log_defaults`, each default used is
// reported on the standard text log.
TLSPaths ResolveTLSPaths(const std::string& base_dir, bool log_defaults);

// Creates the directory and its missing parents, owner-only.
Status CreatePrivateDirectories(const std::string& dir);

// A new 4096-bit root CA, self-signed for 3650 days, written to the two files.
Status generateAndSaveRootCA(const std::string& ca_cert_path, const std::string& ca_key_path);

// A new 2048-bit server certificate for 730 days with the single DNS name `dns_name`, signed by
// the CA in the two CA files, written to the two server files.
Status generateAndSaveServerCert(const std::string& server_cert_path, const std::string& server_key_path,
                                 const std::string& ca_cert_path, const std::string& ca_key_path,
                                 const std::string& dns_name);

// An agent's client certificate, its key and the CA certificate file's contents.
struct AgentClientCertificate {
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8 "PRIVATE KEY"
  std::string ca_certificate_pem;
};

// A new 2048-bit client certificate for 365 days: OU the agent id, CN the agent's name. The CA
// files are read anew on every call.
Result<AgentClientCertificate> issueAgentClientCertificate(const std::string& ca_cert_path,
                                                           const std::string& ca_key_path,
                                                           const std::string& agent_id,
                                                           const std::string& agent_name);

// The organizational units of the subject of the first certificate in a PEM text, in order.
Result<std::vector<std::string>> CertificateOrganizationalUnits(const std::string& pem);

// The number of certificates of a PEM text that parse.
int CountPEMCertificates(const std::string& pem);

// True when the file does not exist (any other failure to look at it counts as present).
bool FileMissing(const std::string& path);

}  // namespace velka::grpcserver
