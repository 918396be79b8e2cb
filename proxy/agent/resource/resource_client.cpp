/*
 * Turns a resource type key into a list of typed objects tagged with their agents, and writes such
 * lists as JSON. A request for one agent goes through the provider given to the client; a request
 * without an agent walks the stored agents in id order and builds one page from their answers.
 * Both roads end in the same steps: provider errors are wrapped, items are converted to the item
 * type or dropped, and the survivors get the agent's id. The writers copy each object's stored
 * text instead of serializing it again, either into one presized buffer or as views held together
 * by an owner.
 */
#include "proxy/agent/resource/resource_client.h"

#include <algorithm>
#include <deque>

#include "proxy/agent/resource/continue_token.h"
#include "shared/base/pieced_text.h"
#include "shared/base/json.h"

namespace velka::resource {
namespace {

// A JSON string. Ids and tokens are plain printable ASCII, which stands as it is between quotes;
// anything else goes through the general writer.
void AppendString(std::string& out, std::string_view s) {
  // A byte above 0x7f fails this test whether char is signed or not: as a negative value it is
  // below 0x20, as a positive one it is not below 0x7f. Text in UTF-8 therefore takes the general
  // writer, as do quotes, backslashes and control characters.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += DumpJson(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

constexpr std::string_view kWrapperHead = "{\"resource\":";
constexpr std::string_view kWrapperMiddle = ",\"agentId\":";
constexpr std::string_view kNull = "null";

// The items of a list answer, measured before they are written: each item's wrapper around the
// object's own stored text, and its agent id quoted once for each run of items of one agent.
class ItemsWriter {
 public:
  // First of two passes: it quotes the ids and adds up the length, and AppendTo then writes the
  // same parts. A change to what one pass covers has to be made in the other, or the reserved size
  // no longer fits.
  explicit ItemsWriter(const std::vector<ResourceWrapper>& items) : items_(items) {
    agent_of_.reserve(items.size());
    // The opening `"items":[` is 9 characters and the closing bracket 1. An item without an object
    // for agent "a1" adds 12 + 4 + 11 + 4 + 2 = 33. The comma is counted for each item but written
    // only between items, so a list that is not empty is measured one character too long.
    size_ = 9 + 1;  // "items":[ ... ]
    for (const auto& item : items) {
      // The check for an empty quoted_ comes first because last_agent_ is still null at the first
      // item. Only neighbours are compared: the ids a1, a1, a2, a1 give three quoted texts and the
      // indexes 0, 0, 1, 2.
      if (quoted_.empty() || item.AgentID != *last_agent_) {
        last_agent_ = &item.AgentID;
        quoted_.push_back(Quoted(item.AgentID.str()));
      }
      agent_of_.push_back(quoted_.size() - 1);
      size_ += kWrapperHead.size() + (item.Resource ? item.Resource->Text().size() : kNull.size()) +
               kWrapperMiddle.size() + quoted_.back().size() + 2;  // the closing brace and a comma
    }
  }

  size_t Size() const { return size_; }

  void AppendTo(std::string& out) const {
    out += "\"items\":[";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += ',';
      out += kWrapperHead;
      out += items_[i].Resource ? std::string_view(items_[i].Resource->Text()) : kNull;
      out += kWrapperMiddle;
      out += quoted_[agent_of_[i]];
      out += '}';
    }
    out += ']';
  }

 private:
  // Held by reference, as are the ids behind last_agent_, so the vector must stay alive and
  // unchanged for as long as the writer is used.
  const std::vector<ResourceWrapper>& items_;
  std::deque<std::string> quoted_;
  std::vector<size_t> agent_of_;
  const SharedText* last_agent_ = nullptr;
  size_t size_ = 0;
};

// "{" + the items + the rest of the document, written once into a buffer of its final size.
std::string WriteWithItems(const std::vector<ResourceWrapper>& items, const std::string& rest) {
  // The rest has to be complete before this point, since its length is part of the reservation. It
  // starts with a comma or is just the closing brace, so it can follow the items directly.
  ItemsWriter writer(items);
  std::string out;
  out.reserve(1 + writer.Size() + rest.size());
  out += '{';
  writer.AppendTo(out);
  out += rest;
  return out;
}

// Starts with a comma, so it may only follow another member. The callers leave it out for an empty
// list.
void AppendErrors(std::string& out, const std::vector<AgentError>& errors) {
  out += ",\"errors\":[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ',';
    out += MarshalJSON(errors[i]);
  }
  out += ']';
}

// Where a list over all agents starts: the index of the first agent to ask and its token.
struct StartPoint {
  size_t index = 0;
  // Empty means that the agent is read from its beginning.
  std::string token;
};

StartPoint FindStart(const std::vector<models::AgentInfo>& agents, const std::string& continue_token) {
  auto cursor = DecodeAgentCursor(continue_token);
  // An empty token and one that does not decode both end here and give index 0 with no token,
  // which is the first page.
  if (!cursor) return {};
  for (size_t i = 0; i < agents.size(); ++i) {
    if (agents[i].AgentID == cursor->AgentID) return {i, cursor->Continue};
  }
  // The agent went away between pages: go on with the agents ordered after it.
  for (size_t i = 0; i < agents.size(); ++i) {
    // The first greater id is the next agent only because the list is in id order. With agents a1
    // and a3 and a cursor at a2 this returns index 1. The cursor's inner token belonged to the
    // agent that left, so it is not carried over.
    if (agents[i].AgentID > cursor->AgentID) return {i, ""};
  }
  // An index equal to the size keeps the caller's loop from running: the page is empty, has no
  // next token, and paging ends.
  return {agents.size(), ""};
}

}  // namespace

std::string MarshalJSON(const ResourceWrapper& wrapper) {
  std::string out = "{\"resource\":";
  out += wrapper.Resource ? wrapper.Resource->Text() : std::string("null");
  out += ",\"agentId\":";
  AppendString(out, wrapper.AgentID.str());
  out += '}';
  return out;
}

std::string MarshalJSON(const AgentError& err) {
  std::string out = "{\"agentId\":";
  AppendString(out, err.AgentID);
  out += ",\"error\":";
  AppendString(out, err.Error);
  out += '}';
  return out;
}

// The part after the items is built first, because the buffer is sized from it. The next token is
// written even when it is empty, unlike in a paginated answer.
std::string MarshalJSON(const ListResourcesResult& result) {
  std::string rest = ",\"nextToken\":";
  AppendString(rest, result.NextToken);
  rest += ",\"resourceType\":";
  AppendString(rest, result.ResourceType);
  if (!result.Errors.empty()) AppendErrors(rest, result.Errors);
  rest += '}';
  return WriteWithItems(result.Items, rest);
}

namespace {

// What follows the items of a paginated answer, up to its closing brace.
std::string RestOf(const PaginatedResponse& response) {
  std::string rest;
  if (!response.NextToken.empty()) {
    rest += ",\"nextToken\":";
    AppendString(rest, response.NextToken);
  }
  // Only 0 leaves the limit out; a negative limit is written as it is.
  if (response.Limit != 0) rest += ",\"limit\":" + std::to_string(response.Limit);
  if (!response.Errors.empty()) AppendErrors(rest, response.Errors);
  rest += '}';
  return rest;
}

}  // namespace

std::string MarshalJSON(const PaginatedResponse& response) { return WriteWithItems(response.Items, RestOf(response)); }

// Builds a list of views and copies no object text. A view points into an object's stored text,
// into a string in the owner's deque, or into a literal, so the result is valid for as long as its
// owner lives.
PiecedText MarshalPieces(PaginatedResponse response) {
  struct Owner {
    std::vector<ResourceWrapper> items;
    // The wrappers' own pieces; a deque, so that each stays where it was made.
    std::deque<std::string> texts;
  };
  auto owner = std::make_shared<Owner>();
  // Only Items is moved out of the response. RestOf is called on it later and reads the token, the
  // limit and the errors, which are still in place.
  owner->items = std::move(response.Items);
  // These references stay good when the shared pointer is moved into the result, because the Owner
  // itself does not move.
  const auto& items = owner->items;
  auto& texts = owner->texts;
  PiecedText out;
  // An empty list has no first object to open with and no last agent to close with, so its whole
  // text is a single piece.
  if (items.empty()) {
    texts.push_back("{\"items\":[]" + RestOf(response));
    out.pieces.push_back(texts.back());
    out.owner = std::move(owner);
    return out;
  }
  // Between two items: the end of the first one's wrapper (its agent) and the start of the next.
  const auto closing = [&](const SharedText& agent, std::string_view after) {
    std::string s(kWrapperMiddle);
    AppendString(s, agent.str());
    s += '}';
    s += after;
    // The view is taken from the string in the deque and not from the local one: a short string
    // keeps its characters inside the object, so a view of the local string would dangle after the
    // move. Adding to the back of a deque leaves the earlier strings where they are.
    texts.push_back(std::move(s));
    return std::string_view(texts.back());
  };
  static constexpr std::string_view kFirst = "{\"items\":[{\"resource\":";
  static constexpr std::string_view kNext = ",{\"resource\":";
  // One opening, n object texts, n - 1 texts between them and one closing make 2n + 1 pieces;
  // three items give 7.
  out.pieces.reserve(2 * items.size() + 1);
  out.pieces.push_back(kFirst);
  const SharedText* agent = nullptr;
  std::string_view between;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      // The text between two items names the agent of the item before it. Within a run of one
      // agent the same view is pushed again, and a new string is made only when that agent
      // changes.
      if (agent == nullptr || items[i - 1].AgentID != *agent) {
        agent = &items[i - 1].AgentID;
        between = closing(*agent, kNext);
      }
      out.pieces.push_back(between);
    }
    out.pieces.push_back(items[i].Resource ? std::string_view(items[i].Resource->Text()) : kNull);
  }
  // The last closing is always made anew, since what follows it is the end of the document and not
  // another item.
  out.pieces.push_back(closing(items.back().AgentID, "]" + RestOf(response)));
  out.owner = std::move(owner);
  return out;
}

// The item type is kept as a reference, so the descriptor must outlive the client.
ResourceClient::ResourceClient(const kube::KindInfo& item_type, std::shared_ptr<Manager> manager, std::string agent_id,
                               std::shared_ptr<ResourceProvider> provider, logger::ExtendedLogger logger)
    : item_type_(item_type),
      manager_(std::move(manager)),
      agent_id_(std::move(agent_id)),
      logger_(std::move(logger)),
      provider_(std::move(provider)) {}

Result<ListResourcesResult> ResourceClient::ListResources(const Context& ctx, std::string_view resource_type,
                                                          const ListOptions& opts) const {
  // The key is resolved before anything else, so an unknown one fails without a request to any
  // agent.
  auto gvr = GetGVRForResourceType(resource_type);
  if (!gvr) {
    logger_.Error("Failed to get GVK for resource type", "resourceType", resource_type, "error", gvr.error());
    return Fail(gvr.error());
  }
  ListOptions list_opts = convertListOptions(opts);
  // This branch always yields a result: failures of single agents are inside it. The provider is
  // not looked at, so it may be null here.
  if (agent_id_.empty()) return listResourcesFromAllAgents(ctx, resource_type, *gvr, list_opts);

  if (provider_ == nullptr) return Fail("failed to list resources via provider: no provider");
  return agentPage(listResourcesFromAgent(ctx, *provider_, *gvr, list_opts), *gvr, resource_type);
}

void ResourceClient::ListResourcesAsync(const Context& ctx, std::string_view resource_type, const ListOptions& opts,
                                        std::function<void(Result<ListResourcesResult>)> done) const {
  auto gvr = GetGVRForResourceType(resource_type);
  // In these cases the answer is made on the spot and `done` runs before this call returns. An
  // unknown key is resolved a second time by ListResources, which logs and returns the failure.
  if (agent_id_.empty() || provider_ == nullptr || !gvr) {
    done(ListResources(ctx, resource_type, opts));
    return;
  }
  // The completion may run after this call has returned, so it owns copies of the key and the
  // resource descriptor; the caller's string_view could be gone by then. It also uses this client
  // through `this`.
  provider_->ListAsync(ctx, *gvr, convertListOptions(opts),
                       [this, gvr = *gvr, type = std::string(resource_type),
                        done = std::move(done)](Result<ListGenericResult> page) {
                         // Adds the same prefix as listResourcesFromAgent, so both ways of listing
                         // report the same message.
                         if (!page) page = Fail(Wrap(page.error(), "failed to list resources via provider"));
                         done(agentPage(std::move(page), gvr, type));
                       });
}

Result<ListResourcesResult> ResourceClient::agentPage(Result<ListGenericResult> page,
                                                      const kube::GroupVersionResource& gvr,
                                                      std::string_view resource_type) const {
  if (!page) {
    logger_.Error("Failed to list resources via watch client", "agentId", agent_id_, "gvr", gvr.String(), "error",
                  page.error());
    return Fail(page.error());
  }
  ListResourcesResult result;
  // One SharedText is made for the page and handed to each item, so the id's text exists once.
  result.Items = wrapResourcesWithAgentID(convertItems(std::move(page->Items)), SharedText(agent_id_));
  result.NextToken = std::move(page->NextToken);
  result.ResourceType = std::string(resource_type);
  return result;
}

ListOptions ResourceClient::convertListOptions(const ListOptions& opts) const { return opts; }

// Fills one page by asking agents in order from the start point. It ends at the first agent with
// more to give, at a full page, or after the last agent. A failing agent costs an entry in Errors
// and nothing else.
ListResourcesResult ResourceClient::listResourcesFromAllAgents(const Context& ctx, std::string_view resource_type,
                                                               const kube::GroupVersionResource& gvr,
                                                               const ListOptions& opts) const {
  ListResourcesResult result;
  result.ResourceType = std::string(resource_type);
  std::vector<models::AgentInfo> agents;
  std::shared_ptr<ClientManager> client_manager;
  // Without a manager there are no agents, and the answer is an empty list, not an error.
  if (manager_ != nullptr) {
    agents = manager_->GetAllAgents();
    client_manager = manager_->GetClientManager();
  }
  const std::string gvr_text = gvr.String();
  const int64_t limit = opts.Limit;

  StartPoint start = FindStart(agents, opts.Continue);
  for (size_t i = start.index; i < agents.size(); ++i) {
    const std::string& agent_id = agents[i].AgentID;
    logger_.Debug("Querying agent for resources", "agentId", agent_id, "resourceType", resource_type, "gvr", gvr_text);
    auto provider = NewProviderFor(resource_type, client_manager, agent_id);
    // Each agent reads from its own position, and only as many items as the page still lacks.
    ListOptions agent_opts = opts;
    // Only the agent the cursor names gets the inner token. The agents after it start from their
    // beginning, since the token means nothing to them.
    agent_opts.Continue = i == start.index ? start.token : std::string();
    // The difference stays above zero, because the loop ends as soon as the page is full. With a
    // limit of 5 and 4 items collected the next agent is asked for 1. A limit of 0 or less is
    // passed on unchanged.
    if (limit > 0) agent_opts.Limit = limit - static_cast<int64_t>(result.Items.size());

    auto page = listResourcesFromAgent(ctx, *provider, gvr, agent_opts);
    if (!page) {
      logger_.Error("Failed to list resources from agent", "agentId", agent_id, "gvr", gvr_text, "error", page.error());
      result.Errors.push_back(AgentError{agent_id, page.error().Message()});
      // The failed agent leaves no trace in the next token, so later pages start behind it.
      continue;
    }
    logger_.Debug("Retrieved items from agent", "count", page->Items.size(), "agentId", agent_id);
    auto wrapped = wrapResourcesWithAgentID(convertItems(std::move(page->Items)), SharedText(agent_id));
    result.Items.insert(result.Items.end(), std::make_move_iterator(wrapped.begin()),
                        std::make_move_iterator(wrapped.end()));

    // This ends the page even when it is not full, for instance after items were dropped in
    // conversion. Going on to the next agent would lose this agent's position, as a cursor holds
    // only one.
    if (!page->NextToken.empty()) {
      // The agent has more: the next page resumes inside its list.
      result.NextToken = EncodeAgentCursor({agent_id, page->NextToken});
      break;
    }
    // The page filled up exactly where this agent's list ended. With a limit of 4 and 4 items on
    // a1 the cursor names a2 with an empty token. After the last agent there is no cursor, which
    // tells the caller that the list is complete.
    if (limit > 0 && static_cast<int64_t>(result.Items.size()) >= limit) {
      if (i + 1 < agents.size()) result.NextToken = EncodeAgentCursor({agents[i + 1].AgentID, ""});
      break;
    }
  }

  // Only an agent that answers with more than it was asked for can overfill the page.
  if (limit > 0 && static_cast<int64_t>(result.Items.size()) > limit) {
    result.Items.resize(static_cast<size_t>(limit));
  }
  logger_.Debug("Total items retrieved from all agents", "count", result.Items.size(), "resourceType", resource_type);
  return result;
}

Result<ListGenericResult> ResourceClient::listResourcesFromAgent(const Context& ctx, ResourceProvider& provider,
                                                                 const kube::GroupVersionResource& gvr,
                                                                 const ListOptions& opts) const {
  auto page = provider.List(ctx, gvr, opts);
  // The error is wrapped but not logged here; the two callers log it in their own ways, and one of
  // them goes on to the next agent.
  if (!page) return Fail(Wrap(page.error(), "failed to list resources via provider"));
  return page;
}

// Works in place in the vector it was given. For a typed pod, a typed secret and a generic pod,
// the secret is dropped with a warning, the converted pod moves from index 2 to 1, and the size
// becomes 2.
std::vector<kube::ObjectPtr> ResourceClient::convertItems(std::vector<kube::ObjectPtr> items) const {
  // Kept items move down over the dropped ones, in order; those already of the item type (all,
  // from a cache) stay as they are.
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == nullptr) continue;
    const kube::KindInfo* typed = items[i]->Typed();
    // The descriptor's address settles the usual case; the comparison of group, version and kind
    // accepts an equal type described by another descriptor.
    if (typed == nullptr || (typed != &item_type_ && typed->gvk != item_type_.gvk)) {
      auto converted = convertTo(items[i]);
      if (!converted) {
        // A failed conversion has not touched items[i], so its type name can still be read for the
        // log.
        logger_.Warn("Failed to convert resource item", "error", converted.error(), "type", items[i]->TypeName());
        continue;
      }
      items[i] = std::move(*converted);
    }
    // The check keeps an item from being moved onto itself while nothing has been dropped yet.
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
  return items;
}

Result<kube::ObjectPtr> ResourceClient::convertTo(const kube::ObjectPtr& obj) const {
  const kube::KindInfo* typed = obj->Typed();
  if (typed == nullptr) {
    // Only generic objects are really converted, through the table of the item type. This can fail
    // when the content does not fit, for example labels that are not a map.
    auto converted = kube::ToTyped(obj, item_type_);
    if (!converted) {
      return Fail(Wrap(converted.error(), fmt::format("failed to convert unstructured to {}", itemTypeName())));
    }
    return converted;
  }
  // Objects are immutable and shared, so the typed object itself stands for its copy.
  if (typed == &item_type_ || typed->gvk == item_type_.gvk) return obj;
  // An object already typed as another kind is refused and not reinterpreted.
  return Fail(Errorf("cannot convert {} to {}", obj->TypeName(), itemTypeName()));
}

std::vector<ResourceWrapper> ResourceClient::wrapResourcesWithAgentID(std::vector<kube::ObjectPtr> items,
                                                                      const SharedText& agent_id) const {
  std::vector<ResourceWrapper> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(ResourceWrapper{std::move(item), agent_id});
  return out;
}

std::string_view ResourceClient::itemTypeName() const {
  std::string_view name = item_type_.type_name;
  // Drops a leading pointer star, so "*v1.Pod" prints as "v1.Pod". The result is a view into the
  // descriptor's name and not a copy.
  if (!name.empty() && name.front() == '*') name.remove_prefix(1);
  return name;
}

std::unique_ptr<ResourceClient> NewResourceClient(const kube::KindInfo& item_type, std::shared_ptr<Manager> manager,
                                                  std::string agent_id, std::shared_ptr<ResourceProvider> provider,
                                                  std::optional<logger::ExtendedLogger> logger) {
  // From here on the optional holds a logger, which the dereference below relies on.
  if (!logger) logger = logger::GetLogger("resource_client");
  return std::make_unique<ResourceClient>(item_type, std::move(manager), std::move(agent_id), std::move(provider),
                                          std::move(*logger));
}

}  // namespace velka::resource
