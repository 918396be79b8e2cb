#pragma once

#include <memory>
#include <vector>

namespace grpc {
class ServerBuilderOption;
}

namespace velka::grpcutil {

// The largest message a server receives or sends: 32 MiB.
inline constexpr int kMaxMessageSize = 32 * 1024 * 1024;

// The two server options: largest received message, then largest sent message.
std::vector<std::unique_ptr<grpc::ServerBuilderOption>> ServerMessageSizeOptions();

}  // namespace velka::grpcutil
