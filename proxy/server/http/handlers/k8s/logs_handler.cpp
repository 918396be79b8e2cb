/*
 * Answers a request for a pod's log by turning the query into fetch options, getting the text
 * through the manager and then cutting it line by line. Handle drives the steps: it checks the
 * three ids, builds the options, reads the pod to choose a container when none is named, fetches,
 * and passes the text to processLogTimestamps. sinceTime is used twice, in whole seconds for the
 * fetch and with its fraction for the lines. stripTimestamps, toTime and the regex are read only
 * after the fetch, so a failed fetch is reported ahead of a bad value in them. When the fetch
 * fails, the pod is read again so the error can carry its phase, conditions and container status.
 */
#include "proxy/server/http/handlers/k8s/logs_handler.h"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/rest.h"
#include "proxy/agent/client/client_manager.h"
#include "proxy/agent/client/informer_manager.h"
#include "proxy/manager/manager_interface.h"
#include "proxy/server/http/middleware/middleware.h"

namespace velka::http::handlers::k8s {

namespace {

// A larger request is lowered to this and not refused: limitBytes=5000000 is sent as 1048576, and
// appliedOptions shows the lowered number.
constexpr int64_t kMaxLimitBytes = 1048576;
constexpr int64_t kMaxTailLines = 5000;
// Applies only when the query gives no tail, no start time and no regex.
constexpr int64_t kDefaultTailLines = 200;

// The component logger, made once and shared by every handler record and by the time parser.
const logger::ExtendedLogger& packageLogger() {
  // Built on the first call, not at program start; the language makes concurrent first callers
  // wait until it is ready.
  static const logger::ExtendedLogger log = logger::GetLogger("logs_handler");
  return log;
}

// A carriage return is not a blank here, so stripping a line that ends in CR LF leaves its ending
// whole.
bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// A decimal with an optional sign that fits in 64 signed bits, the whole text and nothing else.
Result<int64_t> ParseInt64(std::string_view s) {
  // Both error texts quote the full input, sign included, and not just the digits that are left.
  const auto syntax = [&] { return Fail(fmt::format("parsing {}: invalid syntax", kube::Quote(s))); };
  std::string_view digits = s;
  bool negative = false;
  // At most one sign is taken; in "+-5" the second one reaches the digit loop and is a syntax
  // error.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text as well as a lone sign.
  if (digits.empty()) return syntax();
  // Accumulated as a negative number, whose range is the larger one.
  int64_t v = 0;
  // Only remembered, so the loop goes on to look at the remaining characters: a number that is too
  // long and also has a letter in it is a syntax error, not a range error.
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return syntax();
    const int d = ch - '0';
    // Division rounds towards zero, so this is the exact limit for v before d is added. With v at
    // -922337203685477580, the digit 8 gives a limit of -922337203685477580 and passes, ending at
    // the minimum; the digit 9 gives -922337203685477579 and overflows.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) v = v * 10 - d;
  }
  // The minimum has no positive counterpart: "-9223372036854775808" is accepted, and the same
  // digits without the minus are out of range. This also keeps the negation below from
  // overflowing.
  if (overflow || (!negative && v == std::numeric_limits<int64_t>::min())) {
    return Fail(fmt::format("parsing {}: value out of range", kube::Quote(s)));
  }
  return negative ? v : -v;
}

// The token and, when it is a timestamp, its time: one parse serves the window test.
struct LeadingTimestamp {
  // A view into the caller's line, valid only as long as that text is.
  std::string_view token;
  // Length of the token plus the blanks after it; "2024-01-02T03:04:05Z  x" gives 22.
  size_t consumed = 0;
  Time time;
};

std::optional<LeadingTimestamp> LeadingTimestampOf(std::string_view line) {
  // The carriage return ends the token too, so a line holding only a timestamp and CR LF still
  // parses.
  size_t end = line.find_first_of(" \t\r");
  if (end == std::string_view::npos) end = line.size();
  // The line is empty or starts with a separator.
  if (end == 0) return std::nullopt;
  const std::string_view token = line.substr(0, end);
  // Failure is the normal result for a line that starts with an ordinary word, so it is turned
  // into "no timestamp" and the error is dropped.
  auto t = parseRFC3339Flexible(token);
  if (!t) return std::nullopt;
  size_t n = end;
  while (n < line.size() && IsBlank(line[n])) ++n;
  return LeadingTimestamp{token, n, *t};
}

// Looks past leading blanks for the timestamp, which LeadingTimestampOf alone does not do. The
// blanks before it are kept and those after it go: "  2024-01-02T03:04:05Z word" becomes "  word".
void AppendStripped(std::string& out, std::string_view line) {
  size_t lead = 0;
  while (lead < line.size() && IsBlank(line[lead])) ++lead;
  auto ts = LeadingTimestampOf(line.substr(lead));
  if (!ts) {
    out.append(line);
    return;
  }
  out.append(line.substr(0, lead));
  // The consumed count starts after the leading blanks, so their number is added back.
  out.append(line.substr(lead + ts->consumed));
}

// A missing key, a value that is not a string and a document that is not an object all give "", so
// callers can read pod fields without checking their shape first.
std::string JsonString(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// ---- records

Json podLogOptionsJSON(const manager::PodLogOptions& options) {
  // Uses the conversion to the Kubernetes form, so the answer names the options as that API does.
  return agentclient::ToKubePodLogOptions(options).ToJson();
}

Json PodLogsResponse::ToJson() const {
  Json j = Json::object();
  j["logs"] = Logs;
  j["appliedOptions"] = podLogOptionsJSON(AppliedOptions);
  j["truncated"] = Truncated;
  if (!LastTimestamp.empty()) j["lastTimestamp"] = LastTimestamp;
  return j;
}

Json PodLogsErrorResponse::ToJson() const {
  Json j = Json::object();
  j["error"] = Error;
  if (!PodPhase.empty()) j["podPhase"] = PodPhase;
  // The array check also keeps out a null or any other value put in this field.
  if (Conditions.is_array() && !Conditions.empty()) j["conditions"] = Conditions;
  if (Container) j["container"] = *Container;
  return j;
}

// ---- query parsing

Result<std::optional<bool>> parseBoolQuery(const RequestContext& c, std::string_view name) {
  const std::string v = c.Query(name);
  if (v.empty()) return std::optional<bool>();
  // The words are matched exactly: "yes" and "tRUE" are errors, not false.
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return std::optional<bool>(true);
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return std::optional<bool>(false);
  }
  return Fail(fmt::format("parsing {}: invalid syntax", kube::Quote(v)));
}

Result<std::optional<int64_t>> parsePositiveInt64(const RequestContext& c, std::string_view name, int64_t max) {
  const std::string v = c.Query(name);
  if (v.empty()) return std::optional<int64_t>();
  auto n = ParseInt64(v);
  if (!n) return Fail(n.error());
  // Zero passes, and so does "-0", which parses to 0.
  if (*n < 0) return Fail("must be positive");
  // A `max` of 0 means no upper limit, as for sinceSeconds.
  if (max > 0 && *n > max) return std::optional<int64_t>(max);
  return std::optional<int64_t>(*n);
}

// Serves both the query's times and the first word of each log line, so a failure here is often no
// fault of the request.
Result<Time> parseRFC3339Flexible(std::string_view text) {
  if (text.empty()) return Fail("empty timestamp");
  auto t = Time::Parse(text);
  if (t) {
    packageLogger().Debug("Parsed RFC3339Nano timestamp", "value", text, "timestamp", *t);
    return *t;
  }
  // The text is often the first word of an application's log line: only its size is logged.
  packageLogger().Debug("Failed to parse RFC3339Nano timestamp", "valueBytes", text.size(), "error",
                        "unsupported timestamp format");
  return Fail(fmt::format("unsupported timestamp format: {}", text));
}

// Stops at the first option that fails, so the order of the blocks decides which message a query
// with several bad values gets: "follow=true&tailLines=-1" reports tailLines.
Result<manager::PodLogOptions> buildPodLogOptions(const RequestContext& c, bool has_regex) {
  manager::PodLogOptions o;
  o.Container = c.Query("container");

  auto previous = parseBoolQuery(c, "previous");
  if (!previous) return Fail(Wrap(previous.error(), "invalid previous"));
  o.Previous = previous->value_or(false);

  auto timestamps = parseBoolQuery(c, "timestamps");
  if (!timestamps) return Fail(Wrap(timestamps.error(), "invalid timestamps"));
  o.Timestamps = timestamps->value_or(false);

  auto limit_bytes = parsePositiveInt64(c, "limitBytes", kMaxLimitBytes);
  if (!limit_bytes) return Fail(Wrap(limit_bytes.error(), "invalid limitBytes"));
  o.LimitBytes = *limit_bytes;

  // No cap: 99999999999 is passed on unchanged.
  auto since_seconds = parsePositiveInt64(c, "sinceSeconds", 0);
  if (!since_seconds) return Fail(Wrap(since_seconds.error(), "invalid sinceSeconds"));
  o.SinceSeconds = *since_seconds;

  if (const std::string since = c.Query("sinceTime"); !since.empty()) {
    auto t = parseRFC3339Flexible(since);
    if (!t) return Fail(Wrap(t.error(), "invalid sinceTime"));
    // Dropping the fraction moves the start back, never forward: 03:04:05.678 becomes 03:04:05, so
    // the fetch may return up to a second too much, and Handle cuts that off later with the full
    // value.
    o.SinceTime = t->Truncate();
  }

  // With a filter the whole selected log is read, so that matches are not cut off by a tail.
  if (!has_regex) {
    auto tail = parsePositiveInt64(c, "tailLines", kMaxTailLines);
    if (!tail) return Fail(Wrap(tail.error(), "invalid tailLines"));
    // Tests whether a value was given, not whether it is nonzero, so tailLines=0 is kept as 0 and
    // does not fall through to the default.
    if (*tail) {
      o.TailLines = *tail;
    } else if (!o.SinceTime && !o.SinceSeconds) {
      o.TailLines = kDefaultTailLines;
    }
  }

  if (!c.Query("follow").empty()) {
    auto follow = parseBoolQuery(c, "follow");
    if (!follow) return Fail(Wrap(follow.error(), "invalid follow"));
    // follow=false is accepted and leaves no trace in the options.
    if (follow->value_or(false)) return Fail("follow is not supported");
  }
  return o;
}

// ---- pod reads

Result<kube::ObjectPtr> LogsHandler::getPod(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                            const std::string& pod) const {
  // Walks from the agent id to its informer manager, then to the shared client, then to the pod.
  // Each link that is missing gives its own message with the agent's id.
  auto clients = manager->GetClientManager();
  if (!clients) return Fail(Errorf("informer manager not available for agent {}", agent_id));
  auto informers = clients->GetInformerManager(agent_id);
  if (!informers) {
    return Fail(Wrap(informers.error(), fmt::format("failed to get informer manager for agent {}", agent_id)));
  }
  // The lookup can succeed and still hold a null pointer, which is a separate case from its error.
  if (!*informers) return Fail(Errorf("informer manager not available for agent {}", agent_id));
  auto client = (*informers)->GetSharedClient();
  if (!client) return Fail(Errorf("shared client not available for agent {}", agent_id));
  // The client's error is handed on unwrapped; Handle relies on recognising NotFound in it.
  return client->CoreV1().Pods(ns).Get(ctx, pod);
}

Status LogsHandler::ensureContainerSelection(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                             const std::string& pod, manager::PodLogOptions& options) const {
  // A named container is not checked against the pod; a wrong name shows up only when the fetch
  // fails.
  if (!options.Container.empty()) return Ok();
  auto obj = getPod(ctx, agent_id, ns, pod);
  if (!obj) return Fail(obj.error());
  const Json& doc = (*obj)->Doc();
  // Points into the document held by `obj`, which therefore has to stay alive until the name has
  // been copied.
  const Json* containers = nullptr;
  if (auto spec = doc.find("spec"); spec != doc.end() && spec->is_object()) {
    if (auto it = spec->find("containers"); it != spec->end() && it->is_array()) containers = &*it;
  }
  if (containers == nullptr || containers->empty()) return Fail(Errorf("pod {}/{} has no containers", ns, pod));
  // Written into the caller's options, so the choice reaches the fetch, the error details and
  // appliedOptions alike.
  options.Container = JsonString(containers->front(), "name");
  if (containers->size() > 1) {
    log.WithContext(ctx).Debug("Auto-selecting first container for pod logs", "pod", pod, "namespace", ns,
                               "container", options.Container);
  }
  return Ok();
}

// The fallback means the returned status may belong to a container other than the one asked for;
// its "name" member tells which.
std::optional<Json> selectContainerStatus(const kube::Object* pod, std::string_view container) {
  if (pod == nullptr) return std::nullopt;
  const Json& doc = pod->Doc();
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) return std::nullopt;
  auto statuses = status->find("containerStatuses");
  if (statuses == status->end() || !statuses->is_array() || statuses->empty()) return std::nullopt;
  if (!container.empty()) {
    for (const Json& entry : *statuses) {
      if (JsonString(entry, "name") == container) return entry;
    }
  }
  return statuses->front();
}

// Best effort: a failed read is logged at debug level and gives a record with nothing filled in,
// so the fetch error is still what gets reported. The read happens after the failure, so the pod
// may have changed since.
PodLogsErrorResponse LogsHandler::buildPodLogsErrorResponse(const Context& ctx, const std::string& agent_id,
                                                            const std::string& ns, const std::string& pod,
                                                            const std::string& container) const {
  PodLogsErrorResponse r;
  auto obj = getPod(ctx, agent_id, ns, pod);
  if (!obj) {
    log.WithContext(ctx).Debug("Failed to fetch pod for log error details", "agentId", agent_id, "namespace", ns,
                               "pod", pod, "error", obj.error());
    return r;
  }
  const Json& doc = (*obj)->Doc();
  if (auto status = doc.find("status"); status != doc.end() && status->is_object()) {
    r.PodPhase = JsonString(*status, "phase");
    if (auto conditions = status->find("conditions");
        conditions != status->end() && conditions->is_array() && !conditions->empty()) {
      r.Conditions = *conditions;
    }
  }
  r.Container = selectContainerStatus(obj->get(), container);
  return r;
}

// Classifies by error kind and not by text. Cancellation and deadline are looked for first, then
// the Kubernetes kinds; what matches none of them, such as a missing shared client, is a 500.
int statusCodeForLogError(const std::optional<Error>& err) {
  if (!err) return 200;
  const Error& e = *err;
  if (Is(e, ErrCanceled())) return 408;
  if (Is(e, ErrDeadlineExceeded())) return 504;
  if (kube::IsBadRequest(e)) return 400;
  if (kube::IsUnauthorized(e)) return 401;
  if (kube::IsForbidden(e)) return 403;
  if (kube::IsNotFound(e)) return 404;
  if (kube::IsConflict(e)) return 409;
  if (kube::IsTooManyRequests(e)) return 429;
  if (kube::IsServiceUnavailable(e)) return 503;
  if (kube::IsTimeout(e)) return 504;
  // This reason is matched by name: an error carrying it with code 500 still answers 504.
  if (kube::ReasonForError(e) == kube::reason::kServerTimeout) return 504;
  return 500;
}

// ---- text processing

std::pair<std::string_view, size_t> consumeTimestamp(std::string_view line) {
  auto ts = LeadingTimestampOf(line);
  if (!ts) return {std::string_view(), 0};
  return {ts->token, ts->consumed};
}

std::string stripTimestampFromLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  AppendStripped(out, line);
  return out;
}

// Each line goes through the window, the recording of its timestamp, the filter and the stripping,
// in that order. The order matters: the filter sees the timestamp even when stripping later
// removes it.
ProcessedLogs processLogTimestamps(std::string_view logs, bool strip_timestamps, const std::optional<Time>& since,
                                   const std::optional<Time>& until, const re2::RE2* filter) {
  ProcessedLogs out;
  if (logs.empty()) return out;
  // Lines are only dropped or shortened, so the input's size is enough.
  out.Logs.reserve(logs.size());
  size_t start = 0;
  // After a final line feed `start` equals the size and the loop ends, so "one\ntwo\n" is two
  // lines and not three.
  while (start < logs.size()) {
    const size_t nl = logs.find('\n', start);
    const bool has_nl = nl != std::string_view::npos;
    const std::string_view line = logs.substr(start, (has_nl ? nl : logs.size()) - start);
    start = has_nl ? nl + 1 : logs.size();

    // A line that begins with a blank has no timestamp here, so the window lets it pass.
    const auto ts = LeadingTimestampOf(line);
    if (ts) {
      // Strict on purpose of reading on: a line stamped exactly `since` is dropped, so sending
      // back the last timestamp does not repeat its line.
      if (since && !(ts->time > *since)) continue;
      if (until && !(ts->time < *until)) continue;
      // Set before the filter: a client reading on from here must not see this line again.
      out.LastTimestamp.assign(ts->token);
    }
    // Matches anywhere in the line unless the pattern is anchored; the line feed is not part of
    // the text it sees.
    if (filter != nullptr && !re2::RE2::PartialMatch(line, *filter)) continue;

    if (strip_timestamps) {
      AppendStripped(out.Logs, line);
    } else {
      out.Logs.append(line);
    }
    // A dropped line takes its line feed with it: "one\ntwo" filtered by "two" gives "two", and by
    // "one" gives "one\n".
    if (has_nl) out.Logs.push_back('\n');
  }
  return out;
}

// ---- the endpoint

void LogsHandler::Handle(RequestContext& c) const {
  const Context& ctx = c.Ctx();
  const auto rlog = log.WithContext(ctx);
  const std::string agent_id = c.Query("agentID");
  const std::string ns = c.Query("namespace");
  const std::string pod = c.Query("pod");
  // A parameter that is present but empty counts as missing.
  if (agent_id.empty() || ns.empty() || pod.empty()) {
    c.JSON(400, ErrorJSON("agentID, namespace, and pod are required"));
    return;
  }

  const std::string regex = c.Query("regex");
  // Only the presence of a regex matters here, since it turns the tail off; the pattern itself is
  // compiled after the fetch.
  auto options = buildPodLogOptions(c, !regex.empty());
  if (!options) {
    c.JSON(400, ErrorJSON(options.error().Message()));
    return;
  }

  if (auto selected = ensureContainerSelection(ctx, agent_id, ns, pod, *options); !selected) {
    // Only a missing pod gets a status of its own; other failures to choose a container are 500
    // and do not go through statusCodeForLogError.
    if (kube::IsNotFound(selected.error())) {
      c.JSON(404, ErrorJSON(selected.error().Message()));
      return;
    }
    rlog.Error("Failed to resolve container for pod logs", "agentId", agent_id, "namespace", ns, "pod", pod, "error",
               selected.error());
    c.JSON(500, ErrorJSON(selected.error().Message()));
    return;
  }

  auto raw = manager->GetPodLogs(ctx, agent_id, ns, pod, *options);
  if (!raw) {
    rlog.Error("Failed to fetch pod logs", "agentId", agent_id, "namespace", ns, "pod", pod, "error", raw.error());
    const int status = statusCodeForLogError(raw.error());
    // Takes the container from the options, so the details are for the one that was chosen when
    // the query named none.
    PodLogsErrorResponse body = buildPodLogsErrorResponse(ctx, agent_id, ns, pod, options->Container);
    body.Error = raw.error().Message();
    c.JSON(status, body.ToJson());
    return;
  }

  // A log of exactly the limit cannot be told from one that was cut there, so reaching it counts:
  // with limitBytes=100, 100 bytes are truncated and 99 are not. The raw size is used, before
  // lines are dropped or shortened.
  const bool truncated = options->LimitBytes && static_cast<int64_t>(raw->size()) >= *options->LimitBytes;

  auto strip = parseBoolQuery(c, "stripTimestamps");
  if (!strip) {
    c.JSON(400, ErrorJSON(fmt::format("invalid stripTimestamps: {}", strip.error().Message())));
    return;
  }

  std::optional<Time> since;
  if (const std::string value = c.Query("sinceTime"); !value.empty()) {
    // Already accepted by the option building; this keeps the fraction of the second.
    if (auto t = parseRFC3339Flexible(value)) since = *t;
  }
  std::optional<Time> until;
  if (const std::string value = c.Query("toTime"); !value.empty()) {
    if (auto t = parseRFC3339Flexible(value)) {
      until = *t;
    } else {
      // A toTime that does not parse is no error for the client: `until` stays unset and the
      // answer has no upper bound.
      rlog.Debug("failed to parse precise toTime", "value", value, "error", t.error());
    }
  }

  std::unique_ptr<re2::RE2> filter;
  if (!regex.empty()) {
    re2::RE2::Options re_options;
    // The pattern comes from the request, so its errors go into the 400 answer and not into the
    // library's own log.
    re_options.set_log_errors(false);
    filter = std::make_unique<re2::RE2>(regex, re_options);
    if (!filter->ok()) {
      c.JSON(400, ErrorJSON(fmt::format("invalid filter regex: {}", filter->error())));
      return;
    }
  }

  // The filter is only lent for the call; a null pointer means every line passes it.
  ProcessedLogs processed = processLogTimestamps(*raw, strip->value_or(false), since, until, filter.get());
  // Filled by position, so the arguments must follow the field order of PodLogsResponse.
  const PodLogsResponse answer{std::move(processed.Logs), *options, truncated, std::move(processed.LastTimestamp)};
  c.JSON(200, answer.ToJson());
}

LogsHandler NewLogsHandler(manager::ManagerInterface* manager) { return LogsHandler(manager, packageLogger()); }

}  // namespace velka::http::handlers::k8s
