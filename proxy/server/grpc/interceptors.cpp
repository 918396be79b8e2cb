/*
 * Decides whether a gRPC call may proceed, based on its method and on what TLS established about
 * the caller. PeerOf turns the server context into a plain CallPeer, and the interceptors take
 * that value, so their checks need no gRPC context. Each interceptor first applies its own method
 * rule and then, unless that settled the call, hands over to the shared certificate check, which
 * runs the handler or returns UNAUTHENTICATED.
 */
#include "proxy/server/grpc/interceptors.h"

#include <fmt/format.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>

namespace velka::grpcserver {

namespace {

// Compared with the transport security type that PeerOf reads from the auth context.
constexpr std::string_view kTLSAuthType = "ssl";

grpc::Status Refuse(std::string message) { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, message); }

// The certificate checks shared by both interceptors; `prefix` names the interceptor in logs.
grpc::Status CheckClientCertificate(const logger::ExtendedLogger& log, std::string_view prefix,
                                    const CallPeer& peer, std::string_view method, const CallHandler& handler) {
  // The checks go from general to specific, so the refusal names the first thing lacking: a peer,
  // then TLS, then a certificate.
  if (!peer.found) {
    log.Error(fmt::format("{}: Failed to get peer from context", prefix), "method", method);
    return Refuse(fmt::format("mTLS: no peer found for method {}", method));
  }
  if (peer.auth_type != kTLSAuthType) {
    log.Error(fmt::format("{}: Peer AuthInfo is not TLSInfo", prefix), "method", method, "authType", peer.auth_type);
    return Refuse(fmt::format("mTLS: unexpected peer transport credentials for method {}", method));
  }
  if (peer.verified_cert) return handler();
  log.Warn(fmt::format("{}: Client certificate not provided or not verified by TLS layer", prefix), "method", method,
           "clientAddr", peer.address);
  return Refuse(fmt::format("mTLS: client certificate not provided or not verified for method {}", method));
}

}  // namespace

CallPeer PeerOf(const grpc::ServerContextBase& ctx) {
  CallPeer peer;
  peer.address = ctx.peer();
  peer.found = !peer.address.empty();
  auto auth = ctx.auth_context();
  // Without an auth context auth_type stays empty, which the TLS comparison later refuses.
  if (auth) {
    auto kinds = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
    // Property values are string_refs into the auth context with no promised terminator, so they
    // are copied by length.
    if (!kinds.empty()) peer.auth_type.assign(kinds.front().data(), kinds.front().size());
    // A presented certificate that does not verify fails the handshake, so a peer certificate
    // here is a verified one.
    auto certs = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    peer.verified_cert = !certs.empty();
    if (!certs.empty()) peer.certificate_pem.assign(certs.front().data(), certs.front().size());
  }
  return peer;
}

AuthInterceptor UnaryAuthInterceptor(logger::ExtendedLogger log) {
  return [log](const CallPeer& peer, std::string_view method, const CallHandler& handler) {
    // An agent receives its client certificate in the Register reply, so it cannot be asked for
    // one here. The match is on the full method path.
    if (method == kRegisterMethod) {
      log.Debug("UnaryAuthInterceptor: Allowing public unary method without mTLS check", "method", method);
      return handler();
    }
    return CheckClientCertificate(log, "UnaryAuthInterceptor", peer, method, handler);
  };
}

AuthInterceptor StreamAuthInterceptor(logger::ExtendedLogger log) {
  return [log](const CallPeer& peer, std::string_view method, const CallHandler& handler) {
    // Denied by default: a new stream method is refused, even with a valid certificate, until it
    // is named here.
    if (method != kBiDirectionalConnectMethod) {
      log.Warn("StreamAuthInterceptor: Denying access to unhandled/non-authenticated stream method", "method", method);
      return Refuse(fmt::format(
          "mTLS: method {} requires client certificate and is not recognized as a public or authenticated stream",
          method));
    }
    return CheckClientCertificate(log, "StreamAuthInterceptor", peer, method, handler);
  };
}

}  // namespace velka::grpcserver
