/*
 * Turns apply, delete and patch requests into a command for one connected agent, and the agent's
 * reply into the HTTP answer. A request is bound, the agent's channel is looked up, the command is
 * sent and awaited, and the reply is decoded; a step that fails writes the error answer itself and
 * hands back an empty value, so its caller must return without answering again. An apply has two
 * extras: a GitOps submission reply is answered with stubs built from its tracking entries, and
 * registerPending puts stubs into the manager's pending registry before the 200 is written. Those
 * stubs are built from what the agent reports, with the request's own documents filling in a spec
 * the report lacks.
 */
#include "proxy/server/http/handlers/k8s_configs_handlers.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "kubernetes/operator/translator/pending_ccr.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/channel/message.h"
#include "shared/crd/meta/gvk.h"
#include "shared/crd/meta/unstructured.h"
#include "shared/logger/logger.h"
#include "shared/yaml/yaml.h"

namespace velka::http::handlers {

namespace {

using crd::meta::TrimSpace;

constexpr std::string_view kDefaultPendingNamespace = "default";
constexpr std::string_view kGitOpsSubmitted = "apply_config_gitops_submitted";

// The logger is a function-local static, so it is built on first use and does not depend on the
// order in which other files' globals are initialised.
const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("proxy.server.http.handlers.k8s_configs_handlers");
  return log;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking the byte as unsigned char matters: std::tolower has undefined behaviour for negative
  // values, which a signed char would give for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The JSON type of a value as the decoder names it in its complaints.
std::string_view TypeName(const Json& v) { return v.is_boolean() ? "bool" : v.type_name(); }

// The member `key` of an object; null for no member or no object.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer leads into obj itself, so it must not be used after obj is destroyed or changed.
  return it == obj.end() ? nullptr : &*it;
}

// The last member whose key equals `key` without regard to case, as the decoder matches
// the fields of a record; null when there is none.
const Json* FoldedMember(const Json& obj, std::string_view key) {
  // The loop runs to the end so that a later spelling wins: {"Resources":[],"resources":[{}]}
  // yields the second array. Callers check that obj is an object first, because key() throws on an
  // array's iterator.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// Agent replies are parsed with the caps on size and nesting that apply to outside input;
// no reply can be larger than a stream message.
Result<Json> ParseReply(std::string_view content) {
  // Blank text is caught before the parser so that an empty reply reports this wording instead of
  // the parser's own message.
  if (TrimSpace(content).empty()) return Fail("unexpected end of JSON input");
  yaml::Limits limits;
  // 64u << 20 is 67,108,864 bytes, or 64 MiB. The other limits keep the defaults of yaml::Limits.
  limits.max_bytes = 64u << 20;
  return yaml::ParseJsonLimited(content, limits);
}

// Reads a request body into the record, or answers 400 with the binding's text.
std::optional<ApplyConfigRequest> BindRequest(RequestContext& c, std::string_view record, bool apply) {
  // The list decides which members are looked at: a delete body with "force":"ignored" still
  // binds, while the same member in an apply body is a type error. The loop below compares names
  // exactly, so it depends on BindBody returning keys in the spelling listed here, even when the
  // client wrote "AGENTID".
  auto bound = apply ? BindBody(c.Body(), record, {"agentId", "namespace", "content", "registerPending", "force"})
                     : BindBody(c.Body(), record, {"agentId", "namespace", "content"});
  ApplyConfigRequest req;
  std::string err;
  if (!bound) {
    err = bound.error().Message();
  } else {
    // Members are checked in the order the body gives them; the first misfit is reported.
    for (auto it = bound->begin(); it != bound->end() && err.empty(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      // A null leaves the field at its default, so "force":null means false and "agentId":null
      // ends in the required check below.
      if (v.is_null()) continue;
      const bool flag = key == "registerPending" || key == "force";
      if (flag ? !v.is_boolean() : !v.is_string()) {
        err = fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", TypeName(v), record, key,
                          flag ? "bool" : "string");
      } else if (key == "agentId") {
        req.AgentID = v.get<std::string>();
      } else if (key == "namespace") {
        req.Namespace = v.get<std::string>();
      } else if (key == "content") {
        req.Content = v.get<std::string>();
      } else if (key == "registerPending") {
        req.RegisterPending = v.get<bool>();
      } else {
        // This last branch takes the key to be "force". A name added to the lists above needs a
        // branch of its own, and a place in flag if it is a boolean.
        req.Force = v.get<bool>();
      }
    }
    // The required checks run only when every member had the right type, so a client sees either
    // one type error or the missing fields, never both. When both fields are missing, the two
    // texts are joined by a newline. Only an empty string counts as missing; a string of blanks
    // passes.
    if (err.empty()) {
      if (req.AgentID.empty()) err = RequiredFailure(record, "AgentID");
      if (req.Content.empty()) err += (err.empty() ? "" : "\n") + RequiredFailure(record, "Content");
    }
  }
  if (!err.empty()) {
    c.JSON(400, ErrorJSON(err));
    return std::nullopt;
  }
  return req;
}

// What tells the three commands apart.
struct Command {
  std::string_view type;        // "apply_config"
  std::string_view verb;        // "apply"
  std::string_view decode_log;  // the entry written when a reply does not decode
};

constexpr Command kApply{"apply_config", "apply", "failed to unmarshal agent response"};
constexpr Command kDelete{"delete_config", "delete", "Failed to unmarshal response content"};
constexpr Command kPatch{"patch_config", "patch", "Failed to unmarshal response content"};

// The agent's channel; answers 400 itself (and gives null) when the agent is not connected.
std::shared_ptr<channel::Channel> AgentChannel(RequestContext& c, manager::ManagerInterface& manager,
                                               const std::string& agent_id) {
  // The caller keeps the returned shared_ptr for the whole exchange, so the channel stays alive
  // even if another one is set for the agent in the meantime.
  auto ch = manager.GetAgentChannel(agent_id);
  if (!ch) c.JSON(400, ErrorJSON("Agent not connected"));
  return ch;
}

// Sends the command and waits for the reply. Answers the request itself (and gives nullopt)
// when the send fails or the agent refuses.
std::optional<channel::Message> Exchange(RequestContext& c, channel::Channel& ch, const Command& cmd,
                                         const Json& content) {
  channel::Message msg;
  msg.Type = std::string(cmd.type);
  msg.Content = DumpJson(content);
  // The request's own context goes along with the message, and the call returns only when there is
  // a reply or an error. An X-Request-Id sent by the client reaches the agent as the correlation
  // id.
  auto reply = ch.SendRequest(c.Ctx(), std::move(msg));
  if (!reply) {
    failFromTransport(c, fmt::format("Failed to {} configuration: {}", cmd.verb, reply.error().Message()),
                      reply.error());
    return std::nullopt;
  }
  // A plain "error" reply is a refusal too, never a success.
  if (reply->Type == fmt::format("{}_error", cmd.type) || reply->Type == "error") {
    failFromAgent(c, reply->Content);
    return std::nullopt;
  }
  return std::move(*reply);
}

// The objects of a success reply {"resources": [...]}: a JSON array, or null when the reply
// names none.
Result<Json> DecodeResources(std::string_view content) {
  auto parsed = ParseReply(content);
  if (!parsed) return Fail(parsed.error());
  // A null reply and a reply without resources both become JSON null, which the answer shows as
  // "resources":null. An empty array stays [], so the two remain distinguishable to the client.
  if (parsed->is_null()) return Json(nullptr);
  if (!parsed->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type models.ApplyConfigResponse",
                            TypeName(*parsed)));
  }
  const Json* resources = FoldedMember(*parsed, "resources");
  if (resources == nullptr || resources->is_null()) return Json(nullptr);
  auto misfit = [](const Json& v, std::string_view type) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go struct field ApplyConfigResponse.resources of type {}",
                            TypeName(v), type));
  };
  if (!resources->is_array()) return misfit(*resources, "[]map[string]interface {}");
  // One element of the wrong type rejects the whole reply: [{},"pod"] fails on the string. Null
  // elements are let through, and they count in the answer.
  for (const Json& r : *resources) {
    if (!r.is_object() && !r.is_null()) return misfit(r, "map[string]interface {}");
  }
  // This returns a copy, since resources points into parsed, which is destroyed when the function
  // ends.
  return *resources;
}

// The resources of a success reply. Answers 500 itself (logged with the reply's size, never
// its text) and gives nullopt when the reply does not decode.
std::optional<Json> ReadResources(RequestContext& c, const channel::Message& reply, const Command& cmd) {
  auto resources = DecodeResources(reply.Content);
  if (!resources) {
    Log().WithContext(c.Ctx()).Error(cmd.decode_log, "error", resources.error(), "contentLength",
                                     reply.Content.size());
    failInternal(c, fmt::format("Failed to parse agent response: {}", resources.error().Message()));
    return std::nullopt;
  }
  return std::move(*resources);
}

// The answer of all three commands.
Json ConfigResponse(Json resources) {
  Json out = Json::object();
  // The count must be taken before the move below leaves resources empty. Null gives 0, and null
  // elements are counted: [{"name":"a"},null,{}] gives 3.
  const size_t count = resources.is_array() ? resources.size() : 0;
  out["resources"] = std::move(resources);
  out["count"] = count;
  return out;
}

// What a GitOps submission reply announces.
struct GitOpsReply {
  std::string recordId;
  std::string mode;
  struct Tracking {
    std::string ns;
    std::string name;
  };
  std::vector<Tracking> tracking;
};

Result<GitOpsReply> DecodeGitOpsReply(std::string_view content) {
  auto parsed = ParseReply(content);
  if (!parsed) return Fail(parsed.error());
  GitOpsReply out;
  // A null reply decodes to an empty record, which leads to a 200 with no stubs rather than to an
  // error.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type models.GitOpsSubmittedResponse",
                            TypeName(*parsed)));
  }
  // Copies one text member into its field. An absent or null member is no error and leaves the
  // field empty; record is used only to word the complaint.
  auto text = [](const Json& obj, std::string_view record, std::string_view key, std::string& into) -> Status {
    const Json* v = FoldedMember(obj, key);
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) {
      return Fail(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type string", TypeName(*v),
                              record, key));
    }
    into = v->get<std::string>();
    return Ok();
  };
  if (auto st = text(*parsed, "GitOpsSubmittedResponse", "recordId", out.recordId); !st) return Fail(st.error());
  if (auto st = text(*parsed, "GitOpsSubmittedResponse", "mode", out.mode); !st) return Fail(st.error());
  const Json* tracking = FoldedMember(*parsed, "tracking");
  if (tracking == nullptr || tracking->is_null()) return out;
  if (!tracking->is_array()) {
    return Fail(fmt::format(
        "json: cannot unmarshal {} into Go struct field GitOpsSubmittedResponse.tracking of type []models.CCRTracking",
        TypeName(*tracking)));
  }
  for (const Json& t : *tracking) {
    // A null entry still adds an empty Tracking, so the answer holds one stub for each element of
    // the array.
    GitOpsReply::Tracking entry;
    if (!t.is_null()) {
      if (!t.is_object()) {
        return Fail(fmt::format(
            "json: cannot unmarshal {} into Go struct field GitOpsSubmittedResponse.tracking of type "
            "models.CCRTracking",
            TypeName(t)));
      }
      if (auto st = text(t, "GitOpsSubmittedResponse.tracking", "namespace", entry.ns); !st) return Fail(st.error());
      if (auto st = text(t, "GitOpsSubmittedResponse.tracking", "name", entry.name); !st) return Fail(st.error());
    }
    out.tracking.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

K8sConfigsHandlers NewK8sConfigsHandlers(manager::ManagerInterface* manager) { return K8sConfigsHandlers(manager); }

void K8sConfigsHandlers::HandleApplyConfig(RequestContext& c) const {
  auto req = BindRequest(c, "ApplyConfigRequest", true);
  if (!req) return;
  auto ch = AgentChannel(c, *manager, req->AgentID);
  if (!ch) return;
  Json content = Json::object();
  // The members are added in the order in which they appear in the message text: namespace,
  // yamlContent, force.
  content["namespace"] = req->Namespace;
  content["yamlContent"] = req->Content;
  content["force"] = req->Force;
  // Manifests routinely hold secrets: the content is described, never written out.
  Log().Debug("operationContent", "namespace", req->Namespace, "force", req->Force, "yamlContentBytes",
              req->Content.size());
  auto reply = Exchange(c, *ch, kApply, content);
  if (!reply) return;
  // This has to come before ReadResources: a submission reply carries no "resources" member, so it
  // would otherwise be answered as an ordinary success with null resources and a count of 0.
  if (reply->Type == kGitOpsSubmitted) {
    handleGitOpsPending(c, reply->Content, *req);
    return;
  }
  auto resources = ReadResources(c, *reply, kApply);
  if (!resources) return;
  if (req->RegisterPending) {
    // The fallback namespace is the constant "default", not the one from the request: an object
    // reported without a namespace is registered under "default" even when the request says "ops".
    // The call must precede the answer below, which moves the resources away.
    int n = registerPendingResources(c.Ctx(), req->AgentID, std::string(kDefaultPendingNamespace), req->Content,
                                     *resources);
    if (n > 0) Log().WithContext(c.Ctx()).Info("Registered pending resources", "agentId", req->AgentID, "count", n);
  }
  c.JSON(200, ConfigResponse(std::move(*resources)));
}

namespace {

// Delete and patch: the same exchange with another command and no pending objects.
void RunPlainCommand(manager::ManagerInterface& manager, RequestContext& c, const Command& cmd) {
  // Patch binds with the same record name as delete, so a patch body without content is also
  // refused with a text that names DeleteConfigRequest.
  auto req = BindRequest(c, "DeleteConfigRequest", false);
  if (!req) return;
  auto ch = AgentChannel(c, manager, req->AgentID);
  if (!ch) return;
  Json content = Json::object();
  content["namespace"] = req->Namespace;
  content["yamlContent"] = req->Content;
  auto reply = Exchange(c, *ch, cmd, content);
  if (!reply) return;
  auto resources = ReadResources(c, *reply, cmd);
  if (!resources) return;
  c.JSON(200, ConfigResponse(std::move(*resources)));
}

}  // namespace

void K8sConfigsHandlers::HandleDeleteConfig(RequestContext& c) const { RunPlainCommand(*manager, c, kDelete); }

void K8sConfigsHandlers::HandlePatchConfig(RequestContext& c) const { RunPlainCommand(*manager, c, kPatch); }

void K8sConfigsHandlers::handleGitOpsPending(RequestContext& c, std::string_view content,
                                             const ApplyConfigRequest& request) const {
  auto reply = DecodeGitOpsReply(content);
  if (!reply) {
    Log().WithContext(c.Ctx()).Error("failed to unmarshal gitops response", "error", reply.error(), "contentLength",
                                     content.size());
    failInternal(c, fmt::format("Failed to parse agent response: {}", reply.error().Message()));
    return;
  }
  // The documents are extracted once from the whole request, and every stub receives the same
  // list; a tracking entry does not say which document it belongs to.
  const std::vector<std::string> docs = translator::ExtractGitOpsDocs(request.Content);
  Json stubs = Json::array();
  for (const auto& t : reply->tracking) {
    translator::PendingCCRStubInput in;
    in.Name = t.name;
    in.Namespace = t.ns;
    // The request's namespace serves a tracking entry that names none. This differs from
    // registration below, where the fallback is the constant "default".
    in.DefaultNamespace = request.Namespace;
    in.RecordID = reply->recordId;
    in.DeliveryType = reply->mode;
    in.Resources = docs;
    in.AgentID = request.AgentID;
    stubs.push_back(translator::BuildPendingCCRStub(std::move(in)));
  }
  if (request.RegisterPending) {
    // The registered copies take their references from the documents in spec.resources, as
    // for a reported ClusterChangeRequest without any; the answer keeps the stubs as built.
    Json copies = stubs;
    for (Json& stub : copies) {
      // With observedRefs gone, buildPendingStub derives the references from spec.resources again.
      // If that yields none, it leaves out the whole status, so a registered copy can lack a
      // status that the answer shows.
      if (auto it = stub.find("status"); it != stub.end() && it->is_object()) it->erase("observedRefs");
    }
    int n = registerPendingResources(c.Ctx(), request.AgentID, std::string(kDefaultPendingNamespace), request.Content,
                                     copies);
    if (n > 0) {
      Log().WithContext(c.Ctx()).Info("Registered pending CCR resources", "agentId", request.AgentID, "count", n);
    }
  }
  // The answer holds all the stubs, including those the registry could not take. Two tracking
  // entries of which one has an empty name give a count of 2 but just one registered object.
  c.JSON(200, ConfigResponse(std::move(stubs)));
}

int K8sConfigsHandlers::registerPendingResources(const Context& ctx, const std::string& agent_id,
                                                 const std::string& default_namespace, std::string_view manifests,
                                                 const Json& resources) const {
  auto registry = manager->GetPendingRegistry();
  // Without a registry nothing is registered and the request still succeeds, because the caller
  // uses the count only for its log entry.
  if (!registry) return 0;
  const auto specs = parseRequestSpecs(manifests);
  if (!resources.is_array()) return 0;
  auto log = Log().WithContext(ctx);
  int count = 0;
  for (const Json& resource : resources) {
    auto stub = buildPendingStub(agent_id, default_namespace, resource, specs);
    // An object that cannot become a stub is skipped and the loop goes on, so one unsupported kind
    // neither fails the request nor keeps the other objects out.
    if (!stub) {
      log.Debug("Skipping pending stub", "error", stub.error());
      continue;
    }
    log.Debug("Upserting pending stub", "key", stub->key.String());
    // Upserting under an existing key renews that entry, so applying the same manifests twice does
    // not add a second set.
    registry->Upsert(&stub->object, Duration::zero(), stub->key);
    ++count;
  }
  return count;
}

int statusForAgentError(std::string_view text) {
  const std::string lower = Lower(text);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // The order of these checks decides when a text holds several phrases: "already exists and is
  // invalid" gives 409, not 422. Matching ignores case, and "forbidden" alone is not enough, since
  // the phrase looked for is "is forbidden".
  if (has("not found")) return 404;
  if (has("is forbidden") || has("unauthorized")) return 403;
  if (has("already exists")) return 409;
  if (has("is invalid")) return 422;
  return 500;
}

void failFromAgent(RequestContext& c, std::string_view text) {
  const int status = statusForAgentError(text);
  Log().WithContext(c.Ctx()).Error("k8s-configs agent error", "path", c.FullPath(), "status", status, "detail", text);
  c.JSON(status, ErrorJSON(text));
}

void failFromTransport(RequestContext& c, std::string_view text, const Error& err) {
  // A time-out shows itself in two ways: as ErrDeadlineExceeded somewhere in the error's chain, or
  // only by the channel's wording. The wording is searched for anywhere because the text arrives
  // with a prefix, as in "Failed to delete configuration: request timeout after 200ms".
  const bool timed_out =
      Is(err, ErrDeadlineExceeded()) || Lower(text).find("request timeout after") != std::string::npos;
  const int status = timed_out ? 504 : 500;
  Log().WithContext(c.Ctx()).Error("k8s-configs transport failure", "path", c.FullPath(), "status", status, "detail",
                                   text);
  c.JSON(status, ErrorJSON(text));
}

void failInternal(RequestContext& c, std::string_view text) {
  Log().WithContext(c.Ctx()).Error("k8s-configs request failed", "path", c.FullPath(), "detail", text);
  c.JSON(500, ErrorJSON(text));
}

std::optional<RequestSpecIndex> parseRequestSpecs(std::string_view manifests) {
  if (TrimSpace(manifests).empty()) return std::nullopt;
  RequestSpecIndex index;
  // The separator includes the newline before the dashes, so a "---" at the very start of the text
  // does not split and stays in the first piece. The rest of a separator line opens the next
  // piece: in "a\n---\nb" the match is at 1, the first piece is "a", and the next starts at 1 + 4
  // = 5 with "\nb".
  constexpr std::string_view kSeparator = "\n---";
  size_t start = 0;
  while (true) {
    const size_t end = manifests.find(kSeparator, start);
    const size_t length = end == std::string_view::npos ? std::string_view::npos : end - start;
    std::string_view piece = manifests.substr(start, length);
    if (auto doc = translator::ParseResourceDocument(piece); doc && doc->has_value()) {
      const Json& obj = **doc;
      if (const Json* spec = Member(obj, "spec"); spec != nullptr && spec->is_object()) {
        // The parts are trimmed because buildPendingStub looks up with trimmed values; " g/v "
        // here has to meet "g/v" there.
        requestSpecKey key{Trimmed(crd::meta::GetAPIVersion(obj)), Trimmed(crd::meta::GetKind(obj)),
                           Trimmed(crd::meta::GetName(obj))};
        index.insert_or_assign(std::move(key), *spec);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + kSeparator.size();
  }
  return index;
}

Result<PendingStub> buildPendingStub(const std::string& agent_id, const std::string& default_namespace,
                                     const Json& resource, const std::optional<RequestSpecIndex>& specs) {
  const std::string kind = Trimmed(getString(Member(resource, "kind")));
  const std::string api_version = Trimmed(getString(Member(resource, "apiVersion")));
  if (kind.empty() || api_version.empty()) return Fail("missing kind or apiVersion in apply response");
  auto gv = crd::meta::ParseGroupVersion(api_version);
  if (!gv) return Fail(Wrap(gv.error(), fmt::format("invalid apiVersion {}", api_version)));
  const crd::meta::GroupVersionKind gvk{gv->group, gv->version, kind};
  // The type lookup accepts a kind in another case, such as "clusterchangerequest", yet the stub
  // keeps the kind as it was reported.
  auto [type, found] = resource::ResourceTypeFromGVK(gvk);
  if (!found) return Fail(fmt::format("unsupported resource kind {}", gvk.String()));
  // The name is read only from the top level of the reported object. One that has just
  // metadata.name is refused.
  const std::string name = Trimmed(getString(Member(resource, "name")));
  if (name.empty()) return Fail(fmt::format("missing resource name for kind {}", gvk.String()));
  std::string ns = Trimmed(getString(Member(resource, "namespace")));
  if (ns.empty()) ns = default_namespace;

  std::map<std::string, std::string> labels = toStringMap(Member(resource, "labels"));
  std::map<std::string, std::string> annotations = toStringMap(Member(resource, "annotations"));
  if (const Json* meta = Member(resource, "metadata"); meta != nullptr && meta->is_object()) {
    // Values under metadata override those at the top level. Top-level labels
    // {"app":"x","tier":"","n":1} with metadata labels {"app":"y"} end as app=y and n="1"; the
    // empty tier was already dropped by toStringMap.
    for (auto& [k, v] : toStringMap(Member(*meta, "labels"))) labels[k] = v;
    for (auto& [k, v] : toStringMap(Member(*meta, "annotations"))) annotations[k] = v;
    // This runs after the default was filled in, so a namespace in metadata beats both the
    // top-level one and the default.
    if (std::string meta_ns = Trimmed(getString(Member(*meta, "namespace"))); !meta_ns.empty()) ns = meta_ns;
  }

  Json metadata = Json::object();
  metadata["name"] = name;
  if (!ns.empty()) metadata["namespace"] = ns;
  if (!labels.empty()) metadata["labels"] = labels;
  if (!annotations.empty()) metadata["annotations"] = annotations;
  Json obj = Json::object();
  obj["apiVersion"] = api_version;
  obj["kind"] = kind;
  obj["metadata"] = std::move(metadata);

  // A reported spec wins, even an empty object. Only without one is the request's document
  // consulted, and there apiVersion, kind and name must match exactly, case included.
  if (const Json* spec = Member(resource, "spec"); spec != nullptr && spec->is_object()) {
    obj["spec"] = *spec;
  } else if (specs) {
    if (auto it = specs->find(requestSpecKey{api_version, kind, name}); it != specs->end()) obj["spec"] = it->second;
  }

  if (type == resource::ResourceTypeClusterChangeRequest) {
    Json status = Json::object();
    if (const Json* s = Member(resource, "status"); s != nullptr && s->is_object()) status = *s;
    std::vector<Json> refs = extractObservedRefs(status);
    // References the agent reported come first. The fallback reads spec.resources of the reported
    // object, not a spec borrowed from the request above.
    if (refs.empty()) refs = translator::BuildObservedRefs(extractResources(resource));
    // Status is kept only together with references: {"phase":"Open"} without any is dropped as a
    // whole. For other resource types no status is carried over at all.
    if (!refs.empty()) {
      status["observedRefs"] = Json(std::move(refs));
      obj["status"] = std::move(status);
    }
  }

  // The key is computed once obj is complete and before it is moved, because its namespace can
  // come from the spec. A DatabaseCluster in "ops" whose spec.target.namespace is " tenant-a " is
  // filed under "tenant-a", while its metadata still says "ops".
  pending::Key key{agent_id, type, pending::KeyNamespaceFor(&obj), name};
  return PendingStub{std::move(obj), std::move(key)};
}

std::vector<Json> extractObservedRefs(const Json& status) {
  std::vector<Json> refs;
  const Json* list = Member(status, "observedRefs");
  if (list == nullptr || !list->is_array()) return refs;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    // Starting from a copy keeps members not named here. {"kind":" Pod ","extra":1} becomes kind
    // "Pod" with extra still 1, and name, namespace and apiVersion are added as "".
    Json ref = e;
    for (const char* key : {"kind", "name", "namespace", "apiVersion"}) ref[key] = Trimmed(getString(Member(e, key)));
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::vector<std::string> extractResources(const Json& resource) {
  std::vector<std::string> out;
  const Json* list = crd::meta::NestedField(resource, {"spec", "resources"});
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string getString(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  // Numbers, booleans, arrays and objects come out as JSON text: 12 as "12", [1] as "[1]". A
  // non-string name or label is therefore used in its written form instead of being refused.
  return DumpJson(*value);
}

std::map<std::string, std::string> toStringMap(const Json* value) {
  std::map<std::string, std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    std::string text = getString(&it.value());
    // Empty texts are dropped, so {"a":"1","b":"","c":null,"d":true} gives a="1" and d="true".
    if (!text.empty()) out[it.key()] = std::move(text);
  }
  return out;
}

}  // namespace velka::http::handlers
