/*
 * Runs the documentation routes end to end: each test starts a real HTTP server on a background
 * thread, sends requests over a local port and shuts the server down again. SetUp first puts a
 * host and a scheme into the shared API document, so that finding them empty later proves start-up
 * cleared them. The tests then compare the served document with the router's table, the page's
 * files with the embedded bytes, and unknown names with a plain 404.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "proxy/docs/docs.h"
#include "proxy/server/http/http_server.h"
#include "shared/base/json.h"
#include "shared/http/server.h"
#include "shared/testing/http_client.h"

namespace velka::http {
namespace {

using testing::HttpDo;

// The documentation served by a real server; the routes are the server's own table.
class SwaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start must empty whatever host and schemes the document had.
    ASSERT_TRUE(docs::Update("swagger", [](docs::SwaggerSpec& s) {
      s.host = "proxy.example:8080";
      s.schemes = {"https"};
    }));
    auto engine = std::make_unique<Engine>();
    // Taken before the move below, since the unique_ptr is empty afterwards and the tests still
    // need the router for Lookup.
    engine_ = engine.get();
    server_ = NewHTTPServer("0", nullptr, "secret", std::move(engine), "production", nullptr);
    // Start blocks while the server runs, so it gets its own thread; its final status is collected
    // in TearDown.
    serving_ = std::async(std::launch::async, [this] { return server_->Start(Context::Background()); });
    // Waits for the port to be bound, at most 2000 rounds of 5 ms, about 10 seconds. A future that
    // is already ready means Start has returned, so further waiting is pointless and the port
    // check below reports it.
    for (int i = 0; i < 2000 && server_->BoundPort() == 0; ++i) {
      if (serving_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    EXPECT_TRUE(server_->Shutdown(ctx));
    // Read only after Shutdown, because get() blocks until Start returns. A clean stop still shows
    // up as an error status, namely ErrServerClosed.
    auto st = serving_.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrServerClosed()));
  }

  // A failed request is recorded as a test failure, and the default response returned in its place
  // lets the caller's checks go on.
  testing::HttpResponse Get(const std::string& target) {
    auto r = HttpDo(port_, "GET", target);
    EXPECT_TRUE(r.has_value()) << target;
    return r.value_or(testing::HttpResponse{});
  }

  Engine* engine_ = nullptr;
  std::unique_ptr<HTTPServer> server_;
  // Declared after server_ and so destroyed before it: the destructor of a std::async future waits
  // for the thread, which is still using server_.
  std::future<Status> serving_;
  int port_ = 0;
};

TEST_F(SwaggerTest, DocumentServedWithoutTokenWithHostAndSchemesEmptied) {
  auto r = Get("/swagger/doc.json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.Header("X-Request-Id").empty());
  auto doc = ParseJson(r.body);
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_TRUE(doc->contains("host"));
  EXPECT_EQ((*doc)["host"], "");
  ASSERT_TRUE(doc->contains("schemes"));
  EXPECT_EQ((*doc)["schemes"], Json::array());
  EXPECT_EQ((*doc)["basePath"], "/");
  EXPECT_EQ((*doc)["info"]["version"], "1.0");
  EXPECT_EQ((*doc)["info"]["title"], "Vantorel K8s Proxy API");

  // Every documented operation that the router has is registered under the same pattern, and
  // the documented path without a route stays without one.
  const std::regex param(R"(\{([A-Za-z]+)\})");
  for (const auto& [path, ops] : (*doc)["paths"].items()) {
    // The documented form "/a/{id}" becomes the router pattern "/a/:id" here and the sample path
    // "/a/xid" below, which is what Lookup is given.
    std::string pattern = std::regex_replace(path, param, ":$1");
    std::string concrete = std::regex_replace(path, param, "x$1");
    for (const auto& [method, op] : ops.items()) {
      std::string m = method;
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto match = engine_->Lookup(m, concrete);
      if (path == "/k8s-configs/versions") {
        EXPECT_FALSE(match) << "the versions path has no route";
      } else if (match) {
        EXPECT_EQ(match->full_path, pattern) << m << " " << path;
      }
    }
  }
}

TEST_F(SwaggerTest, PageAndAssets) {
  auto redirect = Get("/swagger/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/swagger/index.html");

  struct Case {
    std::string name;
    std::string content_type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"swagger-initializer.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"favicon-32x32.png", "image/png"},
      {"favicon-16x16.png", "image/png"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Get("/swagger/" + tc.name);
    if (!docs::SwaggerUIAvailable()) {
      // A build without the npm assets says so instead of serving a broken page.
      EXPECT_EQ(r.status, 503);
      EXPECT_NE(r.body.find("doc.json"), std::string::npos);
      continue;
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), tc.content_type);
    const embed::File* f = embed::Find(docs::SwaggerUIPageFiles(), tc.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.body, f->data);
  }
  if (docs::SwaggerUIAvailable()) {
    auto index = Get("/swagger/index.html");
    EXPECT_NE(index.body.find("swagger-initializer.js"), std::string::npos);
  }
}

TEST_F(SwaggerTest, OnlyTheEmbeddedNamesAreServed) {
  // The names differ from served ones by letter case, a trailing or doubled slash, an extra
  // directory or parent steps, both plain and percent-encoded. Each must miss the exact-name
  // lookup.
  for (std::string target :
       {"/swagger/nope.js", "/swagger/swagger.json", "/swagger/Index.html", "/swagger/index.html/",
        "/swagger/ui/index.html", "/swagger/../proxy/docs/swagger.json", "/swagger/%2e%2e/docs/swagger.json",
        "/swagger//doc.json", "/swagger/swagger-ui-bundle.js.map", "/swagger/oauth2-redirect.html"}) {
    SCOPED_TRACE(target);
    auto r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
  }
  // Only GET is routed; anything else goes through the authorisation like a path without a route.
  auto post = HttpDo(port_, "POST", "/swagger/doc.json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 401);
  // The bare prefix is redirected to the directory by the router.
  auto bare = Get("/swagger");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/swagger/");
}

}  // namespace
}  // namespace velka::http
