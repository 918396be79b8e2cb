#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kubernetes/kube/object.h"
#include "shared/base/error.h"

namespace velka::kube {

// The standard reasons of an API Status.
namespace reason {
inline constexpr std::string_view kUnknown = "";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kStoreReadError = "StoreReadError";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

// The cause type that marks an error made up from a response without a Status body.
inline constexpr std::string_view kCauseTypeUnexpectedServerResponse = "UnexpectedServerResponse";

// One cause inside StatusDetails (JSON keys "reason", "message", "field").
struct StatusCause {
  std::string type;
  std::string message;
  std::string field;
  friend bool operator==(const StatusCause&, const StatusCause&) = default;
};

// The details of an API Status.
struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;
  std::string uid;
  std::vector<StatusCause> causes;
  int32_t retry_after_seconds = 0;
  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};

// An API Status document (kind "Status", apiVersion "v1"): the API's answer for a failure.
struct ApiStatus {
  std::string status;  // "Success" or "Failure"
  std::string message;
  std::string reason;
  std::optional<StatusDetails> details;
  int32_t code = 0;

  // The document with kind and apiVersion, members left out when empty, as the API writes it.
  Json ToJson() const;
  // Reads a Status document; members of the wrong type read as empty.
  static ApiStatus FromJson(const Json& doc);
  // The document as an object (for watch ERROR events).
  ObjectPtr ToObject() const;

  friend bool operator==(const ApiStatus&, const ApiStatus&) = default;
};

// An API error: an Error whose text is the Status message and from which the Status can be
// recovered, also through any number of Wrap()s.
Error NewStatusError(const ApiStatus& status);

// The Status of the first API error in the chain of `err`, if any.
std::optional<ApiStatus> StatusOf(const Error& err);
// The reason and code of the first API error in the chain ("" and 0 when there is none).
std::string ReasonForError(const Error& err);
int32_t CodeForError(const Error& err);

// Classification through the wrapped chain. Where the standard client does, a Status with a
// reason outside the standard set is classified by its code.
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsGone(const Error& err);
bool IsResourceExpired(const Error& err);
bool IsNotAcceptable(const Error& err);
bool IsUnsupportedMediaType(const Error& err);
bool IsMethodNotSupported(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsBadRequest(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsForbidden(const Error& err);
bool IsTimeout(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsInternalError(const Error& err);
bool IsTooManyRequests(const Error& err);
// True for an error made up from a response that carried no Status.
bool IsUnexpectedServerError(const Error& err);

// The error a Status object stands for; any other object gives "unexpected object: <json>".
Error FromObject(const Object& obj);

// "<resource>[.<group>] "<name>" not found", code 404, reason NotFound.
Error NewNotFound(const GroupResource& resource, std::string_view name);

// The error the standard client makes from a non-2xx response that carried no Status: the
// message by code, "(<verb> <resource> [<name>])" when the resource is known, and, when
// `unexpected`, an UnexpectedServerResponse cause holding the server's message.
Error NewGenericServerResponse(int code, std::string_view verb, const GroupResource& resource,
                               std::string_view name, std::string_view server_message, int retry_after_seconds,
                               bool unexpected);
ApiStatus GenericServerResponseStatus(int code, std::string_view verb, const GroupResource& resource,
                                      std::string_view name, std::string_view server_message,
                                      int retry_after_seconds, bool unexpected);

}  // namespace velka::kube
