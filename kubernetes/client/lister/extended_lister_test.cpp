/*
 * Tests offset paging over sorted objects at three levels: the free Paginate, the listers over an
 * indexer, and the indexer's own ordered pages. Paginate sorts and cuts a complete list, so its
 * results are pinned by hand first and then serve as the reference for the indexer. The lister
 * tests share a small fixture and compare the counted, uncounted and per-namespace forms with each
 * other. The last test changes an indexer in rounds and compares its pages with Paginate after
 * each round.
 */
#include "kubernetes/client/lister/extended_lister.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::kclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty namespace is left out of the metadata altogether, which makes the object
// cluster-scoped: its key is then the bare name, such as "c", without a slash.
kube::ObjectPtr Obj(std::string ns, std::string name, kube::Labels labels = {}) {
  Json meta{{"name", name}};
  if (!ns.empty()) meta["namespace"] = ns;
  if (!labels.empty()) meta["labels"] = labels;
  auto obj = kube::Object::FromJson(Json{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", meta}});
  EXPECT_TRUE(obj);
  return *obj;
}

// A query of every namespace.
ListOptions Q(std::string selector, int64_t limit, std::string token) {
  return {.Limit = limit, .Continue = std::move(token), .LabelSelector = std::move(selector)};
}

// Dereferences every entry, so a page that holds a null object has to be checked item by item
// instead.
std::vector<std::string> Keys(const std::vector<kube::ObjectPtr>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(kube::MetaNamespaceKey(*o));
  return out;
}

TEST(PaginateTest, SortsByNamespaceThenNameClusterScopedFirst) {
  // The sort key is namespace, zero byte, name. An empty namespace makes the key begin with the
  // zero byte, which puts "c" ahead of everything in a named namespace.
  auto page = Paginate({Obj("b", "x"), Obj("a", "z"), Obj("a", "y"), Obj("", "c")}, "", 0);
  EXPECT_THAT(Keys(page.Items), ElementsAre("c", "a/y", "a/z", "b/x"));
  EXPECT_EQ(page.Continue, "");
  EXPECT_EQ(page.RemainingItemCount, 0);
  // Byte order: upper case before lower case, shorter prefix first.
  page = Paginate({Obj("n", "b"), Obj("n", "B"), Obj("n", "ab"), Obj("n", "a")}, "", 0);
  EXPECT_THAT(Keys(page.Items), ElementsAre("n/B", "n/a", "n/ab", "n/b"));
  // A namespace that is a prefix of another sorts first whatever the names.
  page = Paginate({Obj("ab", "a"), Obj("a", "z")}, "", 0);
  EXPECT_THAT(Keys(page.Items), ElementsAre("a/z", "ab/a"));
  // An object that cannot be read is not less than any other: it ends up last.
  page = Paginate({nullptr, Obj("b", "x"), Obj("a", "y")}, "", 0);
  ASSERT_EQ(page.Items.size(), 3u);
  EXPECT_EQ(page.Items[0]->Name(), "y");
  EXPECT_EQ(page.Items[1]->Name(), "x");
  EXPECT_EQ(page.Items[2], nullptr);
}

// Runs one list of five through tokens and limits, including malformed, negative, oversized and
// past-the-end ones. Each row gives the token, the limit, the expected keys, the next token and
// the remaining count.
TEST(PaginateTest, OffsetTokensAndLimits) {
  std::vector<kube::ObjectPtr> five;
  // Added out of order, so every case depends on the sort as well as on the cut.
  for (const char* n : {"e", "c", "a", "d", "b"}) five.push_back(Obj("ns", n));
  struct Case {
    std::string token;
    int64_t limit;
    std::vector<std::string> want;
    std::string next;
    int64_t remaining;
  };
  // Token "2" with limit 2 covers offsets 2 and 3, so the next token is "4" and one object
  // remains. A leading plus is accepted, but spaces are not, so " 3" reads as 0. Twenty nines do
  // not fit in 64 bits and also read as 0, giving the first page, while 9223372036854775807 is a
  // valid offset past the end and gives an empty page. With token "3" and limit INT64_MAX, adding
  // the two would overflow; the limit is compared with the 2 objects left instead.
  for (const auto& c : std::vector<Case>{
           {"", 2, {"ns/a", "ns/b"}, "2", 3},
           {"2", 2, {"ns/c", "ns/d"}, "4", 1},
           {"4", 2, {"ns/e"}, "", 0},
           {"5", 2, {}, "", 0},
           {"9", 2, {}, "", 0},
           {"x", 2, {"ns/a", "ns/b"}, "2", 3},
           {"-3", 2, {"ns/a", "ns/b"}, "2", 3},
           {" 3", 2, {"ns/a", "ns/b"}, "2", 3},
           {"3 ", 2, {"ns/a", "ns/b"}, "2", 3},
           {"+3", 2, {"ns/d", "ns/e"}, "", 0},
           {"-0", 2, {"ns/a", "ns/b"}, "2", 3},
           {"+", 2, {"ns/a", "ns/b"}, "2", 3},
           {"99999999999999999999", 2, {"ns/a", "ns/b"}, "2", 3},
           {"9223372036854775807", 2, {}, "", 0},
           {"1", 0, {"ns/b", "ns/c", "ns/d", "ns/e"}, "", 0},
           {"1", -7, {"ns/b", "ns/c", "ns/d", "ns/e"}, "", 0},
           {"3", INT64_MAX, {"ns/d", "ns/e"}, "", 0},
           {"0", 5, {"ns/a", "ns/b", "ns/c", "ns/d", "ns/e"}, "", 0},
       }) {
    // Paginate takes its list by value, so `five` is copied for each case and stays in its
    // unsorted order.
    auto page = Paginate(five, c.token, c.limit);
    EXPECT_EQ(Keys(page.Items), c.want) << "token " << c.token << " limit " << c.limit;
    EXPECT_EQ(page.Continue, c.next) << "token " << c.token << " limit " << c.limit;
    EXPECT_EQ(page.RemainingItemCount, c.remaining) << "token " << c.token << " limit " << c.limit;
  }
  EXPECT_THAT(Paginate({}, "", 10).Items, IsEmpty());
}

// Gives each test a fresh store of five objects, one of them cluster-scoped, and a lister over it.
// In sorted order they are node-ish, blog/web-1, shop/db-1, shop/web-1 and shop/web-2.
class ExtendedListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto obj : {Obj("shop", "web-2", {{"app", "web"}}), Obj("shop", "web-1", {{"app", "web"}}),
                     Obj("shop", "db-1", {{"app", "db"}}), Obj("blog", "web-1", {{"app", "web"}}),
                     Obj("", "node-ish", {{"app", "web"}})}) {
      indexer_->Add(obj);
    }
  }
  // Must stay declared before `lister_`: members are initialized in declaration order, and the
  // lister is built from this pointer.
  std::shared_ptr<kube::Indexer> indexer_ = std::make_shared<kube::Indexer>();
  ExtendedLister lister_{kube::GenericLister(indexer_, {"", "pod"})};
};

TEST_F(ExtendedListerTest, SelectsByLabelAndPagesAcrossNamespaces) {
  // Four of the five objects carry app=web. The first two fill the page, so the next offset is 2
  // and the remaining count is 4 - 2 = 2.
  auto page = lister_.ListWithOptions(Q("app=web", 2, ""));
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("node-ish", "blog/web-1"));
  EXPECT_EQ(page->Continue, "2");
  EXPECT_EQ(page->RemainingItemCount, 2);
  page = lister_.ListWithOptions(Q("app=web", 2, page->Continue));
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("shop/web-1", "shop/web-2"));
  EXPECT_EQ(page->Continue, "");

  // An empty selector matches everything, and a limit of 0 sets no bound.
  page = lister_.ListWithOptions(Q("", 0, ""));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Items.size(), 5u);
  // The cache's own objects come back, not copies.
  EXPECT_EQ(page->Items[0].get(), indexer_->GetByKey("node-ish").get());
}

TEST_F(ExtendedListerTest, NamespaceViewSeesOnlyItsNamespace) {
  auto shop = lister_.ByNamespace("shop");
  auto page = shop.ListWithOptions(Q("app in (web,db)", 0, ""));
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("shop/db-1", "shop/web-1", "shop/web-2"));
  // The offset counts matches inside the view: app!=db leaves shop/web-1 and shop/web-2, so offset
  // 1 starts at shop/web-2 and the page reaches the end.
  page = shop.ListWithOptions(Q("app!=db", 1, "1"));
  ASSERT_TRUE(page);
  EXPECT_THAT(Keys(page->Items), ElementsAre("shop/web-2"));
  EXPECT_EQ(page->Continue, "");
  EXPECT_EQ(page->RemainingItemCount, 0);

  auto got = shop.Get("db-1");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Name(), "db-1");
  auto missing = shop.Get("nope");
  ASSERT_FALSE(missing);
  // The "pod" in the message is the resource name the fixture gave its lister.
  EXPECT_EQ(missing.error().Message(), "pod \"nope\" not found");
}

// The query's namespace narrows the all-namespaces lister to what the namespace view gives; the
// view itself keeps to its own namespace whatever the query names.
TEST_F(ExtendedListerTest, QueryNamespaceNarrowsTheList) {
  // The queries are chosen so that a missed namespace would show. With no selector, limit 2 and
  // token "2", shop has only shop/web-2 left, whereas all namespaces together would give shop/db-1
  // and shop/web-1.
  for (const ListOptions& base : {Q("", 0, ""), Q("app=web", 1, ""), Q("app=web", 1, "1"), Q("", 2, "2")}) {
    ListOptions in_shop = base;
    in_shop.Namespace = "shop";
    const std::string where = "sel=" + base.LabelSelector + " limit=" + std::to_string(base.Limit) +
                              " token=" + base.Continue;
    auto want = lister_.ByNamespace("shop").ListWithOptions(base);
    auto got = lister_.ListWithOptions(in_shop);
    auto got_page = lister_.ListPage(in_shop);
    ASSERT_TRUE(want) << where;
    ASSERT_TRUE(got) << where;
    ASSERT_TRUE(got_page) << where;
    EXPECT_EQ(Keys(got->Items), Keys(want->Items)) << where;
    EXPECT_EQ(got->Continue, want->Continue) << where;
    EXPECT_EQ(got->RemainingItemCount, want->RemainingItemCount) << where;
    EXPECT_EQ(Keys(got_page->Items), Keys(want->Items)) << where;

    // The same query now names blog, and the shop view must still answer with shop's objects.
    ListOptions elsewhere = base;
    elsewhere.Namespace = "blog";
    auto view = lister_.ByNamespace("shop").ListWithOptions(elsewhere);
    ASSERT_TRUE(view) << where;
    EXPECT_EQ(Keys(view->Items), Keys(want->Items)) << where;
  }
}

// ListPage gives the items and token of ListWithOptions, in every namespace and in one.
TEST_F(ExtendedListerTest, ListPageMatchesListWithOptions) {
  for (const std::string ns : {"", "shop"}) {
    // The offsets fall inside, exactly at and beyond the end of the matches. Token "2" with
    // app=web is mid-list over all namespaces, where four match, but already at the end in shop,
    // where two do.
    for (const ListOptions& opts :
         {Q("", 0, ""), Q("app=web", 1, ""), Q("app=web", 2, "1"), Q("app=web", 2, "2"), Q("app!=web", 5, "0"),
          Q("", 2, "4"), Q("app=web", 1, "9")}) {
      const std::string where = "ns=" + ns + " sel=" + opts.LabelSelector + " limit=" +
                                std::to_string(opts.Limit) + " token=" + opts.Continue;
      auto want = ns.empty() ? lister_.ListWithOptions(opts) : lister_.ByNamespace(ns).ListWithOptions(opts);
      auto got = ns.empty() ? lister_.ListPage(opts) : lister_.ByNamespace(ns).ListPage(opts);
      ASSERT_TRUE(want) << where;
      ASSERT_TRUE(got) << where;
      // Only items and token are compared, since the uncounted page has no remaining count.
      EXPECT_EQ(Keys(got->Items), Keys(want->Items)) << where;
      EXPECT_EQ(got->Continue, want->Continue) << where;
    }
  }
  auto bad = lister_.ListPage(Q("app in (web", 0, ""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kube::ParseSelector("app in (web").error().Message());
}

// The expected text is taken from the parser itself, so the test holds the listers to passing the
// error through unchanged without fixing its wording.
TEST_F(ExtendedListerTest, MalformedSelectorFailsWithTheParsersError) {
  auto want = kube::ParseSelector("app in (web");
  ASSERT_FALSE(want);
  auto page = lister_.ListWithOptions(Q("app in (web", 0, ""));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), want.error().Message());
  auto ns_page = lister_.ByNamespace("shop").ListWithOptions(Q("app in (web", 0, ""));
  ASSERT_FALSE(ns_page);
  EXPECT_EQ(ns_page.error().Message(), want.error().Message());
}

// The cache keeps its order as objects come, change and go: every page it cuts is the page that
// sorting the whole list would give.
TEST(OrderedPageTest, FollowsTheCacheThroughEveryChange) {
  kube::Indexer indexer;
  // Compares the indexer with a reference built from scratch: list everything, filter by namespace
  // and selector, then let Paginate sort and cut. It runs over every combination of namespace,
  // selector, offset and limit, and `step` tells in a failure which round of changes came before.
  const auto check = [&](const std::string& step) {
    std::vector<kube::ObjectPtr> all = indexer.List();
    for (const std::string ns : {"", "a", "ab", "b", "none"}) {
      for (const std::string sel : {"", "app=web", "app!=web", "tier", "app in (web),tier!=2", "app=none", "tier=1",
                                    "app==web,tier=1"}) {
        auto selector = kube::ParseSelector(sel);
        ASSERT_TRUE(selector);
        std::vector<kube::ObjectPtr> matching;
        for (const auto& o : all) {
          // Filtering has to come before Paginate, because offsets and totals count matching
          // objects, not stored ones.
          if ((ns.empty() || o->Namespace() == ns) && selector->Matches(o->Labels())) matching.push_back(o);
        }
        for (int64_t offset : {0, 1, 2, 5, 40}) {
          for (int64_t limit : {0, 1, 2, 3, 100}) {
            auto want = Paginate(matching, std::to_string(offset), limit);
            auto got = indexer.Page(ns, &*selector, offset, limit);
            const std::string where = step + " ns=" + ns + " sel=" + sel + " offset=" + std::to_string(offset) +
                                      " limit=" + std::to_string(limit);
            EXPECT_EQ(Keys(got.items), Keys(want.Items)) << where;
            EXPECT_EQ(got.total, static_cast<int64_t>(matching.size())) << where;
            // Without the count, the same page, and still whether anything follows it.
            auto uncounted = indexer.Page(ns, &*selector, offset, limit, false);
            EXPECT_EQ(Keys(uncounted.items), Keys(want.Items)) << where;
            // Without counting, the total need not be exact; it only has to exceed the page's end
            // when something follows. The listers rely on just that to decide whether to return a
            // token.
            EXPECT_EQ(uncounted.total > offset + static_cast<int64_t>(uncounted.items.size()), !want.Continue.empty())
                << where;
          }
        }
      }
    }
  };
  // An empty store must page cleanly too, before anything has been added.
  check("empty");
  for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "x"}, {"a", "z"}, {"a", "y"}, {"", "c"}, {"ab", "a"}, {"a", "Z"}, {"b", "a"}, {"", "a"}}) {
    // The comparison is by bytes, so "Z" comes before "y" and a/Z gets app=web; only a/z and a/y
    // get tier=1. The names mix case and the namespaces include "a" and "ab", to exercise the
    // order.
    indexer.Add(Obj(ns, name, name < "y" ? kube::Labels{{"app", "web"}} : kube::Labels{{"tier", "1"}}));
  }
  check("after adds");
  // These updates change labels but not names: a/y starts to match app=web and b/x stops, while
  // both keep their place in the order.
  indexer.Update(Obj("a", "y", {{"app", "web"}}));
  indexer.Update(Obj("b", "x", {{"tier", "2"}}));
  check("after updates");
  // Under an explicit key an object can move to another place in the order.
  indexer.Put("a/z", Obj("b", "zz"));
  // The entry under key a/z now holds b/zz. It has to leave the pages of namespace a and appear
  // last in those of b, since the order follows the object's own namespace and name, not its key.
  check("after a move");
  // Deletion is tried both with a newly built object, which shares only namespace and name with
  // the stored one, and by key. The key that is not there must not disturb the order.
  indexer.Delete(*Obj("a", "Z"));
  indexer.Remove("c");
  indexer.Remove("missing");
  check("after deletes");
  // The three new objects are again given unsorted, and nothing stored earlier may show up in
  // later pages.
  indexer.Replace({Obj("b", "q", {{"app", "web"}}), Obj("a", "r"), Obj("ab", "s", {{"tier", "x"}})}, "7");
  check("after a replace");
  // A null selector selects everything, so this page is the whole store in order.
  EXPECT_THAT(Keys(indexer.Page("", nullptr, 0, 0).items), ElementsAre("a/r", "ab/s", "b/q"));

  // A store first paged when it is already full orders what it holds then.
  kube::Indexer late;
  for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "x"}, {"a", "z"}, {"", "c"}, {"ab", "a"}, {"a", "Z"}}) {
    late.Add(Obj(ns, name, {{"app", "web"}}));
  }
  auto web = kube::ParseSelector("app=web");
  ASSERT_TRUE(web);
  // All five match, in the order c, a/Z, a/z, ab/a, b/x; offset 1 with limit 3 takes the middle
  // three.
  EXPECT_THAT(Keys(late.Page("", &*web, 1, 3).items), ElementsAre("a/Z", "a/z", "ab/a"));
  // The store has been paged by now, so a removal and an add must both show in the next page: a/Z
  // goes and a/m takes its place before a/z.
  late.Remove("a/Z");
  late.Add(Obj("a", "m"));
  EXPECT_THAT(Keys(late.Page("a", nullptr, 0, 0).items), ElementsAre("a/m", "a/z"));
}

}  // namespace
}  // namespace velka::kclient
