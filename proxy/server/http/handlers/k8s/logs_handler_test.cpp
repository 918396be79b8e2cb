// The pod-log endpoint: option building and line processing on their own, then the handler
// through the real REST server and agent manager, with the agent's cluster played by the test
// over the agent's channel.

#include "proxy/server/http/handlers/k8s/logs_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "kubernetes/kube/errors.h"
#include "kubernetes/testing/fake_agent.h"
#include "proxy/agent/client/client_test_util.h"
#include "proxy/server/http/http_server.h"
#include "proxy/testing/list_road.h"
#include "proxy/testing/rest_server.h"
#include "shared/base/encoding.h"
#include "shared/http/router.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers::k8s {
namespace {

using namespace std::chrono_literals;

// Sets the query both raw and parsed and passes null as the last argument, which is enough because
// the functions under test only read parameters and write no answer.
std::unique_ptr<RequestContext> QueryRequest(std::string_view raw_query) {
  Request r;
  r.method = "GET";
  r.path = "/k8s/logs";
  r.raw_query = std::string(raw_query);
  r.query = ParseQuery(raw_query);
  return std::make_unique<RequestContext>(std::move(r), Context::Background(), nullptr);
}

// An unparsable text is recorded as a failure and gives a default time, so a typing error in a
// table does not abort the whole test.
Time At(std::string_view text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time());
}

// ---- option building

TEST(BuildPodLogOptions, OptionsAsSent) {
  struct Case {
    std::string query;
    bool has_regex;
    std::string want;  // appliedOptions as JSON text, or the error text
    // Decides how `want` is read: as the options' JSON text, or as the complete error message.
    bool fails = false;
  };
  // Some rows depend on details of the encoding and the rules. "%2B7" is an escaped plus, because
  // a bare one would decode to a blank. "05:04:05.9+02:00" loses its fraction and moves to UTC,
  // giving 03:04:05Z. The rows with sinceSeconds or sinceTime show no tailLines, because a start
  // of the window switches the default off. "tailLines=abc" passes with a regex because it is not
  // even parsed.
  const std::vector<Case> cases = {
      {"", false, R"({"tailLines":200})"},
      {"container=app", false, R"({"container":"app","tailLines":200})"},
      {"tailLines=10000&limitBytes=5000000", false, R"({"tailLines":5000,"limitBytes":1048576})"},
      {"tailLines=0&limitBytes=0", false, R"({"tailLines":0,"limitBytes":0})"},
      {"tailLines=%2B7", false, R"({"tailLines":7})"},
      {"sinceSeconds=60", false, R"({"sinceSeconds":60})"},
      {"sinceSeconds=99999999999", false, R"({"sinceSeconds":99999999999})"},
      {"sinceTime=2024-01-02T03:04:05.678Z&timestamps=true", false,
       R"({"sinceTime":"2024-01-02T03:04:05Z","timestamps":true})"},
      {"sinceTime=2024-01-02T05:04:05.9%2B02:00", false, R"({"sinceTime":"2024-01-02T03:04:05Z"})"},
      {"sinceTime=2024-01-02T03:04:05Z&tailLines=3", false, R"({"sinceTime":"2024-01-02T03:04:05Z","tailLines":3})"},
      {"previous=T&timestamps=1", false, R"({"previous":true,"timestamps":true,"tailLines":200})"},
      {"previous=False&timestamps=0", false, R"({"tailLines":200})"},
      {"previous=&follow=", false, R"({"tailLines":200})"},
      {"follow=false", false, R"({"tailLines":200})"},
      // With a filter, tailLines is neither read nor defaulted.
      {"tailLines=abc", true, R"({})"},
      {"tailLines=10", true, R"({})"},
      {"limitBytes=64", true, R"({"limitBytes":64})"},

      {"tailLines=-1", false, "invalid tailLines: must be positive", true},
      {"limitBytes=-5", false, "invalid limitBytes: must be positive", true},
      {"limitBytes=12x", false, R"(invalid limitBytes: parsing "12x": invalid syntax)", true},
      {"sinceSeconds=99999999999999999999", false,
       R"(invalid sinceSeconds: parsing "99999999999999999999": value out of range)", true},
      {"sinceSeconds=-", false, R"(invalid sinceSeconds: parsing "-": invalid syntax)", true},
      {"sinceTime=yesterday", false, "invalid sinceTime: unsupported timestamp format: yesterday", true},
      {"previous=maybe", false, R"(invalid previous: parsing "maybe": invalid syntax)", true},
      {"timestamps=yes", false, R"(invalid timestamps: parsing "yes": invalid syntax)", true},
      {"follow=true", false, "follow is not supported", true},
      {"follow=yes", false, R"(invalid follow: parsing "yes": invalid syntax)", true},
      // The first failing option wins, in the order of building.
      {"follow=true&tailLines=-1&previous=x", false, R"(invalid previous: parsing "x": invalid syntax)", true},
      {"follow=true&tailLines=-1", false, "invalid tailLines: must be positive", true},
  };
  for (const auto& c : cases) {
    auto req = QueryRequest(c.query);
    auto got = buildPodLogOptions(*req, c.has_regex);
    if (c.fails) {
      // Fatal, because reading the error of a successful result on the next line would not be
      // valid.
      ASSERT_FALSE(got.has_value()) << c.query;
      EXPECT_EQ(got.error().Message(), c.want) << c.query;
    } else {
      ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().Message();
      // Compares the text and not the parsed value, so left-out members and the order of the keys
      // are checked as well.
      EXPECT_EQ(DumpJson(podLogOptionsJSON(*got)), c.want) << c.query;
    }
  }
}

TEST(BuildPodLogOptions, IntegerBounds) {
  // The largest value, the smallest, one above the largest, and a negative zero.
  auto req = QueryRequest("a=9223372036854775807&b=-9223372036854775808&c=9223372036854775808&d=-0");
  auto a = parsePositiveInt64(*req, "a", 0);
  ASSERT_TRUE(a.has_value());
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**a, INT64_MAX);
  auto b = parsePositiveInt64(*req, "b", 0);
  ASSERT_FALSE(b.has_value());
  // The smallest value parses without overflow and is refused only for being below zero, so the
  // message is not the range one.
  EXPECT_EQ(b.error().Message(), "must be positive");
  auto c = parsePositiveInt64(*req, "c", 0);
  ASSERT_FALSE(c.has_value());
  // One above the largest value is caught while parsing, before any comparison with `max`.
  EXPECT_EQ(c.error().Message(), R"(parsing "9223372036854775808": value out of range)");
  // The sign of "-0" is lost in parsing, so it is not below zero; and `max` only lowers a value,
  // it does not raise 0 to 5.
  auto d = parsePositiveInt64(*req, "d", 5);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(**d, 0);
  auto absent = parsePositiveInt64(*req, "missing", 5);
  // Absence is a success with nothing inside, which is how callers tell it from a bad value.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// ---- records

TEST(PodLogsRecords, JsonKeysAndOmission) {
  PodLogsResponse ok;
  // logs, appliedOptions and truncated are written even when they are empty or false; only
  // lastTimestamp is left out.
  EXPECT_EQ(DumpJson(ok.ToJson()), R"({"logs":"","appliedOptions":{},"truncated":false})");
  ok.Logs = "a\n";
  ok.AppliedOptions.Container = "app";
  // A tail of 0 is a set value and has to appear in the JSON, unlike one that was never set.
  ok.AppliedOptions.TailLines = 0;
  ok.Truncated = true;
  ok.LastTimestamp = "2024-01-02T03:04:05.5Z";
  EXPECT_EQ(DumpJson(ok.ToJson()),
            R"({"logs":"a\n","appliedOptions":{"container":"app","tailLines":0},"truncated":true,)"
            R"("lastTimestamp":"2024-01-02T03:04:05.5Z"})");

  PodLogsErrorResponse failed;
  failed.Error = "boom";
  // With only the message filled in, no key for the pod appears, which is the shape of the answer
  // when the pod could not be read.
  EXPECT_EQ(DumpJson(failed.ToJson()), R"({"error":"boom"})");
  failed.PodPhase = "Pending";
  failed.Conditions = Json::parse(R"([{"type":"Ready","status":"False"}])");
  failed.Container = Json::parse(R"({"name":"app","ready":false})");
  EXPECT_EQ(DumpJson(failed.ToJson()),
            R"({"error":"boom","podPhase":"Pending","conditions":[{"type":"Ready","status":"False"}],)"
            R"("container":{"name":"app","ready":false}})");
}

// The pod also has a status for an init container, to show that this list is not searched: asking
// for "init" gives the first regular one, just as the unknown name "ghost" does.
TEST(SelectContainerStatus, NamedElseFirst) {
  auto pod = kube::Object::FromJson(Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},
      "status":{"containerStatuses":[{"name":"app","restartCount":1},{"name":"side","restartCount":2}],
                "initContainerStatuses":[{"name":"init"}]}})"));
  ASSERT_TRUE(pod.has_value());
  // Has a status but no containerStatuses, the case where even the fallback finds nothing.
  auto bare = kube::Object::FromJson(Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},
      "status":{"phase":"Pending"}})"));
  ASSERT_TRUE(bare.has_value());
  struct Case {
    const kube::Object* pod;
    std::string container;
    // The two regular statuses have different names, so comparing the name is enough to see which
    // one was picked.
    std::string want;  // the status's name, "" for none
  } cases[] = {
      {pod->get(), "side", "side"}, {pod->get(), "", "app"},      {pod->get(), "ghost", "app"},
      {pod->get(), "init", "app"},  {bare->get(), "app", ""},     {nullptr, "app", ""},
  };
  for (const auto& c : cases) {
    auto got = selectContainerStatus(c.pod, c.container);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.container;
    } else {
      ASSERT_TRUE(got.has_value()) << c.container;
      EXPECT_EQ((*got)["name"], c.want) << c.container;
    }
  }
}

TEST(StatusCodeForLogError, KubernetesClassification) {
  // Makes an error from a reason and a code with a fixed message, so the classification cannot be
  // resting on the text.
  auto status = [](std::string reason, int code) {
    kube::ApiStatus s;
    s.status = "Failure";
    s.reason = std::move(reason);
    s.code = code;
    s.message = "x";
    return kube::NewStatusError(s);
  };
  // The wrapped rows show that added context does not hide the kind of an error. ServerTimeout
  // comes with code 500 and still expects 504, so there the reason has to win over the code. The
  // last row is a plain error without any Kubernetes status and falls to 500.
  struct Case {
    std::optional<Error> err;
    int want;
  } cases[] = {
      {std::nullopt, 200},
      {Wrap(ErrCanceled(), "request failed"), 408},
      {Wrap(ErrDeadlineExceeded(), "request failed"), 504},
      {status("BadRequest", 400), 400},
      {status("Unauthorized", 401), 401},
      {Wrap(status("Forbidden", 403), "failed"), 403},
      {status("NotFound", 404), 404},
      {status("Conflict", 409), 409},
      {status("TooManyRequests", 429), 429},
      {status("ServiceUnavailable", 503), 503},
      {status("Timeout", 504), 504},
      {status("ServerTimeout", 500), 504},
      {status("InternalError", 500), 500},
      // A reason outside the standard set is classified by the code.
      {status("SomethingNew", 404), 404},
      {kube::NewGenericServerResponse(403, "GET", {"", "pods"}, "p", "", 0, true), 403},
      {Error("shared client not available for agent a1"), 500},
  };
  for (const auto& c : cases) {
    // The error is optional, so its message is read only when there is one.
    EXPECT_EQ(statusCodeForLogError(c.err), c.want) << (c.err ? c.err->Message() : "none");
  }
}

// ---- line processing

TEST(LogTimestamps, ParseConsumeAndStrip) {
  auto empty = parseRFC3339Flexible("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty timestamp");
  // A blank in place of the T is refused, and the message repeats the whole text.
  auto bad = parseRFC3339Flexible("2024-01-02 03:04:05Z");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported timestamp format: 2024-01-02 03:04:05Z");
  auto nano = parseRFC3339Flexible("2024-01-02T03:04:05.123456789+01:00");
  ASSERT_TRUE(nano.has_value());
  // Compared in nanoseconds, so both the offset (03:04 at +01:00 is 02:04 UTC) and all nine digits
  // of the fraction have to survive.
  EXPECT_EQ(nano->UnixNano(), At("2024-01-02T02:04:05.123456789Z").UnixNano());

  struct ConsumeCase {
    std::string line;
    std::string token;
    // The token's length plus the blanks after it: in the first row 24 characters and two blanks
    // make 26, in the second 20 and three make 23. A carriage return ends the token but is not
    // counted, so that row stays at 20. Rows expecting 0 include a leading blank, a lower-case t
    // and a fraction of ten digits.
    size_t consumed;
  } consume[] = {
      {"2024-01-02T03:04:05.678Z  hello", "2024-01-02T03:04:05.678Z", 26},
      {"2024-01-02T03:04:05Z\t \thello", "2024-01-02T03:04:05Z", 23},
      {"2024-01-02T03:04:05Z\r", "2024-01-02T03:04:05Z", 20},
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", 20},
      {"2024-01-02T03:04:05-07:00 x", "2024-01-02T03:04:05-07:00", 26},
      {" 2024-01-02T03:04:05Z x", "", 0},
      {"2024-01-02t03:04:05Z x", "", 0},
      {"2024-01-02T03:04:05.1234567891Z x", "", 0},
      {"INFO started", "", 0},
      {"", "", 0},
  };
  for (const auto& c : consume) {
    // The token is a view into the row's line, which outlives it here.
    auto [token, n] = consumeTimestamp(c.line);
    EXPECT_EQ(token, c.token) << c.line;
    EXPECT_EQ(n, c.consumed) << c.line;
  }

  // Unlike the consuming above, stripping accepts blanks before the timestamp and keeps them: in
  // the third row the first tab stays and the one after the timestamp goes.
  struct StripCase {
    std::string line;
    std::string want;
  } strip[] = {
      {"2024-01-02T03:04:05Z  word", "word"},
      {"  2024-01-02T03:04:05Z word", "  word"},
      {"\t2024-01-02T03:04:05.5Z\tx y", "\tx y"},
      {"2024-01-02T03:04:05Z", ""},
      {"plain line", "plain line"},
      {"  plain", "  plain"},
  };
  for (const auto& c : strip) EXPECT_EQ(stripTimestampFromLine(c.line), c.want) << c.line;
}

TEST(ProcessLogTimestamps, WindowFilterStripAndLineFeeds) {
  // The three lines fall within one second, so only their fractions can tell them apart; a window
  // in whole seconds would keep or drop them together.
  const std::string stamped =
      "2024-01-02T03:04:05.600Z a\n"
      "2024-01-02T03:04:05.678Z b\n"
      "2024-01-02T03:04:05.700Z c\n";
  struct Case {
    std::string name;
    std::string input;
    bool strip = false;
    std::optional<Time> since;
    std::optional<Time> until;
    // Empty for no filter, in which case a null pointer is passed.
    std::string regex;
    std::string want;
    // The expected last timestamp, empty when no line with one at its very start got through the
    // window.
    std::string last;
  };
  // The bound rows use the middle line's own time: as `since` it leaves only c, as `until` only a,
  // and b is dropped both times. In the " a$" row only the first line is returned, yet the last
  // timestamp is that of c, because it is recorded before the filter runs. The anchored pattern in
  // the next row matches although the output no longer has the timestamp, because stripping comes
  // last.
  const std::vector<Case> cases = {
      {"empty", "", false, {}, {}, "", "", ""},
      {"no final line feed", "one\ntwo", false, {}, {}, "", "one\ntwo", ""},
      {"final line feed", "one\ntwo\n", false, {}, {}, "", "one\ntwo\n", ""},
      {"empty middle line", "one\n\ntwo", false, {}, {}, "", "one\n\ntwo", ""},
      {"regex keeps the last line only", "one\ntwo", false, {}, {}, "two", "two", ""},
      {"regex keeps the first line only", "one\ntwo", false, {}, {}, "one", "one\n", ""},
      {"every stamped line", stamped, false, {}, {}, "", stamped, "2024-01-02T03:04:05.700Z"},
      {"strictly after since", stamped, false, At("2024-01-02T03:04:05.678Z"), {}, "",
       "2024-01-02T03:04:05.700Z c\n", "2024-01-02T03:04:05.700Z"},
      {"strictly before until", stamped, false, {}, At("2024-01-02T03:04:05.678Z"), "",
       "2024-01-02T03:04:05.600Z a\n", "2024-01-02T03:04:05.600Z"},
      {"lines without a timestamp pass the window", "plain\n" + stamped, false, At("2024-01-02T03:04:06Z"), {}, "",
       "plain\n", ""},
      {"a blank before the timestamp escapes the window but not the strip",
       "  2024-01-02T03:04:05.600Z word\n", true, At("2024-01-02T03:04:06Z"), {}, "", "  word\n", ""},
      {"a line dropped by the filter still sets the last timestamp", stamped, false, {}, {}, " a$",
       "2024-01-02T03:04:05.600Z a\n", "2024-01-02T03:04:05.700Z"},
      {"the filter sees the timestamp that the strip removes", stamped, true, {}, {}, "^2024-01-02T03:04:05\\.600Z",
       "a\n", "2024-01-02T03:04:05.700Z"},
      {"strip keeps the line feeds", "2024-01-02T03:04:05Z  x\r\n2024-01-02T03:04:06Z y", true, {}, {}, "",
       "x\r\ny", "2024-01-02T03:04:06Z"},
      {"the token is kept as written", "2024-01-02T05:04:05.10+02:00 x\n", false, {}, {}, "",
       "2024-01-02T05:04:05.10+02:00 x\n", "2024-01-02T05:04:05.10+02:00"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<re2::RE2> re;
    if (!c.regex.empty()) {
      re = std::make_unique<re2::RE2>(c.regex);
      ASSERT_TRUE(re->ok()) << c.name;
    }
    auto got = processLogTimestamps(c.input, c.strip, c.since, c.until, re.get());
    EXPECT_EQ(got.Logs, c.want) << c.name;
    EXPECT_EQ(got.LastTimestamp, c.last) << c.name;
  }
}

// ---- the endpoint over the real server

constexpr const char* kSecret = "logs-test-secret";

// The order of `containers` matters, since the first one is the handler's default. No status is
// set, so a test that needs one adds it to the result.
Json PodDoc(const std::string& ns, const std::string& name, const std::vector<std::string>& containers) {
  Json list = Json::array();
  for (const auto& c : containers) list.push_back({{"name", c}, {"image", "busybox"}});
  return Json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", "3"}}},
              {"spec", {{"containers", list}}}};
}

// The shape of a Kubernetes failure document; the client can take the kind of error from its
// reason and code.
Json StatusDoc(int code, const std::string& reason, const std::string& message) {
  return Json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"},
              {"message", message}, {"reason", reason},  {"code", code}};
}

// The agent's cluster: pods by "namespace/name", their log answers, and the log requests seen.
class LogCluster {
 public:
  // Replaces an earlier pod of the same namespace and name, so a test can change a pod between
  // requests.
  void SetPod(const Json& pod) {
    std::lock_guard lk(mu_);
    pods_[pod["metadata"]["namespace"].get<std::string>() + "/" + pod["metadata"]["name"].get<std::string>()] = pod;
  }
  // Any code may be given, so this also plays a failing log endpoint. The key is "namespace/name",
  // the same as the one Answer builds from the path.
  void SetLog(const std::string& key, int code, std::string text) {
    std::lock_guard lk(mu_);
    logs_[key] = {code, std::move(text)};
  }
  // The query of the last log request for `key` ("" when none came).
  std::string LastLogQuery(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = log_queries_.find(key);
    return it == log_queries_.end() ? "" : it->second;
  }
  // Counts over all pods and all tests of the suite, so a test has to compare with a number taken
  // before its own requests.
  size_t LogRequests() const {
    std::lock_guard lk(mu_);
    return log_requests_;
  }

  // The responder keeps a pointer to this cluster, so the cluster must outlive the stream's use of
  // it.
  void Serve(kclient::testing::FakeAgentStream& stream) {
    stream.SetResponder([this](kclient::testing::FakeAgentStream& s, const kclient::testing::WireMessage& w) {
      auto req = kclient::testing::ReadAPIRequest(w);
      // A message that is no API request is left without an answer.
      if (!req) return;
      auto [code, content_type, body] = Answer(req->path, req->query);
      kclient::testing::AnswerAPIRequest(s, w, *req, code, std::to_string(code), content_type, body);
    });
  }

 private:
  // Returns the status code, content type and body. The lock covers the whole call because log
  // requests change the counter and the stored query.
  std::tuple<int, std::string, std::string> Answer(const std::string& path, const std::string& query) {
    constexpr std::string_view kPods = "/api/v1/namespaces/";
    std::lock_guard lk(mu_);
    if (path.rfind(kPods, 0) == 0) {
      // /api/v1/namespaces/<ns>/pods/<name>[/log]
      std::vector<std::string> parts;
      size_t start = kPods.size();
      // Splits what follows the prefix at each slash: "shop/pods/web-0/log" gives four parts, and
      // without "/log" three. After the last part `start` is one past the size, which ends the
      // loop.
      while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
      }
      if (parts.size() >= 3 && parts[1] == "pods") {
        const std::string key = parts[0] + "/" + parts[2];
        if (parts.size() == 4 && parts[3] == "log") {
          // Counted and stored before the lookup, so requests that end in a failure are seen by
          // the tests as well.
          ++log_requests_;
          log_queries_[key] = query;
          if (auto it = logs_.find(key); it != logs_.end()) {
            // Sent as plain text whatever the code, so a stored 403 comes without a failure
            // document and the client has only the code to go by.
            return {it->second.first, "text/plain", it->second.second};
          }
          return {404, "application/json",
                  DumpJson(StatusDoc(404, "NotFound", "pods \"" + parts[2] + "\" not found"))};
        }
        if (parts.size() == 3) {
          if (auto it = pods_.find(key); it != pods_.end()) return {200, "application/json", DumpJson(it->second)};
          return {404, "application/json",
                  DumpJson(StatusDoc(404, "NotFound", "pods \"" + parts[2] + "\" not found"))};
        }
      }
    }
    // The informers' lists: nothing in them.
    auto [api_version, kind] = agentclient::testing::FakeCluster::ListKindOf(path);
    // Other paths end here too, such as a list of pods, whose path has fewer than three parts
    // after the prefix.
    return {200, "application/json",
            DumpJson(Json{{"apiVersion", api_version},
                          {"kind", kind},
                          {"metadata", {{"resourceVersion", "1"}}},
                          {"items", Json::array()}})};
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Json> pods_;
  std::map<std::string, std::pair<int, std::string>> logs_;
  // Keeps only the latest query of each pod, so a test has to look before its next request to the
  // same pod.
  std::map<std::string, std::string> log_queries_;
  size_t log_requests_ = 0;
};

// One server, agent manager and connected agent for the whole suite; each test uses pods of its
// own. The agent's cluster answers pod reads and log requests, which the list road's clusters
// do not, so the agent is connected here over a channel of the test's own.
struct Environment {
  std::unique_ptr<velka::testing::ListRoad> road;
  std::unique_ptr<velka::testing::RestServer> server;
  std::string agent;    // connected, its cluster served by `cluster`
  std::string offline;  // stored, never connected
  LogCluster cluster;
  kclient::testing::FakeAgent fake;
};

class LogsEndpointTest : public ::testing::Test {
 protected:
  // The order matters: the agents are stored first, the responder is in place before the channel
  // is handed to the manager, and the agent is marked connected only once it has the channel. The
  // server is built last, on the road's manager.
  static void SetUpTestSuite() {
    // Assigned before the first assertion, so that a setup which stops halfway leaves
    // TearDownTestSuite something to take down.
    env_ = new Environment();
    env_->road = std::make_unique<velka::testing::ListRoad>();
    ASSERT_TRUE(env_->road->Ok());
    const auto& manager = env_->road->Manager();
    env_->agent = "logs-agent";
    env_->offline = "logs-offline";
    ASSERT_TRUE(env_->road->StoreAgent(env_->agent));
    // Gets no channel and is not marked connected, so reads through this agent are expected to
    // fail.
    ASSERT_TRUE(env_->road->StoreAgent(env_->offline));
    env_->fake = kclient::testing::NewFakeAgent(env_->agent);
    env_->cluster.Serve(*env_->fake.stream);
    manager->SetAgentChannel(env_->agent, env_->fake.channel);
    env_->road->Clients()->SetAgentConnected(env_->agent);

    env_->server = std::make_unique<velka::testing::RestServer>(manager.get(), kSecret);
    // Shared, because the route's function holds on to the handler after this method has returned.
    auto handler = std::make_shared<const LogsHandler>(NewLogsHandler(manager.get()));
    env_->server->Server().SetExtraRoutesForTesting([handler](RouterGroup& api) {
      // The route table's own row serves when it is there; until then the test adds it.
      if (!static_cast<Engine&>(api).Lookup("GET", "/k8s/logs")) {
        api.GET("/k8s/logs", [handler](RequestContext& c) { handler->Handle(c); });
      }
    });
    ASSERT_TRUE(env_->server->Start());
  }

  static void TearDownTestSuite() {
    if (env_ == nullptr) return;
    // Missing when the setup stopped early, like the stream below, so both are checked before use.
    if (env_->server) {
      EXPECT_TRUE(env_->server->Stop());
    }
    // The server goes before the road, because it was built with a bare pointer to the road's
    // manager. The stream is ended before the environment is deleted, because its responder points
    // to the cluster in there.
    env_->server.reset();
    env_->road.reset();
    if (env_->fake.stream) env_->fake.stream->End("test over");
    delete env_;
    env_ = nullptr;
  }

  // A fatal failure here keeps the test's body from running, so the tests can use the environment
  // without checks of their own.
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    ASSERT_NE(env_->server, nullptr);
    ASSERT_NE(env_->server->Port(), 0);
  }

  struct Answer {
    int status = 0;
    Json body;
    // The answer as received, for comparisons that include the order of keys and for failure
    // messages.
    std::string text;
  };
  // GET /k8s/logs for the connected agent's pod with the extra query.
  static Answer Logs(const std::string& ns, const std::string& pod, const std::string& extra = "",
                     const std::string& agent = "") {
    // An empty agent means the connected one. The ids are escaped here, but `extra` is appended as
    // it is, so the caller has to escape values in it that contain special characters.
    std::string target = "/k8s/logs?agentID=" + QueryEscape(agent.empty() ? env_->agent : agent) +
                         "&namespace=" + QueryEscape(ns) + "&pod=" + QueryEscape(pod);
    if (!extra.empty()) target += "&" + extra;
    return Get(target);
  }
  static Answer Get(const std::string& target) {
    auto r = env_->server->Do("GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    if (!r) return {};
    // Checked for error answers as well, so every status the tests provoke has to come with a JSON
    // body.
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8") << target;
    auto body = ParseJson(r->body);
    EXPECT_TRUE(body.has_value()) << r->body;
    // A body that does not parse becomes null here, after the failure has been recorded.
    return {r->status, body.value_or(Json()), r->body};
  }

  static Environment* env_;
};
Environment* LogsEndpointTest::env_ = nullptr;

// Two containers make the choice visible, and the answer is compared as text so that its keys and
// their order are fixed.
TEST_F(LogsEndpointTest, DefaultsPickTheFirstContainer) {
  env_->cluster.SetPod(PodDoc("shop", "web-0", {"app", "sidecar"}));
  env_->cluster.SetLog("shop/web-0", 200, "starting\nready\n");
  auto r = Logs("shop", "web-0");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.text, R"({"logs":"starting\nready\n","appliedOptions":{"container":"app","tailLines":200},)"
                    R"("truncated":false})");
  // What the cluster was really asked, which shows that the chosen container and the default tail
  // go out with the request and are not just reported.
  EXPECT_EQ(env_->cluster.LastLogQuery("shop/web-0"), "container=app&tailLines=200");

  // A named container is sent as it is, without reading the pod.
  r = Logs("shop", "web-0", "container=sidecar&previous=true");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["appliedOptions"], Json::parse(R"({"container":"sidecar","previous":true,"tailLines":200})"));
  EXPECT_EQ(env_->cluster.LastLogQuery("shop/web-0"), "container=sidecar&previous=true&tailLines=200");
}

TEST_F(LogsEndpointTest, SubSecondWindowAndReadingOn) {
  env_->cluster.SetPod(PodDoc("shop", "clock-0", {"app"}));
  env_->cluster.SetLog("shop/clock-0", 200,
                       "2024-01-02T03:04:05.600Z a\n"
                       "2024-01-02T03:04:05.678Z b\n"
                       "2024-01-02T03:04:05.700Z c\n"
                       "2024-01-02T03:04:06.100Z d\n");
  auto r = Logs("shop", "clock-0", "timestamps=true&sinceTime=2024-01-02T03:04:05.678Z");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["appliedOptions"],
            Json::parse(R"({"container":"app","sinceTime":"2024-01-02T03:04:05Z","timestamps":true})"));
  // The fetch asks from the whole second. The test's cluster ignores options and returns all four
  // lines, so the cut at .678 below can only come from the handler.
  EXPECT_EQ(env_->cluster.LastLogQuery("shop/clock-0"),
            "container=app&sinceTime=2024-01-02T03%3A04%3A05Z&timestamps=true");
  EXPECT_EQ(r.body["logs"], "2024-01-02T03:04:05.700Z c\n2024-01-02T03:04:06.100Z d\n");
  // Fatal, because the next request is built from this value.
  ASSERT_EQ(r.body["lastTimestamp"], "2024-01-02T03:04:06.100Z");

  // The last timestamp, sent back, reads on from there; a bad toTime is ignored.
  r = Logs("shop", "clock-0",
           "timestamps=true&toTime=soon&sinceTime=" + QueryEscape(r.body["lastTimestamp"].get<std::string>()));
  ASSERT_EQ(r.status, 200) << r.text;
  // The last line is stamped exactly at the new start and the window is strict, so nothing is
  // left, and without a line there is no timestamp to report.
  EXPECT_EQ(r.body["logs"], "");
  EXPECT_FALSE(r.body.contains("lastTimestamp")) << r.text;

  // Filter and strip over the same log; with a filter no tail is asked for.
  r = Logs("shop", "clock-0", "regex=" + QueryEscape("^2024-01-02T03:04:05\\.[67]") +
                                  "&stripTimestamps=true&tailLines=abc&toTime=2024-01-02T03:04:05.7Z");
  ASSERT_EQ(r.status, 200) << r.text;
  // The pattern also matches c, at .700, but toTime .7 is the same instant and the bound is
  // strict, so the window drops it. d lies after the window.
  EXPECT_EQ(r.body["logs"], "a\nb\n");
  EXPECT_EQ(r.body["lastTimestamp"], "2024-01-02T03:04:05.678Z");
  // The unreadable tailLines is skipped because of the regex, and stripping, the pattern and
  // toTime are not options of the fetch, so only the container remains.
  EXPECT_EQ(r.body["appliedOptions"], Json::parse(R"({"container":"app"})"));
  EXPECT_EQ(env_->cluster.LastLogQuery("shop/clock-0"), "container=app");
}

TEST_F(LogsEndpointTest, TruncatedWhenTheLimitIsReached) {
  env_->cluster.SetPod(PodDoc("shop", "big-0", {"app"}));
  struct Case {
    size_t bytes;
    std::string extra;
    // Exactly the limit counts as truncated and one byte less does not. Without a limit nothing is
    // marked, and in the last row the limit is lowered to 1048576, still far above 2000 bytes.
    bool want;
  } cases[] = {{100, "limitBytes=100", true}, {99, "limitBytes=100", false}, {100, "", false},
               {2000, "limitBytes=5000000", false}};
  for (const auto& c : cases) {
    env_->cluster.SetLog("shop/big-0", 200, std::string(c.bytes, 'x'));
    auto r = Logs("shop", "big-0", c.extra);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["truncated"], c.want) << c.bytes << " " << c.extra;
  }
  // The query of the last row, showing that the lowered limit is the one sent.
  EXPECT_EQ(env_->cluster.LastLogQuery("shop/big-0"), "container=app&limitBytes=1048576&tailLines=200");
}

TEST_F(LogsEndpointTest, RefusedBeforeTheAgentIsAsked) {
  // The counter is shared by the suite, so only the difference counts.
  const size_t before = env_->cluster.LogRequests();
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"/k8s/logs", "agentID, namespace, and pod are required"},
      {"/k8s/logs?agentID=a&namespace=shop", "agentID, namespace, and pod are required"},
      {"/k8s/logs?agentID=a&namespace=&pod=p", "agentID, namespace, and pod are required"},
      {"/k8s/logs?namespace=shop&pod=p", "agentID, namespace, and pod are required"},
      {"/k8s/logs?agentID=a&namespace=shop&pod=p&follow=true", "follow is not supported"},
      {"/k8s/logs?agentID=a&namespace=shop&pod=p&tailLines=-1", "invalid tailLines: must be positive"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    // The whole body is compared, so an extra key next to the error would fail too.
    EXPECT_EQ(r.body, Json({{"error", c.error}})) << c.target;
  }
  EXPECT_EQ(env_->cluster.LogRequests(), before);
}

TEST_F(LogsEndpointTest, FailedPodReadsAndFetches) {
  // The two container statuses differ, which lets the test see whose status is reported.
  Json broken = PodDoc("shop", "broken-0", {"app", "side"});
  broken["status"] = Json::parse(R"({"phase":"Pending",
      "conditions":[{"type":"PodScheduled","status":"True"},
                    {"type":"Ready","status":"False","reason":"ContainersNotReady"}],
      "containerStatuses":[
          {"name":"app","ready":false,"restartCount":4,"state":{"waiting":{"reason":"CrashLoopBackOff"}}},
          {"name":"side","ready":true,"restartCount":0}]})");
  env_->cluster.SetPod(broken);
  env_->cluster.SetLog("shop/broken-0", 403, "forbidden by policy");
  // Exists but lists no containers, so the choice of a default fails although the pod itself can
  // be read.
  env_->cluster.SetPod(PodDoc("shop", "empty-0", {}));

  struct Case {
    std::string name;
    std::string ns, pod, extra, agent;
    int status;
    std::string error;  // the whole text, or a part of it when `partial`
    bool partial = false;
  };
  const std::string offline = env_->offline;
  // Whether a container is given decides which step fails. Without one, the pod read fails first
  // and no log is requested, so the text is that of the read. With one, the fetch fails, and the
  // following read of the pod fails as well, so no details are added.
  const std::vector<Case> cases = {
      {"no pod, no container: the pod read's NotFound", "shop", "ghost", "", "", 404, "pods \"ghost\" not found"},
      {"no pod but a container: the fetch's NotFound and no details", "shop", "ghost", "container=app", "", 404,
       "the server could not find the requested resource (get pods ghost)"},
      {"a pod without containers", "shop", "empty-0", "", "", 500, "pod shop/empty-0 has no containers"},
      {"a stored agent without a channel: the pod read fails", "shop", "web-0", "", offline, 500,
       "Get \"http://localhost:00000/api/v1/namespaces/shop/pods/web-0\": failed to send request via channel: "
       "agent channel is not set"},
      {"a stored agent without a channel, container given: the fetch fails", "shop", "web-0", "container=app",
       offline, 500, "agent channel is not set", true},
      {"an id that is no stored agent", "shop", "web-0", "", "ghost-agent", 500,
       "failed to get informer manager for agent ghost-agent: failed to create new agent client: agent ghost-agent "
       "not found"},
  };
  for (const auto& c : cases) {
    auto r = Logs(c.ns, c.pod, c.extra, c.agent);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.text;
    // Only the error: either no pod to describe, or not a fetch failure at all.
    ASSERT_TRUE(r.body.is_object() && r.body.size() == 1 && r.body["error"].is_string()) << c.name << ": " << r.text;
    const std::string error = r.body["error"].get<std::string>();
    if (c.partial) {
      // Only a part is compared here, since the text around it is not what this row is about.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << r.text;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }

  // A forbidden fetch of an existing pod: the cluster's status and the pod's own account.
  auto r = Logs("shop", "broken-0", "container=side");
  EXPECT_EQ(r.status, 403) << r.text;
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
  EXPECT_EQ(r.body["podPhase"], "Pending");
  EXPECT_EQ(r.body["conditions"], broken["status"]["conditions"]);
  // The status of the named container, the second in the list, and not that of the first.
  EXPECT_EQ(r.body["container"], broken["status"]["containerStatuses"][1]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.body.items()) keys.push_back(k);
  // The keys come in the order in which the record writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "podPhase", "conditions", "container"}));

  r = Logs("shop", "broken-0", "container=init");
  EXPECT_EQ(r.status, 403) << r.text;
  // The pod has no status for "init", so the first container's is reported with the failure.
  EXPECT_EQ(r.body["container"], broken["status"]["containerStatuses"][0]);

  // Options read after the fetch: a failed fetch is reported instead of them.
  r = Logs("shop", "broken-0", "stripTimestamps=maybe&regex=(");
  // Both values are bad and would give a 400 on their own, but they are looked at only once a log
  // has arrived.
  EXPECT_EQ(r.status, 403) << r.text;
}

TEST_F(LogsEndpointTest, OptionsReadAfterTheFetch) {
  env_->cluster.SetPod(PodDoc("shop", "late-0", {"app"}));
  env_->cluster.SetLog("shop/late-0", 200, "x\n");
  const size_t before = env_->cluster.LogRequests();

  auto r = Logs("shop", "late-0", "stripTimestamps=maybe");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Json({{"error", R"(invalid stripTimestamps: parsing "maybe": invalid syntax)"}}));

  // The group is opened and not closed, so the expression does not compile.
  r = Logs("shop", "late-0", "regex=" + QueryEscape("a(b"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("invalid filter regex: ", 0), 0u) << r.text;
  // The reason after the prefix is the library's own wording, so the test only asks that there is
  // one.
  EXPECT_GT(r.body["error"].get<std::string>().size(), std::string("invalid filter regex: ").size());

  // Both refused requests still reached the cluster, which fixes the order: first the fetch, then
  // these options.
  EXPECT_EQ(env_->cluster.LogRequests(), before + 2);
}

}  // namespace
}  // namespace velka::http::handlers::k8s
