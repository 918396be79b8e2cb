#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kubernetes/kube/object.h"
#include "proxy/manager/client_manager.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace re2 {
class RE2;
}
namespace velka::manager {
class ManagerInterface;
}

// GET /k8s/logs: one container's log of one pod in one agent's cluster, read through the
// agent's tunnelled client and then cut to a sub-second time window, filtered and stripped here.
namespace velka::http::handlers::k8s {

// The body of a 200 answer.
struct PodLogsResponse {
  std::string Logs;
  manager::PodLogOptions AppliedOptions;
  bool Truncated = false;
  std::string LastTimestamp;  // left out when empty

  Json ToJson() const;
};

// The body of a failed fetch: the fetch error and what the pod says about itself.
struct PodLogsErrorResponse {
  std::string Error;
  std::string PodPhase;                // left out when empty
  Json Conditions = Json::array();     // left out when empty
  std::optional<Json> Container;       // left out when none

  Json ToJson() const;
};

// The pod log options as Kubernetes writes them: unset, false and zero-valued members left out,
// sinceTime in whole seconds, UTC.
Json podLogOptionsJSON(const manager::PodLogOptions& options);

// GET /k8s/logs
class LogsHandler {
 public:
  LogsHandler(manager::ManagerInterface* manager, logger::ExtendedLogger log)
      : manager(manager), log(std::move(log)) {}

  void Handle(RequestContext& c) const;

  // Fills the container with the pod's first one when the options name none (reads the pod).
  Status ensureContainerSelection(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                  const std::string& pod, manager::PodLogOptions& options) const;
  // The pod, read live through the agent's shared client.
  Result<kube::ObjectPtr> getPod(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                 const std::string& pod) const;
  // Phase, conditions and the container's status of a fresh read of the pod; empty when the
  // read fails. The error text is left for the caller.
  PodLogsErrorResponse buildPodLogsErrorResponse(const Context& ctx, const std::string& agent_id,
                                                 const std::string& ns, const std::string& pod,
                                                 const std::string& container) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger log;
};
LogsHandler NewLogsHandler(manager::ManagerInterface* manager);

// The options read from the query; the error's text is the 400 message. tailLines is neither
// read nor defaulted when a regex is given.
Result<manager::PodLogOptions> buildPodLogOptions(const RequestContext& c, bool has_regex);

// nullopt when the parameter is missing or empty, else the value of a boolean word.
Result<std::optional<bool>> parseBoolQuery(const RequestContext& c, std::string_view name);

// nullopt when missing or empty, else a signed 64-bit decimal that is not below zero, lowered
// to `max` when `max` is above zero and the number above it.
Result<std::optional<int64_t>> parsePositiveInt64(const RequestContext& c, std::string_view name, int64_t max);

// A copy of the pod's status of `container` (or of its first container when that one has no
// status or no name is given); nullopt without a pod or without container statuses.
std::optional<Json> selectContainerStatus(const kube::Object* pod, std::string_view container);

// The HTTP status of a failed fetch (200 for no error).
int statusCodeForLogError(const std::optional<Error>& err);

// What the text processing keeps of a log.
struct ProcessedLogs {
  std::string Logs;
  std::string LastTimestamp;
};

// Applies the strict time window to lines that begin with a timestamp, then the expression,
// then the stripping; line feeds are kept as they were.
ProcessedLogs processLogTimestamps(std::string_view logs, bool strip_timestamps, const std::optional<Time>& since,
                                   const std::optional<Time>& until, const re2::RE2* filter);

// The timestamp token at the very start of the line and the bytes it and the blanks after it
// take; ("", 0) when the line does not begin with one.
std::pair<std::string_view, size_t> consumeTimestamp(std::string_view line);

// The line without its leading timestamp (leading blanks kept); unchanged when it has none.
std::string stripTimestampFromLine(std::string_view line);

// RFC 3339 with an optional fraction of up to nine digits.
Result<Time> parseRFC3339Flexible(std::string_view text);

}  // namespace velka::http::handlers::k8s
