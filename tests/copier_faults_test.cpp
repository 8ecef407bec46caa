// Copies that go wrong: the process killed mid-file, a full destination, a destination that
// disappears, an unreadable source; faults of the disk injected through the file operations
// (full, failing reads, closes and flushes, short and interrupted calls); and copies that must
// reach the device before "done", up to a power cut at any moment.
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "orrery/util/fs.h"
#include "tests/copier_support.h"
#include "tests/fault_files.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::exists;
using test::FaultyFiles;
using test::random_bytes;
using test::slurp;
using test::TempDir;
using test::tree;

constexpr std::size_t kMiB = 1024 * 1024;

// A small tmpfs mounted on a folder for the life of the object.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& where, const std::string& size) : path(where) {
    std::filesystem::create_directories(where);
    mounted = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() { unmount(); }
  void unmount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    mounted = false;
  }
  std::string path;
  bool mounted = false;
};

// Takes away this thread's power to read any file regardless of its permissions (root has it),
// and gives it back at the end. Threads started meanwhile inherit the smaller set.
class NoDacOverride {
 public:
  NoDacOverride() {
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    ok_ = ::syscall(SYS_capget, &hdr_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &hdr_, less) == 0;
  }
  ~NoDacOverride() {
    if (ok_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

std::int64_t resident_pages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  void* map = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> vec((st.st_size + page - 1) / page);
  ::mincore(map, st.st_size, vec.data());
  ::munmap(map, st.st_size);
  std::int64_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// A process killed in the middle of a file leaves no final name with incomplete content; the
// next start closes its job as failed and removes its temporary files, and a retry completes
// the copy, passing over what was already copied.
TEST(CopierFaults, KilledMidFileThenRetried) {
  TempDir home, vols, src, dst;
  test::ScopedEnv env("ORRERY_HOME", home.path());
  const std::string small = random_bytes(1000, 1), big = random_bytes(8 * kMiB, 2);
  src.write("card/a_small.bin", small);
  src.write("card/b_big.bin", big);
  Json values = defaults();
  values["volumes_root"] = vols.path();
  values["internal_paths"] = Json::array();
  values["copy_chunk_mb"] = 1;
  auto make_agent = [&] {
    return std::make_unique<Agent>(std::make_shared<Settings>(values, home.sub("config.json")));
  };
  const std::string dest = dst.sub("Backup");

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto agent = make_agent();
    CopyEngine engine(*agent->db, agent->cfg, agent->services());
    engine.chunk_hook = [&](CopyJob&, const std::string& rel, std::int64_t bytes) {
      if (rel == "b_big.bin" && bytes >= static_cast<std::int64_t>(3 * kMiB)) {
        (void)::write(ready[1], "x", 1);
        for (;;) ::pause();
      }
    };
    CopyJob job(engine, {src.sub("card")}, {dest}, "Card", "copy", true);
    job.save(true);
    job.run();
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child ended before the big file";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // No final name with incomplete content: the big file has none yet, and the small one before
  // it is either whole under its name or still a temporary file of its batch.
  std::string dead_tmp;
  std::vector<std::string> dead_tmps;
  ino_t small_ino = 0;
  for (const auto& name : tree(dest)) {
    if (name.find(".bin.job-") != std::string::npos) {
      dead_tmps.push_back(dest + "/" + name);
      if (name.rfind(".b_big.bin.job-", 0) == 0) dead_tmp = dest + "/" + name;
      continue;
    }
    ASSERT_EQ(name, "a_small.bin");
    EXPECT_EQ(slurp(dest + "/" + name), small);
    struct stat st {};
    ::stat((dest + "/" + name).c_str(), &st);
    small_ino = st.st_ino;
  }
  ASSERT_FALSE(dead_tmp.empty());
  EXPECT_LT(slurp(dead_tmp).size(), big.size());

  // Beside the dead job's temporary file: another job's, a file of the user's that merely ends
  // like it, and one like it in a folder outside the destination that a link points to.
  const std::string dead_id = dead_tmp.substr(dead_tmp.find(".job-") + 1, 16);
  const std::string foreign = dest + "/.c.bin.job-000000000000.dbpart";
  const std::string users = dest + "/notes." + dead_id + ".dbpart";
  TempDir outside;
  const std::string beyond = outside.write(".d.bin." + dead_id + ".dbpart", "elsewhere");
  std::ofstream(foreign) << "another job's";
  std::ofstream(users) << "the user's";
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/linked").c_str()), 0);

  // The next start closes the job and removes its temporary files, and nothing else.
  auto agent = make_agent();
  agent->start();
  const auto jobs = agent->db->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, "failed");
  EXPECT_EQ(jobs[0].id, dead_id);
  for (const auto& t : dead_tmps) EXPECT_FALSE(exists(t)) << t;
  EXPECT_EQ(slurp(foreign), "another job's");
  EXPECT_EQ(slurp(users), "the user's");
  EXPECT_EQ(slurp(beyond), "elsewhere");
  std::filesystem::remove(dest + "/linked");

  CopyEngine engine(*agent->db, agent->cfg, agent->services());
  const std::string id = engine.start({src.sub("card")}, {dest}, "Card", "copy", true);
  ASSERT_TRUE(test::wait_for([&] { return !engine.busy(); }, std::chrono::seconds(60)));
  const auto rows = agent->db->q("SELECT dest, status FROM copy_items WHERE job_id = ?", {id});
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.at("status"), "verified");
  EXPECT_EQ(slurp(dest + "/b_big.bin"), big);
  EXPECT_EQ(slurp(dest + "/a_small.bin"), small);
  if (small_ino) {  // copied before the kill: found, not copied again
    struct stat st {};
    ::stat((dest + "/a_small.bin").c_str(), &st);
    EXPECT_EQ(st.st_ino, small_ino);
  }
  EXPECT_EQ(slurp(foreign), "another job's");  // never removed
  agent->shutdown();
}

// A batched job killed at random moments, on a chunk of a file or at any time while it makes
// files durable and names them: no final name ever holds less than a whole copy with the
// source's time, the next start removes the dead job's temporary files, and a retry completes
// the copy.
TEST(CopierFaults, KilledAtRandomMomentsThenRetried) {
  TempDir home, vols, src, dst;
  test::ScopedEnv env("ORRERY_HOME", home.path());
  constexpr double kMtime = 1'700'000'000;
  std::map<std::string, std::string> card;
  for (int i = 0; i < 40; ++i)
    card["DCIM/IMG_" + std::to_string(i) + ".JPG"] = random_bytes(3000 + i, 100 + i);
  for (int i = 0; i < 3; ++i)
    card["CLIP/C" + std::to_string(i) + ".MP4"] = random_bytes(2 * kMiB + i, 200 + i);
  for (const auto& [rel, data] : card) {
    src.write("card/" + rel, data);
    test::set_mtime(src.sub("card/" + rel), kMtime);
  }
  Json values = defaults();
  values["volumes_root"] = vols.path();
  values["internal_paths"] = Json::array();
  values["copy_chunk_mb"] = 1;
  auto make_agent = [&] {
    return std::make_unique<Agent>(std::make_shared<Settings>(values, home.sub("config.json")));
  };
  const std::vector<std::string> dests = {dst.sub("A"), dst.sub("B")};
  // Every name under a destination is a whole copy, or a temporary file of the job `id`.
  auto check = [&](const std::string& id) -> std::size_t {
    std::size_t whole = 0;
    for (const auto& d : dests)
      for (const auto& rel : tree(d)) {
        if (rel.back() == '/') continue;
        if (rel.find(".dbpart") != std::string::npos) {
          EXPECT_NE(rel.find(id), std::string::npos) << d << "/" << rel;
          continue;
        }
        if (!card.count(rel)) {
          ADD_FAILURE() << "unexpected " << d << "/" << rel;
          continue;
        }
        EXPECT_EQ(slurp(d + "/" + rel), card.at(rel)) << d << "/" << rel;
        struct stat st {};
        ::stat((d + "/" + rel).c_str(), &st);
        EXPECT_EQ(st.st_mtime, static_cast<time_t>(kMtime)) << d << "/" << rel;
        ++whole;
      }
    return whole;
  };

  std::mt19937 random(2026);
  for (int round = 0; round < 8; ++round) {
    // Even rounds stop on a chunk, odd ones after a random time, wherever the job then is.
    const bool on_chunk = round % 2 == 0;
    const int chunk_no = std::uniform_int_distribution<int>(1, 45)(random);
    const int micros = std::uniform_int_distribution<int>(0, 60000)(random);
    SCOPED_TRACE("round " + std::to_string(round) +
                 (on_chunk ? ", chunk " + std::to_string(chunk_no)
                           : ", after " + std::to_string(micros) + " us"));
    for (const auto& d : dests) std::filesystem::remove_all(d);
    for (const char* f : {"orrery.sqlite", "orrery.sqlite-wal", "orrery.sqlite-shm"})
      std::filesystem::remove_all(home.sub(f));

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto agent = make_agent();
      CopyEngine engine(*agent->db, agent->cfg, agent->services());
      int seen = 0;
      engine.chunk_hook = [&](CopyJob&, const std::string&, std::int64_t) {
        if (on_chunk && ++seen == chunk_no) {
          (void)::write(ready[1], "x", 1);
          for (;;) ::pause();
        }
      };
      CopyJob job(engine, {src.sub("card")}, dests, "Card", "copy", true);
      job.save(true);
      if (!on_chunk) (void)::write(ready[1], "x", 1);
      job.run();
      (void)::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child ended early";
    if (!on_chunk) std::this_thread::sleep_for(std::chrono::microseconds(micros));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto agent = make_agent();
    const auto before = agent->db->jobs();
    ASSERT_EQ(before.size(), 1u);
    check(before[0].id);
    agent->start();
    for (const auto& d : dests)
      for (const auto& rel : tree(d)) EXPECT_EQ(rel.find(".dbpart"), std::string::npos) << rel;

    CopyEngine engine(*agent->db, agent->cfg, agent->services());
    const std::string id = engine.start({src.sub("card")}, dests, "Retry", "copy", true);
    ASSERT_TRUE(test::wait_for([&] { return !engine.busy(); }, std::chrono::seconds(60)));
    for (const auto& j : agent->db->jobs())
      if (j.id == id) {
        EXPECT_EQ(j.status, "done") << j.error.value_or("");
        EXPECT_TRUE(j.verified);
      }
    EXPECT_EQ(check(id), 2 * card.size());
    agent->shutdown();
    if (HasFailure()) break;
  }
}

class CopierOnSmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    box.emplace(Json{{"copy_chunk_mb", 1}});
  }
  std::optional<CopierSandbox> box;
  TempDir src;
};

// A destination fills up in the middle of a file: the job fails with the system's words and the
// path, its temporary files go, finished copies stay, and nothing else on the disk changes.
TEST_F(CopierOnSmallDisk, FullDestination) {
  SmallDisk disk(box->drive_a + "/small", "8m");
  ASSERT_TRUE(disk.mounted);
  std::ofstream(disk.path + "/keep.txt") << "keep";
  const std::string a = random_bytes(kMiB, 3);
  src.write("in/a.bin", a);
  src.write("in/b.bin", random_bytes(5 * kMiB, 4));

  // Two file sources, copied in this order.
  CopyJob job(*box->engine, {src.sub("in/a.bin"), src.sub("in/b.bin")},
              {disk.path + "/X", disk.path + "/Y"}, "Full");
  job.save(true);
  job.run();
  const JobRecord rec = box->stored(job.id);
  EXPECT_EQ(rec.status, "failed");
  ASSERT_TRUE(rec.error);
  EXPECT_NE(rec.error->find("No space left on device"), std::string::npos) << *rec.error;
  EXPECT_NE(rec.error->find("/.b.bin." + job.id + ".dbpart"), std::string::npos) << *rec.error;
  EXPECT_EQ(tree(disk.path),
            (std::vector<std::string>{"X/", "X/a.bin", "Y/", "Y/a.bin", "keep.txt"}));
  EXPECT_EQ(slurp(disk.path + "/X/a.bin"), a);
  EXPECT_EQ(slurp(disk.path + "/Y/a.bin"), a);
  EXPECT_EQ(slurp(disk.path + "/keep.txt"), "keep");
}

// Destinations on one drive share each flush (one covers them both); destinations on different
// drives never do, since a flush of one drive says nothing of another's.
TEST_F(CopierOnSmallDisk, OnlyDestinationsOnOneDriveShareAFlush) {
  SmallDisk disk(box->drive_b + "/mnt", "16m");
  ASSERT_TRUE(disk.mounted);
  src.write("in/DCIM/a.bin", random_bytes(2 * kMiB, 6));
  src.write("in/DCIM/b.jpg", "bbb");
  // Which destinations' files or folders each flush call held (drives flush on threads of their
  // own).
  struct Recorder : FileOpsWrapper {
    std::vector<std::string> roots;
    std::mutex mu;
    std::vector<std::set<std::size_t>> calls;
    Recorder() : FileOpsWrapper(system_file_ops()) {}
    int flush_batch(const int* fds, std::size_t n, std::size_t* failed) override {
      std::set<std::size_t> seen;
      for (std::size_t i = 0; i < n; ++i) {
        const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fds[i]));
        for (std::size_t k = 0; k < roots.size(); ++k)
          if (path.string().rfind(roots[k], 0) == 0) seen.insert(k);
      }
      {
        std::lock_guard lock(mu);
        calls.push_back(seen);
      }
      return FileOpsWrapper::flush_batch(fds, n, failed);
    }
  };
  const std::string on_a = box->drive_a + "/Backup", on_a2 = box->drive_a + "/Second",
                    on_b = disk.path + "/Backup";
  Recorder files;
  files.roots = {on_a, on_a2, on_b};
  box->engine->files = &files;
  const JobRecord rec = box->run({src.sub("in")}, {on_a, on_a2, on_b}, "Flushes", true);
  ASSERT_EQ(rec.status, "done") << rec.error.value_or("");
  bool shared = false;
  for (const auto& call : files.calls) {
    EXPECT_FALSE(call.count(2) && call.size() > 1) << "a flush call held files of two drives";
    shared = shared || (call.count(0) && call.count(1));
  }
  EXPECT_TRUE(shared) << "the two destinations on one drive were flushed apart";
}

// The second drive is ejected while the first receives a file: the job stops at the next file
// instead of writing into the bare mount point folder on the computer's own disk.
TEST_F(CopierOnSmallDisk, DestinationDisappears) {
  SmallDisk disk(box->drive_b + "/mnt", "16m");
  ASSERT_TRUE(disk.mounted);
  const std::string a = random_bytes(2 * kMiB, 5);
  src.write("in/a.bin", a);
  src.write("in/b.bin", "bbb");
  test::set_mtime(src.sub("in/a.bin"), 1'700'000'000);
  const std::string on_b = disk.path + "/Backup";
  std::filesystem::create_directories(on_b);
  std::ofstream(on_b + "/a.bin") << a;  // already there: the first file is written to A only
  test::set_mtime(on_b + "/a.bin", 1'700'000'000);

  box->engine->chunk_hook = [&](CopyJob&, const std::string& rel, std::int64_t) {
    if (rel == "a.bin") disk.unmount();
  };
  const std::string on_a = box->drive_a + "/Backup";
  const JobRecord rec = box->run({src.sub("in/a.bin"), src.sub("in/b.bin")}, {on_a, on_b}, "Gone");
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.error, on_b + ": No such file or directory");
  EXPECT_TRUE(tree(disk.path).empty()) << "wrote into the bare mount point";
  EXPECT_EQ(tree(on_a), (std::vector<std::string>{"a.bin"}));
  EXPECT_EQ(slurp(on_a + "/a.bin"), a);
}

TEST(CopierFaults, UnreadableSourceFile) {
  CopierSandbox box;
  TempDir src;
  src.write("in/a.txt", "aaa");
  const std::string b = src.write("in/b.txt", "bbb");
  ASSERT_EQ(::chmod(b.c_str(), 0), 0);
  NoDacOverride no_override;
  if (!no_override.ok()) GTEST_SKIP() << "cannot drop the capability to read any file";
  if (const int fd = ::open(b.c_str(), O_RDONLY); fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "permissions are not enforced here";
  }

  const std::string dest = box.drive_a + "/Backup";
  const JobRecord rec = box.run({src.sub("in")}, {dest}, "Locked", true);
  EXPECT_EQ(rec.status, "failed");
  EXPECT_EQ(rec.error, b + ": Permission denied");
  // Whatever the walk's order, only a finished copy may be left.
  for (const auto& name : tree(dest)) {
    EXPECT_EQ(name, "a.txt");
    EXPECT_EQ(slurp(dest + "/" + name), "aaa");
  }
}

// Copies are flushed and their cached pages dropped, so the verification reads the device.
TEST(CopierFaults, CopiesLeaveNoPagesInTheCache) {
  CopierSandbox box(Json{{"verify_copies", false}});
  struct statfs fs {};
  ASSERT_EQ(::statfs(box.drive_a.c_str(), &fs), 0);
  if (fs.f_type == 0x01021994) GTEST_SKIP() << "tmpfs keeps every page in memory";
  TempDir src;
  src.write("in/a.bin", random_bytes(4 * kMiB, 6));
  const std::string dest = box.drive_a + "/Backup";
  ASSERT_EQ(box.run({src.sub("in")}, {dest}, "Cache", true).status, "done");
  EXPECT_EQ(resident_pages(dest + "/a.bin"), 0);
}

// ---------------------------------------------------------------------------------------------
// Faults injected through the job's file operations

constexpr double kMtime = 1'700'000'000;

double mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return stat_mtime(st);
}

class CopierInjectedFaults : public ::testing::Test {
 protected:
  CopierInjectedFaults() : box(Json{{"copy_chunk_mb", 1}}) {
    box.engine->files = &files;
    sources = {{"a.bin", random_bytes(1000, 11)},
               {"b.bin", random_bytes(3 * kMiB + 5, 12)},
               {"sub/c.bin", random_bytes(2000, 13)}};
    for (const auto& [rel, data] : sources) {
      src.write("in/" + rel, data);
      test::set_mtime(src.sub("in/" + rel), kMtime);
    }
    // On B, another file under c's name and a file of the user's, neither to be touched.
    box.vols.write("B/Backup/sub/c.bin", "someone else's c");
    test::set_mtime(dest_b + "/sub/c.bin", kMtime);
    box.vols.write("B/Backup/keep.txt", "keep");
  }

  JobRecord run() { return box.run({src.sub("in")}, {dest_a, dest_b}, "Faults", true); }

  // The copy of `rel` that a destination may hold: the source's bytes, or nothing for names
  // that are not the job's.
  std::optional<std::string> expected(const std::string& dest, const std::string& rel) const {
    if (dest == dest_b && rel == "sub/c (2).bin") return sources.at("sub/c.bin");
    if (dest == dest_b && (rel == "sub/c.bin" || rel == "keep.txt")) return std::nullopt;
    const auto it = sources.find(rel);
    if (it == sources.end()) return std::string("<not a name of the job>");
    return it->second;
  }

  // Whatever the outcome: no temporary file of the job is left, nothing that was there changed,
  // and every file under a final name is a whole copy with the source's time.
  void expect_no_harm(const std::string& job_id) {
    EXPECT_EQ(slurp(dest_b + "/sub/c.bin"), "someone else's c");
    EXPECT_EQ(slurp(dest_b + "/keep.txt"), "keep");
    for (const std::string& dest : {dest_a, dest_b}) {
      for (const auto& rel : tree(dest)) {
        if (rel.back() == '/') continue;
        EXPECT_EQ(rel.find(job_id), std::string::npos) << "left behind: " << dest << "/" << rel;
        if (rel.find(".dbpart") != std::string::npos) continue;
        if (const auto want = expected(dest, rel)) {
          EXPECT_EQ(slurp(dest + "/" + rel), *want) << dest << "/" << rel;
          EXPECT_EQ(mtime_of(dest + "/" + rel), kMtime) << dest << "/" << rel;
        }
      }
    }
  }

  CopierSandbox box;
  FaultyFiles files;
  TempDir src;
  std::map<std::string, std::string> sources;  // relative path -> bytes
  const std::string dest_a = box.drive_a + "/Backup", dest_b = box.drive_b + "/Backup";
};

// Each fault ends the job "failed" with the system's words and the path concerned; the job's
// temporary files go, nothing is replaced, and no final name holds less than a whole copy.
TEST_F(CopierInjectedFaults, FaultsFailTheJobWithAPlainMessage) {
  struct Case {
    const char* name;
    std::function<void(FaultyFiles&)> inject;
    std::function<std::string(const std::string& id)> error;
  };
  const std::string src_b = src.sub("in/b.bin");
  auto tmp_b = [](const std::string& dest, const std::string& id) {
    return dest + "/.b.bin." + id + ".dbpart";
  };
  const Case cases[] = {
      {"disk full",
       [&](FaultyFiles& f) { f.disk_full_at(kMiB + 512, FaultyFiles::containing(dest_a + "/.b")); },
       [&](const std::string& id) { return tmp_b(dest_a, id) + ": No space left on device"; }},
      {"source unreadable mid-file",
       [&](FaultyFiles& f) { f.fail_reads(FaultyFiles::exactly(src_b), EIO, kMiB); },
       [&](const std::string&) { return src_b + ": Input/output error"; }},
      {"copy unreadable when verified",
       [&](FaultyFiles& f) { f.fail_reads(FaultyFiles::exactly(dest_b + "/b.bin"), EIO); },
       [&](const std::string&) { return dest_b + "/b.bin: Input/output error"; }},
      {"close of a copy fails",
       [&](FaultyFiles& f) { f.fail_close(FaultyFiles::containing(dest_b + "/.b")); },
       [&](const std::string& id) { return tmp_b(dest_b, id) + ": Input/output error"; }},
      {"flush of a copy fails",
       [&](FaultyFiles& f) { f.fail_flush(FaultyFiles::containing(dest_a + "/.b")); },
       [&](const std::string& id) { return tmp_b(dest_a, id) + ": Input/output error"; }},
      {"flush of a folder fails",
       [&](FaultyFiles& f) { f.fail_flush(FaultyFiles::exactly(dest_b)); },
       [&](const std::string&) { return dest_b + ": Input/output error"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyFiles faulty;
    box.engine->files = &faulty;
    c.inject(faulty);
    const JobRecord job = run();
    EXPECT_EQ(job.status, "failed");
    EXPECT_FALSE(job.verified);
    EXPECT_EQ(job.error, c.error(job.id));
    EXPECT_EQ(box.events("job_failed").back()["message"],
              "\xE2\x9C\x96 FAILED: Faults \xE2\x80\x94 " + c.error(job.id));
    expect_no_harm(job.id);
    // The next case starts from nothing the job made.
    std::filesystem::remove_all(dest_a);
    for (const std::string& rel : tree(dest_b))
      if (rel != "sub/" && rel != "sub/c.bin" && rel != "keep.txt")
        std::filesystem::remove_all(dest_b + "/" + rel);
  }
}

// Calls that move less than asked, or are interrupted before moving anything, are carried on:
// the job ends "done" and verified with whole copies.
TEST_F(CopierInjectedFaults, ShortAndInterruptedCallsStillCopyWhole) {
  files.short_writes(4097);
  files.interrupt_every(3);
  const JobRecord job = run();
  EXPECT_EQ(job.status, "done");
  EXPECT_TRUE(job.verified);
  expect_no_harm(job.id);
  for (const auto& row : box.items(job.id)) EXPECT_EQ(row["status"], "verified");
  EXPECT_EQ(slurp(dest_b + "/sub/c (2).bin"), sources.at("sub/c.bin"));
  EXPECT_EQ(slurp(dest_a + "/b.bin"), sources.at("b.bin"));
}

// A job reported "done" survives a power cut right after: every file it named is whole under
// its final name, with the source's time (so that a retry finds it), with hard links and with
// renames where a file system has none.
TEST_F(CopierInjectedFaults, DoneSurvivesAPowerCut) {
  test::NoHardLinks no_links;
  for (FileOps* base : {&system_file_ops(), static_cast<FileOps*>(&no_links)}) {
    SCOPED_TRACE(base == &no_links ? "renames" : "hard links");
    std::filesystem::remove_all(dest_a);
    FaultyFiles power(*base);
    box.engine->files = &power;
    // A batch of one: each file is made durable while the next is copied.
    box.engine->batch_files = 1;
    // One copy already there on A, written before the tracking starts: durable.
    box.vols.write("A/Backup/a.bin", sources.at("a.bin"));
    test::set_mtime(dest_a + "/a.bin", kMtime);
    power.track(box.drive_a);
    power.track(box.drive_b);

    const JobRecord job = run();
    ASSERT_EQ(job.status, "done") << job.error.value_or("");
    power.power_cut();

    const auto rows = box.items(job.id);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& row : rows) {
      const std::string dest = row["dest"];
      const std::string rel = row["src"].get<std::string>().substr(src.sub("in/").size());
      EXPECT_EQ(slurp(dest), sources.at(rel)) << dest;
      EXPECT_EQ(mtime_of(dest), kMtime) << dest;
    }
    expect_no_harm(job.id);
    EXPECT_EQ(tree(dest_b), (std::vector<std::string>{"a.bin", "b.bin", "keep.txt", "sub/",
                                                      "sub/c (2).bin", "sub/c.bin"}));
    std::filesystem::remove_all(dest_b + "/a.bin");
    std::filesystem::remove_all(dest_b + "/b.bin");
    std::filesystem::remove_all(dest_b + "/sub/c (2).bin");
  }
}

// The power goes at any moment of a job, batches of one file committing as the next is copied:
// afterwards no final name holds less than a whole copy, and running the job again completes
// it. Each case cuts the power after every number of changes in its range (the last range goes
// on until the job finishes before the cut), so that the cases run side by side.
class CopierPowerCut : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(CopierPowerCut, AtAnyMomentOnlyWholeFilesRemainAndARetryCompletes) {
  const auto [first, last] = GetParam();
  CopierSandbox box(Json{{"copy_chunk_mb", 1}});
  TempDir src;
  const std::map<std::string, std::string> sources = {{"a.bin", random_bytes(1000, 21)},
                                                      {"b.bin", random_bytes(kMiB + 300, 22)},
                                                      {"sub/c.bin", random_bytes(3000, 23)}};
  for (const auto& [rel, data] : sources) {
    src.write("in/" + rel, data);
    test::set_mtime(src.sub("in/" + rel), kMtime);
  }
  // Every name under a destination is a whole copy of its source, or a hidden temporary file.
  auto only_whole = [&](const std::string& dest) {
    std::size_t whole = 0;
    for (const auto& rel : tree(dest)) {
      if (rel.back() == '/' || rel.find(".dbpart") != std::string::npos) continue;
      const auto it = sources.find(rel);
      if (it == sources.end()) {
        ADD_FAILURE() << "unexpected " << dest << "/" << rel;
        continue;
      }
      EXPECT_EQ(slurp(dest + "/" + rel), it->second) << dest << "/" << rel;
      EXPECT_EQ(mtime_of(dest + "/" + rel), kMtime) << dest << "/" << rel;
      ++whole;
    }
    return whole;
  };

  bool finished = false;
  for (int changes = first; !finished && (last < 0 || changes <= last); ++changes) {
    SCOPED_TRACE("power lost after " + std::to_string(changes) + " changes");
    const std::vector<std::string> dests = {box.drive_a + "/Cut", box.drive_b + "/Cut"};
    for (const auto& d : dests) std::filesystem::remove_all(d);
    FaultyFiles power;
    power.track(box.drive_a);
    power.track(box.drive_b);
    power.cut_power_after(changes);
    box.engine->files = &power;
    // A batch of one: the power also goes while a file is made durable as the next is copied.
    box.engine->batch_files = 1;
    const JobRecord cut = box.run({src.sub("in")}, dests, "Cut", true);
    finished = cut.status == "done";
    power.power_cut();
    for (const auto& d : dests) only_whole(d);

    const JobRecord retry = box.run({src.sub("in")}, dests, "Retry", true);
    EXPECT_EQ(retry.status, "done") << retry.error.value_or("");
    EXPECT_TRUE(retry.verified);
    for (const auto& d : dests) EXPECT_EQ(only_whole(d), sources.size()) << d;
    if (HasFailure()) break;
    ASSERT_LT(changes, 1000) << "the job never finished";
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, CopierPowerCut,
                         ::testing::Values(std::pair{0, 15}, std::pair{16, 31}, std::pair{32, 47},
                                           std::pair{48, -1}));

}  // namespace
}  // namespace orrery
