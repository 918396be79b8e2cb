/*
 * Checks the pending registry through its public operations: key text, namespace choice, label
 * stamping, filtering, expiry and the sweep thread. The fixture's registry reads a hand-moved
 * clock and sweeps hourly, so entries age only when a test advances the clock, and pruning happens
 * only when a test asks for it. Tests that need real sweeps use a 1 ms period and wait on the
 * after_sweep hook, because the ticker ignores the injected clock. List hides expired entries even
 * before they are pruned, so pruning tests turn the clock back to see what is still stored.
 */
#include "proxy/agent/client/pending/registry.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velka::pending {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A clock that moves only when told to.
class FakeClock {
 public:
  Registry::Clock::time_point Now() const { return base_ + Registry::Clock::duration(offset_.load()); }
  // A negative duration moves the clock back, which makes expired but still stored entries visible
  // again.
  void Advance(Duration d) { offset_ += std::chrono::duration_cast<Registry::Clock::duration>(d).count(); }

 private:
  const Registry::Clock::time_point base_ = Registry::Clock::now();
  // Atomic because a sweep thread may read the clock while the test thread moves it.
  std::atomic<Registry::Clock::rep> offset_{0};
};

// Null labels leave the labels key out altogether, so the registry meets an object without labels
// rather than one with an empty set.
Json Pod(std::string ns, std::string name, Json labels = nullptr) {
  Json obj = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"namespace", ns}}}};
  if (!labels.is_null()) obj["metadata"]["labels"] = std::move(labels);
  return obj;
}

// The two namespaces are separate arguments so that a test can tell which one ended up in the key.
Json Cluster(std::string own_ns, std::string workload_ns, std::string name) {
  return {{"apiVersion", "agent.quillmesh/v1alpha1"},
          {"kind", "DatabaseCluster"},
          {"metadata", {{"name", name}, {"namespace", own_ns}}},
          {"spec", {{"namespace", workload_ns}}}};
}

// Sorted because the registry lists in hash map order, which no expectation may depend on.
std::vector<std::string> Names(const std::vector<Result>& results) {
  std::vector<std::string> names;
  for (const Result& r : results) names.push_back(r.Object["metadata"]["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before the registry, whose hook reads it: members are destroyed in reverse, so the
  // sweep thread is joined while the clock still exists.
  FakeClock clock;
  // A sweep period long enough never to fire during a test.
  Registry reg{0s, 1h, std::nullopt, Registry::Hooks{[this] { return clock.Now(); }, nullptr}};

  // Builds the key from the object as KeyNamespaceFor sees it, so a cluster is filed under its
  // workload namespace. The labels are stamped on this function's own copy, and a ttl of 0s takes
  // the registry's default of 30 minutes.
  void Add(std::string agent, std::string type, Json obj, Duration ttl = 0s) {
    Key key{std::move(agent), std::move(type), KeyNamespaceFor(&obj), obj["metadata"]["name"].get<std::string>()};
    reg.Upsert(&obj, ttl, key);
  }
};

TEST(KeyTest, TextIsTheFourFieldsJoinedUnescaped) {
  EXPECT_EQ((Key{"a1", "pod", "ns", "web-0"}).String(), "a1|pod|ns|web-0");
  // Empty fields keep their separators, so four empty fields still give three bars.
  EXPECT_EQ((Key{"", "", "", ""}).String(), "|||");
  EXPECT_EQ((Key{"a|b", "pod", "", "n"}).String(), "a|b|pod||n");
}

TEST(KeyNamespaceForTest, UsesTheWorkloadNamespaceOfIntentKinds) {
  struct Case {
    std::string name;
    std::optional<Json> object;
    std::string want;
  };
  // The cluster rows show that spec.namespace is trimmed (" db " gives "db") and that a blank one
  // falls back to metadata.namespace. A backup takes its namespace from spec.target instead. The
  // version counts as well as the kind: the same cluster kind under v1 is treated like an ordinary
  // object and gives "ops".
  const std::vector<Case> cases = {
      {"no object", std::nullopt, ""},
      {"pod", Pod("apps", "p"), "apps"},
      {"pod without namespace", Json{{"kind", "Pod"}, {"apiVersion", "v1"}, {"metadata", {{"name", "p"}}}}, ""},
      {"namespace not a string", Json{{"kind", "Pod"}, {"metadata", {{"namespace", 5}}}}, ""},
      {"cluster with spec.namespace", Cluster("ops", " db ", "c"), "db"},
      {"cluster with blank spec.namespace", Cluster("ops", "  ", "c"), "ops"},
      {"backup with spec.target.namespace",
       Json{{"apiVersion", "agent.quillmesh/v1alpha1"},
            {"kind", "DatabaseBackup"},
            {"metadata", {{"namespace", "ops"}}},
            {"spec", {{"target", {{"namespace", "dbs"}}}}}},
       "dbs"},
      {"intent kind of another version",
       Json{{"apiVersion", "agent.quillmesh/v1"}, {"kind", "DatabaseCluster"}, {"metadata", {{"namespace", "ops"}}},
            {"spec", {{"namespace", "db"}}}},
       "ops"},
      {"not an object", Json::array({1, 2}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional becomes a null pointer, which is a different input from a JSON null.
    EXPECT_EQ(KeyNamespaceFor(c.object ? &*c.object : nullptr), c.want);
  }
}

// Only durations above zero are kept, so -1s is replaced just as 0s is, while 5min and 2s come
// back unchanged.
TEST(RegistryDefaults, ZeroOrNegativeDurationsTakeTheDefaults) {
  auto a = NewRegistry(0s, 0s, std::nullopt);
  EXPECT_EQ(a->TTL(), 30min);
  EXPECT_EQ(a->CleanupInterval(), 60s);
  auto b = NewRegistry(-1s, -5s, logger::GetLogger("pending-test"));
  EXPECT_EQ(b->TTL(), 30min);
  EXPECT_EQ(b->CleanupInterval(), 60s);
  Registry c(5min, 2s, std::nullopt);
  EXPECT_EQ(c.TTL(), 5min);
  EXPECT_EQ(c.CleanupInterval(), 2s);
}

TEST_F(RegistryTest, UpsertWithoutAnObjectStoresNothing) {
  reg.Upsert(nullptr, 0s, Key{"a", "pod", "ns", "x"});
  // These pointers are valid but lead to values that are not JSON objects, which exercises the
  // second half of Upsert's guard. The loop variable is a mutable copy because Upsert takes a
  // pointer it may write through.
  for (Json not_an_object : {Json(nullptr), Json("text"), Json::array()}) {
    reg.Upsert(&not_an_object, 0s, Key{"a", "pod", "ns", "x"});
  }
  EXPECT_TRUE(reg.List({}).empty());
}

TEST_F(RegistryTest, EqualKeysLeaveOneEntryWithTheSecondObjectAndANewExpiry) {
  Json first = Pod("ns", "web", {{"v", "1"}});
  Json second = Pod("ns", "web", {{"v", "2"}});
  Key key{"a", "pod", "ns", "web"};
  reg.Upsert(&first, 10min, key);
  // The first entry would expire at minute 10. Storing again at minute 8 moves the expiry to
  // minute 18, so the listing at minute 13 succeeds only if the expiry was replaced along with the
  // object.
  clock.Advance(8min);
  reg.Upsert(&second, 10min, key);
  clock.Advance(5min);  // past the first expiry, before the second
  auto listed = reg.List({});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Object["metadata"]["labels"]["v"], "2");
}

TEST_F(RegistryTest, StampsThePendingLabelsOnTheCallersObject) {
  struct Case {
    std::string name;
    Json object;
    Json want_labels;  // null: the object must stay as it was
  };
  // An existing source label survives because it is only added when absent, while the pending
  // label is overwritten. One unreadable value discards the whole label set: with app "web" and n
  // 1, app is lost too.
  const std::vector<Case> cases = {
      {"no labels", Json{{"metadata", {{"name", "a"}}}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "registry"}}},
      {"labels kept",
       Json{{"metadata", {{"name", "b"}, {"labels", {{"app", "web"}}}}}},
       {{"app", "web"}, {"changerequest.quillmesh/pending", "true"},
        {"changerequest.quillmesh/pending-source", "registry"}}},
      {"source ccr kept",
       Json{{"metadata", {{"name", "c"}, {"labels", {{"changerequest.quillmesh/pending-source", "ccr"}}}}}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "ccr"}}},
      {"pending false overwritten",
       Json{{"metadata", {{"name", "d"}, {"labels", {{"changerequest.quillmesh/pending", "false"}}}}}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "registry"}}},
      {"null value reads as empty text",
       Json{{"metadata", {{"name", "e"}, {"labels", {{"app", nullptr}}}}}},
       {{"app", ""}, {"changerequest.quillmesh/pending", "true"},
        {"changerequest.quillmesh/pending-source", "registry"}}},
      {"a value that is not a text drops the other labels",
       Json{{"metadata", {{"name", "f"}, {"labels", {{"app", "web"}, {"n", 1}}}}}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "registry"}}},
      {"labels not an object",
       Json{{"metadata", {{"name", "g"}, {"labels", "x"}}}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "registry"}}},
      {"no metadata", Json{{"kind", "Pod"}},
       {{"changerequest.quillmesh/pending", "true"}, {"changerequest.quillmesh/pending-source", "registry"}}},
      {"metadata not an object", Json{{"kind", "Pod"}, {"metadata", "x"}}, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json obj = c.object;
    // The counter gives each case its own key, since the cases share one registry and would
    // otherwise replace each other.
    reg.Upsert(&obj, 0s, Key{"a", "pod", "", std::to_string(i++)});
    // Metadata that is not an object cannot carry labels, so the object stays unmarked, yet it is
    // still stored, as the lookup below confirms.
    if (c.want_labels.is_null()) {
      EXPECT_EQ(obj, c.object);
    } else {
      EXPECT_EQ(obj["metadata"]["labels"], c.want_labels);
    }
    auto listed = reg.List({});
    // Earlier cases are still listed and the order is unspecified, so the entry is found by
    // comparing whole objects.
    auto stored = std::find_if(listed.begin(), listed.end(), [&](const Result& r) { return r.Object == obj; });
    EXPECT_NE(stored, listed.end()) << "the stored copy equals the marked object";
  }
}

TEST_F(RegistryTest, StoredAndListedObjectsAreCopies) {
  Json obj = Pod("ns", "web", {{"app", "web"}});
  reg.Upsert(&obj, 0s, Key{"a", "pod", "ns", "web"});
  // Confirms that the caller's own object was marked before it is changed, so the next check tests
  // the copy and not the stamping.
  ASSERT_EQ(obj["metadata"]["labels"]["changerequest.quillmesh/pending"], "true");
  obj["metadata"]["labels"]["app"] = "changed";

  auto listed = reg.List({});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Object["metadata"]["labels"]["app"], "web");
  // Changing a listed result and listing again shows that List hands out copies as well.
  listed[0].Object["metadata"]["name"] = "changed";
  EXPECT_EQ(reg.List({})[0].Object["metadata"]["name"], "web");
}

TEST_F(RegistryTest, ListFilters) {
  Add("a1", "pod", Pod("apps", "p1", {{"app", "web"}, {"tier", "front"}}));
  Add("a1", "pod", Pod("apps", "p2", {{"app", "db"}}));
  Add("a1", "pod", Pod("other", "p3"));
  Add("a2", "pod", Pod("apps", "p4", {{"app", "web"}}));
  // c1 and c2 mirror each other's namespaces, so a filter on "db" returns c1 alone only if the
  // workload namespace is what gets compared.
  Add("a1", "cluster", Cluster("ops", "db", "c1"));
  Add("a1", "cluster", Cluster("db", "ops", "c2"));

  struct Case {
    std::string name;
    Query query;
    std::vector<std::string> want;
  };
  // The set selector also returns p2, which has no tier label, because notin accepts a missing
  // key. A selector that does not parse is dropped while the other fields still apply: with agent
  // a2 it gives p4, not all six entries.
  const std::vector<Case> cases = {
      {"everything", {}, {"c1", "c2", "p1", "p2", "p3", "p4"}},
      {"one agent", {.AgentID = "a2"}, {"p4"}},
      {"unknown agent", {.AgentID = "a3"}, {}},
      {"agent compared exactly", {.AgentID = "A1"}, {}},
      {"resource type", {.ResourceType = "cluster"}, {"c1", "c2"}},
      {"agent and type", {.AgentID = "a1", .ResourceType = "pod"}, {"p1", "p2", "p3"}},
      {"namespace", {.Namespace = "apps"}, {"p1", "p2", "p4"}},
      {"intent kinds by workload namespace", {.ResourceType = "cluster", .Namespace = "db"}, {"c1"}},
      {"equality selector", {.LabelSelector = "app=web"}, {"p1", "p4"}},
      {"set selector", {.LabelSelector = "app in (db,web),tier notin (back)"}, {"p1", "p2", "p4"}},
      {"pending label present on all", {.LabelSelector = "changerequest.quillmesh/pending=true"},
       {"c1", "c2", "p1", "p2", "p3", "p4"}},
      {"exists", {.LabelSelector = "tier"}, {"p1"}},
      {"does not exist", {.AgentID = "a1", .ResourceType = "pod", .LabelSelector = "!app"}, {"p3"}},
      {"invalid selector filters nothing", {.AgentID = "a2", .LabelSelector = "app in (web"}, {"p4"}},
      {"invalid selector, all agents", {.LabelSelector = "=="}, {"c1", "c2", "p1", "p2", "p3", "p4"}},
      {"limit 0", {.Limit = 0}, {"c1", "c2", "p1", "p2", "p3", "p4"}},
      {"negative limit", {.Limit = -1}, {"c1", "c2", "p1", "p2", "p3", "p4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(reg.List(c.query)), c.want);
  }

  // Only sizes are checked, since which entries fill the limit depends on map order.
  EXPECT_EQ(reg.List({.Limit = 2}).size(), 2u);
  // The limit counts matches, not entries visited: three pods are in apps and two are returned.
  EXPECT_EQ(reg.List({.Namespace = "apps", .Limit = 2}).size(), 2u);
  EXPECT_EQ(reg.List({.AgentID = "a2", .Limit = 2}).size(), 1u);

  std::set<std::pair<std::string, std::string>> agents;
  for (const Result& r : reg.List({})) agents.insert({r.AgentID, r.Object["metadata"]["name"].get<std::string>()});
  EXPECT_TRUE(agents.contains({"a2", "p4"}));
  EXPECT_TRUE(agents.contains({"a1", "p1"}));
}

TEST_F(RegistryTest, InvalidSelectorIsLoggedWhenTheRegistryHasALogger) {
  // Only that it is harmless: the entry is still listed.
  Registry logged(0s, 1h, logger::GetLogger("pending-test"));
  Json obj = Pod("ns", "web");
  logged.Upsert(&obj, 0s, Key{"a", "pod", "ns", "web"});
  // This text does not parse, so List takes the warning branch and goes on without a selector. The
  // fixture's registry has no logger and would skip that branch.
  EXPECT_EQ(logged.List({.LabelSelector = "a b c"}).size(), 1u);
}

TEST_F(RegistryTest, ExpiredEntriesAreNotListedAndArePruned) {
  Add("a", "pod", Pod("ns", "short"), 1min);
  Add("a", "pod", Pod("ns", "default"));
  // An entry expires only once its expiry lies strictly before now, so at exactly 1 minute "short"
  // is still listed, and 1 ns later it is gone.
  clock.Advance(1min);
  EXPECT_THAT(Names(reg.List({})), ElementsAre("default", "short")) << "expiry is not yet in the past";
  clock.Advance(1ns);
  EXPECT_THAT(Names(reg.List({})), ElementsAre("default"));

  // Runs at 1 min + 1 ns, when only "short" has expired. After the clock goes back two minutes,
  // "short" would be listed again if it had merely been hidden.
  reg.PruneExpired();
  // Turning the clock back shows what is still stored.
  clock.Advance(-2min);
  EXPECT_THAT(Names(reg.List({})), ElementsAre("default"));

  // The steps add up to 30 min + 1 ns, just past the default lifetime of the remaining entry.
  clock.Advance(31min);
  EXPECT_TRUE(reg.List({}).empty());
}

TEST_F(RegistryTest, RemoveAndClear) {
  Add("a1", "pod", Pod("ns", "p1"));
  Add("a1", "pod", Pod("ns", "p2"));
  Add("a2", "pod", Pod("ns", "p3"));

  // Removing a key that is not stored must leave the other entries alone.
  reg.Remove(Key{"a1", "pod", "ns", "missing"});
  reg.Remove(Key{"a1", "pod", "ns", "p1"});
  EXPECT_THAT(Names(reg.List({})), ElementsAre("p2", "p3"));

  // An empty id means no agent here, unlike in a Query, where it matches every agent.
  reg.ClearAgent("");
  EXPECT_THAT(Names(reg.List({})), ElementsAre("p2", "p3"));
  // Called through the interface to cover the virtual override that the client manager would use.
  static_cast<PendingRegistry&>(reg).ClearAgent("a1");
  EXPECT_THAT(Names(reg.List({})), ElementsAre("p3"));

  Add("a1", "pod", Pod("ns", "p4"));
  reg.ClearAll();
  EXPECT_TRUE(reg.List({}).empty());
}

// Counts sweeps reported by the registry's hook and lets a test wait for the next ones.
class SweepWatcher {
 public:
  // Runs on the sweep thread as the after_sweep hook, while the test thread waits, so the count is
  // guarded by the mutex.
  void Sweeped() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // False only when the sweeps never come (a fault), so the test fails instead of hanging.
  bool WaitUntil(int count) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a count already reached returns at once. It uses
    // >= because further sweeps may finish before the waiter wakes.
    return cv_.wait_for(lock, 30s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(RegistrySweep, PrunesExpiredEntriesOnEachTick) {
  FakeClock clock;
  // Declared before the registry so that it outlives the sweep thread that calls into it.
  SweepWatcher sweeps;
  Registry reg(10min, 1ms, std::nullopt,
               Registry::Hooks{[&] { return clock.Now(); }, [&] { sweeps.Sweeped(); }});
  Json keep = Pod("ns", "keep");
  Json drop = Pod("ns", "drop");
  reg.Upsert(&keep, 1h, Key{"a", "pod", "ns", "keep"});
  // A ttl of 0s takes this registry's 10 minutes, so the jump of 20 minutes expires "drop" but not
  // "keep", which has an hour.
  reg.Upsert(&drop, 0s, Key{"a", "pod", "ns", "drop"});

  ASSERT_TRUE(sweeps.WaitUntil(1));
  // A sweep already under way may have read the clock before this step, so the next one to finish
  // proves nothing. The second must have started afterwards, hence the + 2 below.
  clock.Advance(20min);
  // A sweep that began after the clock moved has certainly pruned.
  ASSERT_TRUE(sweeps.WaitUntil(sweeps.Count() + 2));
  // Back before both expiries, a "drop" that was only hidden would show up again.
  clock.Advance(-20min);
  EXPECT_THAT(Names(reg.List({})), ElementsAre("keep"));
}

TEST(RegistrySweep, CloseEndsALongWaitAndASecondCloseDoesNothing) {
  SweepWatcher sweeps;
  Registry reg(0s, 1h, std::nullopt, Registry::Hooks{nullptr, [&] { sweeps.Sweeped(); }});
  reg.Close();  // returns at once although the next tick is an hour away
  reg.Close();
  // The stop request wakes the wait, and the loop checks for it before pruning, so the hook has
  // not run even once. The thread is already joined, so the count is final.
  EXPECT_EQ(sweeps.Count(), 0);
  // The registry still answers after Close.
  Json obj = Pod("ns", "web");
  reg.Upsert(&obj, 0s, Key{"a", "pod", "ns", "web"});
  EXPECT_EQ(reg.List({}).size(), 1u);
}

TEST(RegistrySweep, DestructionWithoutCloseStopsTheSweep) {
  // Kept outside the inner scope because the hook may run until the registry's destructor has
  // joined the thread.
  SweepWatcher sweeps;
  {
    Registry reg(0s, 1ms, std::nullopt, Registry::Hooks{nullptr, [&] { sweeps.Sweeped(); }});
    ASSERT_TRUE(sweeps.WaitUntil(1));
  }  // joins the sweep thread; a thread left running would touch freed memory under ASan
}

TEST(RegistrySweep, CloseFromTheSweepThreadDoesNotDeadlock) {
  SweepWatcher sweeps;
  // The sweep thread starts inside the constructor and may tick before the address is stored. The
  // hook does nothing while this is null, and the atomic makes the handover between threads well
  // defined.
  std::atomic<Registry*> self{nullptr};
  Registry reg(0s, 1ms, std::nullopt, Registry::Hooks{nullptr, [&] {
                                                         if (Registry* r = self.load()) {
                                                           // On the sweep thread Close requests the stop and
                                                           // returns without joining, because a thread cannot
                                                           // join itself. Sweeped comes after it, so the
                                                           // watcher hears of it only once Close has returned.
                                                           r->Close();
                                                           sweeps.Sweeped();
                                                         }
                                                       }});
  self = &reg;
  ASSERT_TRUE(sweeps.WaitUntil(1));
  // This call comes from another thread, so it performs the join that the hook's call had to leave
  // out.
  reg.Close();
}

TEST(RegistryConcurrency, OperationsFromManyThreadsWhileSweeping) {
  Registry reg(0s, 1ms, std::nullopt);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&reg, t] {
      // Four threads share two agent ids, so pairs of threads write, list and clear the same keys.
      const std::string agent = "a" + std::to_string(t % 2);
      for (int i = 0; i < 200; ++i) {
        Json obj = Pod("ns", "p" + std::to_string(i), {{"app", "web"}});
        // Every third entry lives 1 ns and gives the sweep something to prune, while the others
        // take the default of 30 minutes.
        reg.Upsert(&obj, i % 3 == 0 ? 1ns : 0ns, Key{agent, "pod", "ns", "p" + std::to_string(i)});
        reg.List({.AgentID = agent, .LabelSelector = "app=web", .Limit = 5});
        if (i % 50 == 0) reg.ClearAgent(agent);
        if (i % 70 == 0) reg.Remove(Key{agent, "pod", "ns", "p1"});
      }
    });
  }
  // All writers must be finished before ClearAll, or a late Upsert could leave an entry behind.
  // Only this final emptiness is asserted; the loops are there to make the operations overlap.
  for (auto& th : threads) th.join();
  reg.ClearAll();
  EXPECT_TRUE(reg.List({}).empty());
}

}  // namespace
}  // namespace velka::pending
