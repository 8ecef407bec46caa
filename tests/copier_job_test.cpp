// Copy jobs end to end over real files: one reading to two drives, retries, numbered names,
// refusing to overwrite, cancel, verification, and what each outcome leaves behind.
#include <pthread.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "orrery/util/fs.h"
#include "tests/copier_support.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::exists;
using test::random_bytes;
using test::set_mtime;
using test::slurp;
using test::TempDir;
using test::tree;
using test::wait_for;

constexpr double kMtime = 1'700'000'000;

// Bytes this process has read with read-like calls so far.
std::int64_t read_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

double mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return stat_mtime(st);
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

class CopierJob : public ::testing::Test {
 protected:
  CopierJob() : box(Json{{"copy_chunk_mb", 1}}) { box.scan(); }

  // A card folder DCIM with a multi-chunk file and two small ones.
  std::string make_card() {
    files = {{"DCIM/100/A001.MOV", random_bytes(2'621'440, 7)},
             {"DCIM/100/IMG_0001.JPG", random_bytes(1000, 8)},
             {"DCIM/101/IMG_0002.JPG", ""}};
    for (const auto& [rel, data] : files) {
      src.write(rel, data);
      set_mtime(src.sub(rel), kMtime);
    }
    return src.sub("DCIM");
  }

  CopierSandbox box;
  TempDir src;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(CopierJob, CopiesToTwoDrivesFromOneReadingAndVerifies) {
  const std::string dcim = make_card();
  const std::int64_t total = 2'621'440 + 1000;
  const std::string a = box.drive_a + "/Backup", b = box.drive_b + "/Backup";

  const std::int64_t before = read_chars();
  const JobRecord job = box.run({dcim}, {a, b}, "Wedding");
  const std::int64_t read = read_chars() - before;

  EXPECT_EQ(job.status, "done");
  EXPECT_TRUE(job.verified);
  EXPECT_EQ(job.error, std::nullopt);
  EXPECT_EQ(job.total_files, 3);
  EXPECT_EQ(job.done_files, 3);
  EXPECT_EQ(job.total_bytes, total);
  EXPECT_EQ(job.done_bytes, total);
  EXPECT_EQ(job.current_file, std::nullopt);
  EXPECT_EQ(job.dest_paths, (std::vector<std::string>{a, b}));
  // The source once and each copy once; the catalogue's own reads are small.
  EXPECT_GE(read, 3 * total);
  EXPECT_LT(read, 3 * total + 1'000'000);

  for (const auto& dest : {a, b}) {
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"DCIM/", "DCIM/100/", "DCIM/100/A001.MOV",
                                                    "DCIM/100/IMG_0001.JPG", "DCIM/101/",
                                                    "DCIM/101/IMG_0002.JPG"}));
    for (const auto& [rel, data] : files) {
      EXPECT_EQ(slurp(dest + "/" + rel), data) << rel;
      EXPECT_DOUBLE_EQ(mtime_of(dest + "/" + rel), kMtime) << rel;
    }
  }

  // Two rows per file, one per destination, in destination order, with the source's digest.
  const auto rows = box.items(job.id);
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    const std::string rel = rows[i]["src"].get<std::string>().substr(src.path().size() + 1);
    const auto f =
        std::find_if(files.begin(), files.end(), [&](auto& p) { return p.first == rel; });
    ASSERT_NE(f, files.end()) << rel;
    for (std::size_t k = 0; k < 2; ++k) {
      const Row& row = rows[i + k];
      EXPECT_EQ(row["src"], src.sub(rel));
      EXPECT_EQ(row["dest"], (k ? b : a) + "/" + rel);
      EXPECT_EQ(row["checksum"], xxh128_hex(f->second));
      EXPECT_EQ(row["status"], "verified");
      EXPECT_EQ(row["size"], static_cast<std::int64_t>(f->second.size()));
    }
  }

  // The copies are in the destination drives' catalogue.
  const auto drive_a = box.agent->db->one("SELECT id FROM drives WHERE volume_name = 'A'");
  ASSERT_TRUE(drive_a);
  const auto file =
      box.agent->db->one("SELECT size, present FROM files WHERE drive_id = ? AND path = ?",
                         {drive_a->at("id"), "Backup/DCIM/100/A001.MOV"});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->at("size"), 2'621'440);
  EXPECT_EQ(file->at("present"), 1);

  const auto done = box.events("job_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"],
            "\xE2\x9C\x94 Wedding: 3 files, 2.6 MB \xE2\x86\x92 A, B (verified)");
  EXPECT_EQ(done[0]["drive_id"], drive_a->at("id"));
  EXPECT_EQ(done[0]["bytes"], total);
  EXPECT_EQ(done[0]["count"], 3);
}

TEST_F(CopierJob, RetryFindsEveryFileAlreadyThere) {
  const std::string dcim = make_card();
  const std::string a = box.drive_a + "/Backup";
  const JobRecord first = box.run({dcim}, {a});
  ASSERT_EQ(first.status, "done");
  const ino_t ino = inode_of(a + "/DCIM/100/A001.MOV");

  const JobRecord retry = box.run({dcim}, {a}, "Again");
  EXPECT_EQ(retry.status, "done");
  EXPECT_TRUE(retry.verified);
  EXPECT_EQ(retry.error, std::nullopt);
  EXPECT_EQ(inode_of(a + "/DCIM/100/A001.MOV"), ino);
  EXPECT_EQ(tree(a).size(), 6u);
  // Verified from a fresh reading of the source, the rows keep the digest that proved them.
  const auto written = box.items(first.id);
  const auto found = box.items(retry.id);
  ASSERT_EQ(found.size(), written.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i]["status"], "verified");
    EXPECT_EQ(found[i]["dest"], written[i]["dest"]);
    EXPECT_EQ(found[i]["checksum"], written[i]["checksum"]);
    EXPECT_TRUE(found[i]["checksum"].is_string());
  }
  EXPECT_EQ(box.events("job_done").back()["message"],
            "\xE2\x9C\x94 Again: 3 files, 2.6 MB \xE2\x86\x92 A (verified)");

  // Without verification the rows keep what the copy pass found.
  box.agent->cfg->update({{"verify_copies", false}});
  const JobRecord plain = box.run({dcim}, {a}, "Plain");
  EXPECT_EQ(plain.status, "done");
  EXPECT_FALSE(plain.verified);
  for (const auto& row : box.items(plain.id)) {
    EXPECT_EQ(row["status"], "already there");
    EXPECT_TRUE(row["checksum"].is_null());
  }
  EXPECT_EQ(box.events("job_done").back()["message"],
            "\xE2\x9C\x94 Plain: 3 files, 2.6 MB \xE2\x86\x92 A");
}

TEST_F(CopierJob, OtherContentUnderTheNameGetsANumberedCopy) {
  const std::string file = src.write("IMG_0001.JPG", "new photo");
  set_mtime(file, kMtime);
  const std::string dest = box.drive_a + "/Photos";
  const std::string taken = dest + "/IMG_0001.JPG";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  std::ofstream(taken) << "the old photo";
  set_mtime(taken, kMtime);

  const JobRecord job = box.run({file}, {dest});
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(slurp(taken), "the old photo");
  EXPECT_EQ(slurp(dest + "/IMG_0001 (2).JPG"), "new photo");
  EXPECT_EQ(job.error,
            "1 file(s) with the same name but different content were already there. Nothing was "
            "replaced: the new copies were saved as \"\xE2\x80\xA6 (2)\", e.g. IMG_0001 (2).JPG");
  EXPECT_EQ(box.items(job.id).at(0)["dest"], dest + "/IMG_0001 (2).JPG");
}

// Where hard links are refused, final names come from renames, and still nothing is replaced.
TEST_F(CopierJob, WithoutHardLinksNothingIsReplacedEither) {
  test::NoHardLinks no_links;
  box.engine->files = &no_links;
  const std::string file = src.write("a.txt", "new");
  set_mtime(file, kMtime);
  const std::string dest = box.drive_a + "/Photos";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  std::ofstream(dest + "/a.txt") << "old";

  const JobRecord job = box.run({file}, {dest});
  EXPECT_EQ(job.status, "done");
  EXPECT_TRUE(job.verified);
  EXPECT_EQ(slurp(dest + "/a.txt"), "old");
  EXPECT_EQ(slurp(dest + "/a (2).txt"), "new");
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"a (2).txt", "a.txt"}));
}

// The same folder named twice (here once with a trailing slash) is one destination: each file
// is copied to it once, and the job does not trip over its own temporary names.
TEST_F(CopierJob, SameDestinationTwiceIsCopiedOnce) {
  src.write("in/a.txt", "aaa");
  src.write("in/b.txt", "bbb");
  set_mtime(src.sub("in/a.txt"), kMtime);
  set_mtime(src.sub("in/b.txt"), kMtime);
  const std::string dest = box.drive_a + "/Twice";
  std::filesystem::create_directories(dest);
  std::ofstream(dest + "/a.txt") << "aaa";
  set_mtime(dest + "/a.txt", kMtime);

  CopyJob job(*box.engine, {src.sub("in")}, {dest, dest + "/"}, "Twice", "copy", true);
  EXPECT_EQ(job.dest_dirs, std::vector<std::string>{dest});
  job.save(true);
  job.run();
  const JobRecord rec = box.stored(job.id);
  EXPECT_EQ(rec.status, "done") << rec.error.value_or("");
  EXPECT_EQ(rec.dest_paths, std::vector<std::string>{dest});
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(slurp(dest + "/b.txt"), "bbb");
  EXPECT_EQ(box.items(job.id).size(), 2u);
}

// A copy keeps its source's permission bits, whatever the process's umask; only the bits that
// would let a copy run as its owner's or group's program are dropped.
TEST_F(CopierJob, CopiesKeepTheSourcesPermissionBits) {
  const mode_t old_umask = ::umask(022);
  const std::pair<const char*, mode_t> cases[] = {
      {"private.txt", 0600}, {"group.txt", 0640},  {"tool.sh", 0755},
      {"open.txt", 0666},    {"locked.txt", 0444}, {"setuid", 04755},
  };
  for (const auto& [name, mode] : cases) {
    const std::string path = src.write(std::string("in/") + name, name);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  const std::string dest = box.drive_a + "/Modes";
  const JobRecord job = box.run({src.sub("in")}, {dest}, "Modes", true);
  ::umask(old_umask);
  EXPECT_EQ(job.status, "done") << job.error.value_or("");
  for (const auto& [name, mode] : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((dest + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode & 0777) << name;
  }
}

// Someone else takes the wanted name between the job's look and its naming: the copy moves to
// the next free number and the other file stays as it is, with hard links, with an exclusive
// rename only, and with neither.
TEST_F(CopierJob, ANameTakenAtTheLastMomentGetsTheNextNumber) {
  // Takes `taken` for someone else at the first naming call that targets it.
  struct Interloper : FileOpsWrapper {
    Interloper(bool links, bool exclusive)
        : FileOpsWrapper(system_file_ops()), links(links), exclusive(exclusive) {}
    void strike(const char* to) {
      // The job may name files relative to a folder handle: the name decides.
      if (done || base_name(to) != base_name(taken)) return;
      done = true;
      std::ofstream(taken) << "someone else's";
    }
    int link(int fd, const char* from, int to_fd, const char* to) override {
      strike(to);
      if (links) return FileOpsWrapper::link(fd, from, to_fd, to);
      errno = EPERM;
      return -1;
    }
    int rename_noreplace(int fd, const char* from, int to_fd, const char* to) override {
      strike(to);
      if (exclusive) return FileOpsWrapper::rename_noreplace(fd, from, to_fd, to);
      errno = EINVAL;
      return -1;
    }
    bool links, exclusive, done = false;
    std::string taken;
  };
  const std::string file = src.write("a.txt", "new");
  set_mtime(file, kMtime);
  const std::pair<bool, bool> kinds[] = {{true, true}, {false, true}, {false, false}};
  for (const auto& [links, exclusive] : kinds) {
    SCOPED_TRACE(std::string(links ? "hard links" : exclusive ? "exclusive rename" : "neither"));
    const std::string dest = box.drive_a + "/Late" + (links ? "L" : exclusive ? "E" : "N");
    Interloper late(links, exclusive);
    late.taken = dest + "/a.txt";
    box.engine->files = &late;
    const JobRecord job = box.run({file}, {dest});
    box.engine->files = &system_file_ops();
    EXPECT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_TRUE(late.done);
    EXPECT_EQ(slurp(dest + "/a.txt"), "someone else's");
    EXPECT_EQ(slurp(dest + "/a (2).txt"), "new");
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"a (2).txt", "a.txt"}));
    ASSERT_EQ(box.items(job.id).size(), 1u);
    EXPECT_EQ(box.items(job.id)[0]["dest"], dest + "/a (2).txt");
  }
}

TEST_F(CopierJob, CancelDuringALargeFileKeepsFinishedFilesAndOthersTemporaries) {
  // Sources go in the order given: the small file is copied before the big one.
  const std::string small = src.write("a_small.bin", "small");
  src.write("card/b_big.bin", random_bytes(3 * 1024 * 1024));
  const std::string dest = box.drive_a + "/Card";
  std::filesystem::create_directories(dest);
  const std::string foreign = dest + "/.b_big.bin.job-000000000000.dbpart";
  std::ofstream(foreign) << "another job's";

  std::string thread_name;
  box.engine->chunk_hook = [&](CopyJob& job, const std::string& rel, std::int64_t) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    if (rel == "b_big.bin") {
      EXPECT_TRUE(box.engine->cancel(job.id));
    }
  };
  const std::string id = box.engine->start({small, src.sub("card")}, {dest}, "Card", "copy", true);
  const JobRecord rec = box.finish(id);

  EXPECT_EQ(thread_name, id.substr(0, 15));
  EXPECT_EQ(rec.status, "cancelled");
  EXPECT_EQ(rec.error, "Cancelled by user");
  EXPECT_TRUE(rec.finished_at.has_value());
  EXPECT_EQ(tree(dest),
            (std::vector<std::string>{".b_big.bin.job-000000000000.dbpart", "a_small.bin"}));
  EXPECT_EQ(slurp(foreign), "another job's");
  const auto failed = box.events("job_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "\xE2\x9C\x96 Cancelled: Card");
  EXPECT_FALSE(box.engine->cancel(id));
}

TEST_F(CopierJob, EmptySourceAndTooLittleSpaceFailBeforeWriting) {
  src.mkdir("empty");
  const JobRecord empty = box.run({src.sub("empty")}, {box.drive_a + "/E"}, "Empty");
  EXPECT_EQ(empty.status, "failed");
  EXPECT_EQ(empty.error, "Nothing to copy \xE2\x80\x94 the source is empty.");
  EXPECT_EQ(box.events("job_failed").back()["message"],
            "\xE2\x9C\x96 FAILED: Empty \xE2\x80\x94 Nothing to copy \xE2\x80\x94 the source is "
            "empty.");

  // A sparse file far larger than the disk: refused before any file is written, although its
  // folder was made.
  const std::string huge = src.sub("huge.bin");
  std::ofstream(huge).close();
  ASSERT_EQ(::truncate(huge.c_str(), 8'000'000'000'000), 0);
  const std::string dest = box.drive_a + "/Huge";
  const JobRecord full = box.run({huge}, {dest}, "Huge");
  EXPECT_EQ(full.status, "failed");
  EXPECT_EQ(full.error->rfind("Not enough space on " + dest + ": needs 8000.0 GB, has ", 0), 0u)
      << *full.error;
  EXPECT_EQ(full.error->substr(full.error->size() - 9), " GB free.");
  EXPECT_TRUE(tree(dest).empty());
}

// A file already present with the same size and time but other bytes passes the copy pass as
// "already there"; the verification reads the source and catches it.
TEST_F(CopierJob, VerificationCatchesAnExistingCopyWithOtherBytes) {
  const std::string file = src.write("a.bin", "abcdef");
  set_mtime(file, kMtime);
  const std::string dest = box.drive_a + "/V";
  std::filesystem::create_directories(dest);
  std::ofstream(dest + "/a.bin") << "abcxyz";
  set_mtime(dest + "/a.bin", kMtime);

  const JobRecord job = box.run({file}, {dest});
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.error, "VERIFY FAILED: " + dest + "/a.bin does not match the source.");
  EXPECT_FALSE(job.verified);
  EXPECT_EQ(slurp(dest + "/a.bin"), "abcxyz");
}

// The verification's reads: runs `before` with the copy's path each time a file under the
// folder `dest` is opened for reading through the job's file operations, before it is opened.
struct ReadBackHook : FileOpsWrapper {
  ReadBackHook(std::string dest, std::function<void(const std::string&)> before)
      : FileOpsWrapper(system_file_ops()), dest(std::move(dest)), before(std::move(before)) {}
  int open(int dir, const char* name, int flags, mode_t mode) override {
    if (dir != AT_FDCWD && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY)) {
      const std::string path =
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir)).string() + "/" +
          name;
      if (path.rfind(dest + "/", 0) == 0) before(path);
    }
    return FileOpsWrapper::open(dir, name, flags, mode);
  }
  const std::string dest;
  const std::function<void(const std::string&)> before;
};

// Copies are read back batch by batch while later ones are copied: a copy whose bytes change on
// the drive after it was named, wherever it falls in the job, fails the job as a mismatch, and
// no row is claimed verified.
TEST_F(CopierJob, ACopyChangedAfterItWasNamedFailsTheVerification) {
  box.engine->batch_files = 1;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    src.write(std::string("in/") + name, random_bytes(300'000, name[0]));
    set_mtime(src.sub(std::string("in/") + name), kMtime);
  }
  const std::string dest_a = box.drive_a + "/V", dest_b = box.drive_b + "/V";
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    SCOPED_TRACE(name);
    const std::string victim = dest_b + "/" + name;
    bool named = false;
    ReadBackHook hook(dest_b, [&](const std::string& path) {
      if (path != victim) return;
      named = exists(victim);
      std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1000);
      f.put('\x5a');
    });
    box.engine->files = &hook;
    const JobRecord job = box.run({src.sub("in")}, {dest_a, dest_b}, "V", true);
    box.engine->files = &system_file_ops();
    EXPECT_TRUE(named);
    EXPECT_EQ(job.status, "failed");
    EXPECT_EQ(job.error, "VERIFY FAILED: " + victim + " does not match the source.");
    EXPECT_FALSE(job.verified);
    const auto rows = box.items(job.id);
    EXPECT_EQ(rows.size(), 6u);
    for (const auto& row : rows) EXPECT_NE(row["status"], "verified") << row["dest"];
    EXPECT_EQ(box.events("job_failed").back()["message"],
              "\xE2\x9C\x96 FAILED: V \xE2\x80\x94 VERIFY FAILED: " + victim +
                  " does not match the source.");
    std::filesystem::remove_all(dest_a);
    std::filesystem::remove_all(dest_b);
  }
}

// A file that was small when the job planned it and has grown by the time it is copied is
// copied whole, whatever size it has grown to, and verified.
TEST_F(CopierJob, AFileGrownSinceThePlanIsCopiedWhole) {
  const std::string first = src.write("a.bin", random_bytes(2000, 1));
  const std::string grown = src.write("b.bin", random_bytes(1000, 2));
  const std::string dest = box.drive_a + "/G";
  for (const std::size_t size : {std::size_t{1000}, std::size_t{65'537}, std::size_t{2'500'000}}) {
    SCOPED_TRACE(size);
    const std::string data = random_bytes(size, 3);
    box.engine->chunk_hook = [&](CopyJob&, const std::string& rel, std::int64_t) {
      if (rel == "a.bin") std::ofstream(grown, std::ios::binary) << data;
    };
    const JobRecord job = box.run({first, grown}, {dest});
    EXPECT_EQ(job.status, "done") << job.error.value_or("");
    EXPECT_TRUE(job.verified);
    EXPECT_EQ(slurp(dest + "/b.bin"), data);
    std::filesystem::remove_all(dest);
    std::ofstream(grown, std::ios::binary) << random_bytes(1000, 2);
  }
  box.engine->chunk_hook = nullptr;
}

// Cancelled while the last copies are being read back: the job ends "cancelled", keeps its
// named copies, and claims none of them verified.
TEST_F(CopierJob, CancelWhileVerifyingClaimsNothingVerified) {
  box.engine->batch_files = 1;
  make_card();
  const std::string dest = box.drive_a + "/Card";
  std::string id;
  ReadBackHook hook(dest, [&](const std::string&) {
    // Copying goes on meanwhile; the job cancels once it shows "verifying".
    EXPECT_TRUE(wait_for(
        [&] {
          for (const auto& job : box.engine->active_jobs())
            if (job->record().status == "verifying") return true;
          return false;
        },
        std::chrono::seconds(60)));
    box.engine->cancel(id);
  });
  box.engine->files = &hook;
  id = box.engine->start({src.sub("DCIM")}, {dest}, "Card", "copy", true);
  const JobRecord rec = box.finish(id);
  box.engine.reset();  // joins the job's thread, whose last steps still close through the hook
  EXPECT_EQ(rec.status, "cancelled");
  EXPECT_EQ(rec.error, "Cancelled by user");
  EXPECT_FALSE(rec.verified);
  const auto rows = box.items(id);
  EXPECT_EQ(rows.size(), files.size());
  for (const auto& row : rows) EXPECT_NE(row["status"], "verified") << row["dest"];
  for (const auto& [rel, data] : files) EXPECT_EQ(slurp(dest + "/" + rel.substr(5)), data);
  EXPECT_EQ(box.events("job_failed").back()["message"], "\xE2\x9C\x96 Cancelled: Card");
}

}  // namespace
}  // namespace orrery
