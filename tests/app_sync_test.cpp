// The whole program's uploads against the stand-in cloud: drives indexed, a copy, a deletion, and
// afterwards the cloud's view of every drive equals the catalogue with nothing left waiting; and
// the program killed while a push is in flight, then started again, loses nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "orrery/app/app.h"
#include "tests/agent_fixture.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {
namespace {

constexpr const char* kPush = "/api/agent/push";

// path -> [size, whole seconds] of a drive's present files, as the cloud's listings give them.
Json catalogue_files(const DB& db, const std::string& drive_id) {
  Json out = Json::object();
  for (const Row& r :
       db.q("SELECT path, size, mtime FROM files WHERE drive_id = ? AND present = 1", {drive_id})) {
    std::int64_t size = r["size"].is_number() ? r["size"].get<std::int64_t>() : 0;
    std::int64_t mtime = r["mtime"].is_number()
                             ? static_cast<std::int64_t>(std::trunc(r["mtime"].get<double>()))
                             : 0;
    out[r["path"].get<std::string>()] = Json::array({size, mtime});
  }
  return out;
}

std::int64_t waiting(const DB& db) {
  return db.cloud_pending();
}

// True when the cloud holds exactly the catalogue's files of every drive that goes up.
bool cloud_matches(const DB& db, const FakeCloud& cloud, std::string* why = nullptr) {
  for (const Row& d : db.q("SELECT id FROM drives WHERE kind IS NULL OR kind != 'card'")) {
    std::string id = d["id"].get<std::string>();
    Json local = catalogue_files(db, id), remote = cloud.files(id);
    // Objects of the JSON type compare in order: compare as sorted maps.
    auto sorted = [](const Json& j) {
      std::map<std::string, Json> m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = *it;
      return m;
    };
    if (sorted(local) != sorted(remote)) {
      if (why) {
        *why = id + ": " + std::to_string(local.size()) + " local, " +
               std::to_string(remote.size()) + " in the cloud";
        for (auto it = local.begin(); it != local.end(); ++it)
          if (!remote.contains(it.key()) || remote[it.key()] != *it) {
            *why += "; first difference " + it.key() + " " + dump_json(*it) + " against " +
                    (remote.contains(it.key()) ? dump_json(remote[it.key()]) : "nothing");
            break;
          }
      }
      return false;
    }
  }
  return true;
}

class AppSync : public AgentTest {
 protected:
  AppSync() : user_home_("HOME", tmp_.mkdir("user")), xdg_("XDG_DATA_HOME", std::nullopt) {
    cloud.start();
    settings->update({{"cloud_url", cloud.url()}, {"cloud_token", FakeCloud::TOKEN}});
  }
  ~AppSync() override {
    if (agent) agent->shutdown();
    agent.reset();
  }

  void files(const std::string& folder, int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/IMG_%04d.jpg", i);
      tmp_.write("Volumes/" + folder + name, "picture " + std::to_string(i));
    }
  }

  ScopedEnv user_home_, xdg_;
  FakeCloud cloud;
};

TEST_F(AppSync, EveryDriveReachesTheCloudAsCatalogued) {
  files("Shoot/Photos/A", 1200);  // three rows
  files("Shoot/Photos/B", 20);
  files("Backup/Old", 5);
  plug("Shoot");
  plug("Backup");
  agent = std::make_unique<Agent>(settings, "", all_components());
  Agent& a = *agent;
  a.start();
  a.scan_volumes();
  ASSERT_TRUE(wait_for(
      [&] {
        return !id_of("Shoot").empty() && !id_of("Backup").empty() &&
               count("SELECT COUNT(*) FROM files WHERE present = 1") == 1225;
      },
      std::chrono::seconds(60)));

  std::string job = a.engine->start({volumes_root + "/Shoot/Photos/B"}, {volumes_root + "/Backup"});
  ASSERT_TRUE(wait_for([&] { return !a.engine->busy(); }, std::chrono::seconds(60)));
  std::filesystem::remove(volumes_root + "/Shoot/Photos/A/IMG_0007.jpg");
  ASSERT_TRUE(wait_for(
      [&] {
        return count(
                   "SELECT COUNT(*) FROM files WHERE present = 1 AND path = "
                   "'Photos/A/IMG_0007.jpg'") == 0;
      },
      std::chrono::seconds(30)));

  std::string why;
  ASSERT_TRUE(wait_for([&] { return waiting(*a.db) == 0 && cloud_matches(*a.db, cloud, &why); },
                       std::chrono::seconds(90)))
      << why << "; waiting " << waiting(*a.db) << "; status " << dump_json(a.sync->status_json());
  EXPECT_EQ(cloud.files(id_of("Backup")).size(), 25u);
  EXPECT_EQ(cloud.files(id_of("Shoot")).size(), 1219u);
  EXPECT_EQ(cloud.jobs()[job]["status"], "done");
  EXPECT_EQ(cloud.drives().count(id_of("Shoot")), 1u);
  EXPECT_FALSE(cloud.deletions().empty());
  EXPECT_EQ(cloud.over_limit(), 0);
  auto s = a.sync->status_json();
  EXPECT_EQ(s["status"], "online");
  EXPECT_EQ(s["last_error"], nullptr);
  EXPECT_TRUE(s["last_ok"].is_string());
}

#ifdef ORRERY_BIN
// The program in a process of its own, over a data folder and volumes root of the test's.
class Program {
 public:
  Program(const std::string& home, const std::string& user) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("ORRERY_HOME", home.c_str(), 1);
      ::setenv("HOME", user.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(ORRERY_BIN, ORRERY_BIN, "--no-menubar", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() { end(SIGTERM); }
  void end(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(AppSync, KilledWhilePushingLosesNothing) {
  files("Shoot/Photos/A", 1500);
  files("Shoot/Photos/B", 700);
  files("Shoot/Photos/C", 30);
  plug("Shoot");
  const std::string home = tmp_.sub("home");
  settings->save();
  const std::string db_file = home + "/orrery.sqlite";

  // Every push stalls: the first one carrying folders is in flight when the program dies.
  cloud.set_delay(kPush, 3);
  {
    Program run(home, tmp_.sub("user"));
    ASSERT_TRUE(wait_for(
        [&] {
          for (const auto& r : cloud.requests(kPush))
            if (r.body.find("\"folders\"") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(60)));
    run.end(SIGKILL);
  }
  DB db(db_file);
  EXPECT_GT(waiting(db), 0);  // what was in flight still waits
  cloud.set_delay(kPush, 0);

  Program again(home, tmp_.sub("user"));
  std::string why;
  ASSERT_TRUE(wait_for(
      [&] {
        return waiting(db) == 0 && db.one("SELECT 1 FROM drives WHERE volume_name = 'Shoot'") &&
               cloud_matches(db, cloud, &why);
      },
      std::chrono::seconds(120)))
      << why << "; waiting " << waiting(db);
  auto id =
      db.one("SELECT id FROM drives WHERE volume_name = 'Shoot'")->at("id").get<std::string>();
  EXPECT_EQ(cloud.files(id).size(), 2230u);
  EXPECT_EQ(cloud.over_limit(), 0);
}
#endif

}  // namespace
}  // namespace orrery::test
