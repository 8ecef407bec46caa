// The index worker: runs of one drive at a time (called directly, one run per _index_one),
// seeding from a cloud double, problems, gone files, and a removal during a slow seed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "orrery/agent/seed.h"
#include "orrery/util/text.h"
#include "tests/agent_fixture.h"

namespace orrery::test {
namespace {

using IndexTest = AgentTest;

// Seconds handed out one after another (each run asks twice: taken from the queue, finished).
std::function<double()> ticks(std::vector<double> values) {
  // Shared state lets every copy of the returned function advance the same position.
  auto pos = std::make_shared<size_t>(0);
  auto v = std::make_shared<std::vector<double>>(std::move(values));
  // Past the end the last value repeats, so ticks({100, 102.5}) gives 100, 102.5, 102.5 and so on
  // without reading out of range.
  return [pos, v] { return (*v)[std::min((*pos)++, v->size() - 1)]; };
}

// Builds a gone entry for one file of the given size; the trailing slash of the mount point is
// dropped before joining, so "/Volumes/B/" with "a/f0" gives "/Volumes/B/a/f0" and "/" with
// "Users/x/f0" gives "/Users/x/f0".
GoneEntry gone(std::shared_ptr<DriveRecord> d, const std::string& rel, std::int64_t size) {
  return {d, rstrip_char(d->mount_point, '/') + "/" + rel, rel, "file", 1, size};
}

// A folder with more than 20 gone files becomes one "files" entry with summed counts and bytes;
// smaller folders keep their per-file entries in order.
TEST(FoldGone, ManyFilesOfOneFolderBecomeOneEntry) {
  auto drive = std::make_shared<DriveRecord>();
  drive->mount_point = "/Volumes/B/";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> folders;  // (folder, files), in order
    std::vector<std::string> expected;                 // "item rel path files bytes"
  } cases[] = {
      {"25 and 3, interleaved",
       {{"a/x", 10}, {"b", 3}, {"a/x", 15}},
       {"files a/x /Volumes/B/a/x 25 25", "file b/f0 /Volumes/B/b/f0 1 1",
        "file b/f1 /Volumes/B/b/f1 1 1", "file b/f2 /Volumes/B/b/f2 1 1"}},
      {"30 at the root", {{"", 30}}, {"files  /Volumes/B/ 30 30"}},
      {"exactly 20 stay", {{"c", 20}}, {}},
      {"21 fold", {{"c", 21}}, {"files c /Volumes/B/c 21 21"}},
  };
  // At the root the rel path is empty and the path is the mount point as given, trailing slash
  // included.
  for (const Case& c : cases) {
    std::vector<GoneEntry> in;
    std::map<std::string, int> next;
    // next numbers each folder's files across all its runs, so the two runs of a/x give f0 to f24
    // instead of repeating names.
    for (const auto& [folder, n] : c.folders)
      for (int i = 0; i < n; ++i) {
        std::string name = "f" + std::to_string(next[folder]++);
        in.push_back(gone(drive, folder.empty() ? name : folder + "/" + name, 1));
      }
    auto out = Agent::_fold_gone(in);
    // An empty expectation means nothing folds, so the output must match the input one to one and
    // in order.
    if (c.expected.empty()) {
      ASSERT_EQ(out.size(), in.size()) << c.name;
      for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].rel_path, in[i].rel_path);
      continue;
    }
    std::vector<std::string> got;
    for (const auto& e : out)
      got.push_back(e.item + " " + e.rel_path + " " + e.path + " " + std::to_string(e.files) + " " +
                    std::to_string(e.bytes));
    EXPECT_EQ(got, c.expected) << c.name;
    for (const auto& e : out) EXPECT_EQ(e.drive, drive);
  }
  // The internal disk is mounted at "/".
  auto internal = std::make_shared<DriveRecord>();
  internal->mount_point = "/";
  std::vector<GoneEntry> in;
  for (int i = 0; i < 21; ++i) in.push_back(gone(internal, "Users/x/f" + std::to_string(i), 2));
  auto out = Agent::_fold_gone(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, "/Users/x");
  EXPECT_EQ(out[0].bytes, 42);
}

TEST_F(IndexTest, RunsRecordChangesAndGoneFiles) {
  Agent& a = make();
  plug("Shoot");
  for (int i = 0; i < 25; ++i) tmp_.write("Volumes/Shoot/x/" + std::to_string(i), "12345");
  for (int i = 0; i < 3; ++i) tmp_.write("Volumes/Shoot/y/" + std::to_string(i), "12");
  tmp_.write("Volumes/Shoot/keep.jpg", "k");
  a.scan_volumes();
  std::string id = id_of("Shoot");
  // Each run takes two ticks; the first spans 100 to 102.5 and shows as 2s, the second 200 to
  // 203.5 and shows as 4s.
  a.seconds_clock = ticks({100, 102.5, 200, 203.5, 300, 300});

  // Returns true when an id was taken from the queue.
  ASSERT_TRUE(a._index_one(0));
  EXPECT_TRUE(a.queued_copy().empty());
  EXPECT_TRUE(a.indexing_copy().empty());
  EXPECT_TRUE(a.stage_copy().empty());
  EXPECT_TRUE(a.problems_copy().empty());
  auto row = *a.db->one("SELECT * FROM drives WHERE id = ?", {id});
  // 25 files in x, 3 in y and keep.jpg make 29; used bytes are 25*5 + 3*2 + 1 = 132.
  EXPECT_EQ(row["file_count"], 29);
  EXPECT_EQ(row["used_bytes"], 25 * 5 + 3 * 2 + 1);
  EXPECT_EQ(row["last_indexed"], clock_text);
  EXPECT_EQ(outbox("drives").back()["file_count"], 29);
  EXPECT_EQ(outbox("drives").back()["mounted_on"], a.machine_id);
  auto done = events("index_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "Indexed Shoot: 29 files (29 new/changed, 0 removed) in 2s");
  EXPECT_EQ(done[0]["count"], 29);
  EXPECT_TRUE(done[0]["bytes"].is_null());
  EXPECT_EQ(thumbs->log().back(), "queue_drive " + id);
  EXPECT_TRUE(watcher->gone_entries().empty());

  // Removing x and y leaves only keep.jpg, so the next run reports 28 removed, under the new
  // label.
  std::filesystem::remove_all(volumes_root + "/Shoot/x");
  std::filesystem::remove_all(volumes_root + "/Shoot/y");
  a.set_drive_info(id, "Client", std::nullopt, std::nullopt);
  a.reindex(id);
  ASSERT_TRUE(a._index_one(0));
  done = events("index_done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1]["message"], "Indexed Client: 1 files (0 new/changed, 28 removed) in 4s");
  EXPECT_EQ(watcher->log().back(), "record_gone missing");
  std::multiset<std::string> got;
  for (const auto& e : watcher->gone_entries())
    got.insert(e.item + " " + e.rel_path + " " + e.path + " " + std::to_string(e.files) + " " +
               std::to_string(e.bytes));
  const std::string mp = volumes_root + "/Shoot";
  // The 25 missing files of x fold into one entry of 125 bytes; the 3 of y stay separate.
  EXPECT_EQ(got, (std::multiset<std::string>{
                     "files x " + mp + "/x 25 125", "file y/0 " + mp + "/y/0 1 2",
                     "file y/1 " + mp + "/y/1 1 2", "file y/2 " + mp + "/y/2 1 2"}));
  EXPECT_EQ(count("SELECT file_count FROM drives WHERE id = ?", {id}), 1);

  // Nothing new or gone: stamped and pushed, but no event.
  clock_text = "2024-05-01T12:00:00+00:00";
  const auto items = count("SELECT MAX(id) FROM outbox");
  a.reindex(id);
  ASSERT_TRUE(a._index_one(0));
  EXPECT_EQ(events("index_done").size(), 2u);
  EXPECT_EQ(count("SELECT last_indexed = ? FROM drives WHERE id = ?", {clock_text, id}), 1);
  // A run with no changes still stamps last_indexed and queues a push, but writes no index_done
  // event.
  EXPECT_GT(count("SELECT MAX(id) FROM outbox"), items);
}

// An id that cannot be indexed is passed over: _index_one still returns true and the id stays in
// queued_copy.
TEST_F(IndexTest, IdsPassedOverStayQueued) {
  Agent& a = make();
  a._queue_index("drv-not-connected");
  a._queue_index(a.internal->id);  // no internal folders exist
  EXPECT_TRUE(a._index_one(0));
  EXPECT_TRUE(a._index_one(0));
  // Returns false once nothing is left to take.
  EXPECT_FALSE(a._index_one(0));  // the queue is empty now
  EXPECT_EQ(a.queued_copy(), (std::set<std::string>{"drv-not-connected", a.internal->id}));
  EXPECT_TRUE(events("index_done").empty());

  const std::int64_t saved = CARD_MAX_BYTES;
  CARD_MAX_BYTES = INT64_MAX;
  tmp_.mkdir("Volumes/CARD/DCIM");
  plug("One");
  plug("Two");
  a.scan_volumes();
  CARD_MAX_BYTES = saved;
  // Indexes One and Two until only passed-over ids remain queued.
  while (a._index_one(0)) {
  }
  // reindex queues One and Two again beside the passed-over ids; the card stays out.
  a.reindex();
  EXPECT_EQ(a.queued_copy(), (std::set<std::string>{"drv-not-connected", a.internal->id,
                                                    id_of("One"), id_of("Two")}));
}

TEST_F(IndexTest, ProblemsOfARun) {
  Agent& a = make();
  std::string mp = plug("Locked");
  tmp_.write("Volumes/Locked/open/a.txt", "a");
  tmp_.write("Volumes/Locked/shut1/b.txt", "b");
  tmp_.write("Volumes/Locked/shut2/c.txt", "c");
  ::chmod((mp + "/shut1").c_str(), 0);
  ::chmod((mp + "/shut2").c_str(), 0);
  a.scan_volumes();
  std::string id = id_of("Locked");
  // The index runs on a thread that root's bypass of permission bits does not reach.
  auto index_once = [&](const std::string& probe) {
    // SKIP_UNLESS_REFUSED skips the test where the probe folder can still be read, since the
    // checks below need it refused.
    bool ran = without_dac(probe, [&] { ASSERT_TRUE(a._index_one(0)); });
    return ran;
  };
  SKIP_UNLESS_REFUSED(index_once(mp + "/shut1"));
  auto problems = a.problems_copy();
  ASSERT_EQ(problems.count(id), 1u);
  EXPECT_EQ(problems[id].kind, "partial");
  // Two closed folders make a partial problem naming their count, while the run still completes.
  EXPECT_EQ(problems[id].message, "macOS blocked 2 folder(s) on this drive.");
  EXPECT_EQ(events("index_done").size(), 1u);  // the run is otherwise recorded

  ::chmod(mp.c_str(), 0);
  clock_text = "2024-05-01T13:00:00+00:00";
  a.reindex(id);
  ASSERT_TRUE(index_once(mp));
  ::chmod(mp.c_str(), 0755);
  problems = a.problems_copy();
  EXPECT_EQ(problems[id].kind, "blocked");
  EXPECT_EQ(problems[id].message, "macOS is not letting CORVIDA read " + mp + ".");
  EXPECT_NE(log_text().find("index blocked " + id + ": " + mp), std::string::npos);
  EXPECT_EQ(
      count("SELECT last_indexed = '2024-05-01T10:00:00+00:00' FROM drives WHERE id = ?", {id}), 1);
  EXPECT_TRUE(a.indexing_copy().empty());

  // A clean run clears the problem.
  ::chmod((mp + "/shut1").c_str(), 0755);
  ::chmod((mp + "/shut2").c_str(), 0755);
  a.reindex(id);
  ASSERT_TRUE(a._index_one(0));
  EXPECT_TRUE(a.problems_copy().empty());
}

TEST_F(IndexTest, FailingStepIsAnErrorProblem) {
  Agent& a = make();
  plug("Drive");
  tmp_.write("Volumes/Drive/a.txt", "a");
  a.scan_volumes();
  std::string id = id_of("Drive");
  // Dropping the files table makes the run's database step fail, which becomes an error problem, a
  // log line and cleared stage and indexing state.
  a.db->x("DROP TABLE files");
  ASSERT_TRUE(a._index_one(0));
  auto problems = a.problems_copy();
  EXPECT_EQ(problems[id].kind, "error");
  EXPECT_EQ(problems[id].message.rfind("Scan failed: OperationalError: ", 0), 0u)
      << problems[id].message;
  EXPECT_NE(log_text().find("index error " + id + ": "), std::string::npos);
  EXPECT_TRUE(a.indexing_copy().empty());
  EXPECT_TRUE(a.stage_copy().empty());
}

// One cloud row: a folder, a part number and a tab-separated listing, each of any JSON type.
Json seed_row(Json path, Json part, Json listing) {
  return Json{{"path", path}, {"part", part}, {"listing", listing}};
}

TEST_F(IndexTest, SeedingFromTheCloud) {
  Agent& a = make();
  plug("Wedding");
  tmp_.write("Volumes/Wedding/Photos/a.JPG", "0123456789");
  a.scan_volumes();
  std::string id = id_of("Wedding");
  sync->is_enabled = true;
  // Listing lines are name, size and mtime split by tabs: "short\t5" and the nameless line are
  // skipped, missing fields become 0, an extra field is ignored, and a null or empty folder means
  // the root.
  sync->pages = {
      {seed_row("Photos", 2,
                "a.JPG\t10\t1700000000\nshort\t5\nb.mov\t\t\n\t5\t6\nc.txt\t7\t8.5\textra"),
       seed_row("Photos", "0", nullptr)},
      {seed_row(nullptr, 1, "root.txt\t3\t9"), seed_row("", 0, "")},
  };
  // Seeding writes only files and cloud_folders, with no dirty marks and no events.
  a._seed_from_cloud(id);
  auto files = rows(
      "SELECT path, name, ext, size, mtime, present, folder FROM files WHERE "
      "drive_id = ? ORDER BY path",
      {id});
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(dump_json(f));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"path": "Photos/a.JPG", "name": "a.JPG", "ext": "jpg", "size": 10, )"
                     R"("mtime": 1700000000.0, "present": 1, "folder": "Photos"})",
                     R"({"path": "Photos/b.mov", "name": "b.mov", "ext": "mov", "size": 0, )"
                     R"("mtime": 0.0, "present": 1, "folder": "Photos"})",
                     R"({"path": "Photos/c.txt", "name": "c.txt", "ext": "txt", "size": 7, )"
                     R"("mtime": 8.5, "present": 1, "folder": "Photos"})",
                     R"({"path": "root.txt", "name": "root.txt", "ext": "txt", "size": 3, )"
                     R"("mtime": 9.0, "present": 1, "folder": ""})"}));
  // Photos had rows of parts 2 and "0" and records 3; the root had parts 1 and 0 and records 2.
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = 'Photos'", {id}),
            3);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = ? AND folder = ''", {id}), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind != 'mount'"), 0);
  EXPECT_NE(log_text().find("seeded 4 files for " + id + " from cloud"), std::string::npos);

  // The run: seeded files no longer on the drive are handed over as missing.
  ASSERT_TRUE(a._index_one(0));
  EXPECT_EQ(sync->count("pull " + id), 1);  // the drive has rows now: no second seeding
  std::set<std::string> gone;
  for (const auto& e : watcher->gone_entries()) gone.insert(e.rel_path);
  EXPECT_EQ(gone, (std::set<std::string>{"Photos/b.mov", "Photos/c.txt", "root.txt"}));
  EXPECT_EQ(watcher->log().back(), "record_gone missing");
  EXPECT_EQ(count("SELECT present FROM files WHERE drive_id = ? AND path = 'Photos/a.JPG'", {id}),
            1);
}

TEST_F(IndexTest, SeedingErrorsKeepEarlierPages) {
  Agent& a = make();
  plug("D");
  a.scan_volumes();
  std::string id = id_of("D");
  sync->is_enabled = true;
  // The second page has the size "12x"; that whole page is dropped while the first page's row
  // stays.
  sync->pages = {{seed_row("p1", 0, "ok.txt\t1\t1")},
                 {seed_row("p2", 0, "fine.txt\t1\t1\nbad.txt\t12x\t1")}};
  ASSERT_TRUE(a._index_one(0));
  EXPECT_NE(log_text().find("seed from cloud failed for " + id +
                            ": invalid literal for int() with base 10: '12x'"),
            std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND path = 'p1/ok.txt'", {id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE folder = 'p2'"), 0);  // nothing of that page
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders WHERE folder = 'p2'"), 0);
  // The seed failure is logged and the run goes on; p1/ok.txt is not on the drive, so it counts as
  // gone.
  EXPECT_EQ(events("index_done").size(), 1u);  // the run went on (p1/ok.txt is gone)

  // A failing request: logged, and the run goes on.
  plug("E");
  a.scan_volumes();
  std::string e = id_of("E");
  tmp_.write("Volumes/E/new.txt", "n");
  // The first page request throws, yet the run still indexes the one file on E.
  sync->fail_at_page = 0;
  ASSERT_TRUE(a._index_one(0));
  EXPECT_NE(log_text().find("seed from cloud failed for " + e + ": HTTP 502"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = ?", {e}), 1);

  // Signed out: no seeding at all.
  sync->is_enabled = false;
  plug("F");
  a.scan_volumes();
  ASSERT_TRUE(a._index_one(0));
  EXPECT_EQ(sync->count("pull " + id_of("F")), 0);
}

// A page from the cloud names places on the drive; a row that would lead off it refuses the page.
TEST(SeedPage, RowsThatLeaveTheDriveAreRefused) {
  // Each case is a folder, a listing and whether the page is accepted: ".." inside a name is
  // allowed, while ".." as a part, an absolute folder or a path climbing out is refused.
  const std::vector<std::tuple<Json, std::string, bool>> cases = {
      {"Photos/2024", "a.jpg\t1\t1", true},
      {"a..b/..c", "x..y\t1\t1", true},
      {"", "top.jpg\t1\t1", true},
      {"../outside", "a.jpg\t1\t1", false},
      {"Photos/../../etc", "a.jpg\t1\t1", false},
      {"/etc", "passwd\t1\t1", false},
      {"Photos", "..\t1\t1", false},
      {"Photos", "sub/../../a.jpg\t1\t1", false},
  };
  for (const auto& [folder, listing, taken] : cases) {
    const std::vector<Json> page = {seed_row(folder, 0, listing)};
    if (taken)
      EXPECT_NO_THROW(parse_seed_page(page)) << folder << " " << listing;
    else
      EXPECT_THROW(parse_seed_page(page), std::exception) << folder << " " << listing;
  }
}

// However long seeding takes, nothing of a run whose drive was removed meanwhile is recorded:
// neither when the removal goes on without waiting, nor when it waits for the run to end.
TEST_F(IndexTest, RemovalDuringASlowSeedRecordsNothing) {
  // Two rounds: removal_wait 0 and 60.
  for (double wait : {0.0, 60.0}) {
    SCOPED_TRACE(wait);
    make();
    Agent& a = *agent;
    a.removal_wait = wait;
    plug("Slow");
    tmp_.write("Volumes/Slow/Photos/on-disk.jpg", "x");
    a.scan_volumes();
    std::string id = id_of("Slow");
    sync->is_enabled = true;
    sync->pages = {{seed_row("Photos", 4, "cloud-only.jpg\t5\t5\non-disk.jpg\t1\t1")}};
    // Holding before the first page keeps the run in its seeding stage.
    sync->hold_before_page = 0;

    std::thread worker([&] { a._index_one(0); });
    ASSERT_TRUE(sync->wait_held());
    EXPECT_EQ(a.stage_copy()[id], "seeding");
    std::optional<Json> result;
    std::thread remover([&] { result = a.remove_drive(id); });
    // With a wait, the remover blocks until the run ends, so the test only waits for the drive to
    // be marked removing; without one, remove_drive returns before the run resumes.
    if (wait > 0)
      ASSERT_TRUE(wait_for([&] { return a.removing_copy().count(id) == 1; }));
    else
      remover.join();
    // Releasing lets the run go on; it must then record nothing for the removed drive.
    sync->release();
    worker.join();
    if (wait > 0) remover.join();

    ASSERT_TRUE(result.has_value());
    // The removal reports 0 files because nothing of the seed was written.
    EXPECT_EQ((*result)["files"], 0);
    for (const char* table : {"files", "cloud_folders", "cloud_dirty", "deletions"})
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE drive_id = ?", {id}),
                0)
          << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {id}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl = 'drives' AND key = ?", {id}), 0);
    EXPECT_TRUE(events("index_done").empty());
    EXPECT_EQ(events("drive_removed").size(), 1u);
    EXPECT_TRUE(watcher->gone_entries().empty());
    EXPECT_TRUE(thumbs->log().empty());
    EXPECT_TRUE(a.indexing_copy().empty());
    EXPECT_TRUE(a.stage_copy().empty());
    EXPECT_TRUE(a.problems_copy().empty());
    EXPECT_TRUE(a.removing_copy().empty());
    EXPECT_EQ(log_text().find("seeded "), std::string::npos);

    // Cleared for the next round.
    agent->shutdown();
    agent.reset();
    settings->update({{"removed_drives", Json::array()}});
    std::filesystem::remove_all(tmp_.sub("home"));
    unplug("Slow");
  }
}

// A removal waits only for a run of its own drive, never for another drive's.
TEST_F(IndexTest, RemovalDoesNotWaitForAnotherDrivesRun) {
  Agent& a = make();
  plug("Busy");
  tmp_.write("Volumes/Busy/a.txt", "a");
  plug("Other");
  a.scan_volumes();
  while (a._index_one(0)) {
  }
  std::filesystem::remove(volumes_root + "/Busy/a.txt");
  std::string busy = id_of("Busy"), other = id_of("Other");
  // Busy's run blocks inside record_gone after finding its gone file, while Other is removed.
  watcher->hold_gone_calls();
  a.reindex(busy);
  std::thread worker([&] { a._index_one(0); });
  ASSERT_TRUE(watcher->wait_gone_held());  // the run of Busy is writing

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    a.remove_drive(other);
    removed = true;
  });
  // The removal of Other finishes while Busy's run is still held.
  EXPECT_TRUE(wait_for([&] { return removed.load(); }));
  watcher->release_gone();
  remover.join();
  worker.join();
  // One event from Busy's first run and one from its second; Other, being empty, produced none.
  EXPECT_EQ(events("index_done").size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {other}), 0);
}

}  // namespace
}  // namespace orrery::test
