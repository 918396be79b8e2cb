/*
 * Exercises httpGet against a RepoServer on the loopback interface and compares bodies and
 * complete error texts, so a changed wording fails here. Where libcurl supplies part of the
 * message, only the stable part is checked. The link-local tests need no server: one expects the
 * connection to be refused before a socket exists, the other feeds addresses straight to
 * IsLinkLocal.
 */
#include "proxy/server/http/handlers/helm/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

#include "proxy/server/http/handlers/helm/helm_test_util.h"

namespace velka::http::handlers::helm {
namespace {

// Each test gets its own server, stopped by the member's destructor. If Start fails its assertion,
// GoogleTest skips the test body.
class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_.Start(); }
  testutil::RepoServer repo_;
};

TEST_F(HttpGetTest, Answers) {
  repo_.Put("/ok", "hello");
  repo_.Put("/empty", "");
  repo_.Put("/created", "made", 201);
  repo_.Put("/missing", "not here", 404);
  // Longer than the 4096 bytes that are kept of a failure's body, so the expected text below ends
  // after 4096 of the 5000 letters.
  repo_.Put("/boom", std::string(5000, 'e'), 500);
  // Two bytes that are not valid UTF-8, a space and three letters make 6. The error must carry
  // them unchanged. The space also ends the hex escape, which would otherwise swallow the "b".
  repo_.Put("/binary", std::string("\xff\xfe bad", 6), 403);
  repo_.Redirect("/old", "/ok");
  // URL needs the port, which is known because SetUp has already started the server.
  repo_.Redirect("/absolute", repo_.URL("/ok"), 301);
  repo_.Redirect("/loop", "/loop");
  repo_.Redirect("/to-file", "file:///etc/hostname");
  // RepoServer sends no Location for an empty one, so libcurl has nothing to follow and the 302
  // becomes the final status, with "moved" as its body.
  repo_.Redirect("/nowhere", "", 302);  // a redirect status without a Location
  GetOptions small;
  // One byte less than "hello", so the /ok row that uses these options must fail.
  small.max_body_bytes = 4;

  struct Case {
    std::string url;
    GetOptions options;
    std::string want;  // the body, or the whole error
    bool fails = false;
  };
  const std::string u = repo_.URL();
  const Case cases[] = {
      {u + "/ok", {}, "hello"},
      {u + "/empty", {}, ""},
      {u + "/created", {}, "made"},
      {u + "/old", {}, "hello"},
      {u + "/absolute", {}, "hello"},
      {u + "/missing", {}, "GET " + u + "/missing: status 404: not here", true},
      {u + "/boom", {}, "GET " + u + "/boom: status 500: " + std::string(4096, 'e'), true},
      {u + "/binary", {}, "GET " + u + "/binary: status 403: " + std::string("\xff\xfe bad", 6), true},
      {u + "/nowhere", {}, "GET " + u + "/nowhere: status 302: moved", true},
      {u + "/loop", {}, "GET " + u + "/loop: stopped after 10 redirects", true},
      {u + "/ok", small, "GET " + u + "/ok: response body exceeds 4 bytes", true},
      {"file:///etc/hostname", {}, "GET file:///etc/hostname: unsupported protocol scheme \"file\"", true},
      {"ftp://127.0.0.1/x", {}, "GET ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"", true},
      {"127.0.0.1:1/index.yaml", {}, "GET 127.0.0.1:1/index.yaml: unsupported protocol scheme \"\"", true},
  };
  for (const auto& c : cases) {
    auto got = httpGet(c.url, c.options);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().Message(), c.want) << c.url;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.url;
  }

  // A redirect to another protocol is not followed.
  auto to_file = httpGet(u + "/to-file");
  ASSERT_FALSE(to_file.has_value());
  // Only the prefix is compared, since the rest depends on how the refused redirect is reported.
  EXPECT_TRUE(to_file.error().Message().starts_with("GET " + u + "/to-file: ")) << to_file.error().Message();
}

TEST_F(HttpGetTest, UppercaseSchemeIsHTTP) {
  repo_.Put("/ok", "hello");
  // The scheme is lower-cased just for the protocol check; the URL goes to libcurl as written.
  auto got = httpGet("HTTP://127.0.0.1:" + std::to_string(repo_.Port()) + "/ok");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "hello");
}

TEST_F(HttpGetTest, TransportFailures) {
  // No HTTP status exists when the connection is refused, so the text after the URL is libcurl's
  // and only the prefix is fixed.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort()) + "/index.yaml";
  auto got = httpGet(refused);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("GET " + refused + ": ")) << got.error().Message();

  // A repository that never answers is given up after the total time-out.
  repo_.Stall("/slow");
  GetOptions quick;
  quick.total_timeout = std::chrono::milliseconds(200);
  auto slow = httpGet(repo_.URL("/slow"), quick);
  // Released only once httpGet has returned: /slow has no answer of its own, so an earlier release
  // would produce a 404 instead of a time-out. Doing it before the assertions frees the handler
  // even if one fails.
  repo_.Release();
  ASSERT_FALSE(slow.has_value());
  // Leaving off the first letter accepts both "Timed out" and "timed out".
  EXPECT_NE(slow.error().Message().find("imed out"), std::string::npos) << slow.error().Message();
}

TEST(LinkLocalTest, NotConnected) {
  // Scoped to the loopback interface, so nothing could leave the machine even if it were tried.
  const std::string url = "http://[fe80::1%25lo]:9/index.yaml";
  auto got = httpGet(url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "GET " + url + ": connection to link-local address fe80::1 refused");
}

TEST(LinkLocalTest, Classification) {
  struct Case {
    const char* ip;
    bool link_local;
  };
  const Case cases[] = {
      {"169.254.169.254", true}, {"169.254.0.1", true},   {"169.253.255.255", false}, {"169.255.0.1", false},
      {"127.0.0.1", false},      {"10.0.0.1", false},     {"192.168.1.1", false},     {"fe80::1", true},
      {"febf::1", true},         {"fec0::1", false},      {"::1", false},             {"::ffff:169.254.169.254", true},
      {"::ffff:127.0.0.1", false}, {"fd00:ec2::254", false},
  };
  for (const auto& c : cases) {
    // Large and aligned enough for either address type; the three pointers are views of this one
    // buffer.
    sockaddr_storage storage{};
    auto* sa = reinterpret_cast<sockaddr*>(&storage);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton returns 1 only for text of the family asked for, so an IPv6 row fails here and is
    // parsed again below.
    if (inet_pton(AF_INET, c.ip, &in4->sin_addr) == 1) {
      in4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &in6->sin6_addr), 1) << c.ip;
      in6->sin6_family = AF_INET6;
    }
    EXPECT_EQ(IsLinkLocal(sa), c.link_local) << c.ip;
  }
}

}  // namespace
}  // namespace velka::http::handlers::helm
