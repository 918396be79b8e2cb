/*
 * Runs real nats-server processes through SetupServer or NewServer and checks what a caller can
 * observe: the connect URL, the process id, log entries, files in the data directory and the
 * key-value bucket. Servers get temporary data directories, so stores of different tests do not
 * meet. Locals are declared in the order directory, server, connection, because destruction runs
 * backwards: the connection closes, the server stops, and then its directory is removed. Effects
 * that come from the supervisor thread or another process are polled with WaitUntil, while the
 * results of setup and Stop are checked as soon as the call returns.
 */
#include "shared/nats/server/server.h"

#include <csignal>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "shared/base/context.h"
#include "shared/kvstore/jetstream.h"
#include "shared/nats/connection.h"
#include "shared/testing/log_capture.h"
#include "shared/testing/nats_test_server.h"

namespace velka::nats {
namespace {

namespace fs = std::filesystem;
using velka::testing::FreeLoopbackPort;
using velka::testing::MakeTempDir;
using velka::testing::RemoveTree;

// Tells whether something listens on the loopback port by completing a TCP connection and closing
// it at once. With no listener the kernel refuses the connection, so a false result comes back
// without a timeout.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// True once the process is gone or has ended and waits only to be reaped by whoever adopted it.
bool ProcessEnded(pid_t pid) {
  // A missing stat file means that the process has been reaped. One that has ended but is not yet
  // reaped still has the file, with state Z.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads like "123 (nats-server) Z 1 ...". The command name may itself contain spaces or
  // parentheses, so the search runs from the right; the state letter stands two characters after
  // the last parenthesis.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z';
}

// Polls every 20 ms on the calling thread, so a condition that reads data shared with another
// thread has to take the lock itself.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, for a condition that became true during the last sleep.
  return cond();
}

// Permission bits without the file type. A missing path gives 0, which a check of the form `& 077`
// equal to 0 would accept, so such checks need a separate one that the path exists.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::string path = MakeTempDir("velka-nats-server-");
  ~TempDir() { RemoveTree(path); }
};

// A libnats connection closed at the end of the test.
struct Conn {
  natsConnection* nc = nullptr;
  // The connect status is dropped: after a failure nc stays null, which the test can check, and
  // natsConnection_Destroy accepts null.
  explicit Conn(const std::string& url) { natsConnection_ConnectTo(&nc, url.c_str()); }
  // Takes over a connection opened elsewhere; the caller must not destroy it as well.
  explicit Conn(natsConnection* c) : nc(c) {}
  ~Conn() { natsConnection_Destroy(nc); }
};

TEST(ServerConfigTest, DefaultsAndOptions) {
  auto c = NewDefaultConfig("local-nats");
  EXPECT_EQ(FormatConfig(*c),
            "{Name:local-nats Host:127.0.0.1 Port:4222 HTTPPort:0 DataDir:./data/nats Debug:false Trace:false "
            "LogSizeLimit:104857600 LogMaxFiles:3 JetStream:true MaxMemory:1073741824 MaxStorage:10737418240 "
            "StoreDir: ClusterName: DurableName: StreamName: Subject: MaxMsgs:0 MaxAge:0 Replicas:0 RetainPolicy:}");
  EXPECT_EQ(c->GetServerURL(), "nats://127.0.0.1:4222");
  // The default DataDir is "./data/nats"; joining also normalises the path, so the leading "./" is
  // gone.
  EXPECT_EQ(c->GetJetStreamConfig(), "data/nats/jetstream");

  // WithPort appears twice to fix the order of application: 1 is set first and 5000 replaces it.
  // The trailing slash of "/x/y/" stays in DataDir but does not become a double slash in the store
  // path.
  auto o = NewDefaultConfig("n", {WithPort(1), WithHTTPPort(8222), WithDataDir("/x/y/"), WithPort(5000),
                                  WithJetStreamConfig(10, 20)});
  EXPECT_EQ(o->Port, 5000);
  EXPECT_EQ(o->HTTPPort, 8222);
  EXPECT_EQ(o->DataDir, "/x/y/");
  EXPECT_EQ(o->GetJetStreamConfig(), "/x/y/jetstream");
  EXPECT_TRUE(o->JetStream);
  EXPECT_EQ(o->MaxMemory, 10);
  EXPECT_EQ(o->MaxStorage, 20);
  EXPECT_EQ(o->GetServerURL(), "nats://127.0.0.1:5000");
}

TEST(ServerTest, WithoutServerNothingHappens) {
  Server s;
  s.Stop();
  EXPECT_EQ(s.GetConnectURL(), "");
  auto st = s.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server not initialized");
}

TEST(ServerTest, CreationFailures) {
  TempDir tmp;
  const std::string file = tmp.path + "/plain-file";
  // A regular file used as a parent directory makes mkdir fail with "not a directory" even for
  // root, which a case built on missing permissions would not.
  std::ofstream(file) << "x";

  struct Case {
    std::string name;
    std::string server_name;
    std::string data_dir;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"data dir below a file", "local-nats", file + "/nats",
       "failed to create NATS server: failed to create data directory: mkdir " + file + "/nats: not a directory"},
      {"name the configuration cannot carry", "bad\nname", tmp.path + "/d2",
       "failed to create NATS server: failed to create NATS server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SetupServer(c.server_name, {WithPort(FreeLoopbackPort()), WithDataDir(c.data_dir)});
    ASSERT_FALSE(r);
    // Compares as many characters as the expected prefix has, leaving the rest of the message
    // open. For the name with a line break this pins the two wrapping layers but not the detail
    // after them.
    EXPECT_EQ(r.error().Message().substr(0, c.want_prefix.size()), c.want_prefix) << r.error().Message();
  }
}

TEST(ServerTest, SetupStartsServerWithStateBucketAndStops) {
  TempDir tmp;
  // Several levels below the temporary directory do not exist yet, so setup has to create the
  // parents too; the mode of "base" below shows that they are as private as the data directory
  // itself.
  const std::string data_dir = tmp.path + "/base/data/nats/proxy";
  const int port = FreeLoopbackPort();
  auto r = SetupServer("local-nats", {WithPort(port), WithDataDir(data_dir)});
  ASSERT_TRUE(r) << r.error().Message();
  auto& server = *r;

  EXPECT_EQ(server->GetConnectURL(), "nats://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server->GetConfig()->Port, port);
  // Kept in a local because Pid() gives -1 after Stop, when the old id is still needed to look the
  // process up.
  const pid_t pid = server->Pid();
  ASSERT_GT(pid, 0);

  // Owner-only directories, the server's log file and store where the settings put them.
  EXPECT_EQ(ModeOf(data_dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.path + "/base"), 0700u);
  EXPECT_EQ(ModeOf(data_dir + "/jetstream"), 0700u);
  EXPECT_TRUE(fs::exists(data_dir + "/nats-server.log"));
  // What the server itself writes is not open to others either.
  EXPECT_EQ(ModeOf(data_dir + "/nats-server.log") & 077, 0u);
  EXPECT_EQ(ModeOf(data_dir + "/jetstream/jetstream") & 077, 0u);
  EXPECT_TRUE(fs::exists(data_dir + "/jetstream/jetstream"));
  // Nothing but the store, the log and the lock lives in the data directory.
  for (const auto& e : fs::directory_iterator(data_dir)) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "jetstream" || name == "nats-server.log" || name == "nats-server.lock") << name;
  }

  {
    // The inner scope closes the client connection before the server is stopped.
    Conn conn(server->GetConnectURL());
    ASSERT_NE(conn.nc, nullptr);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, conn.nc, nullptr), NATS_OK);
    kvStore* kv = nullptr;
    // js_KeyValue binds to an existing bucket and does not create one, so NATS_OK proves that
    // SetupServer made it.
    EXPECT_EQ(js_KeyValue(&kv, js, "dapr-state"), NATS_OK);
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
  }

  server->Stop();
  EXPECT_EQ(server->Pid(), -1);
  EXPECT_TRUE(ProcessEnded(pid));
  EXPECT_FALSE(CanConnect(port));
  server->Stop();  // a second stop does nothing
}

// The store's value as a client of the server sees it, once the server answers again.
Result<kvstore::GetResult> ReadWhenBack(kvstore::KVStore& bucket, const std::string& key) {
  // Overwritten by each try, so on a timeout the caller gets the error of the last read. Retrying
  // is needed because the client reconnects on its own schedule, some time after the new child
  // accepts connections.
  Result<kvstore::GetResult> got = Fail("not read");
  WaitUntil([&] { return (got = bucket.Get(Context::Background(), key)).has_value(); }, std::chrono::seconds(30));
  return got;
}

// Kills the child behind the server's back and follows the recovery from three sides: the log
// entries, the process id and a client that was connected all along. The same connection and
// bucket handle are used before and after, so the test also covers reconnecting.
TEST(ServerTest, KilledChildIsRestartedOnItsPortsAndStore) {
  // A random client port is kept across restarts as well as a configured one.
  for (int configured : {FreeLoopbackPort(), -1}) {
    SCOPED_TRACE(configured);
    velka::testing::LogCapture log("info");
    TempDir tmp;
    auto r = SetupServer("local-nats", {WithPort(configured), WithDataDir(tmp.path + "/d")});
    ASSERT_TRUE(r) << r.error().Message();
    auto& server = *r;
    const std::string url = server->GetConnectURL();
    auto nc = Connect(url, "restart-test");
    ASSERT_TRUE(nc) << nc.error().Message();
    Conn conn(*nc);
    auto driver = kvstore::NewJetStreamDriver(conn.nc);
    ASSERT_TRUE(driver);
    auto bucket = (*driver)->Bucket("dapr-state");
    ASSERT_TRUE(bucket);
    ASSERT_TRUE((*bucket)->Put(Context::Background(), "app.agent_records", R"(["a1"])"));

    const pid_t first = server->Pid();
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    // The wait hangs on the log entry and not on Pid(), which may still show the old process just
    // after the kill.
    ASSERT_TRUE(WaitUntil([&] { return !log.Entries("NATS server restarted").empty(); })) << log.Text();
    const pid_t second = server->Pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(ProcessEnded(first));
    // With the configured port -1 the first run picked the port. The next run has to reuse that
    // number instead of picking again, or the connected client would look for its server at the
    // wrong address.
    EXPECT_EQ(server->GetConnectURL(), url);

    auto got = ReadWhenBack(**bucket, "app.agent_records");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Value, R"(["a1"])");
    // A write as well as a read, to show that the restored store accepts changes.
    EXPECT_TRUE((*bucket)->Put(Context::Background(), "app.agent_records", R"(["a1","a2"])"));

    auto died = log.Entries("NATS server exited unexpectedly, restarting it");
    ASSERT_EQ(died.size(), 1u) << log.Text();
    EXPECT_EQ(died[0]["level"], "ERROR");
    EXPECT_EQ(died[0]["status"], "killed by signal 9");
    auto back = log.Entries("NATS server restarted");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["level"], "INFO");

    // A deliberate stop is not a death.
    server->Stop();
    EXPECT_EQ(server->Pid(), -1);
    EXPECT_TRUE(ProcessEnded(second));
    // Still one entry, the one from the SIGKILL above: Stop also ends the child by signal, but
    // that must not be logged as a death or lead to a restart.
    EXPECT_EQ(log.Entries("NATS server exited unexpectedly, restarting it").size(), 1u);
    EXPECT_EQ(log.Entries("NATS server restarted").size(), 1u);
  }
}

TEST(ServerTest, ChildThatCannotComeBackIsReportedOnce) {
  velka::testing::LogCapture log("info");
  TempDir tmp;
  const std::string dir = tmp.path + "/d";
  auto r = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir)});
  ASSERT_TRUE(r) << r.error().Message();
  auto& server = *r;
  std::mutex mu;
  std::vector<std::string> reports;
  // The handler runs on the supervisor thread while the test polls, so both sides take the mutex.
  // The limit of 3 seconds replaces the default of 30, which would outlast the 20 seconds that
  // WaitUntil allows.
  server->OnRestartFailure(
      [&](const Error& err) {
        std::lock_guard lk(mu);
        reports.push_back(err.Message());
      },
      std::chrono::seconds(3));

  // The store's place is taken by a file: no new run can open it.
  fs::rename(dir + "/jetstream", dir + "/jetstream.away");
  std::ofstream(dir + "/jetstream") << "not a directory";
  const pid_t first = server->Pid();
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return !reports.empty();
  }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("NATS server could not be restarted within 3s: ")) << reports[0];
  }
  EXPECT_EQ(server->Pid(), -1);
  EXPECT_TRUE(ProcessEnded(first));
  // Each failed attempt says why.
  auto attempts = log.Entries("NATS server restart failed");
  // With pauses of 100, 200, 400 and 800 ms, 1.5 seconds together, several attempts can fit into
  // the limit. Their number depends on how fast each one fails, so the test asks for at least one
  // and reads the first.
  ASSERT_FALSE(attempts.empty()) << log.Text();
  EXPECT_EQ(attempts[0]["level"], "WARN");
  const std::string why = attempts[0]["error"].get<std::string>();
  EXPECT_TRUE(why.starts_with("exit status 1: ")) << why;
  EXPECT_NE(why.find("storage directory is not a directory"), std::string::npos) << why;
  EXPECT_TRUE(log.Entries("NATS server restarted").empty());
  // The handler has the last word: the server adds no line of its own.
  EXPECT_TRUE(log.Entries("NATS server is down").empty());
  // Stop has to return normally for a server that has already given up and has no child left.
  server->Stop();
}

TEST(ServerTest, RandomPortIsReportedByConnectURL) {
  TempDir tmp;
  // Port -1 makes nats-server choose a free port, so the number is known only after the child has
  // started.
  auto r = SetupServer("local-nats", {WithPort(-1), WithDataDir(tmp.path + "/d")});
  ASSERT_TRUE(r) << r.error().Message();
  const std::string url = (*r)->GetConnectURL();
  const std::string prefix = "nats://127.0.0.1:";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const int port = std::stoi(url.substr(prefix.size()));
  // Rules out the configured -1 leaking into the URL: it would parse as a number but fail here.
  EXPECT_GT(port, 0);
  EXPECT_TRUE(CanConnect(port));
}

TEST(ServerTest, MonitoringPortOnlyWhenPositive) {
  TempDir tmp;
  const int port = FreeLoopbackPort();
  const int http = FreeLoopbackPort();
  {
    // Both blocks use the same client port. That works because the server of the first block is
    // destroyed, and its port released, before the second starts.
    auto r = SetupServer("local-nats", {WithPort(port), WithHTTPPort(0), WithDataDir(tmp.path + "/a")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(CanConnect(http));
  }
  {
    auto r = SetupServer("local-nats", {WithPort(port), WithHTTPPort(http), WithDataDir(tmp.path + "/b")});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(CanConnect(http));
  }
  EXPECT_FALSE(CanConnect(http));  // the destructor stopped the server
}

TEST(ServerTest, PortInUseFailsAtOnceAndLeavesNothingRunning) {
  TempDir tmp;
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname then reads back which. The socket stays
  // open during setup, so the port is certain to be taken.
  addr.sin_port = 0;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  auto r = SetupServer("local-nats", {WithPort(port), WithDataDir(tmp.path + "/d")});
  // Closed before the assertion, which would leave the function on failure and skip the close.
  close(holder);
  ASSERT_FALSE(r);
  // The error says that the child died, and why.
  EXPECT_EQ(r.error().Message().rfind("failed to start NATS server: server failed to start: it exited during start-up", 0),
            0u)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("address already in use"), std::string::npos) << r.error().Message();
  // The server said why in its own log.
  std::ifstream log(tmp.path + "/d/nats-server.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("address already in use"), std::string::npos) << text;
  // The lock went with the failed server: the directory can be used again at once.
  auto again = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(tmp.path + "/d")});
  EXPECT_TRUE(again) << again.error().Message();
}

TEST(ServerTest, SecondServerOnSameDataDirectoryIsRefused) {
  TempDir tmp;
  const std::string dir = tmp.path + "/d";
  auto first = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir)});
  ASSERT_TRUE(first) << first.error().Message();
  const int port2 = FreeLoopbackPort();
  // A different port, so the data directory is the one thing the two servers share and the refusal
  // must come from its lock. Both servers belong to this one process, so the lock has to work
  // between two openings of the file in the same process too.
  auto second = SetupServer("local-nats", {WithPort(port2), WithDataDir(dir)});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "failed to start NATS server: data directory " + dir + " is in use by another process");
  EXPECT_FALSE(CanConnect(port2));
}

TEST(ServerTest, RecordsSurviveRestartOnSameDataDirectory) {
  TempDir tmp;
  const std::string dir = tmp.path + "/d";
  const Context ctx = Context::Background();
  kvstore::Revision rev;
  {
    auto r = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir)});
    ASSERT_TRUE(r) << r.error().Message();
    {
      Conn conn((*r)->GetConnectURL());
      auto driver = kvstore::NewJetStreamDriver(conn.nc);
      ASSERT_TRUE(driver);
      auto bucket = (*driver)->Bucket("dapr-state");
      ASSERT_TRUE(bucket);
      auto put = (*bucket)->Put(ctx, "app.agent_records", R"(["a1","a2"])");
      ASSERT_TRUE(put) << put.error().Message();
      // The revision is kept to compare after the restart. An equal value alone would not show
      // that the record is the original one and not a copy written again.
      rev = *put;
    }
    (*r)->Stop();
  }
  // The second setup finds the bucket already there and must take it as it is; the new port shows
  // that the records depend on the directory alone.
  auto r = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir)});
  ASSERT_TRUE(r) << r.error().Message();
  Conn conn((*r)->GetConnectURL());
  auto driver = kvstore::NewJetStreamDriver(conn.nc);
  ASSERT_TRUE(driver);
  auto bucket = (*driver)->Bucket("dapr-state");
  ASSERT_TRUE(bucket);
  auto got = (*bucket)->Get(ctx, "app.agent_records");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Value, R"(["a1","a2"])");
  EXPECT_EQ(got->Rev, rev);
}

TEST(ServerTest, RotatedLogsBeyondTheLimitAreRemoved) {
  TempDir tmp;
  const std::string dir = tmp.path + "/d";
  fs::create_directories(dir);
  const std::vector<std::string> rotated = {
      "nats-server.log.2024.01.01.00.00.00.1", "nats-server.log.2024.01.02.00.00.00.1",
      "nats-server.log.2024.01.03.00.00.00.1", "nats-server.log.2024.01.04.00.00.00.1"};
  // The files are dated 100, 99, 98 and 97 hours back, in the same order as the dates in their
  // names. Of the four, the last two are the newest and have to stay.
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(100);
  for (const auto& name : rotated) {
    std::ofstream(dir + "/" + name) << "old";
    fs::last_write_time(dir + "/" + name, t);
    t += std::chrono::hours(1);
  }
  std::ofstream(dir + "/unrelated.log") << "keep";

  // LogMaxFiles has no option function, so the field is set on the record, and the server is built
  // with NewServer and started by hand because SetupServer takes only options.
  auto config = NewDefaultConfig("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir)});
  config->LogMaxFiles = 3;  // the current file and the two newest rotated ones
  auto server = NewServer(config);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_TRUE((*server)->Start());
  // Waits for the newer of the two surplus files. The check of the older one follows without a
  // wait, so it relies on that one being gone by then.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(dir + "/" + rotated[1]); }));
  EXPECT_FALSE(fs::exists(dir + "/" + rotated[0]));
  EXPECT_TRUE(fs::exists(dir + "/" + rotated[2]));
  EXPECT_TRUE(fs::exists(dir + "/" + rotated[3]));
  EXPECT_TRUE(fs::exists(dir + "/unrelated.log"));
  EXPECT_TRUE(fs::exists(dir + "/nats-server.log"));
}

// The proxy is killed outright: its server must not outlive it. The test program itself is
// re-executed to play the proxy, which writes the server's pid and then gets SIGKILL.
TEST(ServerDeathTest, ChildEndsWhenProxyIsKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed program runs this line too, but with its own process id. The body of
  // EXPECT_EXIT therefore builds the path again from getppid(), which is the id used here.
  const std::string handoff = fs::temp_directory_path().string() + "/velka-nats-handoff-" + std::to_string(getpid());
  // A file left by an earlier run with the same process id would otherwise be read as this run's
  // answer.
  fs::remove(handoff);
  EXPECT_EXIT(
      {
        const std::string path =
            fs::temp_directory_path().string() + "/velka-nats-handoff-" + std::to_string(getppid());
        const std::string dir = MakeTempDir("velka-nats-killed-");
        // The configuration's own temporary directory lands where the test removes it, and
        // the server holds no pipe of the test runner should it outlive this process.
        setenv("TMPDIR", dir.c_str(), 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        auto r = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(dir + "/d")});
        if (!r) _exit(3);
        {
          std::ofstream out(path + ".tmp");
          out << (*r)->Pid() << "\n" << dir << "\n";
        }
        fs::rename(path + ".tmp", path);
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // EXPECT_EXIT returns after the child has died, and the child renames the file into place only
  // once both lines are written, so there is nothing to wait for. Without the file, pid stays 0.
  std::ifstream in(handoff);
  pid_t pid = 0;
  std::string dir;
  in >> pid >> dir;
  fs::remove(handoff);
  // Must stop the test here: kill with pid 0 further down would signal the test's own process
  // group.
  ASSERT_GT(pid, 0);
  // The server is not a child of this process and cannot be waited for with waitpid, so its state
  // is polled.
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(pid); }));
  // Clean-up for the failing case, so that no server is left writing into the directory removed
  // next.
  if (!ProcessEnded(pid)) kill(pid, SIGKILL);
  RemoveTree(dir);
}

}  // namespace
}  // namespace velka::nats

namespace velka::nats {
namespace {

// Puts a nats-server in front of the real one on PATH for the test's life: it runs `prelude`
// (a shell snippet) before it hands over to the real server, except for a configuration check.
class SlowStartingServer {
 public:
  // Has to be constructed before the server is created, since that is when the binary is looked up
  // on PATH; `dir` must already exist.
  explicit SlowStartingServer(const std::string& dir, const std::string& prelude) {
    const std::string script = dir + "/nats-server";
    std::ofstream out(script);
    // The script tells a configuration check by its first argument, -t, and passes it straight on.
    // The real server is named by its full path because a PATH search would find this script
    // again, and exec keeps the process id, so the supervised process becomes the server itself.
    out << "#!/bin/sh\n"
        << "if [ \"$1\" != \"-t\" ]; then " << prelude << "; fi\n"
        << "exec /usr/sbin/nats-server \"$@\"\n";
    // Flushes the script and releases it: Linux refuses to execute a file that is still open for
    // writing.
    out.close();
    ::chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir + ":" + old_path_).c_str(), 1);
  }
  ~SlowStartingServer() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

TEST(ServerReadinessTest, AServerThatKeepsWorkingIsWaitedForOneThatStallsIsNot) {
  struct Case {
    std::string name;
    std::string prelude;
    bool starts;
  };
  // Busy past the stall limit (as when a large store is restored), and idle past it.
  const std::vector<Case> cases{
      {"busy", "end=$(( $(date +%s) + 13 )); while [ $(date +%s) -lt $end ]; do :; done", true},
      {"stalled", "sleep 30", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path + "/bin");
    SlowStartingServer slow(tmp.path + "/bin", c.prelude);
    auto r = SetupServer("local-nats", {WithPort(FreeLoopbackPort()), WithDataDir(tmp.path + "/d")});
    EXPECT_EQ(r.has_value(), c.starts) << c.name << ": " << (r ? "" : r.error().Message());
    if (!r) {
      // Checks the reason as well, so that a failure for another cause, such as a taken port, does
      // not pass as a detected stall.
      EXPECT_NE(r.error().Message().find("no progress"), std::string::npos) << c.name << ": " << r.error().Message();
    }
  }
}

}  // namespace
}  // namespace velka::nats
