/*
 * Builds the options that replace gRPC's own message limits, by default 4 MiB received and
 * unbounded sent, with kMaxMessageSize; the caller owns them.
 */
#include "shared/grpcutil/message_size.h"

#include <grpc/grpc.h>
#include <grpcpp/impl/channel_argument_option.h>

namespace velka::grpcutil {

std::vector<std::unique_ptr<grpc::ServerBuilderOption>> ServerMessageSizeOptions() {
  std::vector<std::unique_ptr<grpc::ServerBuilderOption>> options;
  options.push_back(grpc::MakeChannelArgumentOption(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, kMaxMessageSize));
  options.push_back(grpc::MakeChannelArgumentOption(GRPC_ARG_MAX_SEND_MESSAGE_LENGTH, kMaxMessageSize));
  return options;
}

}  // namespace velka::grpcutil
