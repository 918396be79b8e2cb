/*
 * Plays the agent's side of tunnelled Kubernetes requests: one function parses a written message
 * into a request, the other two push an answer back on the stream. The correlation id read from
 * the request goes back in the answer, next to the message's own request id.
 */
#include "kubernetes/testing/fake_agent.h"

#include "shared/base/encoding.h"

namespace velka::kclient::testing {

std::optional<APIRequest> ReadAPIRequest(const WireMessage& w) {
  if (w.type != "k8s_api_request") return std::nullopt;
  auto req = ParseJson(w.content);
  if (!req || !req->is_object() || !(*req)["url"].is_string()) return std::nullopt;
  std::string url = (*req)["url"].get<std::string>();
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    auto path = url.find('/', scheme + 3);
    url = path == std::string::npos ? "/" : url.substr(path);
  }
  // Without a "?" q is npos and substr(0, q) keeps the whole target; q + 1 would wrap to 0, hence
  // the test.
  const size_t q = url.find('?');
  APIRequest out{url, url.substr(0, q), q == std::string::npos ? "" : url.substr(q + 1), (*req)["correlation_id"]};
  return out;
}

void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code,
                      std::string_view status, std::string_view content_type, std::string_view body) {
  Json reply = {{"status_code", code},
                {"status", std::string(status)},
                {"headers", {{"Content-Type", std::string(content_type)}}},
                {"body", Base64Encode(body)},
                {"body_encoding", "base64"},
                {"correlation_id", req.correlation_id}};
  s.Push("k8s_api_response", DumpJson(reply), w.request_id);
}

void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code, const Json& body) {
  // Other codes send just the number as status, "403" for instance.
  std::string status = std::to_string(code);
  if (code == 200) status = "200 OK";
  if (code == 404) status = "404 Not Found";
  if (code == 500) status = "500 Internal Server Error";
  AnswerAPIRequest(s, w, req, code, status, "application/json", DumpJson(body));
}

}  // namespace velka::kclient::testing
