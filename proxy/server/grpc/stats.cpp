/*
 * Measures how long each inbound RPC takes and records it in a histogram. The factory makes one
 * interceptor per call, and that object's lifetime is the measurement: the clock starts in its
 * constructor, Intercept notes the status, and the destructor records. The calls share one
 * histogram, and without a meter provider or histogram no factory is made.
 */
#include "proxy/server/grpc/stats.h"

#include <chrono>
#include <string>

#include <grpcpp/support/server_interceptor.h>

#include "shared/metrics/otel.h"

namespace velka::grpcserver {

namespace {

using Histogram = metrics::MeterProvider::Histogram;

class StatsInterceptor final : public grpc::experimental::Interceptor {
 public:
  StatsInterceptor(std::string method, std::shared_ptr<Histogram> histogram)
      : method_(std::move(method)), histogram_(std::move(histogram)), start_(std::chrono::steady_clock::now()) {}

  ~StatsInterceptor() override {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    // "/agent.AgentService/Register" -> service "agent.AgentService", method "Register".
    std::string service, name = method_;
    // Without a slash after the first character there is no service to split off: "/Ping" is
    // recorded whole as the method, with an empty service.
    if (auto slash = method_.rfind('/'); slash != std::string::npos && slash > 0) {
      service = method_.substr(1, slash - 1);
      name = method_.substr(slash + 1);
    }
    histogram_->Record(ms, {{"rpc.system", "grpc"},
                            {"rpc.service", service},
                            {"rpc.method", name},
                            {"rpc.grpc.status_code", std::to_string(code_)}});
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // The status can be read only at this hook point; a call that never reaches it keeps the
    // initial CANCELLED.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      code_ = static_cast<int>(methods->GetSendStatus().error_code());
    }
    // Needed at every hook point, whether or not it was of interest, or the call's operations
    // would not continue.
    methods->Proceed();
  }

 private:
  std::string method_;
  std::shared_ptr<Histogram> histogram_;
  std::chrono::steady_clock::time_point start_;
  int code_ = static_cast<int>(grpc::StatusCode::CANCELLED);  // ended without a status of its own
};

class StatsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit StatsInterceptorFactory(std::shared_ptr<Histogram> histogram) : histogram_(std::move(histogram)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer and deletes it when the call is over, which
    // triggers the recording.
    return new StatsInterceptor(info->method(), histogram_);
  }

 private:
  std::shared_ptr<Histogram> histogram_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewStatsInterceptorFactory() {
  auto provider = metrics::GlobalMeterProvider();
  if (!provider) return nullptr;
  auto histogram = provider->Float64Histogram("proxy.server.grpc", "1", "rpc.server.duration", "ms",
                                              "Measures the duration of inbound RPC.",
                                              metrics::DefaultHistogramBounds());
  if (!histogram) return nullptr;
  return std::make_unique<StatsInterceptorFactory>(*histogram);
}

}  // namespace velka::grpcserver
