#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/json.h"
#include "shared/testing/fake_agent_stream.h"

// An agent played by a test, answering the Kubernetes API requests tunnelled to it.
namespace velka::kclient::testing {

using velka::testing::FakeAgent;
using velka::testing::FakeAgentStream;
using velka::testing::NewFakeAgent;
using velka::testing::WireMessage;

// A Kubernetes API request the proxy tunnelled to the agent ("k8s_api_request").
struct APIRequest {
  std::string target;    // the URL's path and query, e.g. "/api/v1/pods?limit=5"
  std::string path;      // "/api/v1/pods"
  std::string query;     // "limit=5"
  Json correlation_id;  // to be sent back with the answer
};
// The request a written message carries; nullopt for any other message.
std::optional<APIRequest> ReadAPIRequest(const WireMessage& w);
// Answers the request on the stream ("k8s_api_response") with this code, status text,
// content type and body.
void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code,
                      std::string_view status, std::string_view content_type, std::string_view body);
// The same with a JSON body and the code's usual status text ("200 OK").
void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code, const Json& body);

}  // namespace velka::kclient::testing
