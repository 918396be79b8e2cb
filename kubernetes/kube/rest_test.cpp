/*
 * Drives the typed and the dynamic client against an in-memory transport and checks the URLs they
 * send and the objects or errors they return. The fixture wires one fake transport into both
 * clients, and its handler serves whatever answer the test installed last. A test therefore
 * installs an answer, makes a call, and then looks at the result or at the requests the transport
 * recorded. Error texts are compared in full, so a change of wording in the client shows up here.
 * Where a failure must come before sending, the transport's request count is checked as well.
 */
#include "kubernetes/kube/rest.h"

#include <gtest/gtest.h>

#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/testing/fake_transport.h"

namespace velka::kube {
namespace {

using testing::FakeTransport;
using testing::MakeResponse;

// Wanted URLs are built as this host plus a path, so it must equal the host the fixture's clients
// are configured with.
constexpr const char* kHost = "http://localhost:00000";

// Holds one transport shared by both clients, so a single count and request log covers the calls
// of either one.
class RestTest : public ::testing::Test {
 protected:
  // Answers every request with the next canned response (200 "{}" once they run out).
  void SetUp() override {
    // The handler captures the fixture and locks mu_ while it makes the answer. An answer function
    // must therefore not call Answer itself, because the mutex is not recursive.
    transport_ = std::make_shared<FakeTransport>([this](const HttpRequest&) -> Result<HttpResponse> {
      std::lock_guard lk(mu_);
      // The installed answer is not used up: it serves each later request until Answer replaces
      // it.
      if (next_) return next_();
      // Before a test installs anything, each request gets this Pod. Tests that only look at the
      // URL can ignore what it decodes to.
      return MakeResponse(200, R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"x"}})");
    });
    config_.host = kHost;
    config_.transport = transport_;
    // The clients are built once host and transport are set. A test that edits config_ afterwards
    // has to build its own clients to see the change.
    clientset_ = *Clientset::NewForConfig(config_);
    dynamic_ = *DynamicClient::NewForConfig(config_);
  }

  // Replaces the current answer for all later requests. The function may run many times, so it has
  // to build a new response on each call.
  void Answer(std::function<Result<HttpResponse>()> next) {
    std::lock_guard lk(mu_);
    next_ = std::move(next);
  }
  // Answers with a fixed status, body and content type. The lambda captures copies, because the
  // arguments are gone by the time a request asks for the response.
  void AnswerWith(int code, std::string body, std::string content_type = "application/json") {
    Answer([=] { return MakeResponse(code, body, content_type); });
  }
  // Call this only after a request has been sent, since back() on an empty log is undefined.
  std::string LastUrl() const { return transport_->Requests().back().url.String(); }

  // Guards next_, which the test sets and the transport's handler reads.
  std::mutex mu_;
  std::function<Result<HttpResponse>()> next_;
  std::shared_ptr<FakeTransport> transport_;
  RestConfig config_;
  std::shared_ptr<const Clientset> clientset_;
  std::shared_ptr<const DynamicClient> dynamic_;
  // Is never cancelled; the test for cancellation derives a context of its own.
  Context ctx_ = Context::Background();
};

// Checks path and query for core, named-group, cluster-scoped and dynamic calls. The wanted
// queries are in key order and not in the order the options are set: continue comes before
// labelSelector and limit.
TEST_F(RestTest, BuildsPathsAndQueries) {
  ListOptions lo;
  // Covers characters that need escaping in a query value: '=' becomes %3D, ',' becomes %2C and
  // '!' becomes %21.
  lo.label_selector = "app=web,tier!=cache";
  lo.limit = 50;
  lo.continue_token = "a/b";
  // The watch member stays false here, yet the wanted URL has watch=true, so the Watch call has to
  // add it.
  ListOptions wo;
  wo.resource_version = "100";
  wo.allow_watch_bookmarks = true;
  wo.timeout_seconds = 412;
  PodLogOptions logs;
  logs.container = "main";
  logs.timestamps = true;
  logs.tail_lines = 200;
  // Covers both the zone change and the cut to whole seconds: 10:20:30.5 at +02:00 is sent as
  // 08:20:30Z, with its colons escaped as %3A.
  logs.since_time = *Time::Parse("2024-05-01T10:20:30.5+02:00");
  // An empty group lives under /api/v1, while a named group such as the one below goes under
  // /apis/<group>/<version>.
  GroupVersionResource cm{"", "v1", "configmaps"};
  GroupVersionResource dc{"agent.quillmesh", "v1alpha1", "databaseclusters"};

  // The calls capture the options above by reference and drop their results, since only the
  // request matters here.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"pod get", [&] { (void)clientset_->CoreV1().Pods("shop").Get(ctx_, "web-1"); },
       "/api/v1/namespaces/shop/pods/web-1"},
      {"pods of all namespaces", [&] { (void)clientset_->CoreV1().Pods("").List(ctx_, lo); },
       "/api/v1/pods?continue=a%2Fb&labelSelector=app%3Dweb%2Ctier%21%3Dcache&limit=50"},
      {"cluster-scoped ignores namespace", [&] { (void)clientset_->CoreV1().Nodes().Get(ctx_, "n1"); },
       "/api/v1/nodes/n1"},
      {"namespace object", [&] { (void)clientset_->CoreV1().Namespaces().Get(ctx_, "shop"); },
       "/api/v1/namespaces/shop"},
      {"deployment", [&] { (void)clientset_->AppsV1().Deployments("a").Get(ctx_, "d"); },
       "/apis/apps/v1/namespaces/a/deployments/d"},
      {"cronjob", [&] { (void)clientset_->BatchV1().CronJobs("a").Get(ctx_, "c"); },
       "/apis/batch/v1/namespaces/a/cronjobs/c"},
      {"storage classes", [&] { (void)clientset_->StorageV1().StorageClasses().List(ctx_); },
       "/apis/storage.k8s.io/v1/storageclasses"},
      {"pod watch", [&] { (void)clientset_->CoreV1().Pods("").Watch(ctx_, wo); },
       "/api/v1/pods?allowWatchBookmarks=true&resourceVersion=100&timeoutSeconds=412&watch=true"},
      {"pod log", [&] { (void)clientset_->CoreV1().Pods("shop").GetLogs("web", logs).DoRaw(ctx_); },
       "/api/v1/namespaces/shop/pods/web/log?container=main&sinceTime=2024-05-01T08%3A20%3A30Z&tailLines=200&"
       "timestamps=true"},
      {"dynamic core list", [&] { (void)dynamic_->Resource(cm).Namespace("x").List(ctx_); },
       "/api/v1/namespaces/x/configmaps"},
      {"dynamic custom list", [&] { (void)dynamic_->Resource(dc).List(ctx_, lo); },
       "/apis/agent.quillmesh/v1alpha1/databaseclusters?continue=a%2Fb&labelSelector=app%3Dweb%2Ctier%21%3Dcache&"
       "limit=50"},
      {"dynamic get", [&] { (void)dynamic_->Resource(dc).Namespace("n").Get(ctx_, "db"); },
       "/apis/agent.quillmesh/v1alpha1/namespaces/n/databaseclusters/db"},
      {"names are escaped, not refused", [&] { (void)clientset_->CoreV1().Pods("a..b").Get(ctx_, "x y?"); },
       "/api/v1/namespaces/a..b/pods/x%20y%3F"},
  };
  for (const auto& c : cases) {
    // Taking the count first proves that this case sent exactly one request. Without it, a call
    // that sent nothing would be compared with the URL of the case before.
    size_t before = transport_->Count();
    c.call();
    ASSERT_EQ(transport_->Count(), before + 1) << c.name;
    EXPECT_EQ(LastUrl(), kHost + c.want) << c.name;
  }
  // This is the request of the last case, a plain get, so it shows the headers that come from an
  // untouched configuration: the JSON accept type and the default user agent.
  HttpRequest last = transport_->Requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.headers.Get("Accept"), "application/json");
  EXPECT_EQ(last.headers.Get("User-Agent"), DefaultUserAgent());
  EXPECT_TRUE(last.body.empty());
}

// A path inside the host comes before the API path, for typed and dynamic clients alike.
TEST_F(RestTest, HostPathPrefixIsKept) {
  // The trailing slash must not be doubled: "/k8s/" joined with the api path gives
  // "/k8s/apis/apps/v1/...".
  config_.host = "http://proxy:8080/k8s/";
  auto cs = *Clientset::NewForConfig(config_);
  (void)cs->AppsV1().ReplicaSets("a").Get(ctx_, "r");
  EXPECT_EQ(LastUrl(), "http://proxy:8080/k8s/apis/apps/v1/namespaces/a/replicasets/r");
  // The core group takes the other branch, "/api" in place of "/apis", behind the same prefix.
  auto dyn = *DynamicClient::NewForConfig(config_);
  (void)dyn->Resource({"", "v1", "pods"}).List(ctx_);
  EXPECT_EQ(LastUrl(), "http://proxy:8080/k8s/api/v1/pods");

  // Each step leaves one thing wrong. The host is valid while the transport is missing, and then
  // the transport is set while the host is empty.
  RestConfig bad;
  bad.host = "http://localhost:00000";
  EXPECT_EQ(RestClient::New(bad).error().Message(), "a transport is required");
  bad.transport = transport_;
  bad.host = "";
  EXPECT_FALSE(RestClient::New(bad).has_value());
}

// Path parts that would change the shape of the URL have to fail with an exact message before
// anything is sent. The dot checks look at the whole segment, so "../secrets" and "x/../y" are
// reported for their slash alone, while "a/%" lists both of its problems. An empty name reads
// differently in the two clients.
TEST_F(RestTest, PathSegmentValidation) {
  struct Case {
    std::string name;
    std::function<Result<ObjectPtr>()> call;
    std::string want;
  } cases[] = {
      {"slash in namespace", [&] { return clientset_->CoreV1().Pods("a/b").Get(ctx_, "x"); },
       R"(invalid namespace "a/b": [may not contain '/'])"},
      {"dot-dot namespace", [&] { return clientset_->CoreV1().Pods("..").Get(ctx_, "x"); },
       R"(invalid namespace "..": [may not be '..'])"},
      {"dot namespace", [&] { return clientset_->CoreV1().Pods(".").Get(ctx_, "x"); },
       R"(invalid namespace ".": [may not be '.'])"},
      {"escaped namespace", [&] { return clientset_->CoreV1().Pods("..%2Fsecrets").Get(ctx_, "x"); },
       R"(invalid namespace "..%2Fsecrets": [may not contain '%'])"},
      {"both", [&] { return clientset_->CoreV1().Pods("a/%").Get(ctx_, "x"); },
       R"(invalid namespace "a/%": [may not contain '/' may not contain '%'])"},
      {"empty name", [&] { return clientset_->CoreV1().Pods("a").Get(ctx_, ""); }, "resource name may not be empty"},
      {"name with path", [&] { return clientset_->AppsV1().Deployments("a").Get(ctx_, "../secrets"); },
       R"(invalid resource name "../secrets": [may not contain '/'])"},
      {"dot-dot name", [&] { return clientset_->CoreV1().Nodes().Get(ctx_, ".."); },
       R"(invalid resource name "..": [may not be '..'])"},
      {"dynamic empty name", [&] { return dynamic_->Resource({"", "v1", "pods"}).Namespace("a").Get(ctx_, ""); },
       "name is required"},
      {"dynamic bad namespace",
       [&] { return dynamic_->Resource({"", "v1", "pods"}).Namespace("x/../y").Get(ctx_, "p"); },
       R"(invalid namespace "x/../y": [may not contain '/'])"},
      {"dynamic bad resource", [&] { return dynamic_->Resource({"", "v1", "pods/x"}).Get(ctx_, "p"); },
       R"(invalid resource "pods/x": [may not contain '/'])"},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    // Stops at the first call that succeeds, because error() below needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Lists and log reads report the same kind of message as the gets above, though they return
  // other result types.
  auto list = dynamic_->Resource({"", "v1", "pods"}).Namespace("%").List(ctx_);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), R"(invalid namespace "%": [may not contain '%'])");
  auto logs = clientset_->CoreV1().Pods("a").GetLogs("..", {}).DoRaw(ctx_);
  EXPECT_EQ(logs.error().Message(), R"(invalid resource name "..": [may not be '..'])");
  EXPECT_EQ(transport_->Count(), 0u);  // nothing invalid was ever sent
  // Dots inside a longer name are fine; only a segment that is exactly "." or ".." is rejected.
  EXPECT_TRUE(IsValidPathSegmentName("a..b").empty());
}

// Follows a response through decoding: a good object, an error described by a Status body, an
// error made from the status code alone, and a 200 that still fails.
TEST_F(RestTest, DecodesSuccessAndStatusErrors) {
  auto pods = clientset_->CoreV1().Pods("shop");

  // The body names no kind, so "Pod" has to come from the kind the typed client expects.
  AnswerWith(200, R"({"metadata":{"name":"web","namespace":"shop"}})");
  auto pod = pods.Get(ctx_, "web");
  ASSERT_TRUE(pod.has_value()) << pod.error().Message();
  EXPECT_EQ((*pod)->Kind(), "Pod");
  // Compares addresses, which works because kinds::Pod() gives the one registered description of
  // the kind.
  EXPECT_EQ((*pod)->Typed(), &kinds::Pod());

  // Success is not limited to 200: a 206 with an object decodes too.
  AnswerWith(206, R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web"}})");
  EXPECT_TRUE(pods.Get(ctx_, "web").has_value());

  // A Status body supplies the message only when it is a failure. The 404 whose Status says
  // "Success" gets the generic text, as do the plain-text 404 and the 503 with "{}". Conversely, a
  // failure Status is returned as an error even under code 200. The 500 case shows the body
  // trimmed from "  boom  " to "boom", and the 302 shows that a redirect ends as an error.
  struct Case {
    int code;
    std::string body;
    std::string content_type;
    std::string want;
    // Null where the case has no predicate to check and the message alone is compared.
    bool (*pred)(const Error&);
  } cases[] = {
      {404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,)"
            R"("message":"pods \"web\" not found"})",
       "application/json", R"(pods "web" not found)", IsNotFound},
      {404, "404 page not found\n", "text/plain; charset=utf-8",
       "the server could not find the requested resource (get pods web)", IsNotFound},
      {404, R"({"kind":"Status","apiVersion":"v1","status":"Success"})", "application/json",
       "the server could not find the requested resource (get pods web)", IsNotFound},
      {500, "  boom  ", "text/plain",
       R"(an error on the server ("boom") has prevented the request from succeeding (get pods web))",
       IsInternalError},
      {503, "{}", "application/json", "the server is currently unable to handle the request (get pods web)",
       IsServiceUnavailable},
      {302, "", "", "the server responded with the status code 302 but did not return more information (get pods web)",
       nullptr},
      {200, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Forbidden","code":403,"message":"no"})",
       "application/json", "no", IsForbidden},
      {200, "", "application/json", "0-length response with status code: 200 and content type: application/json",
       nullptr},
      {200, "hello", "text/plain", "serializer for text/plain doesn't exist", nullptr},
  };
  for (const auto& c : cases) {
    AnswerWith(c.code, c.body, c.content_type);
    auto got = pods.Get(ctx_, "web");
    ASSERT_FALSE(got.has_value()) << c.code << " " << c.body;
    EXPECT_EQ(got.error().Message(), c.want) << c.code << " " << c.body;
    if (c.pred) {
      // The extra wrapping checks that the predicates find the Status behind added context, as
      // callers that wrap errors depend on it.
      EXPECT_TRUE(c.pred(Wrap(got.error(), "ctx"))) << c.want;
    }
  }
}

// Covers three points of failure: the transport refuses, the context has already ended, and the
// body breaks off while it is read.
TEST_F(RestTest, TransportFailuresAreWrappedLikeTheHttpClient) {
  Error cause("connection refused");
  Answer([&]() -> Result<HttpResponse> { return Fail(cause); });
  auto got = clientset_->CoreV1().Pods("shop").Get(ctx_, "web");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            R"(Get "http://localhost:00000/api/v1/namespaces/shop/pods/web": connection refused)");
  // The wrapping must keep the cause reachable and not just copy its text.
  EXPECT_TRUE(Is(got.error(), cause));

  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the request must end before it reaches the transport; the
  // unchanged count below proves that. The message still carries the method and URL prefix.
  cancel();
  size_t before = transport_->Count();
  auto list = dynamic_->Resource({"", "v1", "pods"}).List(cctx);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(), R"(Get "http://localhost:00000/api/v1/pods": context canceled)");
  EXPECT_TRUE(Is(list.error(), ErrCanceled()));
  EXPECT_EQ(transport_->Count(), before);

  // A body that fails while it is read.
  Answer([]() -> Result<HttpResponse> {
    // Hands out the start of a JSON object and then an error. The caller must see the read error
    // and not a parse error about the cut-off text.
    auto body = std::make_unique<testing::PipeBody>();
    body->Write("{\"kind\":");
    body->FailWith(Error("reset by peer"));
    // Supplies the 200 status and headers; the body is then swapped for the failing one.
    HttpResponse resp = MakeResponse(200, "");
    resp.body = std::move(body);
    return resp;
  });
  auto partial = clientset_->CoreV1().Pods("shop").Get(ctx_, "web");
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().Message(),
            "unexpected error when reading response body. Please retry. Original error: reset by peer");
}

// Raw reads skip decoding, so text/plain, which a get cannot decode, comes back byte for byte.
TEST_F(RestTest, DoRawKeepsTheBodyOrMakesAnUnstructuredError) {
  AnswerWith(200, "line 1\nline 2\n", "text/plain");
  auto logs = clientset_->CoreV1().Pods("shop").GetLogs("web", {}).DoRaw(ctx_);
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs, "line 1\nline 2\n");

  // The standard client does not read a Status out of a raw answer.
  AnswerWith(404, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NotFound","code":404,)"
                  R"("message":"pods \"web\" not found"})");
  // The same answer through a get reads 'pods "web" not found'. Here the text comes from code 404,
  // and it names the pod without the log subresource.
  logs = clientset_->CoreV1().Pods("shop").GetLogs("web", {}).DoRaw(ctx_);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().Message(), "the server could not find the requested resource (get pods web)");
  EXPECT_TRUE(IsNotFound(logs.error()));

  // The server's own words must not be lost: they are kept as the first cause in the details of
  // the generated Status.
  AnswerWith(400, "container \"x\" is not valid for pod web", "text/plain");
  logs = clientset_->CoreV1().Pods("shop").GetLogs("web", {}).DoRaw(ctx_);
  EXPECT_TRUE(IsBadRequest(logs.error()));
  auto st = StatusOf(logs.error());
  // Each part may be absent, so all three are checked before causes[0] is read.
  ASSERT_TRUE(st && st->details && !st->details->causes.empty());
  EXPECT_EQ(st->details->causes[0].message, "container \"x\" is not valid for pod web");
}

// Checks which kind a list and its items get when the body leaves it out, and that paging data
// survives.
TEST_F(RestTest, ListsDefaultKindsAndKeepMetadata) {
  // Neither the list nor its item names a kind. For configmaps both can be filled in, as
  // "ConfigMapList" and "ConfigMap".
  AnswerWith(200, R"({"metadata":{"resourceVersion":"9","continue":"next"},"items":[{"metadata":{"name":"a"}}]})");
  auto list = dynamic_->Resource({"", "v1", "configmaps"}).List(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->kind, "ConfigMapList");
  EXPECT_EQ(list->metadata.continue_token, "next");
  EXPECT_EQ(list->metadata.resource_version, "9");
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0]->Kind(), "ConfigMap");
  EXPECT_EQ(list->items[0]->Typed(), nullptr);  // dynamic lists stay generic

  // The answer from above is still installed, but widgets is not a registered resource, so nothing
  // can supply the missing list kind.
  auto unknown = dynamic_->Resource({"example.com", "v1", "widgets"}).List(ctx_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Object 'Kind' is missing in the list response");

  // Once the list names itself, even an unregistered kind works: the item's kind is "WidgetList"
  // without "List", and its version is the list's.
  AnswerWith(200, R"({"kind":"WidgetList","apiVersion":"example.com/v1","items":[{"metadata":{"name":"w"}}]})");
  auto widgets = dynamic_->Resource({"example.com", "v1", "widgets"}).List(ctx_);
  ASSERT_TRUE(widgets.has_value());
  EXPECT_EQ(widgets->items[0]->Kind(), "Widget");
  EXPECT_EQ(widgets->items[0]->APIVersion(), "example.com/v1");

  AnswerWith(200, R"({"kind":"JobList","apiVersion":"batch/v1","items":[{"metadata":{"name":"j"}}]})");
  auto jobs = clientset_->BatchV1().Jobs("").List(ctx_);
  ASSERT_TRUE(jobs.has_value());
  // A typed client converts each item, unlike the dynamic lists above, whose items have no typed
  // kind.
  EXPECT_EQ(jobs->items[0]->Typed(), &kinds::Job());

  // A Status in place of a list has to come back as its error and not as an empty list.
  AnswerWith(410, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Expired","code":410,)"
                  R"("message":"too old resource version"})");
  auto expired = dynamic_->Resource({"", "v1", "pods"}).List(ctx_);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(IsResourceExpired(expired.error()));
  EXPECT_EQ(expired.error().Message(), "too old resource version");
}

// A dynamic list's items stay generic but carry the typed form their kind converts them to,
// made from the list's own tree: converting an item later gives that form without parsing the
// item again, and it is what the conversion of the item's text gives.
TEST_F(RestTest, DynamicListItemsCarryTheirTypedForms) {
  // The first item names kind and version, the second names neither, and the third names only its
  // kind.
  AnswerWith(200, R"({"kind":"ServiceList","apiVersion":"v1","items":[)"
                  R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"a","namespace":"n"},"spec":{"type":"ClusterIP"}},)"
                  R"({"metadata":{"name":"b"}},)"
                  R"({"kind":"Service","metadata":{"name":"c"}}]})");
  auto list = dynamic_->Resource({"", "v1", "services"}).List(ctx_);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->items.size(), 3u);
  // Items 0 and 2 name their own kind, which is what lets them carry a typed form.
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const ObjectPtr& item = list->items[i];
    EXPECT_EQ(item->Typed(), nullptr);
    ASSERT_NE(item->TypedForm(), nullptr);
    EXPECT_EQ(item->TypedForm()->Typed(), &kinds::Service());
    auto converted = ToTyped(item, kinds::Service());
    ASSERT_TRUE(converted.has_value());
    // Equal pointers show that the conversion returned the form already attached and did not build
    // a second one.
    EXPECT_EQ(converted->get(), item->TypedForm().get());
    // The same as a conversion of the item's text.
    auto reparsed = ToTyped(*Object::Parse(item->Text()), kinds::Service());
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ((*converted)->Text(), (*reparsed)->Text());
    EXPECT_EQ((*converted)->Kind(), "Service");
    // Item 2 has no version in its text, so this "v1" comes from the list.
    EXPECT_EQ((*converted)->APIVersion(), "v1");
  }
  // An item whose kind the list supplied is converted from its text when asked.
  EXPECT_EQ(list->items[1]->Kind(), "Service");
  EXPECT_EQ(list->items[1]->TypedForm(), nullptr);
}

// Opening a watch takes a 200 and a content type that can be read as a stream; other answers must
// fail at the call, not at the first event.
TEST_F(RestTest, WatchOpensAStreamOrFails) {
  Answer([] {
    // One event on one line. Its object names no kind, so the expected kind of the typed client
    // fills it in.
    return MakeResponse(200, "{\"type\":\"ADDED\",\"object\":{\"metadata\":{\"name\":\"p\"}}}\n");
  });
  auto w = clientset_->CoreV1().Pods("").Watch(ctx_, {});
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kAdded);
  EXPECT_EQ(ev->object->Typed(), &kinds::Pod());
  // The body has ended after the single event, so there is nothing more to return.
  EXPECT_FALSE((*w)->Next().has_value());

  AnswerWith(410, R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"Gone","code":410,"message":"gone"})");
  auto gone = clientset_->CoreV1().Pods("").Watch(ctx_, {});
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(IsGone(gone.error()));

  // A 201 is a success for ordinary calls but does not open a watch. The error quotes the full
  // URL, including the watch=true that the call added.
  AnswerWith(201, "{}");
  auto odd = dynamic_->Resource({"", "v1", "pods"}).Watch(ctx_, {});
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "for request http://localhost:00000/api/v1/pods?watch=true, got status: 201");

  // The status is right here, so only the content type can be the cause of the failure.
  AnswerWith(200, "x", "text/plain");
  auto text = dynamic_->Resource({"", "v1", "pods"}).Watch(ctx_, {});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "no stream serializers registered for text/plain");
}

}  // namespace
}  // namespace velka::kube
