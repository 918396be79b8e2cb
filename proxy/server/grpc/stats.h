#pragma once

#include <memory>

namespace grpc::experimental {
class ServerInterceptorFactoryInterface;
}

namespace velka::grpcserver {

// Records each call's duration as "rpc.server.duration" (milliseconds, with rpc.system,
// rpc.service, rpc.method and rpc.grpc.status_code) into the process-wide meter provider; null
// when there is none.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewStatsInterceptorFactory();

}  // namespace velka::grpcserver
