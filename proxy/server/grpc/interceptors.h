#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "shared/logger/logger.h"

namespace grpc {
class ServerContextBase;
}

namespace velka::grpcserver {

inline constexpr std::string_view kRegisterMethod = "/agent.AgentService/Register";
inline constexpr std::string_view kBiDirectionalConnectMethod = "/agent.AgentService/BiDirectionalConnect";
inline constexpr std::string_view kStreamMessagesMethod = "/agent.AgentService/StreamMessages";

// What the authentication checks learn about the caller of one call.
struct CallPeer {
  bool found = false;         // the call has a peer
  std::string auth_type;      // the transport security kind ("ssl" for TLS), empty when none
  bool verified_cert = false;  // TLS verified a client certificate chain
  std::string certificate_pem;  // that client certificate, PEM; empty when none
  std::string address;        // the peer's network address as text
};

// The peer of a running call.
CallPeer PeerOf(const grpc::ServerContextBase& ctx);

// The next step of a call; its status ends the call.
using CallHandler = std::function<grpc::Status()>;
// Either calls the handler or refuses the call with code 16 (Unauthenticated).
using AuthInterceptor = std::function<grpc::Status(const CallPeer& peer, std::string_view method,
                                                   const CallHandler& handler)>;

// Lets the public unary method through; every other unary method needs a verified client
// certificate.
AuthInterceptor UnaryAuthInterceptor(logger::ExtendedLogger log);
// Lets only BiDirectionalConnect through, and only with a verified client certificate.
AuthInterceptor StreamAuthInterceptor(logger::ExtendedLogger log);

}  // namespace velka::grpcserver
