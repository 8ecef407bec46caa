// The agent's construction, start-up sequence, settings changes and shutdown, over a real
// database in a temporary data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/agent_fixture.h"

namespace orrery::test {
namespace {

using CoreTest = AgentTest;

// Linear search; used below where a component's log must contain a call but its position among the
// other calls isn't checked.
bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Checks what a newly made agent holds before start(): a timestamped log line, the thumbnails root
// under the temporary home, an internal drive whose id starts with "int-", the watcher, sync and
// thumbs components, and no engine.
TEST_F(CoreTest, ConstructionOpensTheLogAndMakesComponents) {
  Agent& a = make();
  a.log("hello there");
  // The pattern is date, time with a comma and three-digit milliseconds, the message, then one
  // newline; regex_match needs the whole log to match, so this line must be the only one in it.
  EXPECT_TRUE(std::regex_match(
      log_text(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} hello there\n)")));
  EXPECT_EQ(thumbs_root, tmp_.sub("home/thumbs"));
  EXPECT_TRUE(a.starting);
  EXPECT_EQ(a.internal->kind, "internal");
  // rfind from position 0 can only match at the start, so it returns 0 exactly when the id begins
  // with "int-".
  EXPECT_EQ(a.internal->id.rfind("int-", 0), 0u);
  EXPECT_EQ(a.machine_id, machine_id());
  ASSERT_NE(a.watcher, nullptr);
  ASSERT_NE(a.sync, nullptr);
  ASSERT_NE(a.thumbs, nullptr);
  EXPECT_EQ(a.engine, nullptr);  // no maker: absent
}

// Seeds a card drive, a mounted external drive, junk and real files and three jobs, then checks
// each tidying step of start(), its start event and the components' starts.
TEST_F(CoreTest, StartTidiesTheDatabaseAndStartsTheComponents) {
  std::string keep_root = tmp_.mkdir("Pictures");
  tmp_.write("Pictures/holiday.jpg", "jpeg");
  // One missing path and one existing folder, so only keep_root should be watched later.
  settings->update({{"internal_paths", Json::array({tmp_.sub("gone"), keep_root})}});
  Agent& a = make();
  DB& db = *a.db;
  db.x("INSERT INTO drives (id, volume_name, kind, mounted) VALUES ('drv-x', 'X', 'external', 1)");
  db.x("INSERT INTO drives (id, volume_name, kind, mounted) VALUES ('card-1', 'EOS', 'card', 1)");
  // Of the three rows on drv-x, only proj/clip.mov (5 bytes) survives; the "Render Files" row and
  // the "._" row are junk, giving file_count 1 and used_bytes 5 below.
  db.put_file("drv-x", "proj/Render Files/r1.mov", 10, 1.0);
  db.put_file("drv-x", "proj/clip.mov", 5, 1.0);
  db.put_file("drv-x", "proj/._clip.mov", 1, 1.0);
  // Emptying cloud_dirty here and the outbox below means every row counted after start() was
  // written by start() itself.
  db.x("DELETE FROM cloud_dirty");
  JobRecord running;
  running.id = "job-copy";
  running.mode = "copy";
  running.status = "copying";
  running.current_file = "a.mov";
  running.dest_paths = {"/Volumes/B/x"};
  db.save_job(running);
  JobRecord detected = running;
  detected.id = "job-detected";
  detected.mode = "detected";
  detected.status = "verifying";
  db.save_job(detected);
  JobRecord done = running;
  done.id = "job-done";
  done.status = "done";
  db.save_job(done);
  db.x("DELETE FROM outbox");

  // A fixed clock lets finished_at and last_seen be compared exactly.
  clock_text = "2024-05-02T08:00:00+00:00";
  a.start();
  EXPECT_FALSE(a.starting);

  // Card drives are deleted outright; external drives stay but are marked unmounted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE kind = 'card'"), 0);
  EXPECT_EQ(count("SELECT mounted FROM drives WHERE id = 'drv-x'"), 0);
  // The junk rows are gone outright, their folders marked, the totals recounted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = 'drv-x'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty WHERE drive_id = 'drv-x' AND folder IN "
                  "('proj/Render Files', 'proj')"),
            2);
  EXPECT_EQ(count("SELECT file_count FROM drives WHERE id = 'drv-x'"), 1);
  EXPECT_EQ(count("SELECT used_bytes FROM drives WHERE id = 'drv-x'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deletions"), 0);

  auto jobs = db.jobs();
  std::map<std::string, JobRecord> by_id;
  for (auto& j : jobs) by_id[j.id] = j;
  // The "copying" job becomes failed with an error, the finish time and no current file, keeping
  // its destinations; the "detected" job is set back to "detected"; the "done" job is untouched.
  EXPECT_EQ(by_id["job-copy"].status, "failed");
  EXPECT_EQ(by_id["job-copy"].error,
            "Stopped when CORVIDA closed or the Mac restarted. Files already copied were kept "
            "\xe2\x80\x94 use Retry.");
  EXPECT_EQ(by_id["job-copy"].finished_at, clock_text);
  EXPECT_EQ(by_id["job-copy"].current_file, std::nullopt);
  EXPECT_EQ(by_id["job-copy"].dest_paths, std::vector<std::string>{"/Volumes/B/x"});
  EXPECT_EQ(by_id["job-detected"].status, "detected");
  EXPECT_EQ(by_id["job-detected"].error, std::nullopt);
  EXPECT_EQ(by_id["job-done"].status, "done");
  // Two copy_jobs rows for the two jobs changed, each carrying this machine's id and name.
  auto job_items = outbox("copy_jobs");
  ASSERT_EQ(job_items.size(), 2u);
  EXPECT_EQ(job_items[0]["machine_id"], a.machine_id);
  EXPECT_EQ(job_items[0]["machine_name"], a.machine_name);

  // Exactly one start event, with no drive, byte count or file count.
  auto started = events("agent_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["message"], "CORVIDA started on " + a.machine_name);
  EXPECT_TRUE(started[0]["drive_id"].is_null());
  EXPECT_TRUE(started[0]["bytes"].is_null());
  EXPECT_TRUE(started[0]["count"].is_null());
  EXPECT_EQ(outbox("events").back()["machine_name"], a.machine_name);

  // The internal disk: stored, pushed with this machine, watched below the folder that exists.
  EXPECT_EQ(count("SELECT mounted FROM drives WHERE id = ?", {a.internal->id}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ? AND last_seen = ?",
                  {a.internal->id, clock_text}),
            1);
  // The last outbox entry for the internal drive decides, so this checks the drive's latest pushed
  // state.
  bool pushed = false;
  for (const auto& p : outbox("drives"))
    if (p["id"] == a.internal->id) pushed = p["mounted_on"] == a.machine_id;
  EXPECT_TRUE(pushed);
  auto wlog = watcher->log();
  // Exactly one watch, on the existing folder; the missing path is skipped.
  EXPECT_EQ(std::count(wlog.begin(), wlog.end(), "watch " + a.internal->id + " " + keep_root), 1);
  EXPECT_EQ(wlog.front(), "start");
  // The sync retries stuck items before it starts.
  EXPECT_EQ(sync->log(), (std::vector<std::string>{"retry_stuck", "start"}));
  EXPECT_EQ(thumbs->log().front(), "start");
  // ... and the index worker thread indexes it.
  std::string rel = (keep_root + "/holiday.jpg").substr(1);
  // Polled, since indexing happens on the worker thread, not inside start().
  EXPECT_TRUE(wait_for([&] {
    return count("SELECT COUNT(*) FROM files WHERE drive_id = ? AND path = ?",
                 {a.internal->id, rel}) == 1;
  }));

  std::string text = log_text();
  EXPECT_NE(text.find("removed 2 cache/junk files from the database"), std::string::npos);
  EXPECT_NE(text.find("closed 2 job(s) left over from the last run"), std::string::npos);
}

TEST_F(CoreTest, StartupStepFailures) {
  // A failing retry of stuck items is logged and the sequence goes on.
  {
    Agent& a = make();
    sync->retry_error = true;
    a.start();
    EXPECT_FALSE(a.starting);
    EXPECT_NE(log_text().find("retry stuck failed: stuck table locked"), std::string::npos);
    EXPECT_EQ(events("agent_start").size(), 1u);
    agent->shutdown();
    agent.reset();
  }
  // Any other failing step ends the sequence there: starting stays true, later steps never run.
  Agent& a = make();
  // The sync's start fails; the checks below expect job closing and the thumbs start to come after
  // it, so neither happens.
  sync->start_error = true;
  JobRecord running;
  running.id = "job-1";
  running.mode = "copy";
  running.status = "copying";
  a.db->save_job(running);
  a.start();
  EXPECT_TRUE(a.starting);
  EXPECT_EQ(a.db->jobs()[0].status, "copying");
  EXPECT_EQ(events("agent_start").size(), 1u);  // only the first agent's
  EXPECT_TRUE(thumbs->log().empty());
  EXPECT_NE(log_text().find("start-up failed: Error: no network"), std::string::npos);
}

// Runs an agent made with all three flags false through config change, start, indexing and
// watcher_ignore, then one whose sync has no loop.
TEST_F(CoreTest, AbsentComponentsAndASyncWithoutLoop) {
  {
    Agent& a = make(false, false, false);
    a.update_config({{"internal_paths", Json::array({volumes_root})}});
    // A paths change queues the internal drive for indexing even before start().
    EXPECT_EQ(a.queued_copy(), std::set<std::string>{a.internal->id});
    a.start();
    EXPECT_FALSE(a.starting);
    EXPECT_TRUE(wait_for([&] { return a.queued_copy().empty() && a.indexing_copy().empty(); }));
    a.watcher_ignore(volumes_root, true);
    a.shutdown();
    agent.reset();
  }
  Agent& a = make();
  // With no loop, start() never retries, starts or wakes the sync, and the port change below
  // doesn't wake it either.
  sync->loop = false;
  sync->is_enabled = true;
  a.start();
  a.update_config({{"port", 8771}});
  EXPECT_EQ(sync->count("retry_stuck") + sync->count("start") + sync->count("wake"), 0);
  EXPECT_EQ(sync->count("mark_everything_dirty"), 1);  // the enabled cloud still gets marked
}

TEST_F(CoreTest, CloudTargetCheck) {
  settings->update({{"cloud_url", " https://cloud.example/// "}, {"cloud_resend", true}});
  Agent& a = make();
  sync->is_enabled = true;
  a.start();
  // Both reasons act in one call.
  EXPECT_EQ(sync->count("mark_everything_dirty"), 2);
  EXPECT_EQ(settings->get("cloud_synced_url"), "https://cloud.example");
  EXPECT_EQ(settings->get("cloud_resend"), false);
  // The synced address is also written to the settings file on disk.
  EXPECT_EQ(parse_json(slurp(settings->path()))["cloud_synced_url"], "https://cloud.example");

  // The same address again marks nothing.
  a.update_config({{"cloud_email", "a@b.c"}});
  EXPECT_EQ(sync->count("mark_everything_dirty"), 2);
  // A change that keeps the address only wakes the sync once.
  EXPECT_EQ(sync->count("wake"), 1);

  // A new address marks everything again; its trailing slash is dropped before saving.
  a.update_config({{"cloud_url", "https://other.example/"}});
  EXPECT_EQ(sync->count("mark_everything_dirty"), 3);
  EXPECT_EQ(settings->get("cloud_synced_url"), "https://other.example");

  // Signed out: the change is only saved.
  sync->is_enabled = false;
  a.update_config({{"cloud_url", "https://third.example"}});
  EXPECT_EQ(sync->count("mark_everything_dirty"), 3);
  EXPECT_EQ(settings->get("cloud_synced_url"), "https://other.example");
  EXPECT_EQ(parse_json(slurp(settings->path()))["cloud_url"], "https://third.example");
}

TEST_F(CoreTest, InternalPathsChange) {
  Agent& a = make();
  std::string second = tmp_.mkdir("Movies");
  a.update_config({{"internal_paths", Json::array({tmp_.sub("missing"), second})}});
  // A paths change first unwatches the drive, then watches only the folders that exist.
  EXPECT_EQ(watcher->log(), (std::vector<std::string>{"unwatch " + a.internal->id,
                                                      "watch " + a.internal->id + " " + second}));
  EXPECT_EQ(a.queued_copy(), std::set<std::string>{a.internal->id});
  // One indexing pass run by hand drains the queued drive.
  ASSERT_TRUE(a._index_one(0));
  EXPECT_TRUE(a.queued_copy().empty());

  // With no existing folder left the drive is only unwatched and not queued, yet the setting is
  // saved as given.
  a.update_config({{"internal_paths", Json::array({tmp_.sub("missing")})}});
  EXPECT_EQ(watcher->log().back(), "unwatch " + a.internal->id);
  EXPECT_TRUE(a.queued_copy().empty());
  EXPECT_EQ(parse_json(slurp(settings->path()))["internal_paths"],
            Json::array({tmp_.sub("missing")}));
}

TEST_F(CoreTest, ShutdownSetsEveryStopAndIgnoresWatcherErrors) {
  Agent& a = make();
  a.cloud_dedupe_delay = 3600;  // 'dedupe' must end with the stop, not the delay
  // Watcher calls fail from here on; shutdown must still complete without throwing.
  watcher->fail = true;
  a.start();
  EXPECT_NO_THROW(a.shutdown());
  EXPECT_TRUE(a.stop.is_set());
  auto wlog = watcher->log();
  ASSERT_GE(wlog.size(), 3u);
  // The watcher's last three calls, in this order.
  EXPECT_EQ(std::vector<std::string>(wlog.end() - 3, wlog.end()),
            (std::vector<std::string>{"close_bursts", "stop", "stop_observer"}));
  EXPECT_TRUE(contains(sync->log(), "stop"));
  EXPECT_TRUE(contains(thumbs->log(), "stop"));
  agent.reset();  // joins 'indexer', 'volumes' and 'dedupe' at once
}

TEST_F(CoreTest, WatcherIgnoreResolvesLinks) {
  Agent& a = make();
  std::string real = tmp_.mkdir("dest/real");
  // The ignore calls below go through this link; both must reach the watcher as the canonical
  // target path, not the link's path.
  ASSERT_EQ(::symlink(real.c_str(), tmp_.sub("link").c_str()), 0);
  a.watcher_ignore(tmp_.sub("link"), true);
  a.watcher_ignore(tmp_.sub("link"), false);
  // canonical, not real, since the temporary folder may itself sit behind a link.
  std::string resolved = std::filesystem::canonical(real).string();
  EXPECT_EQ(watcher->log(),
            (std::vector<std::string>{"ignore " + resolved, "unignore " + resolved}));
}

}  // namespace
}  // namespace orrery::test
