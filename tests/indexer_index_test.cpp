// index_drive over real temporary trees and a real catalogue file: incremental writes, the
// modification-time tolerance, stopping, roots on the computer's own disk, folders the system
// refuses, odd names, and drives that go away before or while they are walked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/indexer/walk.h"
#include "orrery/util/process.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::TempDir;
using test::without_dac;
namespace fs = std::filesystem;

// One catalogue row as the tests compare it. `mtime` stays empty when the column is NULL, and
// `present` is the stored 1 or 0. The defaulted `==` compares all three fields, so one row can be
// checked whole against another.
struct FileRow {
  std::int64_t size = 0;
  std::optional<double> mtime;
  int present = 0;
  bool operator==(const FileRow&) const = default;
};

// Changes only the modification time; UTIME_OMIT leaves the access time as it is. The seconds are
// split into whole seconds and nanoseconds, so 1714550000.5 becomes {1714550000, 500000000}. The
// ASSERT returns from this helper only, not from the calling test.
void set_mtime(const std::string& path, double seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(seconds),
                               static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class IndexTest : public ::testing::Test {
 protected:
  // Each test gets its own empty "vol" folder as the drive's mount point, inside the fixture's
  // temporary folder.
  IndexTest() {
    drive_.id = "drv-test";
    drive_.volume_name = "Test";
    drive_.mount_point = tmp_.mkdir("vol");
  }

  std::string vol(const std::string& rel = "") const {
    return rel.empty() ? drive_.mount_point : drive_.mount_point + "/" + rel;
  }
  // Writes below the mount point and returns what `tmp_.write` returns, which `set_mtime` then
  // takes as the file's path.
  std::string write(const std::string& rel, const std::string& content) const {
    return tmp_.write("vol/" + rel, content);
  }

  // The last callback records each removed path with its size in `removed_`. The list grows across
  // every `index` call in a test, so tests compare the total list, not just the last call's part.
  IndexResult index(const std::optional<std::vector<std::string>>& roots = std::nullopt,
                    const StopFn& stop = nullptr) {
    return index_drive(
        db_, drive_, settings_, roots, nullptr, stop,
        [this](const std::string& p, std::int64_t size) { removed_.emplace_back(p, size); });
  }

  // Keys are the paths as the catalogue stores them, relative to the mount point. Only this
  // drive's rows are read.
  std::map<std::string, FileRow> rows() {
    std::map<std::string, FileRow> out;
    for (const Row& r :
         db_.q("SELECT path, size, mtime, present FROM files WHERE drive_id = ?", {drive_.id})) {
      FileRow f;
      f.size = r.at("size").get<std::int64_t>();
      if (!r.at("mtime").is_null()) f.mtime = r.at("mtime").get<double>();
      f.present = static_cast<int>(r.at("present").get<std::int64_t>());
      out[r.at("path").get<std::string>()] = f;
    }
    return out;
  }
  std::map<std::string, int> presence() {
    std::map<std::string, int> out;
    for (const auto& [p, f] : rows()) out[p] = f.present;
    return out;
  }

  // Must stay the first member: `settings_` and `db_` are built from paths inside it, and members
  // are built in declaration order.
  TempDir tmp_;
  Settings settings_{defaults(), tmp_.sub("config.json")};
  DB db_{tmp_.sub("catalogue.sqlite")};
  DriveRecord drive_;
  std::vector<std::pair<std::string, std::int64_t>> removed_;
};

void expect_counts(const IndexResult& r, std::int64_t changed, std::int64_t removed,
                   std::int64_t total) {
  EXPECT_EQ(r.changed, changed);
  EXPECT_EQ(r.removed, removed);
  EXPECT_EQ(r.total, total);
}

// Only `a.jpg` and `Shoot/b.CR3` are counted. The `._` fork, the Render Files folder, the
// `.Trashes` tree and both symbolic links add nothing, so the first index gives 2 changed, 0
// removed, 2 total.
TEST_F(IndexTest, FirstIndexThenOnlyWhatChanged) {
  write("a.jpg", "aaa");
  write("Shoot/b.CR3", "bbbb");
  write("Shoot/._b.CR3", "fork");
  write("Project/Render Files/r.mov", "r");
  write(".Trashes/501/t.jpg", "t");
  ASSERT_EQ(::symlink(vol("a.jpg").c_str(), vol("link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(vol("Shoot").c_str(), vol("linkdir").c_str()), 0);

  expect_counts(index(), 2, 0, 2);
  auto first = rows();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first["a.jpg"].size, 3);
  EXPECT_EQ(first["Shoot/b.CR3"].present, 1);

  expect_counts(index(), 0, 0, 2);  // nothing written again
  EXPECT_EQ(rows(), first);

  write("a.jpg", "aaaaa");
  fs::remove(vol("Shoot/b.CR3"));
  write("Shoot/c.CR3", "c");
  // `a.jpg` grew and `c.CR3` is new, so 2 are changed. The deleted `b.CR3` is reported with its
  // catalogued size 4, and its row stays with `present` 0.
  expect_counts(index(), 2, 1, 2);
  EXPECT_EQ(removed_, (std::vector<std::pair<std::string, std::int64_t>>{{"Shoot/b.CR3", 4}}));
  EXPECT_EQ(presence(),
            (std::map<std::string, int>{{"a.jpg", 1}, {"Shoot/b.CR3", 0}, {"Shoot/c.CR3", 1}}));

  write("Shoot/b.CR3", "bbbb");  // back again: written anew and present
  // The row of the returning file is rewritten and present again, so the total is 3. No new
  // removal is reported.
  expect_counts(index(), 1, 0, 3);
  EXPECT_EQ(presence()["Shoot/b.CR3"], 1);
  EXPECT_EQ(removed_.size(), 1u);
}

TEST_F(IndexTest, ModificationTimeToleranceIsOneSecond) {
  const double t = 1714550000.0;
  struct Case {
    std::string name;
    std::int64_t known_size;
    std::optional<double> known_mtime;
    bool rewritten;
  };
  // A file whose size matches and whose time is within one second either way keeps its row
  // untouched. A time 1.5 seconds off, a NULL time or a different size makes the row be rewritten
  // with the file's real size 3 and time t.
  const std::vector<Case> cases = {
      {"same.jpg", 3, t, false},           {"plus1.jpg", 3, t + 1.0, false},
      {"minus1.jpg", 3, t - 1.0, false},   {"plus1_5.jpg", 3, t + 1.5, true},
      {"null.jpg", 3, std::nullopt, true}, {"size.jpg", 4, t, true},
  };
  {
    // All known rows are stored in one write transaction, which the closing brace ends before the
    // index runs.
    auto tx = db_.write();
    for (const Case& c : cases) {
      set_mtime(write(c.name, "abc"), t);
      db_.put_file(drive_.id, c.name, c.known_size, c.known_mtime);
    }
  }

  IndexResult r = index();
  EXPECT_EQ(r.total, static_cast<std::int64_t>(cases.size()));
  auto now = rows();
  std::int64_t rewritten = 0;
  for (const Case& c : cases) {
    // A rewritten row takes the disk's values; an untouched one keeps what was seeded, such as
    // size 3 with time t + 1.0.
    FileRow expected{c.rewritten ? 3 : c.known_size, c.rewritten ? t : c.known_mtime, 1};
    EXPECT_EQ(now[c.name], expected) << c.name;
    rewritten += c.rewritten;
  }
  EXPECT_EQ(r.changed, rewritten);
}

TEST_F(IndexTest, StopCommitsWhatWasDoneAndRemovesNothing) {
  // Enough files that the walk hands over several batches and is still going at the stop.
  for (int i = 0; i < 5000; ++i) write("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  db_.put_file(drive_.id, "gone.jpg", 1, 1.0);

  int asked = 0;
  // The stop function returns true on its 3001st call, and the expected counts show exactly 3000
  // files were taken before the stop took effect. Because of the stop, `gone.jpg` is not marked as
  // removed.
  IndexResult r = index(std::nullopt, [&] { return ++asked == 3001; });
  expect_counts(r, 3000, 0, 3000);
  EXPECT_TRUE(removed_.empty());
  EXPECT_FALSE(db_.in_transaction());
  DB other(tmp_.sub("catalogue.sqlite"));  // a second connection sees only committed rows
  // The 3000 new rows plus the untouched `gone.jpg` make 3001 present rows, seen over a separate
  // connection.
  EXPECT_EQ(other.q("SELECT path FROM files WHERE present = 1").size(), 3001u);
}

// With "/" as the mount point, catalogue paths are absolute paths without the leading slash, so
// "/elsewhere/y.jpg" is stored as "elsewhere/y.jpg".
TEST_F(IndexTest, RootsOnTheInternalDiskLeaveOtherFoldersAlone) {
  drive_.id = "internal-test";
  drive_.kind = "internal";
  drive_.mount_point = "/";
  const std::string a = tmp_.mkdir("vol/a"), b = tmp_.mkdir("vol/b");
  write("a/new.jpg", "n");
  write("b/other.jpg", "o");
  write("ab/sibling.jpg", "s");
  auto rel = [](const std::string& p) { return relative_to_mount(p, "/"); };
  {
    auto tx = db_.write();
    for (const std::string& p : {a + "/old.jpg", b + "/keep.jpg", vol("missing/x.jpg"),
                                 vol("ab/sibling.jpg"), std::string("/elsewhere/y.jpg")})
      db_.put_file(drive_.id, rel(p), 7, 1.0);
  }

  IndexResult r = index(std::vector<std::string>{a, vol("missing")});
  // `a/new.jpg` is added. `a/old.jpg` and everything under the missing root are removed, which
  // makes 2 removals. `b`, the name-prefix sibling `ab` and `elsewhere` lie outside both roots and
  // stay present.
  expect_counts(r, 1, 2, 1);
  EXPECT_EQ(presence(), (std::map<std::string, int>{{rel(a + "/new.jpg"), 1},
                                                    {rel(a + "/old.jpg"), 0},
                                                    {rel(b + "/keep.jpg"), 1},
                                                    {rel(vol("missing/x.jpg")), 0},
                                                    {rel(vol("ab/sibling.jpg")), 1},
                                                    {"elsewhere/y.jpg", 1}}));
}

TEST_F(IndexTest, NamesThatAreNotUtf8AreStoredAsTheyAre) {
  // These bytes are not valid UTF-8. The test expects them in the catalogue and in the removal
  // report exactly as they are.
  const std::string name = "\xff\xfe/caf\xe9.jpg";
  write(name, "x");
  expect_counts(index(), 1, 0, 1);
  EXPECT_EQ(presence(), (std::map<std::string, int>{{name, 1}}));
  expect_counts(index(), 0, 0, 1);  // the known map finds the same bytes
  fs::remove(vol(name));
  expect_counts(index(), 0, 1, 0);
  EXPECT_EQ(removed_, (std::vector<std::pair<std::string, std::int64_t>>{{name, 1}}));
}

// ---- Folders the system refuses

TEST_F(IndexTest, UnreadableFolderKeepsItsFilesAndCountsComePartial) {
  write("ok/a.jpg", "a");
  write("locked/b.jpg", "bb");
  write("gone.jpg", "g");
  expect_counts(index(), 3, 0, 3);
  fs::remove(vol("gone.jpg"));
  write("locked/new.jpg", "n");
  ASSERT_EQ(::chmod(vol("locked").c_str(), 0), 0);

  // The index is expected to throw `_Partial`. It carries the counts of what could be done and the
  // number of folders that could not be read.
  std::optional<_Partial> partial;
  std::vector<std::string> walk_blocked;
  bool ran = without_dac(vol("locked"), [&] {
    try {
      index();
    } catch (const _Partial& p) {
      partial = p;
    }
    // A plain walk of the same tree, which must report only the refused folder through the blocked
    // list.
    Walk w = walk(vol(), settings_, true, &walk_blocked);
    while (w.next_ref()) {
    }
  });
  SKIP_UNLESS_REFUSED(ran);
  ASSERT_TRUE(partial);
  EXPECT_STREQ(partial->what(), "1 folder(s) could not be read");
  EXPECT_EQ(partial->n_blocked, 1);
  // Only `gone.jpg` is removed and only `ok/a.jpg` is counted. `locked/b.jpg` stays present
  // because its folder could not be read, and `locked/new.jpg` is never added.
  expect_counts(partial->result, 0, 1, 1);
  EXPECT_EQ(presence(),
            (std::map<std::string, int>{{"ok/a.jpg", 1}, {"locked/b.jpg", 1}, {"gone.jpg", 0}}));
  EXPECT_EQ(walk_blocked, std::vector<std::string>{vol("locked")});
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(IndexTest, RefusedRootOrNothingReadableIsBlocked) {
  write("ok/a.jpg", "a");
  write("locked/b.jpg", "b");
  write("empty/locked2/c.jpg", "c");
  ASSERT_EQ(::chmod(vol("locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(vol("empty/locked2").c_str(), 0), 0);

  std::optional<std::string> root_refused, nothing_read;
  bool ran = without_dac(vol("locked"), [&] {
    try {
      // The first root is indexed before the second is refused. `AccessBlocked` carries the
      // refused path as its message.
      index(std::vector<std::string>{vol("ok"), vol("locked")});
    } catch (const AccessBlocked& e) {
      root_refused = e.what();
    }
    try {
      // The root itself is readable, but its only content is the refused subfolder, so nothing can
      // be read. The error names that subfolder.
      index(std::vector<std::string>{vol("empty")});
    } catch (const AccessBlocked& e) {
      nothing_read = e.what();
    }
  });
  SKIP_UNLESS_REFUSED(ran);
  EXPECT_EQ(root_refused, vol("locked"));
  EXPECT_EQ(nothing_read, vol("empty/locked2"));
  // The root before the refused one was indexed and stays so.
  EXPECT_EQ(presence(), (std::map<std::string, int>{{"ok/a.jpg", 1}}));
  EXPECT_FALSE(db_.in_transaction());
}

// ---- Drives that go away

TEST_F(IndexTest, MountPointGoneAtTheStartMarksNothing) {
  write("a.jpg", "a");
  write("Shoot/b.CR3", "b");
  expect_counts(index(), 2, 0, 2);
  // The mount point is moved away, so the next index finds no mount point. Zero counts and no
  // removals are expected, and every row stays present.
  fs::rename(vol(), tmp_.sub("ejected"));  // the system removes the mount point on eject

  expect_counts(index(), 0, 0, 0);
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(presence(), (std::map<std::string, int>{{"a.jpg", 1}, {"Shoot/b.CR3", 1}}));
}

TEST_F(IndexTest, FolderDeletedDuringTheWalkIsStillRemoved) {
  // A folder vanishing on a drive that stays is an ordinary deletion.
  for (const char* d : {"d1", "d2", "d3"}) write(std::string(d) + "/f.jpg", "f");
  expect_counts(index(), 3, 0, 3);
  std::vector<std::string> deleted;
  // The hook runs for each folder the index visits. It deletes the first folder other than the
  // root, before its contents are read, so that folder's file must be counted as removed.
  detail::set_index_folder_hook([&](const std::string& folder) {
    if (deleted.empty() && folder != vol()) {
      fs::remove_all(folder);
      deleted.push_back(folder);
    }
  });
  IndexResult r = index();
  // The hook is process-wide, so it is cleared right away to keep it out of later calls and tests.
  detail::set_index_folder_hook(nullptr);
  ASSERT_EQ(deleted.size(), 1u);
  expect_counts(r, 0, 1, 2);
  EXPECT_EQ(presence()[relative_to_mount(deleted[0], vol()) + "/f.jpg"], 0);
}

// A tmpfs mounted as a drive for the test, unmounted at the latest when the test ends.
class TmpfsDrive {
 public:
  explicit TmpfsDrive(std::string target) : target_(std::move(target)) {
    // The mount is limited to 8 MiB. The error text joins both error fields of the result, and
    // `SKIP_UNLESS_MOUNTED` shows it.
    ProcessResult r = run_process({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", target_});
    mounted_ = r.ok();
    error_ = r.error + r.err;
  }
  ~TmpfsDrive() { unmount(); }
  TmpfsDrive(const TmpfsDrive&) = delete;
  TmpfsDrive& operator=(const TmpfsDrive&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Detaches at once even while the walk holds folders open, as a yanked cable does.
  void unmount(bool lazy = true) {
    // `mounted_` is cleared first, so the destructor does nothing after an explicit unmount. The
    // result of umount is not checked.
    if (!mounted_) return;
    mounted_ = false;
    if (lazy)
      run_process({"umount", "-l", target_});
    else
      run_process({"umount", target_});
  }

 private:
  std::string target_;
  bool mounted_ = false;
  std::string error_;
};

// These are two bare statements, meant to open a test body. When the process is not root, the
// first skip returns before the second condition is evaluated.
#define SKIP_UNLESS_MOUNTED(m)                                                        \
  if (!test::is_root()) GTEST_SKIP() << "mounting needs root; run the tests as root"; \
  if (!(m).ok()) GTEST_SKIP() << "cannot mount tmpfs here: " << (m).error()

TEST_F(IndexTest, UnmountedVolumeLeavingItsFolderBehindMarksNothing) {
  std::optional<TmpfsDrive> m;
  // The optional is filled only for root, and the skip macro returns before `*m` is reached
  // otherwise, so it is never dereferenced empty.
  if (test::is_root()) m.emplace(vol());
  SKIP_UNLESS_MOUNTED(*m);
  drive_.filesystem = "tmpfs";
  write("a.jpg", "a");
  write("Shoot/b.CR3", "b");
  expect_counts(index(), 2, 0, 2);
  // This is a plain, non-lazy unmount. It leaves behind the empty folder of the disk below, which
  // must not be read as a drive whose files were all deleted.
  m->unmount(false);
  ASSERT_TRUE(fs::is_directory(vol()));  // an empty folder of the disk below

  expect_counts(index(), 0, 0, 0);
  EXPECT_TRUE(removed_.empty());
  EXPECT_EQ(presence(), (std::map<std::string, int>{{"a.jpg", 1}, {"Shoot/b.CR3", 1}}));
}

TEST_F(IndexTest, VolumeUnpluggedDuringTheWalkMarksNothing) {
  std::optional<TmpfsDrive> m;
  if (test::is_root()) m.emplace(vol());
  SKIP_UNLESS_MOUNTED(*m);
  drive_.filesystem = "tmpfs";
  // 6 folders with 2 files each make 12 rows in the first index.
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 2; ++f) write("d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  expect_counts(index(), 12, 0, 12);

  int opened = 0;
  detail::set_index_folder_hook([&](const std::string&) {
    // The volume is lazily detached while the index is still going, on the hook's third call.
    if (++opened == 3) m->unmount();  // the root and one folder were listed
  });
  IndexResult r = index();
  detail::set_index_folder_hook(nullptr);
  EXPECT_EQ(opened, 3);  // the walk gave up once the volume was gone
  EXPECT_EQ(r.removed, 0);
  // Only the 2 files read before the volume went are counted. Nothing is removed, and all 12 rows
  // stay present.
  EXPECT_EQ(r.total, 2);
  EXPECT_TRUE(removed_.empty());
  auto p = presence();
  EXPECT_EQ(p.size(), 12u);
  for (const auto& [path, present] : p) EXPECT_EQ(present, 1) << path;
}

}  // namespace
}  // namespace orrery
