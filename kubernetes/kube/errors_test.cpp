/*
 * Pins how API errors behave: a Status goes into an Error, survives wrapping, and comes out again
 * through StatusOf, the reason and code lookups and the predicates. Most tests build a Status with
 * Failure, turn it into an Error and compare its text, fields and classification. The two table
 * tests drive their rows through one loop, so a further rule is one more row. The rest covers the
 * way from a JSON object to an error, the JSON form of a Status, and errors made for responses
 * without a Status. Messages are compared in full, so rewording one breaks a test here.
 */
#include "kubernetes/kube/errors.h"

#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::kube {
namespace {

// Details stay unset; a test that needs them fills them in afterwards.
ApiStatus Failure(std::string reason, int32_t code, std::string message = "boom") {
  ApiStatus st;
  st.status = "Failure";
  st.reason = std::move(reason);
  st.code = code;
  st.message = std::move(message);
  return st;
}

TEST(StatusErrorTest, KeepsItsStatusThroughWraps) {
  ApiStatus st = Failure("NotFound", 404, "pods \"a\" not found");
  // Designated initializers must follow declaration order, and the members skipped here (group,
  // uid, retry_after_seconds) keep their defaults. The braces of the cause fill type, message and
  // field in that order.
  st.details = StatusDetails{.name = "a", .kind = "pods", .causes = {{"FieldValueInvalid", "bad", "spec"}}};
  Error err = NewStatusError(st);
  EXPECT_EQ(err.Message(), "pods \"a\" not found");
  // Two layers show that the lookup walks the whole chain and does not stop one level down.
  Error wrapped = Wrap(Wrap(err, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: pods \"a\" not found");
  auto back = StatusOf(wrapped);
  ASSERT_TRUE(back.has_value());
  // Compares the whole struct, so a loss in the nested details or causes fails here too.
  EXPECT_EQ(*back, st);
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(ReasonForError(wrapped), "NotFound");
  EXPECT_EQ(CodeForError(wrapped), 404);

  // Text alone never makes an API error.
  Error plain(DumpJson(st.ToJson()));
  // The text is a complete Status document with code 404, so a lookup that parsed messages would
  // wrongly find one here.
  EXPECT_FALSE(StatusOf(plain).has_value());
  EXPECT_FALSE(IsNotFound(Wrap(plain, "x")));
  EXPECT_EQ(ReasonForError(plain), "");
}

TEST(StatusErrorTest, CodeAndStatusAreFieldsOfTheError) {
  Error err = NewStatusError(Failure("Conflict", 409, "the object has been modified"));
  Error wrapped = Wrap(err, "update cluster");
  // The code is read from the outer error, although only the inner one was made from a Status.
  EXPECT_EQ(wrapped.Code(), 409);
  const ApiStatus* st = wrapped.Find<ApiStatus>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->reason, "Conflict");
  // Every read sees the one Status the error was made with.
  EXPECT_EQ(st, err.Find<ApiStatus>());
  EXPECT_TRUE(IsConflict(wrapped));

  // An error that is no API failure carries neither.
  Error plain("connection refused");
  EXPECT_EQ(plain.Code(), 0);
  EXPECT_EQ(plain.Find<ApiStatus>(), nullptr);
}

// A standard reason decides first: "Conflict" with code 404 is not NotFound. The code counts when
// the reason is empty or not a standard one, so "" and "Custom" with 404 both are. Expired and
// AlreadyExists are recognised by reason alone, because 410 and 409 without a reason already mean
// Gone and Conflict. TooManyRequests accepts either sign: code 429 under any reason, or its reason
// with code 0.
TEST(StatusErrorTest, ClassificationTable) {
  using Pred = bool (*)(const Error&);
  struct Case {
    std::string reason;
    int32_t code;
    Pred pred;
    bool want;
    const char* what;
  } cases[] = {
      {"NotFound", 404, IsNotFound, true, "reason"},
      {"", 404, IsNotFound, true, "no reason, code"},
      {"Custom", 404, IsNotFound, true, "unknown reason, code"},
      {"Conflict", 404, IsNotFound, false, "known other reason wins"},
      {"Gone", 410, IsGone, true, "gone"},
      {"", 410, IsGone, true, "gone by code"},
      {"Expired", 410, IsGone, false, "expired is not gone"},
      {"Expired", 410, IsResourceExpired, true, "expired"},
      {"", 410, IsResourceExpired, false, "expired has no code fallback"},
      {"AlreadyExists", 409, IsAlreadyExists, true, "exists"},
      {"", 409, IsAlreadyExists, false, "exists has no code fallback"},
      {"", 409, IsConflict, true, "conflict by code"},
      {"Forbidden", 429, IsTooManyRequests, true, "429 regardless of reason"},
      {"TooManyRequests", 0, IsTooManyRequests, true, "too many by reason"},
      {"", 403, IsForbidden, true, "forbidden"},
      {"", 401, IsUnauthorized, true, "unauthorized"},
      {"", 400, IsBadRequest, true, "bad request"},
      {"", 422, IsInvalid, true, "invalid"},
      {"", 503, IsServiceUnavailable, true, "unavailable"},
      {"", 504, IsTimeout, true, "timeout"},
      {"ServerTimeout", 500, IsServerTimeout, true, "server timeout"},
      {"ServerTimeout", 500, IsInternalError, false, "server timeout is no internal error"},
      {"", 500, IsInternalError, true, "internal"},
      {"", 405, IsMethodNotSupported, true, "method"},
  };
  for (const auto& c : cases) {
    // The wrap makes each row check the walk through the chain as well.
    Error err = Wrap(NewStatusError(Failure(c.reason, c.code)), "wrapped");
    EXPECT_EQ(c.pred(err), c.want) << c.what;
  }
  Error plain("not an api error");
  // An error without a Status must not match, whether the predicate looks at the reason, the code
  // or both.
  for (Pred p : {IsNotFound, IsGone, IsResourceExpired, IsTooManyRequests, IsInternalError}) EXPECT_FALSE(p(plain));
}

TEST(StatusErrorTest, FromObject) {
  auto status = Object::Parse(
      R"({"apiVersion":"v1","kind":"Status","status":"Failure","code":410,"reason":"Expired","message":"too old"})");
  ASSERT_TRUE(status.has_value());
  // The first dereference opens the parse result, the second the object pointer it holds.
  Error err = FromObject(**status);
  EXPECT_EQ(err.Message(), "too old");
  EXPECT_TRUE(IsResourceExpired(err));
  EXPECT_EQ(CodeForError(err), 410);

  auto pod = Object::Parse(R"({"apiVersion":"v1","kind":"Pod"})");
  // An object of another kind still yields an error, with the compact JSON in its text but no
  // Status to recover.
  Error other = FromObject(**pod);
  EXPECT_EQ(other.Message(), R"(unexpected object: {"apiVersion":"v1","kind":"Pod"})");
  EXPECT_FALSE(StatusOf(other).has_value());
}

TEST(StatusErrorTest, StatusDocumentRoundTrip) {
  ApiStatus st = Failure("InternalError", 0, "stream failed");
  // Unset details and a zero code are left out, while the empty metadata object is written.
  // Comparing text also fixes the order of the keys.
  EXPECT_EQ(DumpJson(st.ToJson()),
            R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"stream failed",)"
            R"("reason":"InternalError"})");
  ObjectPtr obj = st.ToObject();
  EXPECT_TRUE(obj->IsStatus());
  EXPECT_EQ(obj->Typed(), &kinds::Status());
  // The document holds no code, so equality also shows that a missing code reads back as 0 and
  // missing details as unset.
  EXPECT_EQ(ApiStatus::FromJson(obj->Doc()), st);
}

TEST(StatusErrorTest, NotFoundTexts) {
  // The group comes first in the initializer but last in the text: {"agent.quillmesh",
  // "databasecluster"} prints as "databasecluster.agent.quillmesh".
  Error custom = NewNotFound({"agent.quillmesh", "databasecluster"}, "db-1");
  EXPECT_EQ(custom.Message(), R"(databasecluster.agent.quillmesh "db-1" not found)");
  EXPECT_TRUE(IsNotFound(custom));
  auto st = StatusOf(custom);
  ASSERT_TRUE(st && st->details);
  EXPECT_EQ(st->details->group, "agent.quillmesh");
  EXPECT_EQ(st->details->kind, "databasecluster");
  EXPECT_EQ(st->details->name, "db-1");
  // With an empty group the dot goes too.
  EXPECT_EQ(NewNotFound({"", "pod"}, "web").Message(), R"(pod "web" not found)");
}

// The verb matters for 409: POST gives AlreadyExists, PUT gives Conflict. The suffix in
// parentheses needs a resource, prints the verb in lower case and drops an empty name. A 403 uses
// the server's message as its text, a 500 quotes it, and a 404 leaves it out. A 502 falls under
// InternalError, while 418 gets no reason.
TEST(StatusErrorTest, GenericServerResponseTable) {
  struct Case {
    int code;
    std::string verb;
    GroupResource resource;
    std::string name;
    std::string server_message;
    std::string want_reason;
    std::string want_message;
  } cases[] = {
      {404, "GET", {"", "pods"}, "web", "unknown", "NotFound",
       "the server could not find the requested resource (get pods web)"},
      {404, "GET", {"", "pods"}, "", "unknown", "NotFound", "the server could not find the requested resource (get pods)"},
      {404, "GET", {}, "", "unknown", "NotFound", "the server could not find the requested resource"},
      {409, "POST", {"apps", "deployments"}, "d", "", "AlreadyExists",
       "the server reported a conflict (post deployments.apps d)"},
      {409, "PUT", {}, "", "", "Conflict", "the server reported a conflict"},
      {403, "GET", {}, "", "no access", "Forbidden", "no access"},
      {401, "GET", {}, "", "", "Unauthorized", "the server has asked for the client to provide credentials"},
      {406, "GET", {}, "", "unknown", "NotAcceptable",
       "the server was unable to respond with a content type that the client supports"},
      {500, "GET", {}, "", "oops", "InternalError",
       R"(an error on the server ("oops") has prevented the request from succeeding)"},
      {502, "GET", {}, "", "", "InternalError",
       R"(an error on the server ("") has prevented the request from succeeding)"},
      {418, "GET", {}, "", "", "",
       "the server responded with the status code 418 but did not return more information"},
      {429, "GET", {}, "", "", "TooManyRequests",
       "the server has received too many requests and has asked us to try again later"},
  };
  for (const auto& c : cases) {
    Error err = NewGenericServerResponse(c.code, c.verb, c.resource, c.name, c.server_message, 0, true);
    EXPECT_EQ(err.Message(), c.want_message) << c.code;
    auto st = StatusOf(err);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->reason, c.want_reason) << c.code;
    EXPECT_EQ(st->code, c.code);
    EXPECT_TRUE(IsUnexpectedServerError(err));
  }
  // Code and reason are those of a 404 either way; the flag alone decides whether the marking
  // cause is present.
  EXPECT_FALSE(IsUnexpectedServerError(NewGenericServerResponse(404, "GET", {}, "", "", 0, false)));
}

}  // namespace
}  // namespace velka::kube
