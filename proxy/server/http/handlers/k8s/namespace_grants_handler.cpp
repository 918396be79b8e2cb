/*
 * Answers HTTP requests that list, request and revoke namespace grants held by agents. The list
 * path reads labelled ConfigMaps through the resource engine, turns their data into sorted items
 * and reports agent failures beside them in a 200 answer. The two write paths share a pipeline:
 * bind and complete the body, send a typed command over the agent's channel, decode the reply into
 * a full set of fields, then build the JSON answer. A helper that returns nullopt from that
 * pipeline has already written the response, so the handler must return without writing again.
 */
#include "proxy/server/http/handlers/k8s/namespace_grants_handler.h"

#include "shared/crd/meta/unstructured.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "proxy/agent/resource/adapters.h"
#include "proxy/agent/resource/provider.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/channel/message.h"
#include "shared/grantregistry/grantregistry.h"

namespace velka::http::handlers::k8s {

namespace {

// Fallback text for a throttled revocation whose reply carries an empty reason.
constexpr std::string_view kThrottledBreakerText =
    "the GitOps delivery convergence breaker refused to write to the grant branch";

// The handler holds the manager by plain pointer; the resource engine's adapters want a shared
// one. The manager outlives every request, so a non-owning handle is enough.
std::shared_ptr<manager::ManagerInterface> Unowned(manager::ManagerInterface* m) {
  // The aliasing constructor pairs an empty owner with the raw pointer, so there is no reference
  // count and releasing the last copy never deletes the manager.
  return std::shared_ptr<manager::ManagerInterface>(std::shared_ptr<void>(), m);
}

// The JSON type of a value as the decoder names it in its complaints.
std::string_view KindOf(const Json& v) {
  // The JSON library calls this type "boolean", while the messages built here use "bool".
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();
}

// The default branch stands for strings here, in ZeroOf and in Fit. A new field type has to be
// added to all three, or it will be handled as a string without any complaint.
std::string_view TypeName(ReplyFieldType type) {
  switch (type) {
    case ReplyFieldType::kBool: return "bool";
    case ReplyFieldType::kInt64: return "int64";
    default: return "string";
  }
}

// These zeros fill in absent or null members, and completeBody also compares against them to
// decide that a required member is missing.
Json ZeroOf(ReplyFieldType type) {
  switch (type) {
    case ReplyFieldType::kBool: return false;
    case ReplyFieldType::kInt64: return int64_t{0};
    default: return "";
  }
}

std::optional<int64_t> AsInt64(const Json& v) {
  // The JSON library reports unsigned values as integers too, so the second test keeps them out of
  // this branch and leaves them to the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  // Non-negative integers are parsed as unsigned. 9223372036854775807 still fits, while
  // 9223372036854775808 would turn negative in the cast and is refused instead.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  // Floating-point numbers end up here, even whole ones: 12.0 is not accepted for an integer
  // field.
  return std::nullopt;
}

// The value of a member as the field's type, or nullopt when it does not fit.
std::optional<Json> Fit(const Json& v, ReplyFieldType type) {
  switch (type) {
    case ReplyFieldType::kBool:
      if (v.is_boolean()) return v;
      return std::nullopt;
    case ReplyFieldType::kInt64:
      // Rebuilding the value from the int64 stores it as a signed integer whether it was parsed as
      // signed or unsigned.
      if (auto n = AsInt64(v)) return Json(*n);
      return std::nullopt;
    default:
      if (v.is_string()) return v;
      return std::nullopt;
  }
}

std::string Misfit(const Json& v, std::string_view record, std::string_view key, ReplyFieldType type) {
  std::string got(KindOf(v));
  // The number itself is added only for integer targets. 1.5 sent for prNumber reads "number 1.5
  // into Go struct field ... of type int64", while a number sent for a string field reads just
  // "number".
  if (v.is_number() && type == ReplyFieldType::kInt64) got += " " + DumpJson(v);
  return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", got, record, key,
                     TypeName(type));
}

// These three accessors throw if the key is absent or holds another type, so use them only on
// objects from completeBody or decodeAgentReply, which fill every declared field with its type.
// Str returns a reference into obj, which must outlive it and keep that member unchanged.
const std::string& Str(const Json& obj, const char* key) { return obj.at(key).get_ref<const std::string&>(); }
bool Bool(const Json& obj, const char* key) { return obj.at(key).get<bool>(); }
int64_t Int(const Json& obj, const char* key) { return obj.at(key).get<int64_t>(); }

// Leaves the key out altogether for an empty string, and the overload below does the same for
// zero, so a client sees an absent key rather than an empty value.
void PutIfSet(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}
void PutIfSet(Json& out, const char* key, int64_t value) {
  if (value != 0) out[key] = value;
}

// The trimmed namespace of a grant command's body, or the answer already written.
std::optional<Json> BindGrantCommand(RequestContext& c, std::string_view record, Result<Json> bound,
                                     std::initializer_list<BodyField> fields) {
  // A body that failed to bind and one that fails completion take the same path, a 400 carrying
  // the error's message.
  Result<Json> body = bound ? completeBody(*bound, record, fields) : Fail(bound.error());
  if (!body) {
    c.JSON(400, ErrorJSON(body.error().Message()));
    return std::nullopt;
  }
  // The required check in completeBody catches only an empty string, so a namespace of blanks such
  // as "  " gets past it and is refused here after trimming. The trimmed form replaces the
  // original, so " team-a " reaches the agent as "team-a".
  std::string ns = trimSpace(Str(*body, "namespace"));
  if (ns.empty()) {
    c.JSON(400, ErrorJSON("namespace must not be blank"));
    return std::nullopt;
  }
  (*body)["namespace"] = std::move(ns);
  return std::move(*body);
}

}  // namespace

// ---- records

Json ToJson(const NamespaceGrantItem& item) {
  // agentId, namespace and state are written even when empty; the remaining members appear only
  // when set.
  Json out = Json::object();
  out["agentId"] = item.AgentID;
  out["namespace"] = item.Namespace;
  out["state"] = item.State;
  PutIfSet(out, "prNumber", item.PRNumber);
  PutIfSet(out, "prUrl", item.PRURL);
  PutIfSet(out, "branch", item.Branch);
  PutIfSet(out, "reason", item.Reason);
  PutIfSet(out, "lastUpdate", item.LastUpdate);
  return out;
}

Json ToJson(const NamespaceGrantsResponse& response) {
  Json out = Json::object();
  // Starts as an explicit array so that a response without items gives [] rather than null. The
  // errors key, by contrast, is left out when there are none.
  Json items = Json::array();
  for (const auto& item : response.Items) items.push_back(ToJson(item));
  out["items"] = std::move(items);
  if (!response.Errors.empty()) {
    Json errors = Json::array();
    for (const auto& e : response.Errors) errors.push_back(Json{{"agentId", e.AgentID}, {"error", e.Error}});
    out["errors"] = std::move(errors);
  }
  return out;
}

// ---- helpers

std::string trimSpace(std::string_view s) { return std::string(crd::meta::TrimSpace(s)); }

// Builds an object holding exactly the declared fields: zeros first, then the bound values over
// them, then the required check. A value of the wrong type ends the work at once, while missing
// required fields are gathered and reported together. The bound value must be an object or null,
// because key() throws on elements of other JSON types.
Result<Json> completeBody(const Json& bound, std::string_view record, std::initializer_list<BodyField> fields) {
  Json out = Json::object();
  for (const auto& f : fields) out[f.key] = ZeroOf(f.type);
  for (auto it = bound.begin(); it != bound.end(); ++it) {
    const BodyField* field = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) field = &f;
    }
    // Undeclared keys are dropped. An explicit null keeps the zero value, so null for a required
    // field is reported as missing, not as a type mismatch.
    if (field == nullptr || it->is_null()) continue;
    auto v = Fit(*it, field->type);
    if (!v) return Fail(Misfit(*it, record, field->key, field->type));
    out[field->key] = std::move(*v);
  }
  std::string failures;
  for (const auto& f : fields) {
    if (!f.required) continue;
    const Json& v = out[f.key];
    // The zero value of its type counts as missing.
    if (v != ZeroOf(f.type)) continue;
    // One line per missing field: a body of {} for a revocation yields two failures, for AgentID
    // and then Namespace, separated by a newline.
    if (!failures.empty()) failures += '\n';
    failures += RequiredFailure(record, f.name);
  }
  if (!failures.empty()) return Fail(failures);
  return out;
}

// Decodes an agent's reply into an object that has every declared field, with zeros for those
// absent or null, so callers can read fields without checking for presence. Unknown keys are
// ignored, which lets an agent send more than is declared here.
Result<Json> decodeAgentReply(std::string_view content, std::string_view record,
                              std::initializer_list<ReplyField> fields) {
  if (trimSpace(content).empty()) return Fail("unexpected end of JSON input");
  auto doc = ParseJson(content);
  if (!doc) return Fail(doc.error());
  Json out = Json::object();
  for (const auto& f : fields) out[f.key] = ZeroOf(f.type);
  // A bare null document counts as a reply with every field at its zero value, not as an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindOf(*doc), record));
  }
  // A misfit does not stop the loop, but only the first one is kept, and it discards the whole
  // result after the loop.
  std::optional<std::string> first_error;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const ReplyField* field = nullptr;
    for (const auto& f : fields) {
      if (it.key() == f.key) {
        field = &f;
        break;
      }
    }
    // An exact key match is tried across all fields before falling back to one that ignores case.
    // If two keys of the reply map to the same field, the one iterated later overwrites the
    // earlier.
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(it.key(), f.key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || it->is_null()) continue;
    if (auto v = Fit(*it, field->type)) {
      out[field->key] = std::move(*v);
    } else if (!first_error) {
      first_error = Misfit(*it, record, field->key, field->type);
    }
  }
  if (first_error) return Fail(*first_error);
  return out;
}

// Maps an agent's error reply to an HTTP status and message. {"code":"not_found","error":"no
// grant"} gives 404 with "no grant", and an unrecognised or absent code gives 500 with the error
// text. Content that does not decode, or has no error text, is passed on whole with 500, so plain
// text still reaches the client.
std::pair<int, std::string> classifyAgentTypedError(std::string_view content) {
  auto typed = decodeAgentReply(content, "AgentTypedError",
                                {{"code", ReplyFieldType::kString}, {"error", ReplyFieldType::kString}});
  if (!typed || Str(*typed, "error").empty()) return {500, std::string(content)};
  const std::string& code = Str(*typed, "code");
  int status = 500;
  if (code == "not_found") status = 404;
  else if (code == "install_managed") status = 422;
  return {status, Str(*typed, "error")};
}

// Sends one command and waits for the agent's reply. It returns the decoded fields only for a
// well-formed success reply; in every other case it writes the error answer itself and returns
// nullopt.
std::optional<Json> sendAgentCommand(RequestContext& c, manager::AgentLookup& agents,
                                     const logger::ExtendedLogger& log, const std::string& agent_id,
                                     AgentCommand command, std::initializer_list<ReplyField> fields) {
  auto ch = agents.GetAgentChannel(agent_id);
  // Having no channel for the agent is answered with 400, before anything is sent; a failed send
  // or wait is a 500 prefixed with the command's own failure text.
  if (!ch) {
    c.JSON(400, ErrorJSON("Agent not connected"));
    return std::nullopt;
  }
  channel::Message request;
  request.Type = std::string(command.type);
  request.Content = DumpJson(command.content);
  auto reply = ch->SendRequest(c.Ctx(), std::move(request));
  if (!reply) {
    c.JSON(500, ErrorJSON(fmt::format("{}: {}", command.failure, reply.error().Message())));
    return std::nullopt;
  }
  const std::string type(command.type);
  // The reply type is derived from the command: "revoke_namespace_grant" expects
  // "revoke_namespace_grant_response", and its failures come as "revoke_namespace_grant_error" or
  // plain "error".
  if (reply->Type == type + "_response") {
    auto decoded = decodeAgentReply(reply->Content, command.record, fields);
    if (!decoded) {
      // The raw content goes to the log only; the client receives just the decoder's message.
      log.WithContext(c.Ctx()).Error(command.decode_failure, "error", decoded.error(), "content", reply->Content);
      c.JSON(500, ErrorJSON(fmt::format("Failed to parse agent response: {}", decoded.error().Message())));
      return std::nullopt;
    }
    return std::move(*decoded);
  }
  if (reply->Type == type + "_error" || reply->Type == "error") {
    auto [status, message] = classifyAgentTypedError(reply->Content);
    c.JSON(status, ErrorJSON(message));
    return std::nullopt;
  }
  c.JSON(500, ErrorJSON(fmt::format("Unexpected response type from agent: {}", reply->Type)));
  return std::nullopt;
}

std::vector<AgentListError> toAgentListErrors(const std::vector<resource::AgentError>& errors) {
  std::vector<AgentListError> out;
  for (const auto& e : dedupeAgentErrors(errors)) out.push_back(AgentListError{e.AgentID, e.Error});
  return out;
}

// Flattens the registry ConfigMaps into one list. A bad entry is logged and skipped on its own, so
// it does not hide the other entries of its ConfigMap or those of other agents.
std::vector<NamespaceGrantItem> grantItemsFromConfigMaps(const logger::ExtendedLogger& log,
                                                         const std::vector<resource::ResourceWrapper>& config_maps) {
  std::vector<NamespaceGrantItem> items;
  for (const auto& cm : config_maps) {
    if (cm.Resource == nullptr) continue;
    const std::string_view name = cm.Resource->Name();
    const auto skip = [&](const std::string& key, const Error& err) {
      log.Warn("Skipping invalid namespace-grant-registry entry", "agentId", cm.AgentID, "configMap", name,
               "namespace", key, "error", err);
    };
    std::map<std::string, std::string> data;
    const Json& doc = cm.Resource->Doc();
    // A ConfigMap whose data is absent or not an object contributes no items and logs nothing.
    // Values that are not strings are reported here, since the parser below takes a map of
    // strings.
    if (auto it = doc.find("data"); it != doc.end() && it->is_object()) {
      for (auto d = it->begin(); d != it->end(); ++d) {
        if (d->is_string()) {
          data.emplace(d.key(), d->get<std::string>());
        } else {
          skip(d.key(), Error(fmt::format("parse namespace-grant registry entry: data value of type {} is not text",
                                          KindOf(*d))));
        }
      }
    }
    auto parsed = grantregistry::EntriesFromData(data);
    for (const auto& e : parsed.Errors) skip(e.Key, e.Err);
    for (auto& [ns, entry] : parsed.Entries) {
      // The initialisers are positional, so their order must follow the member order of
      // NamespaceGrantItem; several neighbours are strings, and a swap among them would still
      // compile.
      items.push_back(NamespaceGrantItem{cm.AgentID, ns, std::move(entry.State), entry.PRNumber,
                                         std::move(entry.PRURL), std::move(entry.Branch), std::move(entry.Reason),
                                         std::move(entry.LastUpdate)});
    }
  }
  // Gives the list a fixed order by agent, then namespace. Nothing merges entries, so the same
  // pair found in two ConfigMaps appears twice, and the order between those two is unspecified.
  std::sort(items.begin(), items.end(), [](const NamespaceGrantItem& a, const NamespaceGrantItem& b) {
    if (a.AgentID != b.AgentID) return a.AgentID < b.AgentID;
    return a.Namespace < b.Namespace;
  });
  return items;
}

// ---- the handler

NamespaceGrantsHandler::NamespaceGrantsHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger)
    : manager(manager), logger(std::move(logger)) {}

NamespaceGrantsHandler NewNamespaceGrantsHandler(manager::ManagerInterface* manager) {
  return NamespaceGrantsHandler(manager, logger::GetLogger("namespace_grants_handler"));
}

std::pair<std::vector<resource::ResourceWrapper>, std::vector<resource::AgentError>>
NamespaceGrantsHandler::listRegistryConfigMaps(const Context& ctx, const std::string& agent_id) const {
  auto resources = resource::ManagerFrom(Unowned(manager));
  auto provider = resource::NewDirectApiProvider(resources->GetClientManager(), agent_id);
  auto client = resource::NewResourceClient(kube::kinds::ConfigMap(), resources, agent_id, provider);
  resource::ListOptions opts;
  opts.LabelSelector = fmt::format("{}={}", grantregistry::kRegistryLabel, grantregistry::kRegistryLabelValue);
  auto listed = client->ListResources(ctx, resource::ResourceTypeConfigMap, opts);
  // A listing that fails outright becomes a single error entry for the requested agent with no
  // items, so the caller handles it like partial errors returned with a successful listing.
  if (!listed) return {{}, {resource::AgentError{agent_id, listed.error().Message()}}};
  return {std::move(listed->Items), std::move(listed->Errors)};
}

void NamespaceGrantsHandler::HandleListNamespaceGrants(RequestContext& c) const {
  const auto log = logger.WithContext(c.Ctx());
  const std::string agent_id = c.Query("agentID");
  // Listing failures do not change the status: the answer is 200, and clients must look at the
  // errors array to tell an empty registry from an unreachable one.
  auto [config_maps, errors] = listRegistryConfigMaps(c.Ctx(), agent_id);
  NamespaceGrantsResponse response;
  response.Items = grantItemsFromConfigMaps(log, config_maps);
  response.Errors = toAgentListErrors(errors);
  c.JSON(200, ToJson(response));
}

void NamespaceGrantsHandler::HandleRequestNamespaceGrant(RequestContext& c) const {
  constexpr std::string_view kRecord = "RequestNamespaceGrantRequest";
  auto bound = BindBody(c.Body(), kRecord, {"agentId", "namespace", "write", "intentAdmin"});
  // The two flags must stay optional: false is the zero value of a bool and would count as
  // missing, so requiring them would reject every request that sends false.
  auto body = BindGrantCommand(c, kRecord, std::move(bound),
                               {{"agentId", "AgentID", ReplyFieldType::kString, true},
                                {"namespace", "Namespace", ReplyFieldType::kString, true},
                                {"write", "Write", ReplyFieldType::kBool, false},
                                {"intentAdmin", "IntentAdmin", ReplyFieldType::kBool, false}});
  if (!body) return;
  // Refers to the string inside body and is read again after the command returns, so body must
  // stay alive and its agentId unchanged until the answer is built.
  const std::string& agent_id = Str(*body, "agentId");
  // Keys in alphabetical order, as the agent has always received them.
  Json content = Json::object();
  content["intentAdmin"] = Bool(*body, "intentAdmin");
  content["namespace"] = Str(*body, "namespace");
  content["write"] = Bool(*body, "write");
  auto decoded = sendAgentCommand(c, *manager, logger, agent_id,
                                  {.type = "request_namespace_grant",
                                   .content = std::move(content),
                                   .failure = "Failed to request namespace grant",
                                   .record = "RequestNamespaceGrantResponse",
                                   .decode_failure = "Failed to unmarshal request grant response"},
                                  {{"namespace", ReplyFieldType::kString},
                                   {"state", ReplyFieldType::kString},
                                   {"write", ReplyFieldType::kBool},
                                   {"intentAdmin", ReplyFieldType::kBool},
                                   {"prNumber", ReplyFieldType::kInt64},
                                   {"prUrl", ReplyFieldType::kString},
                                   {"branch", ReplyFieldType::kString}});
  if (!decoded) return;
  Json out = Json::object();
  // The agent id comes from the request, as the reply's declared fields do not include it; the
  // rest comes from the reply. Both flags are written even when false, unlike the pull request
  // members below.
  out["agentId"] = agent_id;
  out["namespace"] = Str(*decoded, "namespace");
  out["state"] = Str(*decoded, "state");
  out["write"] = Bool(*decoded, "write");
  out["intentAdmin"] = Bool(*decoded, "intentAdmin");
  PutIfSet(out, "prNumber", Int(*decoded, "prNumber"));
  PutIfSet(out, "prUrl", Str(*decoded, "prUrl"));
  PutIfSet(out, "branch", Str(*decoded, "branch"));
  c.JSON(200, out);
}

void NamespaceGrantsHandler::HandleRevokeNamespaceGrant(RequestContext& c) const {
  constexpr std::string_view kRecord = "RevokeNamespaceGrantRequest";
  auto body = BindGrantCommand(c, kRecord, BindBody(c.Body(), kRecord, {"agentId", "namespace"}),
                               {{"agentId", "AgentID", ReplyFieldType::kString, true},
                                {"namespace", "Namespace", ReplyFieldType::kString, true}});
  if (!body) return;
  const std::string& agent_id = Str(*body, "agentId");
  auto decoded = sendAgentCommand(c, *manager, logger, agent_id,
                                  {.type = "revoke_namespace_grant",
                                   .content = Json{{"namespace", Str(*body, "namespace")}},
                                   .failure = "Failed to revoke namespace grant",
                                   .record = "RevokeNamespaceGrantResponse",
                                   .decode_failure = "Failed to unmarshal revoke grant response"},
                                  {{"namespace", ReplyFieldType::kString},
                                   {"state", ReplyFieldType::kString},
                                   {"prNumber", ReplyFieldType::kInt64},
                                   {"prUrl", ReplyFieldType::kString},
                                   {"branch", ReplyFieldType::kString},
                                   {"reason", ReplyFieldType::kString}});
  if (!decoded) return;
  // A throttled state arrives as an ordinary success reply, so it has to be caught here and turned
  // into a 409; otherwise the client would get a 200 for a revocation that was not written. An
  // absent reason decodes to an empty string, which selects the fallback text.
  if (Str(*decoded, "state") == grantregistry::kStateThrottled) {
    const std::string& reason = Str(*decoded, "reason");
    c.JSON(409, ErrorJSON(fmt::format("Revocation not written: {}",
                                      reason.empty() ? std::string(kThrottledBreakerText) : reason)));
    return;
  }
  // The reason is used only for the 409 above and is not part of the success answer.
  Json out = Json::object();
  out["agentId"] = agent_id;
  out["namespace"] = Str(*decoded, "namespace");
  out["state"] = Str(*decoded, "state");
  PutIfSet(out, "prNumber", Int(*decoded, "prNumber"));
  PutIfSet(out, "prUrl", Str(*decoded, "prUrl"));
  PutIfSet(out, "branch", Str(*decoded, "branch"));
  c.JSON(200, out);
}

}  // namespace velka::http::handlers::k8s
