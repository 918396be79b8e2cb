/*
 * Carries API Status documents inside Error values and answers questions about them.
 * NewStatusError attaches an ApiStatus to an Error as a typed detail; the predicates and accessors
 * get it back with Find and look at its reason, code or causes. Such errors start from a Status
 * object, a missing resource or a bare HTTP response code. An Error with no ApiStatus attached
 * makes the predicates answer false and the accessors return nothing, an empty string or 0.
 */
#include "kubernetes/kube/errors.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "shared/base/json.h"

namespace velka::kube {

namespace {

// A missing key and a value of another type both give an empty string, so a malformed Status is
// read as far as it goes.
std::string StringAt(const Json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int32_t IntAt(const Json& doc, std::string_view key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<int32_t>() : 0;
}

// Decides whether a status code may speak for the reason. kUnknown is not listed, so a 410 from
// GenericServerResponseStatus, which leaves the reason at kUnknown, is still recognised by IsGone
// through its code.
bool KnownReason(std::string_view r) {
  static constexpr std::array kKnown = {
      reason::kUnauthorized,     reason::kForbidden,        reason::kNotFound,
      reason::kAlreadyExists,    reason::kConflict,         reason::kGone,
      reason::kInvalid,          reason::kServerTimeout,    reason::kStoreReadError,
      reason::kTimeout,          reason::kTooManyRequests,  reason::kBadRequest,
      reason::kMethodNotAllowed, reason::kNotAcceptable,    reason::kRequestEntityTooLarge,
      reason::kUnsupportedMediaType, reason::kInternalError, reason::kExpired,
      reason::kServiceUnavailable,
  };
  return std::find(kKnown.begin(), kKnown.end(), r) != kKnown.end();
}

// Reason matches, or the reason is not a standard one and the code matches.
bool ReasonOrCode(const Error& err, std::string_view want_reason, int32_t want_code) {
  const ApiStatus* st = err.Find<ApiStatus>();
  if (st == nullptr) return false;
  if (st->reason == want_reason) return true;
  // A listed reason outweighs the code: a status with kAlreadyExists and code 409 is not a
  // conflict, although 409 is the code asked for.
  return !KnownReason(st->reason) && st->code == want_code;
}

// For reasons whose code does not identify them: 409, for instance, stands for both kAlreadyExists
// and kConflict.
bool ReasonIs(const Error& err, std::string_view want_reason) {
  const ApiStatus* st = err.Find<ApiStatus>();
  return st != nullptr && st->reason == want_reason;
}

}  // namespace

// Empty strings and zero numbers are left out, and FromJson reads a missing member back as empty
// or 0, so the two agree. Details that are present but empty are still written as an empty object,
// which keeps them present after reading back.
Json ApiStatus::ToJson() const {
  Json doc = Json::object();
  doc["kind"] = "Status";
  doc["apiVersion"] = "v1";
  doc["metadata"] = Json::object();
  if (!status.empty()) doc["status"] = status;
  if (!message.empty()) doc["message"] = message;
  if (!reason.empty()) doc["reason"] = reason;
  if (details) {
    Json d = Json::object();
    if (!details->name.empty()) d["name"] = details->name;
    if (!details->group.empty()) d["group"] = details->group;
    if (!details->kind.empty()) d["kind"] = details->kind;
    if (!details->uid.empty()) d["uid"] = details->uid;
    if (!details->causes.empty()) {
      Json causes = Json::array();
      for (const auto& c : details->causes) {
        Json cj = Json::object();
        if (!c.type.empty()) cj["reason"] = c.type;
        if (!c.message.empty()) cj["message"] = c.message;
        if (!c.field.empty()) cj["field"] = c.field;
        causes.push_back(std::move(cj));
      }
      d["causes"] = std::move(causes);
    }
    if (details->retry_after_seconds != 0) d["retryAfterSeconds"] = details->retry_after_seconds;
    doc["details"] = std::move(d);
  }
  if (code != 0) doc["code"] = code;
  return doc;
}

// Does not check that the document is a Status: an unrelated object gives whatever members happen
// to match, and a value that is no object gives a blank ApiStatus. Details of the wrong type count
// as absent.
ApiStatus ApiStatus::FromJson(const Json& doc) {
  ApiStatus st;
  if (!doc.is_object()) return st;
  st.status = StringAt(doc, "status");
  st.message = StringAt(doc, "message");
  st.reason = StringAt(doc, "reason");
  st.code = IntAt(doc, "code");
  if (auto d = doc.find("details"); d != doc.end() && d->is_object()) {
    StatusDetails details;
    details.name = StringAt(*d, "name");
    details.group = StringAt(*d, "group");
    details.kind = StringAt(*d, "kind");
    details.uid = StringAt(*d, "uid");
    details.retry_after_seconds = IntAt(*d, "retryAfterSeconds");
    if (auto c = d->find("causes"); c != d->end() && c->is_array()) {
      for (const Json& cj : *c) {
        // A malformed cause is dropped by itself; the others keep their order.
        if (!cj.is_object()) continue;
        details.causes.push_back({StringAt(cj, "reason"), StringAt(cj, "message"), StringAt(cj, "field")});
      }
    }
    st.details = std::move(details);
  }
  return st;
}

ObjectPtr ApiStatus::ToObject() const {
  // A Status document is always a JSON object, so this cannot fail.
  return *ToTyped(*Object::FromJson(ToJson()), kinds::Status());
}

// The Status is kept as its document reads back, so it compares equal to one read off the wire.
Error NewStatusError(const ApiStatus& status) {
  return Error::WithDetail(status.message, status.code, ApiStatus::FromJson(status.ToJson()));
}

// Returns a copy, which may outlive the Error. Unlike ReasonForError and CodeForError, it tells a
// missing status from one whose members are empty.
std::optional<ApiStatus> StatusOf(const Error& err) {
  const ApiStatus* st = err.Find<ApiStatus>();
  if (st == nullptr) return std::nullopt;
  return *st;
}

std::string ReasonForError(const Error& err) {
  const ApiStatus* st = err.Find<ApiStatus>();
  return st != nullptr ? st->reason : std::string();
}

int32_t CodeForError(const Error& err) {
  const ApiStatus* st = err.Find<ApiStatus>();
  return st != nullptr ? st->code : 0;
}

bool IsNotFound(const Error& err) { return ReasonOrCode(err, reason::kNotFound, 404); }
bool IsAlreadyExists(const Error& err) { return ReasonIs(err, reason::kAlreadyExists); }
bool IsConflict(const Error& err) { return ReasonOrCode(err, reason::kConflict, 409); }
bool IsInvalid(const Error& err) { return ReasonOrCode(err, reason::kInvalid, 422); }
bool IsGone(const Error& err) { return ReasonOrCode(err, reason::kGone, 410); }
// A code of 410 alone is read as gone, not expired; and since kExpired is a listed reason, an
// expired status is not IsGone even with code 410.
bool IsResourceExpired(const Error& err) { return ReasonIs(err, reason::kExpired); }
bool IsNotAcceptable(const Error& err) { return ReasonOrCode(err, reason::kNotAcceptable, 406); }
bool IsUnsupportedMediaType(const Error& err) { return ReasonOrCode(err, reason::kUnsupportedMediaType, 415); }
bool IsMethodNotSupported(const Error& err) { return ReasonOrCode(err, reason::kMethodNotAllowed, 405); }
bool IsServiceUnavailable(const Error& err) { return ReasonOrCode(err, reason::kServiceUnavailable, 503); }
bool IsBadRequest(const Error& err) { return ReasonOrCode(err, reason::kBadRequest, 400); }
bool IsUnauthorized(const Error& err) { return ReasonOrCode(err, reason::kUnauthorized, 401); }
bool IsForbidden(const Error& err) { return ReasonOrCode(err, reason::kForbidden, 403); }
bool IsTimeout(const Error& err) { return ReasonOrCode(err, reason::kTimeout, 504); }
bool IsServerTimeout(const Error& err) { return ReasonIs(err, reason::kServerTimeout); }
bool IsInternalError(const Error& err) { return ReasonOrCode(err, reason::kInternalError, 500); }

// Here either sign is enough, even if they disagree: code 429 with reason kInternalError counts,
// which ReasonOrCode would reject.
bool IsTooManyRequests(const Error& err) {
  const ApiStatus* st = err.Find<ApiStatus>();
  return st != nullptr && (st->reason == reason::kTooManyRequests || st->code == 429);
}

// Looks for the cause that GenericServerResponseStatus adds when `unexpected` is set; reason and
// code play no part.
bool IsUnexpectedServerError(const Error& err) {
  const ApiStatus* st = err.Find<ApiStatus>();
  if (st == nullptr || !st->details) return false;
  return std::any_of(st->details->causes.begin(), st->details->causes.end(),
                     [](const StatusCause& c) { return c.type == kCauseTypeUnexpectedServerResponse; });
}

// An object that is no Status becomes a plain Error without an ApiStatus, so the predicates above
// answer false for it.
Error FromObject(const Object& obj) {
  if (obj.IsStatus()) return NewStatusError(ApiStatus::FromJson(obj.Doc()));
  return Error("unexpected object: " + obj.Text());
}

Error NewNotFound(const GroupResource& resource, std::string_view name) {
  ApiStatus st;
  st.status = "Failure";
  st.code = 404;
  st.reason = reason::kNotFound;
  // The kind member of the details receives the resource name, as it does in
  // GenericServerResponseStatus.
  st.details = StatusDetails{.name = std::string(name), .group = resource.group, .kind = resource.resource};
  st.message = fmt::format("{} {} not found", resource.String(), Quote(name));
  return NewStatusError(st);
}

// Works in three steps: the code picks a reason and a base message, the request is appended to the
// message, and the details are filled in. A GET of an object named a that ends in 404 gives "the
// server could not find the requested resource" followed by, in parentheses, get, the resource and
// a.
ApiStatus GenericServerResponseStatus(int code, std::string_view verb, const GroupResource& resource,
                                      std::string_view name, std::string_view server_message,
                                      int retry_after_seconds, bool unexpected) {
  // These stay in force for unlisted codes below 500.
  std::string_view r = reason::kUnknown;
  std::string message =
      fmt::format("the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 409:
      // Compares with upper-case POST exactly; the verb is lowered further down, for the message
      // only.
      r = verb == "POST" ? reason::kAlreadyExists : reason::kConflict;
      message = "the server reported a conflict";
      break;
    case 404:
      r = reason::kNotFound;
      message = "the server could not find the requested resource";
      break;
    case 400:
      r = reason::kBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      r = reason::kUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      r = reason::kForbidden;
      message = std::string(server_message);
      break;
    case 406:
      r = reason::kNotAcceptable;
      // The text "unknown" counts as no message, so it is replaced just as an empty one is.
      message = server_message.empty() || server_message == "unknown"
                    ? "the server was unable to respond with a content type that the client supports"
                    : std::string(server_message);
      break;
    case 415:
      r = reason::kUnsupportedMediaType;
      message = std::string(server_message);
      break;
    case 405:
      r = reason::kMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 422:
      r = reason::kInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 503:
      r = reason::kServiceUnavailable;
      message = "the server is currently unable to handle the request";
      break;
    case 504:
      r = reason::kTimeout;
      message = "the server was unable to return a response in the time allotted, but may still be processing the "
                "request";
      break;
    case 429:
      r = reason::kTooManyRequests;
      message = "the server has received too many requests and has asked us to try again later";
      break;
    default:
      // Covers 500 and unlisted higher codes. A 502 gets kInternalError but keeps 502 as its code,
      // and IsInternalError matches it by reason.
      if (code >= 500) {
        r = reason::kInternalError;
        message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                              Quote(server_message));
      }
  }
  std::string lower_verb(verb);
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (char& c : lower_verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without a group or resource nothing is appended, not even a given name.
  bool has_resource = !resource.group.empty() || !resource.resource.empty();
  if (has_resource && !name.empty()) {
    message = fmt::format("{} ({} {} {})", message, lower_verb, resource.String(), name);
  } else if (has_resource) {
    message = fmt::format("{} ({} {})", message, lower_verb, resource.String());
  }
  ApiStatus st;
  st.status = "Failure";
  st.code = code;
  st.reason = std::string(r);
  st.message = std::move(message);
  StatusDetails details{.name = std::string(name), .group = resource.group, .kind = resource.resource};
  // Keeps the server's own text, which the message above drops for codes such as 404 or 409.
  if (unexpected) details.causes.push_back({std::string(kCauseTypeUnexpectedServerResponse), std::string(server_message), ""});
  details.retry_after_seconds = retry_after_seconds;
  st.details = std::move(details);
  return st;
}

Error NewGenericServerResponse(int code, std::string_view verb, const GroupResource& resource,
                               std::string_view name, std::string_view server_message, int retry_after_seconds,
                               bool unexpected) {
  return NewStatusError(
      GenericServerResponseStatus(code, verb, resource, name, server_message, retry_after_seconds, unexpected));
}

}  // namespace velka::kube
