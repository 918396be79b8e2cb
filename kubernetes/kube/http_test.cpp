/*
 * Checks the HTTP value types by feeding them small literals: header names and values, query
 * strings, URLs and in-memory bodies. The query and URL tests also go round trip, encoding a
 * value, parsing the text and comparing with the start, so escaping and unescaping must stay in
 * step. The body tests depend on call order, since reads consume the body.
 */
#include "kubernetes/kube/http.h"

#include <gtest/gtest.h>

namespace velka::kube {
namespace {

TEST(HttpTest, CanonicalHeaderKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"}, {"ACCEPT", "Accept"},      {"x-request-id", "X-Request-Id"},
      {"user-agent", "User-Agent"},     {"bad key", "bad key"},    {"", ""},
      {"a--b", "A--B"},
  };
  // A name holding a space comes back unchanged rather than half capitalized.
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;

  Headers h;
  h.Add("accept", "application/json");
  h.Add("Accept", "*/*");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("ACCEPT"), "application/json");
  ASSERT_NE(h.Values("accept"), nullptr);
  EXPECT_EQ(h.Values("accept")->size(), 2u);
  EXPECT_EQ(h.Get("missing"), "");
  std::vector<std::string> names;
  for (const auto& [k, v] : h) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Type"}));
}

TEST(HttpTest, QueryEncodeSortsAndEscapes) {
  Query q;
  q.Set("watch", "true");
  q.Set("labelSelector", "app=web,tier in (a b)");
  q.Set("limit", "50");
  q.Add("continue", "x/y+z&w");
  q.Set("resourceVersion", "");
  // Keys come out sorted, not in the order set. A space is written as "+", so a literal "+" has to
  // become %2B or it would parse back as a space.
  EXPECT_EQ(q.Encode(),
            "continue=x%2Fy%2Bz%26w&labelSelector=app%3Dweb%2Ctier+in+%28a+b%29&limit=50&resourceVersion=&watch=true");

  Query back = Query::Parse(q.Encode());
  EXPECT_EQ(back.Get("labelSelector"), "app=web,tier in (a b)");
  EXPECT_EQ(back.Get("continue"), "x/y+z&w");
  EXPECT_TRUE(back.Has("resourceVersion"));
  EXPECT_EQ(back.Encode(), q.Encode());
}

TEST(HttpTest, QueryParseIsLenient) {
  // A pair with a broken escape or a semicolon is dropped alone, and its neighbours survive. A
  // bare "k" counts as present.
  Query q = Query::Parse("watch=true&bad=%zz&a;b=1&&k&watch=false&x=%41%42");
  EXPECT_EQ(q.Get("watch"), "true");  // the first value counts
  EXPECT_EQ(q.Values("watch")->size(), 2u);
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("a;b"));
  EXPECT_TRUE(q.Has("k"));
  EXPECT_EQ(q.Get("x"), "AB");
  EXPECT_FALSE(QueryUnescape("%4").has_value());
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
}

TEST(HttpTest, UrlParseAndString) {
  auto url = Url::Parse("http://localhost:00000/api/v1/namespaces/shop/pods?limit=5&watch=true#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "localhost:00000");
  EXPECT_EQ(url->path, "/api/v1/namespaces/shop/pods");
  EXPECT_EQ(url->raw_query, "limit=5&watch=true");
  EXPECT_EQ(url->QueryParams().Get("watch"), "true");
  EXPECT_EQ(url->String(), "http://localhost:00000/api/v1/namespaces/shop/pods?limit=5&watch=true");

  // The path is held unescaped. Its "?" must be written as %3F, or parsing the text would start
  // the query there.
  Url odd{"http", "h", "/api/v1/namespaces/a b?c/pods", ""};
  EXPECT_EQ(odd.String(), "http://h/api/v1/namespaces/a%20b%3Fc/pods");
  auto back = Url::Parse(odd.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->path, odd.path);

  EXPECT_EQ(Url::Parse("https://example.com")->path, "");
  for (const char* bad : {"localhost:8080", "://x", "1http://x", "http://h/%zz"}) {
    EXPECT_FALSE(Url::Parse(bad).has_value()) << bad;
  }
}

TEST(HttpTest, StringBodyReadsInPiecesAndEndsExplicitly) {
  StringBody body("hello world");
  std::string got;
  char buf[4];
  ReadResult r;
  do {
    r = body.Read(buf);
    // Append before testing eof, as the last bytes may arrive together with it. Only r.n bytes of
    // the buffer are valid.
    got.append(buf, r.n);
  } while (!r.eof);
  EXPECT_EQ(got, "hello world");
  EXPECT_TRUE(body.Read(buf).eof);

  StringBody all("abc");
  EXPECT_EQ(*ReadAll(all), "abc");
  StringBody closed("abc");
  ASSERT_TRUE(closed.Close().has_value());
  EXPECT_EQ(*ReadAll(closed), "");
}

// A body held in memory is handed over whole: its bytes are moved, not copied in pieces.
TEST(HttpTest, ReadAllHandsOverAHeldBody) {
  // Long enough to live on the heap, so a move keeps its address; a short string may sit inside
  // the object and change address.
  std::string text(64 * 1024, 'p');
  const char* bytes = text.data();
  StringBody body(std::move(text));
  auto all = ReadAll(body);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 64u * 1024);
  EXPECT_EQ(all->data(), bytes);
  EXPECT_EQ(*ReadAll(body), "");  // read to its end

  // What was already read is not handed out again.
  StringBody partly("hello world");
  char buf[6];
  // Six bytes take "hello " with its space, leaving "world".
  ASSERT_EQ(partly.Read(buf).n, 6u);
  EXPECT_EQ(*ReadAll(partly), "world");
}

}  // namespace
}  // namespace velka::kube
