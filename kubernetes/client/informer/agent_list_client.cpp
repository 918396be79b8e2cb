/*
 * Fetches one page of Kubernetes objects from an agent by a single request and reply over its
 * channel. ListResources encodes the query as JSON, sends it, sorts the reply by its type and
 * turns the items into generic objects. Transport, agent and decoding failures come back as errors
 * with their own prefixes, while single unusable items are left out. The client keeps no paging
 * state: the caller passes the returned token in the next call's options.
 */
#include "kubernetes/client/informer/agent_list_client.h"

#include "shared/base/json.h"
#include "shared/channel/channel.h"
#include "shared/channel/message.h"

namespace velka::kclient {

std::shared_ptr<AgentListClient> NewAgentListClient(std::string agent_id,
                                                    std::shared_ptr<channel::Channel> agent_channel,
                                                    logger::ExtendedLogger log) {
  return std::make_shared<AgentListClient>(std::move(agent_id), std::move(agent_channel), std::move(log));
}

Result<ListGenericResult> AgentListClient::ListResources(const Context& ctx, const kube::GroupVersionKind& gvk,
                                                         const ListOptions& opts) const {
  // A client can be made without a channel; the call then fails here instead of dereferencing
  // null.
  if (!agent_channel_) return Fail("agent channel is nil, agent may have disconnected");
  Json request{{"group", gvk.group},         {"version", gvk.version},   {"kind", gvk.kind},
               {"namespace", opts.Namespace}, {"limit", opts.Limit},     {"continue", opts.Continue},
               {"labelSelector", opts.LabelSelector}};
  auto msg = channel::NewMessage("list_resources", request);
  if (!msg) return Fail(Wrap(msg.error(), "failed to marshal list request"));
  auto reply = agent_channel_->SendRequest(ctx, std::move(*msg));
  if (!reply) return Fail(Wrap(reply.error(), "failed to send list request to agent"));
  // A context that ended during the exchange wins over a reply that did arrive.
  if (auto err = ctx.Err()) return Fail(*err);

  // Both error types are handled before the type check below, so the caller gets the agent's own
  // text.
  if (reply->Type == "error" || reply->Type == "list_resources_error") {
    logger_.WithContext(ctx).Error("Agent returned error response", "agentID", agent_id_, "error",
                                          reply->Content);
    return Fail(Errorf("agent returned error: {}", reply->Content));
  }
  if (reply->Type != "list_resources_response") return Fail(Errorf("unexpected response type: {}", reply->Type));

  auto doc = ParseJson(reply->Content);
  if (!doc) return Fail(Wrap(doc.error(), "failed to unmarshal list response"));
  if (!doc->is_object()) {
    return Fail(Wrap(Errorf("cannot unmarshal {} into a JSON object", doc->type_name()),
                     "failed to unmarshal list response"));
  }
  ListGenericResult out;
  // A missing "items", or one that is no array, gives an empty page and not an error.
  if (auto it = doc->find("items"); it != doc->end() && it->is_array()) {
    for (auto& item : *it) {
      if (!item.is_object()) {
        logger_.Warn("Dropping list item that is not a JSON object", "agentID", agent_id_, "type",
                            std::string(item.type_name()));
        continue;
      }
      // Moves the item out of the parsed document, which is not read for items again. One that
      // FromJson refuses is left out without a log entry.
      auto obj = kube::Object::FromJson(std::move(item));
      if (obj) out.Items.push_back(std::move(*obj));
    }
  }
  // Otherwise the token stays empty: a number or null is not converted.
  if (auto it = doc->find("nextToken"); it != doc->end() && it->is_string()) out.NextToken = it->get<std::string>();
  return out;
}

}  // namespace velka::kclient
