// Copies onto a real exFAT file system (the kernel here has none: exfat-fuse on a loop device),
// which has neither hard links nor an exclusive rename: two jobs naming files in the same
// folder at the same moment must never replace each other's copies.
//
// Needs root, /dev/fuse, mkfs.exfat (exfatprogs) and mount.exfat-fuse (exfat-fuse); skipped
// without them.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "tests/copier_support.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::slurp;
using test::TempDir;
using test::tree;

bool have_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (::access((dir + name).c_str(), X_OK) == 0) return true;
  return false;
}

// An exFAT file system in an image file, on a loop device, mounted through FUSE.
class ExfatDisk {
 public:
  explicit ExfatDisk(const TempDir& dir) : image_(dir.sub("exfat.img")), path(dir.mkdir("mnt")) {
    if (!run({"truncate", "-s", "256M", image_}) || !run({"mkfs.exfat", image_})) return;
    const ProcessResult loop = run_process({"losetup", "-f", "--show", image_});
    if (!loop.ok()) return;
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    mounted = run({"mount.exfat-fuse", loop_, path});
  }
  ~ExfatDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    if (!loop_.empty()) run({"losetup", "-d", loop_});
  }

  const std::string image_;
  std::string loop_;
  const std::string path;
  bool mounted = false;

 private:
  static bool run(const std::vector<std::string>& argv) { return run_process(argv).ok(); }
};

class CopierExfat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root() || ::access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/fuse";
    if (!have_tool("mkfs.exfat") || !have_tool("mount.exfat-fuse") || !have_tool("losetup"))
      GTEST_SKIP() << "needs exfatprogs, exfat-fuse and losetup";
    disk.emplace(scratch);
    ASSERT_TRUE(disk->mounted) << "could not mount an exFAT image";
  }

  TempDir scratch;
  std::optional<ExfatDisk> disk;
};

// Two jobs copy files of the same names, with other contents, into one folder at once: both
// finish, every copy holds its own job's bytes, and no name is claimed by both.
TEST_F(CopierExfat, TwoJobsInOneFolderReplaceNothing) {
  CopierSandbox box;
  TempDir src;
  constexpr int kFiles = 150;
  auto content = [](char job, int i) {
    // The jobs' files differ in size, so neither takes the other's as already there.
    return std::string(job == 'a' ? 100 : 101, job) + std::to_string(i);
  };
  for (char job : {'a', 'b'})
    for (int i = 0; i < kFiles; ++i)
      src.write(std::string(1, job) + "/IMG_" + std::to_string(1000 + i) + ".JPG", content(job, i));

  const std::string shared = disk->path + "/Shared";
  const std::string a = box.engine->start({src.sub("a")}, {shared}, "A", "copy", true);
  const std::string b = box.engine->start({src.sub("b")}, {shared}, "B", "copy", true);
  const JobRecord ja = box.finish(a), jb = box.finish(b);
  EXPECT_EQ(ja.status, "done") << ja.error.value_or("");
  EXPECT_EQ(jb.status, "done") << jb.error.value_or("");
  EXPECT_TRUE(ja.verified);
  EXPECT_TRUE(jb.verified);

  std::set<std::string> claimed;
  for (const auto& [id, job] : {std::pair{a, 'a'}, std::pair{b, 'b'}}) {
    const auto rows = box.items(id);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
    for (const auto& row : rows) {
      const std::string dest = row["dest"];
      const std::string name = row["src"].get<std::string>();
      const int i = std::stoi(name.substr(name.rfind('_') + 1)) - 1000;
      EXPECT_TRUE(claimed.insert(dest).second) << "claimed twice: " << dest;
      EXPECT_EQ(slurp(dest), content(job, i)) << dest;
    }
  }
  EXPECT_EQ(tree(shared).size(), 2u * kFiles);
}

}  // namespace
}  // namespace orrery
