// The whole agent against the stand-in cloud service: every real component, the real cloud
// client over HTTP, a real catalogue, and folders standing in for drives. Seeding a first index
// from the cloud, a removal while seeding is stuck on a slow answer, a malformed seed page, and
// the cloud's duplicate clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "orrery/app/app.h"
#include "tests/agent_fixture.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {
namespace {

constexpr const char* kSeed = "/api/agent/seed";
constexpr const char* kDedupe = "/api/agent/dedupe";

class AppCloud : public AgentTest {
 protected:
  AppCloud() : user_home_("HOME", tmp_.mkdir("user")), xdg_("XDG_DATA_HOME", std::nullopt) {
    cloud.start();
    settings->update({{"cloud_url", cloud.url()}, {"cloud_token", FakeCloud::TOKEN}});
  }
  // The agent goes before the stand-in, so nothing of it can still be talking to the service.
  ~AppCloud() override {
    if (agent) agent->shutdown();
    agent.reset();
  }

  // The agent with every component of the program.
  Agent& make_app() {
    agent = std::make_unique<Agent>(settings, "", all_components());
    agent->db->set_clock([this] { return clock_text; });
    agent->seconds_clock = [] { return 0.0; };
    return *agent;
  }

  // A file on a drive folder with the given modification time.
  void put(const std::string& rel, const std::string& content, double mtime) {
    std::string path = tmp_.write("Volumes/" + rel, content);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(mtime));
    times[0].tv_nsec = times[1].tv_nsec =
        static_cast<long>((mtime - std::floor(mtime)) * 1'000'000'000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Seed rows of one folder in the stand-in: parts first..first+n-1, one file each.
  void cloud_parts(const std::string& drive_id, const std::string& folder, int n,
                   const std::string& prefix) {
    for (int part = 0; part < n; ++part)
      cloud.put_folder_row(
          Json{{"drive_id", drive_id},
               {"path", folder},
               {"part", part},
               {"listing", prefix + std::to_string(part) + ".jpg\t1\t1600000000"}});
  }

  std::size_t seed_requests() { return cloud.requests(kSeed).size(); }

  // Everything the catalogue holds that a run could record, as text.
  std::string catalogue() {
    std::ostringstream out;
    for (const char* table :
         {"files", "drives", "deletions", "cloud_folders", "cloud_dirty", "events", "outbox"}) {
      out << table << ":\n";
      for (const auto& r : rows(std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
        out << dump_json(r) << "\n";
    }
    return out.str();
  }

  std::int64_t lines_with(const std::string& text) {
    std::int64_t n = 0;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }

  ScopedEnv user_home_;  // deletion tracking looks in the user's Trash
  ScopedEnv xdg_;
  FakeCloud cloud;
};

// A drive this computer has never indexed, but another one sent to the cloud: its listing is
// loaded first, page after page; what is still on the drive is kept as it is, what is not
// becomes a deletion record, "missing".
TEST_F(AppCloud, FirstIndexIsSeededFromTheCloud) {
  Agent& a = make_app();
  plug("Wedding");
  a.scan_volumes();
  const std::string id = id_of("Wedding");
  ASSERT_FALSE(id.empty());

  // 99 parts of "A" and part 0 of "Photos" fill the first page; part 2 comes on the second.
  cloud_parts(id, "A", 99, "a");
  for (int i = 0; i < 99; ++i) put("Wedding/A/a" + std::to_string(i) + ".jpg", "x", 1600000000);
  cloud.put_folder_row(Json{{"drive_id", id},
                            {"path", "Photos"},
                            {"part", 0},
                            {"listing", "keep1.jpg\t5\t1700000000\ngone1.jpg\t7\t1700000001"}});
  cloud.put_folder_row(Json{{"drive_id", id},
                            {"path", "Photos"},
                            {"part", 2},
                            {"listing", "keep2.jpg\t6\t1700000100\ngone2.jpg\t9\t1700000002"}});
  put("Wedding/Photos/keep1.jpg", "12345", 1700000000.6);  // within the second the cloud keeps
  put("Wedding/Photos/keep2.jpg", "123456", 1700000100);
  put("Wedding/Photos/new.jpg", "n", 1700000200);

  // The first answer is slow, so the run can be seen seeding before anything is walked.
  cloud.set_delay(kSeed, 1);
  std::jthread worker([&] { a._index_one(0); });
  ASSERT_TRUE(wait_for([&] { return seed_requests() == 1; }));
  EXPECT_EQ(a.stage_copy()[id], "seeding");
  EXPECT_EQ(a.indexing_copy()[id], 0);
  EXPECT_EQ(a.queued_copy().count(id), 0u);
  cloud.set_delay(kSeed, 0);
  worker.join();

  auto seeds = cloud.requests(kSeed);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].param("d"), id);
  EXPECT_EQ(seeds[0].param("after"), "");
  EXPECT_EQ(seeds[1].param("after"), std::string("Photos\x01") + "000000");
  EXPECT_EQ(seeds[1].header("authorization"), std::string("Bearer ") + FakeCloud::TOKEN);
  EXPECT_EQ(lines_with("seeded 103 files for " + id + " from cloud"), 1);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = 'Photos'", {id}),
            3);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = 'A'", {id}), 99);

  // Only the new file was written by the walk; the two the drive lost were found missing.
  auto done = events("index_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "Indexed Wedding: 102 files (1 new/changed, 2 removed) in 0s");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND present = 1 AND path IN "
                  "('Photos/keep1.jpg', 'Photos/keep2.jpg', 'Photos/new.jpg')",
                  {id}),
            3);
  EXPECT_EQ(count("SELECT mtime = 1700000000 FROM files WHERE drive_id = ? AND path = ?",
                  {id, "Photos/keep1.jpg"}),
            1);  // the cloud's time stays: the file was not rewritten
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND present = 0", {id}), 2);
  auto gone = rows(
      "SELECT folder, name, item, files, bytes, how FROM deletions WHERE drive_id = ? "
      "ORDER BY name",
      {id});
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(dump_json(gone[0]), R"({"folder": "Photos", "name": "gone1.jpg", "item": "file", )"
                                R"("files": 1, "bytes": 7, "how": "missing"})");
  EXPECT_EQ(gone[1]["name"], "gone2.jpg");
  EXPECT_EQ(gone[1]["how"], "missing");
  auto removed = events("files_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["message"],
            "2 files no longer on Wedding (found missing when it was scanned)");
  EXPECT_EQ(count("SELECT file_count FROM drives WHERE id = ?", {id}), 102);
  EXPECT_TRUE(a.stage_copy().empty());
  EXPECT_TRUE(a.indexing_copy().empty());
  EXPECT_TRUE(a.problems_copy().empty());

  // The drive has rows now: the next run asks the cloud nothing.
  a.reindex(id);
  ASSERT_TRUE(a._index_one(0));
  EXPECT_EQ(seed_requests(), 2u);
}

// However long seeding waits on the cloud, a run whose drive was removed meanwhile records
// nothing for it: neither what it had seeded before the removal, nor the pages that arrive after.
TEST_F(AppCloud, RemovalDuringASlowSeedRecordsNothingOfTheRun) {
  Agent& a = make_app();
  a.removal_wait = 0.1;  // far shorter than the cloud takes to answer
  plug("Slow");
  put("Slow/Photos/on-disk.jpg", "x", 1700000000);
  put("Slow/Photos/also.jpg", "y", 1700000000);
  a.scan_volumes();
  const std::string id = id_of("Slow");
  ASSERT_FALSE(id.empty());
  cloud_parts(id, "A", 101, "a");  // two pages: 100 rows, then 1

  cloud.set_delay(kSeed, 2);
  std::jthread worker([&] { a._index_one(0); });
  // The second request goes out once the first page is written.
  ASSERT_TRUE(wait_for([&] { return seed_requests() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ?", {id}), 100);

  auto result = a.remove_drive(id);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["files"], 100);
  EXPECT_EQ(a.stage_copy()[id], "seeding") << "the second page came before the removal ended";
  EXPECT_TRUE(a.removing_copy().empty());
  const std::string after_removal = catalogue();
  worker.join();

  EXPECT_EQ(catalogue(), after_removal);
  EXPECT_EQ(seed_requests(), 2u);  // no page asked for after the removal
  for (const char* table : {"files", "cloud_folders", "cloud_dirty", "deletions"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE drive_id = ?", {id}), 0)
        << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {id}), 0);
  std::vector<std::string> kinds;
  for (const auto& e : rows("SELECT kind FROM events WHERE drive_id = ? ORDER BY id", {id}))
    kinds.push_back(e.at("kind").get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"mount", "drive_removed"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl IN ('drives', 'drive_info', "
                  "'deletions') AND (key = ? OR instr(payload, ?) > 0)",
                  {id, "\"" + id + "\""}),
            0);
  EXPECT_EQ(outbox("drives_del").back(), (Json{{"id", id}, {"forget", true}}));
  EXPECT_TRUE(a.indexing_copy().empty());
  EXPECT_TRUE(a.stage_copy().empty());
  EXPECT_TRUE(a.problems_copy().empty());
  EXPECT_EQ(lines_with("index error"), 0);
}

// A page that cannot be read ends seeding; what earlier pages wrote stays, and the run goes on.
TEST_F(AppCloud, MalformedSeedPageKeepsEarlierPages) {
  Agent& a = make_app();
  plug("Backup");
  put("Backup/here.jpg", "h", 1700000000);
  a.scan_volumes();
  const std::string id = id_of("Backup");
  ASSERT_FALSE(id.empty());
  cloud_parts(id, "A", 100, "a");
  cloud.put_folder_row(Json{{"drive_id", id},
                            {"path", "B"},
                            {"part", 0},
                            {"listing", "fine.jpg\t1\t1\nbad.jpg\tabc\t1"}});

  ASSERT_TRUE(a._index_one(0));
  EXPECT_EQ(seed_requests(), 2u);
  EXPECT_EQ(lines_with("seed from cloud failed for " + id + ": "), 1);
  EXPECT_EQ(lines_with("'abc'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND folder = 'A'", {id}), 100);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = 'A'", {id}),
            100);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND folder = 'B'", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders WHERE drive_id = ? AND folder = 'B'", {id}),
            0);

  // The run went on: the seeded files the drive does not hold are one record for their folder.
  auto done = events("index_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "Indexed Backup: 1 files (1 new/changed, 100 removed) in 0s");
  auto gone = rows("SELECT folder, name, item, files, how FROM deletions WHERE drive_id = ?", {id});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(dump_json(gone[0]), R"({"folder": "A", "name": "100 files", "item": "files", )"
                                R"("files": 100, "how": "missing"})");
  EXPECT_TRUE(a.problems_copy().empty());
}

TEST_F(AppCloud, CloudDedupe) {
  Agent& a = make_app();
  a.cloud_dedupe_delay = 0;
  struct Case {
    const char* name;
    std::optional<int> removed;  // the service's answer
    bool signed_in;
    bool fails;
    std::int64_t sent;  // requests the service gets
    const char* line;   // the log line expected, or none
  } cases[] = {
      {"removed some", 3, true, false, 1, "cloud: removed 3 duplicate drive entries"},
      {"removed none", 0, true, false, 1, nullptr},
      {"service fails", 3, true, true, 1, "cloud dedupe skipped: HTTP Error 500"},
      {"signed out", 3, false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    cloud.clear_faults();
    cloud.set_dedupe_removed(c.removed);
    if (c.fails) cloud.fail_next(kDedupe, 500, R"({"error": "boom"})");
    settings->update({{"cloud_token", c.signed_in ? FakeCloud::TOKEN : ""}});
    const std::string log_before = log_text();

    a._cloud_dedupe();

    auto sent = cloud.requests(kDedupe);
    ASSERT_EQ(static_cast<std::int64_t>(sent.size()), c.sent);
    EXPECT_EQ(cloud.requests().size(), sent.size());  // and nothing else
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].body, "{}");
      EXPECT_EQ(sent[0].header("authorization"), std::string("Bearer ") + FakeCloud::TOKEN);
    }
    const std::string added = log_text().substr(log_before.size());
    if (c.line)
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
    else
      EXPECT_EQ(added, "");
  }
}

}  // namespace
}  // namespace orrery::test
