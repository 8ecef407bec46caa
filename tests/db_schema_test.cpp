// The catalogue's schema: a fresh file, an older file upgraded in place, and WAL readers.
#include <gtest/gtest.h>

#include <set>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

std::vector<std::string> column_names(const DB& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : db.q("SELECT name FROM pragma_table_info(?)", {table}))
    out.push_back(r["name"].get<std::string>());
  return out;
}

std::set<std::string> names_of(const DB& db, const std::string& type) {
  std::set<std::string> out;
  for (const auto& r : db.q("SELECT name FROM sqlite_master WHERE type = ?", {type}))
    out.insert(r["name"].get<std::string>());
  return out;
}

TEST(DbSchema, FreshDatabaseHasEveryTableAndIndex) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  {
    DB db(path);
    db.upgrade();
    EXPECT_EQ(column_names(db, "files"),
              (std::vector<std::string>{"drive_id", "path", "name", "ext", "size", "mtime",
                                        "present", "updated_at", "folder"}));
    EXPECT_EQ(column_names(db, "copy_jobs").size(), 20u);
    EXPECT_EQ(column_names(db, "deletions").size(), 14u);

    auto tables = names_of(db, "table");
    for (const char* t : {"drives", "files", "copy_jobs", "copy_items", "events", "cloud_dirty",
                          "cloud_folders", "deletions", "thumb_upload", "outbox"})
      EXPECT_TRUE(tables.count(t)) << t;
    EXPECT_FALSE(tables.count("cloud_stuck"));

    auto indexes = names_of(db, "index");
    for (const char* i :
         {"files_name_size", "files_folder", "jobs_started", "items_job", "deletions_at"})
      EXPECT_TRUE(indexes.count(i)) << i;
    // No query used the case-blind name index; the search has its own.
    EXPECT_FALSE(indexes.count("files_name"));

    EXPECT_EQ((*db.one("PRAGMA journal_mode"))["journal_mode"], "wal");
    db.put_file("d1", "a/b.jpg", 5, 1.5);
  }
  // Opening again keeps the rows and changes nothing.
  DB db(path);
  db.upgrade();
  EXPECT_EQ(db.q("SELECT path FROM files").size(), 1u);
  EXPECT_EQ(column_names(db, "files").size(), 9u);
}

TEST(DbSchema, UpgradeAddsFolderAndDropsRetiredOutboxItems) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  {
    // The layout of earlier releases: no folder column, file items in the outbox.
    Connection old(path);
    old.exec_script(R"sql(
      CREATE TABLE files (drive_id TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,
        ext TEXT, size INTEGER NOT NULL DEFAULT 0, mtime REAL,
        present INTEGER NOT NULL DEFAULT 1, updated_at TEXT, PRIMARY KEY (drive_id, path));
      CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT NULL, key TEXT,
        payload TEXT NOT NULL, UNIQUE (tbl, key));
      CREATE TABLE copy_items (job_id TEXT, src TEXT, dest TEXT, size INTEGER, checksum TEXT,
        status TEXT, error TEXT);
      INSERT INTO copy_items (job_id, src, dest, size) VALUES ('job-old', '/c/a', '/d/a', 1);
      INSERT INTO files (drive_id, path, name, ext, size) VALUES
        ('d', 'a.jpg', 'a.jpg', 'jpg', 1), ('d', 'x/y/b.jpg', 'b.jpg', 'jpg', 2),
        ('d', 'x/c.mov', 'c.mov', 'mov', 3), ('d', 'été/Ünï.jpg', 'Ünï.jpg', 'jpg', 4);
      INSERT INTO outbox (tbl, key, payload) VALUES
        ('files', 'd:x', '{}'), ('drives', 'd', '{"id": "d"}'), ('files_del', 'd:y', '{}'),
        ('folders_del', 'd:z', '{}');
    )sql");
    // A name that is not UTF-8 with a "/" after a lead byte: the folder is split at the byte.
    old.exec("INSERT INTO files (drive_id, path, name, size) VALUES ('d', ?, ?, 5)",
             {std::string("\xC3/\x80"), std::string("\x80")});
    old.commit();
  }
  DB db(path);
  EXPECT_EQ(column_names(db, "files").size(), 8u);  // untouched until upgrade
  // The copy log's later columns come at once (before any job can run), empty in old rows.
  EXPECT_EQ(column_names(db, "copy_items"),
            (std::vector<std::string>{"job_id", "src", "dest", "size", "checksum", "status",
                                      "error", "src_rel", "mtime", "dest_drive", "dest_rel"}));

  db.upgrade();
  EXPECT_EQ(column_names(db, "files").back(), "folder");

  std::map<std::string, std::string> folders;
  for (const auto& r : db.q("SELECT path, folder FROM files"))
    folders[r["path"].get<std::string>()] = r["folder"].get<std::string>();
  EXPECT_EQ(folders["a.jpg"], "");
  EXPECT_EQ(folders["x/y/b.jpg"], "x/y");
  EXPECT_EQ(folders["x/c.mov"], "x");
  EXPECT_EQ(folders["été/Ünï.jpg"], "été");
  EXPECT_EQ(folders["\xC3/\x80"], "\xC3");

  std::vector<std::string> kinds;
  for (const auto& r : db.q("SELECT tbl FROM outbox ORDER BY id"))
    kinds.push_back(r["tbl"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"drives", "folders_del"}));
  EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE name = 'files_folder'"));
  EXPECT_FALSE(db.in_transaction());

  // New writes fill the column; a second upgrade keeps everything.
  db.put_file("d", "x/y/new.jpg", 1, std::nullopt);
  db.upgrade();
  EXPECT_EQ((*db.one("SELECT folder FROM files WHERE path = 'x/y/new.jpg'"))["folder"], "x/y");
  EXPECT_EQ(db.q("SELECT * FROM files").size(), 6u);

  db.add_copied("job-new", {CopiedFile{"/c/b", "/d/b", 2, "ab", 7.5, "d", "b", "b"}});
  EXPECT_EQ(db.q("SELECT src_rel, mtime, dest_drive, dest_rel FROM copy_items ORDER BY rowid"),
            parse_json(R"([{"src_rel": null, "mtime": null, "dest_drive": null, "dest_rel": null},
                           {"src_rel": "b", "mtime": 7.5, "dest_drive": "d", "dest_rel": "b"}])"));
}

TEST(DbSchema, ReadersInAnotherConnectionAreNotBlockedByPendingWrites) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  db.put_file("d", "committed.jpg", 1, 1.0);
  Connection reader(path);
  {
    auto tx = db.write();
    db.put_file("d", "pending.jpg", 1, 1.0);
    ASSERT_TRUE(db.in_transaction());
    // With a rollback journal this read would wait for the writer; WAL serves the last commit.
    EXPECT_EQ(reader.query("SELECT path FROM files").size(), 1u);
  }
  EXPECT_EQ(reader.query("SELECT path FROM files").size(), 2u);
}

TEST(DbSchema, ErrorsCarryTheirKind) {
  test::TempDir dir;
  DB db(dir.sub("orrery.sqlite"));
  try {
    db.x("INSERT INTO files (drive_id, path) VALUES ('d', 'p')");  // name is NOT NULL
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind, "IntegrityError");
    EXPECT_NE(std::string(e.what()).find("NOT NULL"), std::string::npos);
  }
  try {
    db.q("SELECT nope FROM files");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_EQ(e.kind, "OperationalError");
  }
  // The failed insert was rolled back and left the catalogue usable.
  db.put_file("d", "ok.jpg", 1, 1.0);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.one("SELECT 1 FROM files WHERE path = 'ok.jpg'"));
}

}  // namespace
}  // namespace orrery
