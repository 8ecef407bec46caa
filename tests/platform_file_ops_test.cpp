// The file-operations table: the system's calls relative to folder handles, names that are never
// replaced, file times, thread names; and the double that the copy's fault tests stand on, whose
// power cut must lose exactly what a real one may lose.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "orrery/platform/file_ops.h"
#include "orrery/platform/native.h"
#include "orrery/util/fs.h"
#include "tests/fault_files.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::FaultyFiles;
using test::slurp;
using test::TempDir;

// The time is read back through stat_mtime. The time test then compares it within a microsecond.
double mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return stat_mtime(st);
}

// Writes `data` to a new file through `ops`; flushes it when asked. The descriptor is closed.
void put(FileOps& ops, const std::string& path, const std::string& data, bool flush) {
  // With O_EXCL the open fails if the name already exists, so each caller must pass a new name. An
  // ASSERT inside this void helper returns only from the helper, not from the test.
  OpsFd fd(ops, ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << path;
  ASSERT_TRUE(write_all(ops, fd.get(), data)) << path;
  if (flush) {
    ASSERT_EQ(ops.flush(fd.get()), 0) << path;
  }
  // close() is checked on its own because a failed close can report a lost write, and the fault
  // tests make close fail.
  ASSERT_TRUE(fd.close()) << path;
}

// For the double, opening a folder and flushing it is what makes the names inside it last through
// a power cut.
void flush_dir(FileOps& ops, const std::string& dir) {
  OpsFd fd(ops, ops.open(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  ASSERT_TRUE(fd) << dir;
  ASSERT_EQ(ops.flush(fd.get()), 0) << dir;
}

TEST(FileOps, NamesRelativeToAFolderHandleAreNeverReplaced) {
  FileOps& ops = system_file_ops();
  TempDir t;
  t.write("d/a", "new");
  t.write("d/taken", "old");
  UniqueFd dir(::open(t.sub("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  // A name that already exists is never replaced. This holds even for a link that points nowhere,
  // and the existing "taken" keeps its old contents.
  EXPECT_EQ(ops.rename_noreplace(dir.get(), "a", dir.get(), "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ops.link(dir.get(), "a", dir.get(), "taken"), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(::symlink("/nonexistent", t.sub("d/dangling").c_str()), 0);
  EXPECT_EQ(ops.rename_noreplace(dir.get(), "a", dir.get(), "dangling"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(t.sub("d/taken")), "old");

  EXPECT_EQ(ops.rename_noreplace(dir.get(), "a", dir.get(), "b"), 0);
  EXPECT_EQ(slurp(t.sub("d/b")), "new");
  EXPECT_EQ(ops.mkdir(dir.get(), "sub", 0755), 0);
  // The two sides may use different bases: a folder handle for the source, and AT_FDCWD with an
  // absolute path for the target.
  EXPECT_EQ(ops.link(dir.get(), "b", AT_FDCWD, t.sub("d/sub/c").c_str()), 0);
  EXPECT_EQ(ops.unlink(dir.get(), "b"), 0);
  EXPECT_EQ(slurp(t.sub("d/sub/c")), "new");
}

TEST(FileOps, FileTimesKeepTheirFractionAlsoBefore1970) {
  FileOps& ops = system_file_ops();
  TempDir t;
  const std::string p = t.write("a", "x");
  // The values include negative ones with a fraction. For example, -1.5 is -2 whole seconds plus
  // 500000000 ns, and it must read back as -1.5, not as -0.5 or -2.5.
  for (double when : {1'700'000'000.25, 0.5, -1.5, -2.0, -86'400.75}) {
    OpsFd fd(ops, ops.open(AT_FDCWD, p.c_str(), O_WRONLY | O_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ops.set_times(fd.get(), when), 0);
    EXPECT_NEAR(mtime_of(p), when, 1e-6) << when;
  }
}

TEST(FileOps, ThreadNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  std::thread([&] {
    set_thread_name("a-rather-long-thread-name");
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  // The system keeps 16 bytes including the terminating null, so 15 characters remain.
  EXPECT_EQ(seen, "a-rather-long-t");
}

// ---------------------------------------------------------------------------------------------
// The double

class FaultyFilesTest : public ::testing::Test {
 protected:
  FaultyFilesTest() {
    // old.txt is written before track(), so the double counts it as already durable, and it
    // survives every cut.
    t.write("old.txt", "was there");
    files.track(t.path());
  }
  std::string at(const std::string& rel) const { return t.sub(rel); }

  TempDir t;
  FaultyFiles files;
};

// A name lasts when its folder was flushed after it was made; its data lasts when the file was
// flushed; anything later is lost, and what was there before stays.
TEST_F(FaultyFilesTest, PowerCutKeepsWhatWasFlushedAndNothingElse) {
  put(files, at("both"), "whole", true);
  put(files, at("name_only"), "unflushed", false);
  put(files, at("rewritten"), "first", true);
  ASSERT_EQ(files.mkdir(AT_FDCWD, at("new").c_str(), 0755), 0);
  put(files, at("new/inside"), "lost with its folder's entries", true);
  // This folder flush makes both, name_only, rewritten and new last. Nothing flushed the folder
  // "new", so new/inside is not kept. The unlink, the append and data_only all come after this
  // flush, so all three are undone.
  flush_dir(files, t.path());
  ASSERT_EQ(files.unlink(AT_FDCWD, at("old.txt").c_str()), 0);
  {
    OpsFd fd(files, files.open(AT_FDCWD, at("rewritten").c_str(), O_WRONLY | O_APPEND, 0));
    ASSERT_TRUE(write_all(files, fd.get(), " and more"));
  }
  put(files, at("data_only"), "flushed, but its name never was", true);

  files.power_cut();
  EXPECT_EQ(test::slurp(at("both")), "whole");
  // The name was flushed but the data never was, so the file comes back empty.
  EXPECT_EQ(test::slurp(at("name_only")), "");
  EXPECT_FALSE(path_exists(at("data_only")));
  EXPECT_EQ(test::slurp(at("rewritten")), "first");
  EXPECT_TRUE(is_dir(at("new")));
  EXPECT_FALSE(path_exists(at("new/inside")));
  EXPECT_EQ(test::slurp(at("old.txt")), "was there");

  // Power is back: what is there now counts as durable.
  files.power_cut();
  EXPECT_EQ(test::slurp(at("both")), "whole");
  EXPECT_EQ(test::slurp(at("old.txt")), "was there");
}

// A file linked to its final name keeps both names until the folder is flushed once more, and
// keeps the time it was given before its flush.
TEST_F(FaultyFilesTest, PowerCutKeepsLinksAndFlushedTimes) {
  put(files, at(".tmp"), "copy", false);
  {
    OpsFd fd(files, files.open(AT_FDCWD, at(".tmp").c_str(), O_WRONLY, 0));
    ASSERT_EQ(files.set_times(fd.get(), 1'600'000'000.5), 0);
    ASSERT_EQ(files.flush(fd.get()), 0);
  }
  // The link is made before the folder flush, so both names are durable. The unlink of .tmp comes
  // after it, so .tmp is back after the cut, sharing one inode with final.
  ASSERT_EQ(files.link(AT_FDCWD, at(".tmp").c_str(), AT_FDCWD, at("final").c_str()), 0);
  flush_dir(files, t.path());
  ASSERT_EQ(files.unlink(AT_FDCWD, at(".tmp").c_str()), 0);

  files.power_cut();
  EXPECT_EQ(test::slurp(at("final")), "copy");
  EXPECT_EQ(test::slurp(at(".tmp")), "copy");
  EXPECT_NEAR(mtime_of(at("final")), 1'600'000'000.5, 1e-6);
  struct stat a {
  }, b{};
  ::stat(at("final").c_str(), &a);
  ::stat(at(".tmp").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(FaultyFilesTest, PowerOffFailsEveryCallAfterTheGivenNumberOfChanges) {
  // The creating open and the first write each count as one change. From the next call on, every
  // call fails with EIO, including an open for reading and close. After power_cut, "a" is gone
  // because nothing was flushed, and calls work again.
  files.cut_power_after(2);
  OpsFd fd(files, files.open(AT_FDCWD, at("a").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
  ASSERT_TRUE(fd);                               // change 1
  ASSERT_EQ(files.write(fd.get(), "ab", 2), 2);  // change 2
  EXPECT_EQ(files.write(fd.get(), "cd", 2), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(files.open(AT_FDCWD, at("old.txt").c_str(), O_RDONLY, 0), -1);
  EXPECT_FALSE(fd.close());
  EXPECT_EQ(errno, EIO);
  files.power_cut();
  EXPECT_FALSE(path_exists(at("a")));
  put(files, at("b"), "on again", true);
}

TEST_F(FaultyFilesTest, InjectedFaults) {
  // Only paths containing "/full" are limited to 5 bytes. The 8-byte write stores 5 bytes and the
  // next write fails with ENOSPC, while "other" is not affected.
  files.disk_full_at(5, FaultyFiles::containing("/full"));
  OpsFd full(files, files.open(AT_FDCWD, at("full").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(files.write(full.get(), "abcdefgh", 8), 5);
  EXPECT_EQ(files.write(full.get(), "gh", 2), -1);
  EXPECT_EQ(errno, ENOSPC);
  put(files, at("other"), "not on the full disk", false);

  // Only the first 3 bytes of old.txt can be read, even with a 16-byte buffer; the read after them
  // fails with EIO.
  files.fail_reads(FaultyFiles::exactly(at("old.txt")), EIO, 3);
  OpsFd in(files, files.open(AT_FDCWD, at("old.txt").c_str(), O_RDONLY, 0));
  char buf[16];
  EXPECT_EQ(files.read(in.get(), buf, sizeof buf), 3);
  EXPECT_EQ(files.read(in.get(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);

  // Each write is capped at 3 bytes, and every second call fails with EINTR. The first write
  // stores "abc" and the next is interrupted, so write_all must retry after both short and
  // interrupted writes to finish "defgh".
  files.short_writes(3);
  files.interrupt_every(2);
  OpsFd out(files, files.open(AT_FDCWD, at("short").c_str(), O_WRONLY | O_CREAT, 0644));
  EXPECT_EQ(files.write(out.get(), "abcdefgh", 8), 3);
  EXPECT_EQ(files.write(out.get(), "defgh", 5), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(write_all(files, out.get(), "defgh"));
  EXPECT_EQ(slurp(at("short")), "abcdefgh");

  files.fail_flush(FaultyFiles::containing("short"));
  EXPECT_EQ(files.flush(out.get()), -1);
  // A flush that failed is not counted as a flush.
  EXPECT_EQ(files.flushes(FaultyFiles::any()), 0);
  files.fail_close(FaultyFiles::containing("short"), EDQUOT);
  EXPECT_FALSE(out.close());
  EXPECT_EQ(errno, EDQUOT);
}

}  // namespace
}  // namespace orrery
