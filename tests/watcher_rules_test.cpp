// Deletion tracking, detected copies and the watcher's filters, called directly with a clock the
// test moves: classification and grouping of gone items, feed lines, Trash folders, bursts.
#include <sys/stat.h>
#include <unistd.h>

#include "orrery/util/fs.h"
#include "tests/watcher_fixture.h"

namespace orrery::test {
namespace {

using RulesTest = WatcherTest;

// The fields in order are the drive, the absolute path under its mount, the relative path, the
// kind "file", a file count of one and the given bytes.
GoneEntry file_entry(const std::shared_ptr<DriveRecord>& d, const std::string& rel,
                     std::int64_t bytes) {
  return GoneEntry{d, d->mount_point + "/" + rel, rel, "file", 1, bytes};
}

TEST(WatcherTrashPaths, MarkersAndItems) {
  // Only an entry placed directly in a Trash folder, or in files/ of a .Trash-N or home Trash, is
  // an item. The Trash folder itself, deeper entries and info/ notes are not items. Names that
  // merely contain "Trash" are outside any Trash.
  const std::tuple<const char*, bool, bool> cases[] = {
      // path, in a Trash, an item put directly into it
      {"/Volumes/X/.Trashes/501/a.jpg", true, true},
      {"/Volumes/X/.Trashes/501/dir/a.jpg", true, false},
      {"/Volumes/X/.Trashes", true, false},
      {"D:\\$RECYCLE.BIN\\S-1-5\\a.jpg", true, true},
      {"/Users/me/.Trash/a.jpg", true, true},
      {"/media/u/X/.Trash-1000/files/a.jpg", true, true},
      {"/media/u/X/.Trash-1000/info/a.jpg.trashinfo", true, false},
      {"/media/u/X/.Trash-1000/files", true, false},
      {"/media/u/X/.Trash/1000/files/a.jpg", true, true},
      {"/home/u/.local/share/Trash/files/a.jpg", true, true},
      {"/home/u/.local/share/Trash/files/d/a.jpg", true, false},
      {"/media/u/X/Trash/a.jpg", false, false},
      {"/media/u/X/My.Trashes/a.jpg", false, false},
  };
  for (auto [path, in, item] : cases) {
    EXPECT_EQ(in_trash(path), in) << path;
    EXPECT_EQ(trash_item(path), item) << path;
  }
}

TEST_F(RulesTest, FindInTrashByNameOrRenamedTwin) {
  std::string m = drive->mount_point;
  std::filesystem::create_directories(m + "/.Trashes/501");
  std::filesystem::create_directories(m + "/.Trash-" + std::to_string(::geteuid()) + "/files");
  // One name carries a time after a space and another a number before its double extension. Both
  // must be found from the plain names asked for below.
  tmp_.write("vol/Card Backup/.Trashes/501/IMG_1 10.22.33.jpg", "");
  tmp_.write("vol/Card Backup/.Trashes/501/clip.mov", "");
  tmp_.write("vol/Card Backup/.Trash-" + std::to_string(::geteuid()) + "/files/a.2.tar.gz", "");
  std::filesystem::create_directories(tmp_.sub("home/.Trash"));
  // The fixture points HOME into the temporary folder, so this is the home Trash. A dangling
  // symlink there still counts as found.
  ASSERT_EQ(0, ::symlink("/nonexistent", tmp_.sub("home/.Trash/broken.jpg").c_str()));

  EXPECT_EQ(find_in_trash(m, "clip.mov"), m + "/.Trashes/501/clip.mov");
  EXPECT_EQ(find_in_trash(m, "IMG_1.jpg"), m + "/.Trashes/501/IMG_1 10.22.33.jpg");
  EXPECT_EQ(find_in_trash(m, "a.tar.gz"),
            m + "/.Trash-" + std::to_string(::geteuid()) + "/files/a.2.tar.gz");
  EXPECT_EQ(find_in_trash(m, "broken.jpg"), tmp_.sub("home/.Trash/broken.jpg"));
  // The same stem with another extension is not a twin.
  EXPECT_EQ(find_in_trash(m, "IMG_1.png"), std::nullopt);
  EXPECT_EQ(find_in_trash(m, ""), std::nullopt);
  EXPECT_EQ(find_in_trash(std::string("/nowhere"), "clip.mov"), std::nullopt);
}

TEST_F(RulesTest, GroupsAndFeedLines) {
  // 21 files trashed from one folder: one record, no Trash path; 20 from another: 20 records.
  std::vector<GoneEntry> gone;
  // Each file is first noted as trashed, so record_gone files it as a Trash move even though
  // "permanent" is passed. 21 files from one folder make a single "21 files" record with no single
  // Trash path.
  for (int i = 0; i < 21; ++i) {
    auto e = file_entry(drive, "A/f" + std::to_string(i) + ".jpg", 10);
    w->trashed(*drive, e.path, "/t/f" + std::to_string(i) + ".jpg");
    gone.push_back(e);
  }
  w->record_gone(gone, "permanent");
  auto del = deletions();
  ASSERT_EQ(1u, del.size());
  EXPECT_EQ(del[0]["name"], "21 files");
  EXPECT_EQ(del[0]["item"], "files");
  EXPECT_EQ(del[0]["files"], 21);
  EXPECT_EQ(del[0]["bytes"], 210);
  EXPECT_TRUE(del[0]["trash_path"].is_null());
  EXPECT_EQ(del[0]["folder"], "A");
  EXPECT_EQ(events("files_trashed")[0]["message"], "21 files moved to the Trash on Card Backup");

  gone.clear();
  // Twenty files are not grouped: the 1 earlier record plus 20 makes the 21 checked below.
  for (int i = 0; i < 20; ++i) {
    auto e = file_entry(drive, "B/f" + std::to_string(i) + ".jpg", 1);
    w->trashed(*drive, e.path, "/t/b" + std::to_string(i));
    gone.push_back(e);
  }
  w->record_gone(gone, "permanent");
  EXPECT_EQ(21u, deletions().size());
  auto trashed = events("files_trashed");
  ASSERT_EQ(2u, trashed.size());
  EXPECT_EQ(trashed[1]["message"], "20 files moved to the Trash on Card Backup");
  EXPECT_EQ(trashed[1]["count"], 20);

  // One file for good; a folder holding one file; two folders.
  struct Case {
    std::vector<GoneEntry> gone;
    const char* message;
  };
  auto folder = [&](const std::string& rel, std::int64_t n) {
    return GoneEntry{drive, drive->mount_point + "/" + rel, rel, "folder", n, n * 5};
  };
  // A lone file is named in its line. A folder's line gives its file count, even when that count
  // is 1 ("1 files"). Two folders give only the total, 2 + 3 = 5.
  const Case cases[] = {
      {{file_entry(drive, "C/one.jpg", 7)}, "one.jpg deleted for good from Card Backup"},
      {{folder("D/Solo", 1)}, "1 files (folder Solo) deleted for good from Card Backup"},
      {{folder("E", 2), folder("F", 3)}, "5 files deleted for good from Card Backup"},
  };
  for (const auto& c : cases) {
    // Events are cleared so that each case finds exactly its own line.
    db->x("DELETE FROM events");
    w->record_gone(c.gone, "permanent");
    auto removed = events("files_removed");
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(removed[0]["message"], c.message);
  }
  // The record's folder is the parent of the deleted folder: D for D/Solo.
  auto solo = db->one("SELECT * FROM deletions WHERE name = 'Solo'");
  EXPECT_EQ(solo->at("folder"), "D");
  EXPECT_EQ(solo->at("item"), "folder");

  // Found missing at the drive's top: the empty name is never taken for a Trash item.
  std::filesystem::create_directories(drive->mount_point + "/.Trashes/501/x");
  db->x("DELETE FROM events");
  // This entry is at the drive's top, with an empty relative path, and is recorded without a how.
  // Even with an item sitting in the Trash, it comes out "missing" and not as a Trash move.
  w->record_gone({GoneEntry{drive, drive->mount_point + "/", "", "files", 30, 300}});
  auto top = deletions().back();
  EXPECT_EQ(top["how"], "missing");
  EXPECT_EQ(top["name"], "30 files");
  EXPECT_EQ(events("files_removed")[0]["message"],
            "30 files no longer on Card Backup (found missing when it was scanned)");
}

TEST_F(RulesTest, MovedToAnotherDriveWithinFifteenMinutes) {
  auto b = make_drive("drv-b", "Backup B", tmp_.mkdir("vol/B"));
  w->watch(b, {});
  w->watch(drive, {});
  tmp_.write("vol/B/Shoot/clip.mov", "12345");
  // The new file on drive b, once flushed, is what a later gone file of the same name can be
  // matched against.
  w->touch(b, b->mount_point + "/Shoot/clip.mov", false);
  w->flush();

  const std::tuple<double, const char*, const char*> cases[] = {
      {600, "drv-a", "moved"},      // another drive, 10 minutes later
      {899, "drv-b", "permanent"},  // the same drive: a move inside it
      {900, "drv-a", "permanent"},  // 15 minutes: too late
  };
  // The atomic clock is read once, so every case is timed from the same start.
  const double t0 = clock;
  for (auto [after, from, how] : cases) {
    clock = t0 + after;
    auto d = std::string(from) == "drv-a" ? drive : b;
    // 600 s later on drive a is a move to b. On b itself it is no move. At 900 s it is already too
    // late.
    auto c = w->classify(*d, d->mount_point + "/clip.mov", "clip.mov", "file", 5);
    EXPECT_EQ(c.how, how) << after;
    EXPECT_EQ(c.moved_to.has_value(), std::string(how) == "moved");
  }
  clock = t0 + 600;
  // The gone file sits in X/, not Shoot/, yet it still matches by name, and the record names the
  // drive it went to.
  w->record_gone({file_entry(drive, "X/clip.mov", 5)}, "permanent");
  EXPECT_EQ(deletions()[0]["moved_to"], "Backup B");
  EXPECT_EQ(events("files_removed")[0]["message"], "clip.mov moved from Card Backup to Backup B");
}

TEST_F(RulesTest, RestoreMarksOnlyTheNewestMatchingRecord) {
  for (int i = 0; i < 2; ++i)
    db->add_deletion({{"drive_id", "drv-a"},
                      {"folder", ""},
                      {"name", "a.jpg"},
                      {"how", "trash"},
                      {"trash_path", "/old/a.jpg"}});
  // Both records share drive, folder and name. Only the later one, del[1] in id order, gets
  // restored_at.
  w->restored(*drive, "/t/a.jpg", drive->mount_point + "/a.jpg");
  auto del = deletions();
  EXPECT_TRUE(del[0]["restored_at"].is_null());
  EXPECT_FALSE(del[1]["restored_at"].is_null());
  // Nothing matches: the line is still written.
  w->restored(*drive, "/t/zzz.jpg", drive->mount_point + "/zzz.jpg");
  EXPECT_EQ(2u, events("restored").size());
}

TEST_F(RulesTest, TouchFiltersAndFlushOfUnwatchedDrive) {
  w->watch(drive, {});
  std::string m = drive->mount_point;
  // Each path comes with its is-directory flag. Render caches, AppleDouble files, .lrdata folders,
  // the marker file and a path outside the mount all queue nothing.
  const std::pair<std::string, bool> ignored[] = {
      {m + "/Render Files/a.mov", false}, {m + "/._a.jpg", false},     {m + "/x/Cat.lrdata", true},
      {m + "/.orrery.json", false},       {"/elsewhere/a.jpg", false},
  };
  for (const auto& [path, dir] : ignored) w->touch(drive, path, dir);
  EXPECT_EQ(0u, w->pending_count());

  w->set_ignored(real_path(m + "/Dest"), true);
  w->touch(drive, m + "/Dest/a.jpg", false);
  // Dest is ignored as a folder, not as a text prefix, so Destiny/a.jpg still counts.
  w->touch(drive, m + "/Destiny/a.jpg", false);
  EXPECT_EQ(1u, w->pending_count());
  w->set_ignored(real_path(m + "/Dest"), false);
  w->touch(drive, m + "/Dest/a.jpg", false);
  EXPECT_EQ(2u, w->pending_count());

  // Unwatched before the flush: its changes are dropped.
  tmp_.write("vol/Card Backup/Destiny/a.jpg", "a");
  w->unwatch("drv-a");
  EXPECT_EQ(0u, w->pending_count());
  // This touch comes after unwatch, and the file never reaches the catalogue even though it exists
  // on disk.
  w->touch(drive, m + "/Destiny/a.jpg", false);
  w->flush();
  EXPECT_FALSE(present("drv-a", "Destiny/a.jpg"));
}

TEST_F(RulesTest, BurstsOpenSplitAndClose) {
  // The mount point is only a string here; nothing is created on disk under it.
  auto top = make_drive("drv-t", "Top", "/Volumes/Card Backup");
  // A changed known file never opens one.
  w->_burst(top, "known.jpg", 100, false);
  EXPECT_TRUE(w->open_bursts().empty());

  const double t0 = clock;
  // The first new file opens a burst. dest_paths is the file's folder, here the mount with a
  // trailing slash. With no time elapsed yet, speed_bps equals the 5000 bytes.
  w->_burst(top, "a.jpg", 5000, true);
  auto b = w->open_bursts().at(0);
  EXPECT_EQ(b["dest_paths"], Json::array({"/Volumes/Card Backup/"}));
  EXPECT_EQ(b["speed_bps"], 5000);
  EXPECT_EQ(b["source_path"], "(copied outside CORVIDA \xe2\x80\x94 Finder or another app)");
  EXPECT_EQ(b["operator"], agent->operator_name);
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM copy_jobs"));  // the first file saves at once

  clock = t0 + 40;
  w->_burst(top, "b.jpg", 3000, true);
  w->_burst(top, "a.jpg", 6000, false);  // counted before: its new size counts
  // 40 s after the first file is not quiet enough to close the burst.
  w->_close_quiet_bursts();
  b = w->open_bursts().at(0);
  EXPECT_EQ(b["done_files"], 2);
  // The total is 3000 for b.jpg plus a.jpg's new 6000, which replaces its earlier 5000. Over 40 s
  // that is 225 bytes per second.
  EXPECT_EQ(b["done_bytes"], 9000);
  EXPECT_EQ(b["speed_bps"], 9000 / 40);
  EXPECT_EQ(b["current_file"], "a.jpg");
  const std::string first_id = b["id"];

  // 45.5 s after the last file at t0 + 40, the burst has been quiet long enough and closes with
  // its feed line. Its 9000 bytes read as 0 MB.
  clock = t0 + 40 + 45.5;
  w->_close_quiet_bursts();
  EXPECT_TRUE(w->open_bursts().empty());
  EXPECT_EQ(events("files_arrived")[0]["message"], "2 files (0 MB) arrived on Top outside the app");

  // The next file opens a new one; quitting closes it at once.
  w->_burst(top, "Day 2/c.jpg", 250'000'000, true);
  EXPECT_NE(w->open_bursts().at(0)["id"], first_id);
  EXPECT_EQ(w->open_bursts().at(0)["dest_paths"], Json::array({"/Volumes/Card Backup/Day 2"}));
  // close_bursts ends the open burst at once, without waiting for the quiet period.
  w->close_bursts();
  EXPECT_TRUE(w->open_bursts().empty());
  auto arrived = events("files_arrived");
  ASSERT_EQ(2u, arrived.size());
  EXPECT_EQ(arrived[1]["message"], "1 files (0.2 GB) arrived on Top outside the app");
  // Both bursts remain as copy jobs with status detected.
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM copy_jobs WHERE status = 'detected'"));
}

}  // namespace
}  // namespace orrery::test
