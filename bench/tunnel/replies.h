#pragma once

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared/base/json.h"

// What the tunnel benchmarks' simulated agent answers: list bodies and the reply envelope around
// them, as an agent writes them.
namespace velka::bench {

// A list reply body of `n` objects of about 700 bytes of JSON each.
inline std::string ListBody(const std::string& kind, int n) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    Json labels = {{"app", "db"}, {"tier", "backend"}, {"shard", fmt::format("s{}", i % 10)}};
    Json meta = {{"name", fmt::format("{}-{:04}", kind == "Pod" ? "pod" : "svc", i)},
                 {"namespace", "bench"},
                 {"uid", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                 {"resourceVersion", std::to_string(1000 + i)},
                 {"creationTimestamp", "2026-01-01T00:00:00Z"},
                 {"labels", labels},
                 {"annotations", {{"bench/note", std::string(200, 'x')}}}};
    Json spec;
    if (kind == "Pod") {
      spec = {{"nodeName", "node-1"},
              {"containers", Json::array({{{"name", "main"}, {"image", "registry.local/app:1"}}})}};
    } else {
      spec = {{"type", "ClusterIP"},
              {"clusterIP", "10.0.0.1"},
              {"selector", labels},
              {"ports", Json::array({{{"name", "db"}, {"port", 5432}, {"protocol", "TCP"}}})}};
    }
    Json item = {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", meta}, {"spec", spec}};
    if (kind == "Pod") item["status"] = {{"phase", "Running"}, {"podIP", "10.1.0.1"}};
    items.push_back(std::move(item));
  }
  return DumpJson(Json{{"apiVersion", "v1"},
                       {"kind", kind + "List"},
                       {"metadata", {{"resourceVersion", "5000"}}},
                       {"items", std::move(items)}});
}

// The content of an agent's k8s_api_response carrying `base64_body` with status 200.
inline std::string ReplyContent(const std::string& base64_body, const std::string& correlation_id) {
  std::string content =
      R"({"status_code":200,"status":"200 OK","headers":{"Content-Type":"application/json"},"body":")";
  content += base64_body;
  content += R"(","body_encoding":"base64","correlation_id":)";
  content += DumpJson(Json(correlation_id));
  content += "}";
  return content;
}

}  // namespace velka::bench
