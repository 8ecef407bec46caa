// Catalogue operations on a real database file: outbox, drives, files, events, jobs, deletion
// records and the copy-counting queries.
#include <gtest/gtest.h>

#include <cstdio>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

// Each test gets a fresh database file in its own temporary folder, with the schema upgraded and a
// clock that counts.
class DbOps : public ::testing::Test {
 protected:
  // dir is declared before db, so it exists before db's path is taken from it.
  DbOps() : db(dir.sub("orrery.sqlite")) {
    db.upgrade();
    // Each timestamp one second after the last, so every write is told apart.
    db.set_clock([this] {
      char buf[48];
      // tick 0 gives "10:00:00" and tick 61 gives "10:01:01". The expected timestamps in the tests
      // below count clock calls this way.
      std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:%02d+00:00", tick / 60, tick % 60);
      // The tick advances after each read, so the n-th clock read (from 0) stamps second n.
      ++tick;
      return std::string(buf);
    });
  }

  // Answers the payload queued under that table and key, or nullopt when nothing is queued.
  std::optional<std::string> payload(const std::string& tbl, const std::string& key) {
    auto r = db.one("SELECT payload FROM outbox WHERE tbl = ? AND key = ?", {tbl, key});
    if (!r) return std::nullopt;
    return (*r)["payload"].get<std::string>();
  }
  // Reads the first column of the first row; callers pass queries that always return a row, such
  // as COUNT(*).
  std::int64_t count(const std::string& sql, const Args& args = {}) {
    return (*db.one(sql, args)).front().get<std::int64_t>();
  }
  void add_drive(const std::string& id, const std::string& name, const std::string& kind,
                 const std::optional<std::string>& label = std::nullopt) {
    DriveRecord d;
    d.id = id;
    d.volume_name = name;
    d.kind = kind;
    db.upsert_drive(d);
    // The label goes in by a direct UPDATE after the upsert.
    if (label) db.x("UPDATE drives SET label = ? WHERE id = ?", {*label, id});
  }

  test::TempDir dir;
  DB db;
  int tick = 0;
};

TEST_F(DbOps, EnqueueKeepsOneItemPerKeyAndMovesItBehind) {
  db.enqueue("drives", "a", Json{{"v", 1}});
  db.enqueue("events", "e1", Json{{"v", 2}});
  db.enqueue("drives", "a", Json{{"v", 3}, {"name", "\xC3\xA9t\xC3\xA9 \xFF"}});
  // Ordered by id, the re-queued "a" comes after "e1": replacing an item also moves it behind the
  // others.
  auto rows = db.q("SELECT tbl, key, payload FROM outbox ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["key"], "e1");
  EXPECT_EQ(rows[1]["key"], "a");
  // Compact, ASCII only, ill-formed bytes replaced so the payload stays valid JSON.
  EXPECT_EQ(rows[1]["payload"], R"({"v": 3, "name": "\u00e9t\u00e9 \ufffd"})");

  {
    // While the unit object lives, in_transaction is true; once it leaves scope, it is false
    // again.
    auto tx = db.write();
    db.enqueue("drives", "b", Json::object());
    EXPECT_TRUE(db.in_transaction());
  }
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(DbOps, UpsertAndPushDrive) {
  DriveRecord d;
  d.id = "ext-1";
  d.volume_uuid = "U-1";
  d.volume_name = "Photos";
  d.kind = "external";
  d.filesystem = "apfs";
  d.total_bytes = 1000;
  d.free_bytes = 400;
  d.mounted = 1;
  d.mount_point = "/Volumes/Photos";
  d.last_seen = "2024-01-01T00:00:00+00:00";
  db.upsert_drive(d);  // first_seen takes tick 0
  // The payload keys come in a fixed order. Totals default to 0, mounted becomes a JSON boolean,
  // and mounted_on is null because no machine was given. label, location and notes are not in it.
  EXPECT_EQ(*payload("drives", "ext-1"),
            R"({"id": "ext-1", "volume_uuid": "U-1", "volume_name": "Photos", )"
            R"("kind": "external", "filesystem": "apfs", "total_bytes": 1000, )"
            R"("free_bytes": 400, "file_count": 0, "used_bytes": 0, )"
            R"("last_seen": "2024-01-01T00:00:00+00:00", "last_indexed": null, )"
            R"("mounted": true, "mounted_on": null})");

  // The user's fields and the totals survive a later upsert; the rest follows the record.
  db.x(
      "UPDATE drives SET label = 'L', location = 'Shelf', notes = 'N', file_count = 7, "
      "used_bytes = 70, last_indexed = 'T'");
  // The second upsert changes free bytes and mounted and drops the UUID.
  d.free_bytes = 300;
  d.mounted = 0;
  d.volume_uuid.reset();
  db.upsert_drive(d);
  auto row = *db.one("SELECT * FROM drives WHERE id = 'ext-1'");
  EXPECT_EQ(row["label"], "L");
  EXPECT_EQ(row["location"], "Shelf");
  EXPECT_EQ(row["notes"], "N");
  EXPECT_EQ(row["file_count"], 7);
  // first_seen keeps tick 0 from the first insert; the later upsert does not stamp it again.
  EXPECT_EQ(row["first_seen"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(row["free_bytes"], 300);
  // A field left empty in the record is written as NULL rather than keeping the stored value.
  EXPECT_TRUE(row["volume_uuid"].is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives"), 1);

  db.x("UPDATE drives SET mounted = 1");
  // push_drive builds the payload from the stored row: mounted 1 gives mounted_on the machine id,
  // mounted 0 gives null, and file_count is the 7 written directly.
  db.push_drive("ext-1", "mac-9");
  auto p = parse_json(*payload("drives", "ext-1"));
  EXPECT_EQ(p["mounted_on"], "mac-9");
  EXPECT_EQ(p["file_count"], 7);
  EXPECT_FALSE(p.contains("label"));
  db.x("UPDATE drives SET mounted = 0");
  db.push_drive("ext-1", "mac-9");
  EXPECT_TRUE(parse_json(*payload("drives", "ext-1"))["mounted_on"].is_null());

  // Cards and unknown ids never reach the outbox.
  add_drive("card-1", "EOS_DIGITAL", "card");
  db.push_drive("card-1", "mac-9");
  db.push_drive("nobody", "mac-9");
  // Only ext-1's item is queued. The card's upsert queued nothing, yet its row is stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = 'card-1'"), 1);
}

TEST_F(DbOps, PutFileSplitsThePath) {
  struct Case {
    const char* path;
    const char* name;
    const char* ext;
    const char* folder;
  } cases[] = {
      {"DCIM/100/IMG_1.JPG", "IMG_1.JPG", "jpg", "DCIM/100"},
      {"README", "README", "", ""},
      {".bashrc", ".bashrc", "bashrc", ""},
      {"Été/ÉTÉ.JPG", "ÉTÉ.JPG", "jpg", "Été"},
      {"clips/take.MOVÉ", "take.MOVÉ", "mové", "clips"},
      {"a.b/c", "c", "", "a.b"},
      {"x/archive.tar.GZ", "archive.tar.GZ", "gz", "x"},
  };
  // name is the text after the last slash and folder the text before it ("" at the root). ext is
  // the lower-cased text after the last dot in the name, so ".bashrc" gives "bashrc" and "MOVÉ"
  // gives "mové". Every put marks its drive and folder in cloud_dirty.
  for (const auto& c : cases) {
    db.put_file("d", c.path, 10, 1.5);
    auto r = db.one("SELECT name, ext, folder, present FROM files WHERE path = ?", {c.path});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ((*r)["name"], c.name) << c.path;
    EXPECT_EQ((*r)["ext"], c.ext) << c.path;
    EXPECT_EQ((*r)["folder"], c.folder) << c.path;
    EXPECT_EQ((*r)["present"], 1);
    EXPECT_TRUE(db.one("SELECT 1 FROM cloud_dirty WHERE drive_id = 'd' AND folder = ?", {c.folder}))
        << c.path;
  }
  // A name that is not UTF-8 is stored byte for byte.
  std::string odd = "raw/b\xFF\xFE.jpg";
  // A missing mtime is stored as NULL.
  db.put_file("d", odd, 1, std::nullopt);
  auto r = db.one("SELECT name, mtime FROM files WHERE path = ?", {odd});
  EXPECT_EQ((*r)["name"], "b\xFF\xFE.jpg");
  EXPECT_TRUE((*r)["mtime"].is_null());
}

TEST_F(DbOps, PutFileAgainUpdatesTheRowAndMarksTheFolderOnce) {
  db.put_file("d", "x/a.JPG", 10, 100.0);
  EXPECT_TRUE(db.remove_file("d", "x/a.JPG"));
  // Clock reads go put 0, remove 1, put 2, hence updated_at 10:00:02. The same drive and path
  // revive the one row as present.
  db.put_file("d", "x/a.JPG", 20, 200.5);
  auto r = *db.one("SELECT * FROM files");
  EXPECT_EQ(r["size"], 20);
  EXPECT_EQ(r["mtime"], 200.5);
  EXPECT_EQ(r["present"], 1);
  EXPECT_EQ(r["updated_at"], "2024-05-01T10:00:02+00:00");
  EXPECT_EQ(r["name"], "a.JPG");
  EXPECT_EQ(r["ext"], "jpg");
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  // Three writes to folder x leave a single mark.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 1);
}

// Files of one folder in a row mark it once; whatever clears the mark in between (a sync that
// sent the folder, a rollback) must not leave the next file's folder unmarked.
TEST_F(DbOps, PutFileMarksItsFolderAgainAfterTheMarkWasCleared) {
  auto marked = [&](const std::string& folder) {
    return db.one("SELECT 1 FROM cloud_dirty WHERE drive_id = 'd' AND folder = ?", {folder})
        .has_value();
  };
  {
    auto tx = db.write();
    db.put_file("d", "x/a.jpg", 1, 1.0);
    db.put_file("d", "x/b.jpg", 1, 1.0);
    db.x("DELETE FROM cloud_dirty");  // in the same transaction
    db.put_file("d", "x/c.jpg", 1, 1.0);
    EXPECT_TRUE(marked("x"));
  }

  db.x("DELETE FROM cloud_dirty");  // committed on its own
  db.put_file("d", "x/d.jpg", 1, 1.0);
  EXPECT_TRUE(marked("x"));

  db.x("DELETE FROM cloud_dirty");
  // The unit is rolled back, taking y's mark with it, so the next put into y must write the mark
  // anew.
  try {
    auto tx = db.write();
    db.put_file("d", "y/a.jpg", 1, 1.0);
    throw std::runtime_error("rolled back");
  } catch (const std::runtime_error&) {
  }
  {
    auto tx = db.write();
    db.put_file("d", "y/b.jpg", 1, 1.0);
    EXPECT_TRUE(marked("y"));
  }
  // Only y's mark remains; x's was cleared before.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 1);
}

TEST_F(DbOps, RemoveFileOnlyForPresentRows) {
  db.put_file("d", "x/a.jpg", 10, 1.0);
  // A row with a NULL folder, as written directly without put_file.
  db.x(
      "INSERT INTO files (drive_id, path, name, size, folder) VALUES ('d', 'old.jpg', 'old.jpg', "
      "1, NULL)");
  db.x("DELETE FROM cloud_dirty");

  // A path not stored, or the right path on another drive, gives false and marks nothing.
  EXPECT_FALSE(db.remove_file("d", "nothing.jpg"));
  EXPECT_FALSE(db.remove_file("other", "x/a.jpg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);

  EXPECT_TRUE(db.remove_file("d", "x/a.jpg"));
  auto r = *db.one("SELECT present, updated_at FROM files WHERE path = 'x/a.jpg'");
  EXPECT_EQ(r["present"], 0);
  // put_file took tick 0 and this removal tick 1, so the two failed removals above read no clock.
  EXPECT_EQ(r["updated_at"], "2024-05-01T10:00:01+00:00");
  EXPECT_TRUE(db.one("SELECT 1 FROM cloud_dirty WHERE folder = 'x'"));
  db.x("DELETE FROM cloud_dirty");
  // A row already not present is not removed again and marks nothing.
  EXPECT_FALSE(db.remove_file("d", "x/a.jpg"));  // already gone
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);

  // A row from before the folder column counts as the root.
  auto tx = db.write();
  EXPECT_TRUE(db.remove_file("d", "old.jpg"));
  EXPECT_TRUE(db.one("SELECT 1 FROM cloud_dirty WHERE folder = ''"));
  EXPECT_TRUE(db.in_transaction());
}

// A folder's files gone at once: exactly those below it, byte for byte, whatever the case of
// their neighbours or the wildcards in the name.
TEST_F(DbOps, RemovePresentBelowTakesOnlyThatFolder) {
  // true marks the rows below "raw/". The others differ in case, follow "raw" with another
  // character, lack the slash, or hold "raw" deeper in the path.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"raw/a.jpg", true},   {"raw/sub/b.jpg", true}, {"RAW/c.jpg", false},
      {"Raw/d.jpg", false},  {"raw_x/e.jpg", false},  {"rawx/f.jpg", false},
      {"raw0/g.jpg", false}, {"raw.jpg", false},      {"a/raw/h.jpg", false},
  };
  for (const auto& [path, _] : rows) db.put_file("d", path, 10, 1.0);
  db.put_file("other", "raw/a.jpg", 10, 1.0);

  // Two files of 10 bytes each give files 2, bytes 20. The same path on drive "other" is left
  // present.
  const GoneTally gone = db.remove_present_below("d", "raw/");
  EXPECT_EQ(gone.files, 2);
  EXPECT_EQ(gone.bytes, 20);
  for (const auto& [path, below] : rows)
    EXPECT_EQ(count("SELECT present FROM files WHERE drive_id = 'd' AND path = ?", {path}),
              below ? 0 : 1)
        << path;
  EXPECT_EQ(count("SELECT present FROM files WHERE drive_id = 'other'"), 1);
  // The prefix is matched literally: "_" is no wildcard here, so "rawx/" and "raw0/" are not
  // taken.
  EXPECT_EQ(db.remove_present_below("d", "raw_/").files, 0);
}

TEST_F(DbOps, KnownFilesAndTotalsCountOnlyPresentFiles) {
  add_drive("d", "Photos", "external");
  db.put_file("d", "a.jpg", 10, 5.25);
  db.put_file("d", "b/c.jpg", 20, std::nullopt);
  db.put_file("d", "gone.jpg", 40, 1.0);
  db.put_file("e", "other.jpg", 80, 1.0);
  db.remove_file("d", "gone.jpg");

  // Maps each present path of the drive to its size and mtime, leaving out gone.jpg and drive e.
  auto known = db.known_files("d");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known["a.jpg"], std::make_pair(std::int64_t{10}, std::optional<double>(5.25)));
  EXPECT_EQ(known["b/c.jpg"], std::make_pair(std::int64_t{20}, std::optional<double>()));

  auto before = count("SELECT COUNT(*) FROM outbox");
  // The totals cover present files only (10 + 20 = 30, not 40 more) and queue nothing.
  db.refresh_drive_totals("d");
  auto r = *db.one("SELECT file_count, used_bytes FROM drives WHERE id = 'd'");
  EXPECT_EQ(r["file_count"], 2);
  EXPECT_EQ(r["used_bytes"], 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), before);

  add_drive("empty", "Empty", "external");
  // A drive with no files gets 0 and 0, not NULL.
  db.refresh_drive_totals("empty");
  r = *db.one("SELECT file_count, used_bytes FROM drives WHERE id = 'empty'");
  EXPECT_EQ(r["file_count"], 0);
  EXPECT_EQ(r["used_bytes"], 0);
}

TEST_F(DbOps, EventIsStoredAndQueuedUnderItsRowId) {
  // With the sequence at 41, the next event id is 42, which names its outbox item "e42".
  db.x("INSERT INTO sqlite_sequence (name, seq) VALUES ('events', 41)");
  auto id = db.event("job_done", "Copied 3 files (1.2 GB)", "ext-1", 1200000000, 3, "Studio Mac");
  EXPECT_EQ(id, 42);
  EXPECT_EQ(*payload("events", "e42"),
            R"({"at": "2024-05-01T10:00:00+00:00", "drive_id": "ext-1", "kind": "job_done", )"
            R"j("message": "Copied 3 files (1.2 GB)", "bytes": 1200000000, "count": 3, )j"
            R"("machine_name": "Studio Mac"})");
  auto row = *db.one("SELECT * FROM events WHERE id = 42");
  // machine_name goes only into the payload, not into the events table.
  EXPECT_FALSE(row.contains("machine_name"));
  EXPECT_EQ(row["message"], "Copied 3 files (1.2 GB)");

  EXPECT_EQ(db.event("agent_start", "Agent started"), 43);
  // Unspecified drive, bytes, count and machine_name come through as null; this event reads clock
  // tick 1.
  EXPECT_EQ(*payload("events", "e43"),
            R"({"at": "2024-05-01T10:00:01+00:00", "drive_id": null, "kind": "agent_start", )"
            R"("message": "Agent started", "bytes": null, "count": null, "machine_name": null})");
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(DbOps, SaveJobStoresAndQueuesTheRecord) {
  JobRecord job;
  job.id = "job-0123456789ab";
  job.mode = "copy";
  job.title = "Wedding";
  job.operator_name = "anna";
  job.source_path = "/Volumes/Card";
  job.dest_drives = {"ext-1"};
  job.total_files = 2;
  job.status = "done";
  job.verified = true;
  job.started_at = "2024-05-01T09:00:00+00:00";
  // save_job stamps updated_at from the clock and writes it back into the caller's record.
  db.save_job(job, "mac-1", "Studio Mac");
  EXPECT_EQ(job.updated_at, "2024-05-01T10:00:00+00:00");

  // verified is stored as 1, lists as JSON text ("[]" when empty), and operator_name under the
  // column "operator".
  auto row = *db.one("SELECT * FROM copy_jobs");
  EXPECT_EQ(row["verified"], 1);
  EXPECT_EQ(row["dest_paths"], "[]");
  EXPECT_EQ(row["dest_drives"], R"(["ext-1"])");
  EXPECT_EQ(row["operator"], "anna");
  EXPECT_EQ(*payload("copy_jobs", job.id),
            R"({"id": "job-0123456789ab", "mode": "copy", "title": "Wedding", )"
            R"("operator": "anna", "source_path": "/Volumes/Card", "source_drive": null, )"
            R"("dest_paths": [], "dest_drives": ["ext-1"], "total_files": 2, "done_files": 0, )"
            R"("total_bytes": 0, "done_bytes": 0, "speed_bps": 0, "current_file": null, )"
            R"("status": "done", "verified": true, "error": null, )"
            R"("started_at": "2024-05-01T09:00:00+00:00", "finished_at": null, )"
            R"("updated_at": "2024-05-01T10:00:00+00:00", "machine_id": "mac-1", )"
            R"("machine_name": "Studio Mac"})");

  job.verified = false;
  job.dest_paths = {"/Volumes/B/Été"};
  // Saving again without machine arguments replaces the row and the single outbox item; machine_id
  // becomes null in the payload.
  db.save_job(job);
  EXPECT_EQ(count("SELECT COUNT(*) FROM copy_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  row = *db.one("SELECT verified, dest_paths FROM copy_jobs");
  EXPECT_EQ(row["verified"], 0);
  EXPECT_EQ(row["dest_paths"], R"(["/Volumes/B/\u00c9t\u00e9"])");
  auto p = parse_json(*payload("copy_jobs", job.id));
  EXPECT_EQ(p["verified"], false);
  EXPECT_TRUE(p["machine_id"].is_null());
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(DbOps, JobsNewestFirstWithListsParsed) {
  for (auto [id, started] : {std::pair{"job-a", "2024-01-02T00:00:00+00:00"},
                             std::pair{"job-b", "2024-01-03T00:00:00+00:00"},
                             std::pair{"job-c", "2024-01-01T00:00:00+00:00"}}) {
    JobRecord j;
    j.id = id;
    j.mode = "copy";
    j.started_at = started;
    j.dest_paths = {"/Volumes/A/x", "/Volumes/B/x"};
    j.verified = std::string(id) == "job-b";
    db.save_job(j);
  }
  db.x("UPDATE copy_jobs SET dest_drives = NULL WHERE id = 'job-a'");
  // Newest started_at first: job-b (01-03), then job-a (01-02). The limit of 2 drops job-c.
  auto jobs = db.jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "job-b");
  EXPECT_EQ(jobs[1].id, "job-a");
  EXPECT_TRUE(jobs[0].verified);
  EXPECT_FALSE(jobs[1].verified);
  EXPECT_EQ(jobs[0].dest_paths, (std::vector<std::string>{"/Volumes/A/x", "/Volumes/B/x"}));
  // A NULL dest_drives column comes back as an empty list.
  EXPECT_TRUE(jobs[1].dest_drives.empty());
  EXPECT_EQ(db.jobs().size(), 3u);
}

TEST_F(DbOps, DeletionRecordsAndTheirPayloads) {
  add_drive("ext-1", "Photos", "external");
  // Unset fields take defaults: item "file", files 1, bytes 0. add_drive's upsert read tick 0, so
  // at is tick 1.
  auto id = db.add_deletion(
      Json{{"drive_id", "ext-1"}, {"folder", "Shoot"}, {"name", "a.jpg"}, {"how", "trash"}});
  auto row = *db.one("SELECT * FROM deletions WHERE id = ?", {id});
  EXPECT_EQ(row["item"], "file");
  EXPECT_EQ(row["files"], 1);
  EXPECT_EQ(row["bytes"], 0);
  EXPECT_EQ(row["at"], "2024-05-01T10:00:01+00:00");
  std::string key = "x" + std::to_string(id);
  // The outbox key is "x" plus the row id, and local_id repeats that id.
  EXPECT_EQ(*payload("deletions", key),
            R"({"at": "2024-05-01T10:00:01+00:00", "drive_id": "ext-1", "folder": "Shoot", )"
            R"("name": "a.jpg", "item": "file", "files": 1, "bytes": 0, "how": "trash", )"
            R"("trash_path": null, "moved_to": null, "machine_name": null, "emptied_at": null, )"
            R"("restored_at": null, "local_id": )" +
                std::to_string(id) + "}");

  // A given null replaces the default.
  auto id2 = db.add_deletion(Json{{"drive_id", "ext-1"},
                                  {"name", "3 files"},
                                  {"item", "files"},
                                  {"files", 3},
                                  {"bytes", nullptr},
                                  {"how", "missing"}});
  EXPECT_TRUE((*db.one("SELECT bytes FROM deletions WHERE id = ?", {id2}))["bytes"].is_null());

  // Pushed again: one item, the later state, queued behind the others.
  db.x("UPDATE deletions SET emptied_at = 'E' WHERE id = ?", {id});
  // Two pushes leave one item for this deletion, still two for the table, carrying the later
  // emptied_at and moved to the end of the outbox.
  db.push_deletion(id);
  db.push_deletion(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl = 'deletions'"), 2);
  EXPECT_EQ(parse_json(*payload("deletions", key))["emptied_at"], "E");
  EXPECT_EQ((*db.one("SELECT key FROM outbox ORDER BY id DESC"))["key"], key);
  // An unknown id queues nothing.
  db.push_deletion(9999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl = 'deletions'"), 2);

  // Listing: newest first, the drive's label else its name, null once the drive is gone.
  db.add_deletion(Json{{"drive_id", "gone-drive"}, {"name", "b.jpg"}});
  // Newest first: b.jpg, then "3 files", then a.jpg. drive_label is the label, else the volume
  // name, and null when no drive row exists.
  auto list = db.deletions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "b.jpg");
  EXPECT_TRUE(list[0]["drive_label"].is_null());
  EXPECT_EQ(list[1]["drive_label"], "Photos");
  EXPECT_TRUE(list[1].contains("id") && list[1].contains("restored_at"));
  db.x("UPDATE drives SET label = 'Archive 3'");
  EXPECT_EQ(db.deletions(1).size(), 1u);
  EXPECT_EQ(db.deletions()[2]["drive_label"], "Archive 3");
}

TEST_F(DbOps, SearchFindsPresentFilesWithTheirCopies) {
  add_drive("a", "Alpha", "external", "Studio A");
  add_drive("b", "Beta", "external");
  add_drive("c", "Gamma", "external");
  // One photo on three drives in three folders; a twin of another size; a gone file.
  db.put_file("a", "2024/Smith/IMG_0001.JPG", 500, 300.0);
  db.put_file("b", "backup/IMG_0001.JPG", 500, 200.0);
  db.put_file("c", "IMG_0001.JPG", 500, std::nullopt);
  db.put_file("c", "other/IMG_0001.JPG", 999, 100.0);
  db.put_file("a", "2024/Smith/IMG_0002.JPG", 1, 50.0);
  db.remove_file("a", "2024/Smith/IMG_0002.JPG");
  db.put_file("ghost", "img_9.jpg", 1, 1.0);  // no drive row

  // Matches name or path without regard to case. IMG_0002 (removed) and the file of "ghost" (no
  // drive row) are left out, which leaves 4.
  auto found = db.search("img");
  ASSERT_EQ(found.size(), 4u);
  std::vector<std::string> order;
  for (const auto& f : found)
    order.push_back(f["drive_id"].get<std::string>() + ":" + f["path"].get<std::string>());
  // Newest modification time first, the file without one last.
  EXPECT_EQ(order, (std::vector<std::string>{"a:2024/Smith/IMG_0001.JPG", "b:backup/IMG_0001.JPG",
                                             "c:other/IMG_0001.JPG", "c:IMG_0001.JPG"}));
  // copies counts present files of the same name and size on any drive and in any folder: the
  // three 500-byte files give 3 each, the 999-byte twin gives 1.
  EXPECT_EQ(found[0]["copies"], 3);
  EXPECT_EQ(found[1]["copies"], 3);
  EXPECT_EQ(found[3]["copies"], 3);
  EXPECT_EQ(found[2]["copies"], 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : found[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "path", "size", "mtime", "drive_id", "drive_label",
                                      "drive_kind", "mounted", "location", "copies"}));
  EXPECT_EQ(found[0]["drive_label"], "Studio A");
  EXPECT_EQ(found[1]["drive_label"], "Beta");
  EXPECT_EQ(found[0]["drive_kind"], "external");

  // The path matches too; LIKE wildcards pass through; the cap holds.
  EXPECT_EQ(db.search("smith").size(), 1u);
  // "_" matches any one character, finding all four present IMG_0001 files.
  EXPECT_EQ(db.search("IMG_000_").size(), 4u);
  EXPECT_EQ(db.search("img", 2).size(), 2u);
  EXPECT_TRUE(db.search("nothing").empty());

  // Per folder only the same folder path counts.
  EXPECT_EQ(db.copies_in_folder("a", "2024/Smith"),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 1}}));
  EXPECT_EQ(db.copies_in_folder("c", ""),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 1}}));
  db.put_file("b", "2024/Smith/IMG_0001.JPG", 500, 1.0);
  db.put_file("b", "2024/Smith/IMG_0003.JPG", 7, 1.0);
  // b's file at the same folder path and size raises the count to 2. IMG_0003 exists only on b.
  EXPECT_EQ(db.copies_in_folder("a", "2024/Smith"),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 2}}));
  EXPECT_EQ(db.copies_in_folder("b", "2024/Smith"),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 2}, {"IMG_0003.JPG", 1}}));
  // A row without a folder lies at the root.
  db.x(
      "INSERT INTO files (drive_id, path, name, size, folder) VALUES "
      "('b', 'IMG_0001.JPG', 'IMG_0001.JPG', 500, NULL)");
  // b's NULL-folder row counts as the root, pairing with c's root file.
  EXPECT_EQ(db.copies_in_folder("c", ""),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 2}}));
  EXPECT_EQ(db.copies_in_folder("b", ""),
            (std::map<std::string, std::int64_t>{{"IMG_0001.JPG", 2}}));
}

TEST_F(DbOps, ExecReportsInsertedIdAndChanges) {
  auto r = db.x("INSERT INTO thumb_upload (key) VALUES (?)", {"k1"});
  EXPECT_EQ(r.changes, 1);
  auto r2 = db.x("INSERT INTO outbox (tbl, key, payload) VALUES ('t', 'k', '{}')");
  EXPECT_EQ(r2.changes, 1);
  // This is the first outbox row, so its id is 1.
  EXPECT_EQ(r2.last_id, 1);
  db.x("INSERT INTO thumb_upload (key) VALUES (?), (?)", {"k2", "k3"});
  // The update touches k1, k2 and k3, giving 3 changes; a delete that matches nothing reports 0.
  EXPECT_EQ(db.x("UPDATE thumb_upload SET tries = tries + 1").changes, 3);
  EXPECT_EQ(db.x("DELETE FROM thumb_upload WHERE key = ?", {"none"}).changes, 0);
  EXPECT_FALSE(db.in_transaction());

  // Values of a row go back in as arguments; a statement only reads what it is given.
  auto row = *db.one("SELECT key, tries FROM thumb_upload WHERE key = 'k1'");
  EXPECT_TRUE(
      db.one("SELECT 1 FROM thumb_upload WHERE key = ? AND tries = ?", {row["key"], row["tries"]}));
  // The quote-laden text is bound as a plain value and matches no key.
  EXPECT_FALSE(db.one("SELECT 1 FROM thumb_upload WHERE key = ?", {"k1' OR '1'='1"}));
}

TEST_F(DbOps, StatementsBuiltByCallersNeverEvictOneInUse) {
  // Callers that build texts (IN-lists of varying length) must not grow the statement cache
  // without bound, and a full cache must not evict statements still in use.
  for (int n = 1; n <= 400; ++n) {
    std::string sql = "SELECT ?";
    for (int i = 1; i < n % 300 + 1; ++i) sql += " + ?";
    Args args(static_cast<size_t>(n % 300 + 1), Value(1));
    EXPECT_EQ((*db.one(sql, args)).front().get<std::int64_t>(), n % 300 + 1) << n;
  }
  // After the churn, ordinary operations still work with their own statements.
  db.put_file("d", "a/b.jpg", 5, 1.0);
  EXPECT_EQ(db.known_files("d").size(), 1u);
}

}  // namespace
}  // namespace orrery
