// Drive removal and restore, the duplicate clean-up and the cloud dedupe.
#include <gtest/gtest.h>

#include "orrery/util/errors.h"
#include "tests/agent_fixture.h"

namespace orrery::test {
namespace {

using RemovalTest = AgentTest;

// Inserts a drive row of kind 'external' directly with db.x, so each test can set the label,
// location and last_seen that the duplicate ranking looks at.
void add_drive(DB& db, const std::string& id, const std::string& name,
               std::optional<std::int64_t> total, const std::optional<std::string>& label = {},
               const std::optional<std::string>& location = {},
               const std::optional<std::string>& last_seen = {}) {
  db.x(
      "INSERT INTO drives (id, volume_name, kind, total_bytes, label, location, last_seen) "
      "VALUES (?, ?, 'external', ?, ?, ?, ?)",
      {id, name, total, label, location, last_seen});
}

// Removing the internal disk must throw a UserError before anything changes: the seeded
// removed_drives entry, the removing set and the outbox are all checked after the throw.
TEST_F(RemovalTest, TheInternalDiskCannotBeRemoved) {
  Agent& a = make();
  settings->update({{"removed_drives", Json::array({Json{{"id", "drv-old"}}})}});
  try {
    a.remove_drive(a.internal->id);
    // Reaching this line means remove_drive returned instead of throwing.
    FAIL() << "removed the internal disk";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(),
                 "This Mac's own disk can't be removed. Change its folders in Settings instead.");
  }
  EXPECT_EQ(settings->get("removed_drives"), Json::array({Json{{"id", "drv-old"}}}));
  EXPECT_TRUE(a.removing_copy().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// An id with no drives row: without a typed name remove_drive returns nullopt and touches nothing;
// with one it still clears the outbox and records the removal.
TEST_F(RemovalTest, AnIdWithoutARow) {
  Agent& a = make();
  EXPECT_EQ(a.remove_drive("drv-ghost"), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(settings->get("removed_drives"), Json::array());

  // With the name the user typed, what the outbox and settings hold for it goes.
  a.db->enqueue("drive_info", "drv-ghost", {{"id", "drv-ghost"}});
  a.db->enqueue("folders_del", "k1", {{"drive_id", "drv-ghost"}, {"folder", "a"}});
  // k2 names drv-ghost-2, which begins with drv-ghost; its survival at the count below shows the
  // outbox rows are matched on the whole drive id.
  a.db->enqueue("folders_del", "k2", {{"drive_id", "drv-ghost-2"}, {"folder", "a"}});
  // A copy job whose source is the removed drive is kept; only the drive's own outbox rows go.
  a.db->enqueue("copy_jobs", "job-1", {{"id", "job-1"}, {"source_drive", "drv-ghost"}});
  // With a typed name the result and the event use that name, and the drives_del payload carries
  // forget: true.
  auto result = a.remove_drive("drv-ghost", true, "removed by user", "Typed Name");
  ASSERT_TRUE(result);
  EXPECT_EQ(dump_json(*result), R"({"id": "drv-ghost", "name": "Typed Name", "files": 0})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl IN ('drive_info', 'folders_del') AND "
                  "key IN ('drv-ghost', 'k1')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE key IN ('k2', 'job-1')"), 2);
  EXPECT_EQ(dump_json(outbox("drives_del").at(0)), R"({"id": "drv-ghost", "forget": true})");
  auto removed = events("drive_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["message"],
            "'Typed Name' removed from CORVIDA (removed by user). 0 files forgotten; nothing on "
            "the drive was changed.");
  EXPECT_EQ(removed[0]["count"], 0);
  EXPECT_EQ(removed[0]["drive_id"], "drv-ghost");
  // removed_at takes the fixture's clock_text at the moment of removal.
  EXPECT_EQ(
      settings->get("removed_drives"),
      Json::array({Json{{"id", "drv-ghost"}, {"name", "Typed Name"}, {"removed_at", clock_text}}}));
}

TEST_F(RemovalTest, RemovingAConnectedDriveThenRestoringIt) {
  Agent& a = make();
  std::string mp = plug("Archive");
  a.scan_volumes();
  std::string id = id_of("Archive");
  // The marker is read before removal so the end of the test can show the drive's contents were
  // left untouched.
  const std::string marker = slurp(mp + "/.orrery.json");
  ASSERT_FALSE(marker.empty());
  a.set_drive_info(id, "Archive A", std::nullopt, std::nullopt);
  {
    auto tx = a.db->write();
    // The 1,500 inserts run inside one write transaction, which ends when tx leaves the block.
    for (int i = 0; i < 1500; ++i) a.db->put_file(id, "f/" + std::to_string(i), 1, 1.0);
  }
  // f/0 is marked removed, yet the result still reports 1,500 files, so the count takes every row
  // of the drive, present or not.
  a.db->remove_file(id, "f/0");
  a.db->x("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES (?, 'f', 3)", {id});
  a.db->add_deletion(
      {{"at", clock_text}, {"drive_id", id}, {"folder", "f"}, {"name", "0"}, {"how", "missing"}});
  JobRecord job;
  job.id = "job-1";
  job.mode = "copy";
  job.status = "done";
  job.dest_drives = {id};
  a.db->save_job(job);
  a.db->x("INSERT INTO copy_items (job_id, src, dest) VALUES ('job-1', '/a', ?)", {mp + "/a"});
  // The list holds a non-object entry, an older entry for this same id and another drive; after
  // removal only drv-other survives, and the fresh entry is appended after it.
  settings->update({{"removed_drives", Json::array({"junk", Json{{"id", id}, {"name", "old"}},
                                                    Json{{"id", "drv-other"}}})}});
  // A new clock value makes the stored removed_at distinguishable from any earlier one.
  clock_text = "2024-06-01T09:00:00+00:00";

  auto result = a.remove_drive(id);
  ASSERT_TRUE(result);
  // The same 1500 appears as "1,500" in the event message, with a thousands separator.
  EXPECT_EQ((*result)["files"], 1500);
  EXPECT_EQ((*result)["name"], "Archive A");
  auto removed = events("drive_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["message"],
            "'Archive A' removed from CORVIDA (removed by user). 1,500 files forgotten; nothing "
            "on the drive was changed.");
  EXPECT_EQ(removed[0]["count"], 1500);
  for (const char* table : {"files", "cloud_folders", "cloud_dirty", "deletions"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE drive_id = ?", {id}), 0)
        << table;
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {id}), 0);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM outbox WHERE tbl IN ('drives', 'drive_info') AND key = ?", {id}),
      0);
  // Copy jobs, copy items and the old mount event that name this drive are kept; removal forgets
  // the catalogue, not the history.
  EXPECT_EQ(count("SELECT COUNT(*) FROM copy_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM copy_items"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE drive_id = ? AND kind = 'mount'", {id}), 1);
  EXPECT_EQ(slurp(mp + "/.orrery.json"), marker);  // nothing on the drive changed
  EXPECT_EQ(settings->get("removed_drives"),
            Json::array({Json{{"id", "drv-other"}},
                         Json{{"id", id}, {"name", "Archive A"}, {"removed_at", clock_text}}}));
  EXPECT_TRUE(a.volumes_copy().empty());
  EXPECT_TRUE(a.queued_copy().empty());
  EXPECT_EQ(watcher->log().back(), "unwatch " + id);
  EXPECT_NE(log_text().find("removed drive " + id + " (Archive A): removed by user"),
            std::string::npos);

  // Still plugged in, but left alone: no eject, no mount.
  a.scan_volumes();
  EXPECT_TRUE(a.volumes_copy().empty());
  EXPECT_TRUE(events("eject").empty());
  EXPECT_EQ(events("mount").size(), 1u);

  // restore_drive drops only this id from removed_drives; the next scan mounts and queues it
  // again, and the mount message uses the volume name 'Archive' because the row holding the label
  // "Archive A" was deleted.
  EXPECT_TRUE(a.restore_drive(id));
  EXPECT_EQ(settings->get("removed_drives"), Json::array({Json{{"id", "drv-other"}}}));
  a.scan_volumes();
  EXPECT_EQ(events("mount").size(), 2u);
  EXPECT_EQ(a.queued_copy(), std::set<std::string>{id});
  EXPECT_EQ(events("mount").back()["message"], "'Archive' connected to " + a.machine_name);
}

// Entries of one group share a volume name, a kind and a size rounded to whole gigabytes; entries
// holding files or a label are all kept, and otherwise one entry survives by rank.
TEST_F(RemovalTest, DuplicateCleanup) {
  Agent& a = make();
  DB& db = *a.db;
  const std::int64_t cap = 2'000'000'000'000;
  add_drive(db, "drv-files", "Untitled", cap);
  add_drive(db, "drv-labelled", "Untitled", cap, "Client", std::nullopt);
  // One byte more than cap still rounds into the same group; neither the empty location nor the
  // later sighting keeps this entry, since it has no files and no label.
  add_drive(db, "drv-empty", "Untitled", cap + 1, std::nullopt, "", "2030-01-01T00:00:00+00:00");
  db.put_file("drv-files", "a.txt", 1, 1.0);
  db.remove_file("drv-files", "a.txt");  // a row not present still counts
  // Same name and size but kind card, so it never joins the external group.
  db.upsert_drive([] {
    DriveRecord d;
    d.id = "drv-other-kind";
    d.volume_name = "Untitled";
    d.kind = "card";
    d.total_bytes = 2'000'000'000'000;
    return d;
  }());
  // Two empty copies, one with the id discovery gives such a drive: it survives although the
  // other was seen later. 1.5 GB and one byte under 2.5 GB both round to 2.
  const std::string stable = "drv-" + stable_id("Cam", 1'500'000'000);
  add_drive(db, stable, "Cam", 1'500'000'000, std::nullopt, std::nullopt,
            "2024-01-01T00:00:00+00:00");
  add_drive(db, "drv-later", "Cam", 2'499'999'999, std::nullopt, std::nullopt,
            "2024-02-01T00:00:00+00:00");
  // Among equals, the later sighting wins and a null sighting comes last.
  add_drive(db, "drv-never", "Solo", 5'000'000'000);
  add_drive(db, "drv-seen", "Solo", 5'000'000'000, std::nullopt, std::nullopt,
            "2024-01-01T00:00:00+00:00");
  // Outbox drives and drive_info rows are queued for the three entries expected to go; the cleanup
  // must drop all of them and queue drives_del instead.
  for (const char* id : {"drv-empty", "drv-later", "drv-never"}) {
    db.enqueue("drives", id, {{"id", id}});
    db.enqueue("drive_info", id, {{"id", id}});
  }
  // Clears drives outbox rows for every other id, so the zero count after the cleanup reflects
  // only the three deleted entries.
  db.x(
      "DELETE FROM outbox WHERE tbl = 'drives' AND key NOT IN ('drv-empty', 'drv-later', "
      "'drv-never')");

  // Three deletions: drv-empty, drv-later and drv-never; the second call at the end of this block
  // returns 0 because each group is already down to its keepers.
  EXPECT_EQ(a._remove_duplicate_drives(), 3);
  std::vector<std::string> left;
  // Ordering by rowid keeps insertion order, so the expected list follows the add_drive calls.
  for (const auto& r : rows("SELECT id FROM drives ORDER BY rowid"))
    left.push_back(r.at("id").get<std::string>());
  EXPECT_EQ(left, (std::vector<std::string>{"drv-files", "drv-labelled", "drv-other-kind", stable,
                                            "drv-seen"}));
  std::vector<std::string> dels;
  for (const auto& p : outbox("drives_del")) dels.push_back(dump_json(p));
  EXPECT_EQ(dels, (std::vector<std::string>{R"({"id": "drv-empty"})", R"({"id": "drv-later"})",
                                            R"({"id": "drv-never"})"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl IN ('drives', 'drive_info')"), 0);
  EXPECT_NE(log_text().find("removed 3 duplicate drive entries"), std::string::npos);
  EXPECT_EQ(a._remove_duplicate_drives(), 0);

  // A connected duplicate is never deleted, even when ranked below another.
  plug("Dup");
  a.scan_volumes();
  std::string connected = id_of("Dup");
  // The added entry copies the connected volume's name and size and holds a file, so it groups
  // with the mounted one; the 0 result shows no entry of that group was deleted.
  auto total = a.volumes_copy().at(connected)->total_bytes;
  add_drive(db, "drv-dup-files", "Dup", total);
  db.put_file("drv-dup-files", "x", 1, 1.0);
  EXPECT_EQ(a._remove_duplicate_drives(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {connected}), 1);

  // Errors are logged, never thrown.
  db.x("DROP TABLE files");
  EXPECT_EQ(a._remove_duplicate_drives(), 0);
  EXPECT_NE(log_text().find("duplicate cleanup failed: "), std::string::npos);
}

// _cloud_dedupe posts only while sync is enabled, logs a count only when removed is above zero,
// and logs a skip line when the request fails.
TEST_F(RemovalTest, CloudDedupe) {
  Agent& a = make();
  // A zero delay lets each call post at once instead of waiting.
  a.cloud_dedupe_delay = 0;
  a._cloud_dedupe();  // signed out: nothing sent
  EXPECT_TRUE(sync->log().empty());

  sync->is_enabled = true;
  struct Case {
    Json answer;
    std::optional<std::string> error;
    std::string logged;  // "" for no line
  } cases[] = {
      {{{"removed", 3}}, std::nullopt, "cloud: removed 3 duplicate drive entries"},
      {{{"removed", 0}}, std::nullopt, ""},
      {nullptr, std::nullopt, ""},
      {Json::object(), "HTTP 500 Internal Server Error",
       "cloud dedupe skipped: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    sync->answer = c.answer;
    sync->req_error = c.error;
    // The log is snapshotted so added holds only what this one call wrote.
    const std::string before = log_text();
    a._cloud_dedupe();
    // Every case, the failing one included, sends exactly this request with an empty body.
    EXPECT_EQ(sync->log().back(), "POST /api/agent/dedupe {}");
    std::string added = log_text().substr(before.size());
    if (c.logged.empty())
      EXPECT_EQ(added, "") << dump_json(c.answer);
    else
      EXPECT_NE(added.find(c.logged), std::string::npos) << added;
  }
  const size_t asked = sync->log().size();

  // Shut down within the delay: nothing is sent.
  a.cloud_dedupe_delay = 30;
  a.shutdown();
  a._cloud_dedupe();
  EXPECT_EQ(sync->log().size(), asked + 1);  // the shutdown's "stop" only
  EXPECT_EQ(sync->log().back(), "stop");
}

// start launches the dedupe thread; wait_for polls until exactly one POST has gone out and the
// count from the answer has been logged.
TEST_F(RemovalTest, DedupeThreadAsksTheCloudOnceAfterStart) {
  Agent& a = make();
  sync->is_enabled = true;
  sync->answer = {{"removed", 2}};
  a.cloud_dedupe_delay = 0;
  a.start();
  EXPECT_TRUE(wait_for([&] { return sync->count("POST /api/agent/dedupe {}") == 1; }));
  EXPECT_TRUE(wait_for([&] {
    return log_text().find("cloud: removed 2 duplicate drive entries") != std::string::npos;
  }));
}

}  // namespace
}  // namespace orrery::test
