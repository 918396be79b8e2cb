/*
 * Turns the queries of two list endpoints into list parameters and hands them to the shared list
 * pipeline. A pod request goes through parseQuery, resolveWorkloadSelector and mergeSelectors in
 * that order, and a failure in one of them ends the request with its own status before anything is
 * listed. A cloud-secret request is only checked for cloudType, and its selector comes from the
 * filter table. The ServedFromCache methods judge a raw Request instead of a RequestContext, so
 * they must stay in step with what the handlers do.
 */
#include "proxy/server/http/handlers/k8s/pods_handler.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/labels.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"
#include "proxy/server/http/middleware/middleware.h"

namespace velka::http::handlers::k8s {

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return "";
  // A non-blank character exists by now, so the second search cannot fail; " ab " gives b = 1 and
  // last = 2, hence a length of 2.
  return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

constexpr std::array kCloudTypeFilter{FilterPair{"cloudType", "agent.quillmesh/secret-type"}};

}  // namespace

Result<podsQuery> PodsHandler::parseQuery(const RequestContext& c) const {
  podsQuery q{c.Query("agentID"),      c.Query("namespace"),   c.Query("workloadKind"),
              c.Query("workloadName"), c.Query("workloadUID"), c.Query("labelSelector")};
  if (q.AgentID.empty()) return Fail("agentID is required");
  // The two flags differ exactly when one value of the pair is missing; both empty means no
  // workload filter.
  if (q.WorkloadKind.empty() != q.WorkloadName.empty()) {
    return Fail("both workloadKind and workloadName must be provided");
  }
  // Testing the kind is enough, since the check above ties the name to it.
  if (!q.WorkloadKind.empty() && q.Namespace.empty()) return Fail("namespace is required when filtering by workload");
  return q;
}

Result<manager::LabelMap> PodsHandler::resolveWorkloadSelector(const RequestContext& c, const std::string& agent_id,
                                                               const std::string& ns, const std::string& kind,
                                                               const std::string& name,
                                                               const std::string& uid) const {
  // An empty map adds nothing in mergeSelectors, so the client's selector stands alone.
  if (kind.empty()) return manager::LabelMap{};
  auto labels = manager->ResolveWorkloadSelector(c.Ctx(), agent_id, ns, kind, name);
  if (!labels) return labels;
  // Overwrites a controller-uid the manager may have returned, so the UID of the request wins.
  if (!uid.empty()) (*labels)["controller-uid"] = Trim(uid);
  return labels;
}

Result<std::string> mergeSelectors(const manager::LabelMap& workload, const std::string& label_selector) {
  std::vector<std::string> pairs;
  pairs.reserve(workload.size());
  for (const auto& [k, v] : workload) pairs.push_back(k + "=" + v);
  // Makes the text independent of the map's iteration order: b=2 and a=1 give "a=1,b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string set_text = fmt::format("{}", fmt::join(pairs, ","));

  const std::string trimmed = Trim(label_selector);
  if (trimmed.empty()) return set_text;
  // Parsed on its own before the join, so an error speaks of the client's text and not of the
  // workload labels.
  auto parsed = kube::ParseSelector(trimmed);
  if (!parsed) return Fail(parsed.error());
  std::string canonical = parsed->String();
  // Without this the result would start with a comma.
  if (set_text.empty()) return canonical;
  return set_text + "," + canonical;
}

void PodsHandler::HandleListPods(RequestContext& c) const {
  const auto log = logger.WithContext(c.Ctx());
  auto q = parseQuery(c);
  if (!q) {
    log.Warn("Invalid pod query parameters", "error", q.error());
    c.JSON(400, ErrorJSON(q.error().Message()));
    return;
  }
  auto labels = resolveWorkloadSelector(c, q->AgentID, q->Namespace, q->WorkloadKind, q->WorkloadName, q->WorkloadUID);
  if (!labels) {
    int status = 500;
    // The kind error is known by its message text alone; rewording it where it is raised would
    // turn this 400 into a 500.
    if (labels.error().Message().find("unsupported workload kind") != std::string::npos) {
      status = 400;
    } else if (kube::IsNotFound(labels.error())) {
      status = 404;
    }
    log.Error("Failed to resolve workload selector", "error", labels.error(), "status", status);
    c.JSON(status, ErrorJSON(labels.error().Message()));
    return;
  }

  listRequestParams params = extractListRequestParams(c, "pod", {});
  params.AgentID = q->AgentID;
  params.Namespace = q->Namespace;

  auto selector = mergeSelectors(*labels, q->LabelSelector);
  if (!selector) {
    log.Warn("Invalid label selector", "error", selector.error());
    c.JSON(400, ErrorJSON(fmt::format("invalid labelSelector: {}", selector.error().Message())));
    return;
  }
  // Replaces whatever selector extractListRequestParams set, because the merged text already
  // contains the client's part.
  params.LabelSelector = std::move(*selector);
  log.Debug("Listing pods", "agentId", params.AgentID, "namespace", params.Namespace, "labelSelector",
            params.LabelSelector);
  handleListResources(c, manager, log, "pod", false, params);
}

bool PodsHandler::ServedFromCache(const Request& request) const {
  for (const auto& [k, v] : request.query) {
    // The first workloadKind decides, as it does in parseQuery, so the loop stops there even when
    // the value is empty.
    if (k == "workloadKind") {
      if (!v.empty()) return false;
      break;
    }
  }
  return listServedFromCache(manager, "pod", request);
}

PodsHandler NewPodsHandler(manager::ManagerInterface* manager) {
  return PodsHandler(manager, logger::GetLogger("pods_handler"));
}

void SecretsCloudHandler::HandleListCloudSecrets(RequestContext& c) const {
  // Query gives an empty text for this check whether cloudType is absent or blank-valued, so both
  // answer 400.
  if (c.Query("cloudType").empty()) {
    constexpr std::string_view kMessage = "missing required query parameter: cloudType";
    logger.WithContext(c.Ctx()).Warn("Missing required query parameter", "parameter", "cloudType", "error", kMessage);
    c.JSON(400, ErrorJSON(kMessage));
    return;
  }
  const listRequestParams params = extractListRequestParams(c, "cloudsecret", kCloudTypeFilter);
  handleListResources(c, manager, logger.WithContext(c.Ctx()), "cloudsecret", false, params);
}

bool SecretsCloudHandler::ServedFromCache(const Request& request) const {
  return listServedFromCache(manager, "cloudsecret", request);
}

SecretsCloudHandler NewSecretsCloudHandler(manager::ManagerInterface* manager) {
  return SecretsCloudHandler(manager, logger::GetLogger("secrets_cloud_handler"));
}

}  // namespace velka::http::handlers::k8s
