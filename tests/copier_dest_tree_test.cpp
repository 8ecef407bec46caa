// Destination trees that try to send copies elsewhere: links and mount points inside a
// destination are never followed, so nothing is taken as "already there" through them, the
// verification never reads the source in place of a copy, and no file lands outside the drive.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orrery/util/fs.h"
#include "tests/copier_support.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::random_bytes;
using test::set_mtime;
using test::slurp;
using test::TempDir;
using test::tree;

constexpr double kMtime = 1'700'000'000;

// A mount made for the test, undone at the end.
struct ScopedMount {
  ScopedMount(const std::string& from, const std::string& on, const char* type, unsigned long flags)
      : path(on) {
    ok = ::mount(from.c_str(), on.c_str(), type, flags, nullptr) == 0;
  }
  ~ScopedMount() {
    if (ok) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool ok = false;
};

class CopierDestTree : public ::testing::Test {
 protected:
  CopierDestTree() {
    for (const auto& [rel, data] : files) {
      src.write("card/" + rel, data);
      set_mtime(src.sub("card/" + rel), kMtime);
    }
    std::filesystem::create_directories(dest);
  }

  JobRecord run() { return box.run({src.sub("card")}, {dest}, "Card", true); }

  // The job failed on `path` with a sentence naming what it found there, wrote nothing through
  // it, and took nothing as already there.
  void expect_refused(const JobRecord& job, const std::string& path, const std::string& what) {
    EXPECT_EQ(job.status, "failed");
    EXPECT_FALSE(job.verified);
    ASSERT_TRUE(job.error);
    EXPECT_EQ(job.error->rfind(path + " is a " + what, 0), 0u) << *job.error;
    for (const auto& row : box.items(job.id)) EXPECT_NE(row["status"], "already there");
    EXPECT_EQ(tree(src.sub("card")), card_tree);
  }

  CopierSandbox box;
  TempDir src;
  const std::map<std::string, std::string> files = {{"DCIM/100/a.jpg", random_bytes(3000, 1)},
                                                    {"DCIM/100/b.jpg", random_bytes(5000, 2)}};
  const std::vector<std::string> card_tree = {"DCIM/", "DCIM/100/", "DCIM/100/a.jpg",
                                              "DCIM/100/b.jpg"};
  const std::string dest = box.drive_a + "/Backup";
};

// A folder of the destination that links back into the source would make every file "already
// there" and have the verification read the source against itself.
TEST_F(CopierDestTree, ALinkBackIntoTheSourceIsNotFollowed) {
  ASSERT_EQ(::symlink(src.sub("card/DCIM").c_str(), (dest + "/DCIM").c_str()), 0);
  expect_refused(run(), dest + "/DCIM", "link");
}

// A folder that links to another drive's folder (a card's, here) would put the temporary files
// and the copies there.
TEST_F(CopierDestTree, ALinkToAnotherFolderIsNotFollowed) {
  const std::string card = box.vols.mkdir("CARD/DCIM/100");
  box.vols.write("CARD/DCIM/100/x.jpg", "the card's own");
  std::filesystem::create_directories(dest + "/DCIM");
  ASSERT_EQ(::symlink(card.c_str(), (dest + "/DCIM/100").c_str()), 0);
  expect_refused(run(), dest + "/DCIM/100", "link");
  EXPECT_EQ(tree(box.vols.sub("CARD")),
            (std::vector<std::string>{"DCIM/", "DCIM/100/", "DCIM/100/x.jpg"}));
}

// A link under a file's own name is somebody's file like any other: it is left alone, and the
// copy is saved under the next number.
TEST_F(CopierDestTree, ALinkUnderAFilesNameIsLeftAlone) {
  std::filesystem::create_directories(dest + "/DCIM/100");
  const std::string link = dest + "/DCIM/100/a.jpg";
  ASSERT_EQ(::symlink(src.sub("card/DCIM/100/a.jpg").c_str(), link.c_str()), 0);
  const JobRecord job = run();
  EXPECT_EQ(job.status, "done") << job.error.value_or("");
  EXPECT_TRUE(job.verified);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(dest + "/DCIM/100/a (2).jpg"), files.at("DCIM/100/a.jpg"));
  EXPECT_FALSE(std::filesystem::is_symlink(dest + "/DCIM/100/a (2).jpg"));
  for (const auto& row : box.items(job.id)) EXPECT_EQ(row["status"], "verified");
}

class CopierDestMounts : public CopierDestTree {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root to mount";
  }
};

// Another file system mounted inside the destination is never written.
TEST_F(CopierDestMounts, AMountPointInsideTheDestinationIsNotEntered) {
  std::filesystem::create_directories(dest + "/DCIM");
  ScopedMount other("tmpfs", dest + "/DCIM", "tmpfs", 0);
  ASSERT_TRUE(other.ok);
  expect_refused(run(), dest + "/DCIM", "mount point");
  EXPECT_TRUE(tree(dest + "/DCIM").empty());
}

// The source's own folder bound inside the destination (same device) is a mount point too:
// nothing in it counts as a copy.
TEST_F(CopierDestMounts, TheSourceBoundInsideTheDestinationIsNotACopy) {
  std::filesystem::create_directories(dest + "/DCIM");
  ScopedMount bound(src.sub("card/DCIM"), dest + "/DCIM", nullptr, MS_BIND);
  ASSERT_TRUE(bound.ok);
  expect_refused(run(), dest + "/DCIM", "mount point");
}

}  // namespace
}  // namespace orrery
