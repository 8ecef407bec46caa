// The Linux platform against real mounts: tmpfs and a loop-mounted ext4 image (as root).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "orrery/platform/native.h"
#include "orrery/platform/platform.h"
#include "orrery/util/process.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A mount made for one test, undone (and its loop device detached) however the test ends.
class Mount {
 public:
  Mount(std::vector<std::string> argv, std::string target, std::string image = "")
      : target_(std::move(target)), image_(std::move(image)) {
    // The mount gets 60 seconds. A failure is kept with its error text instead of thrown, so
    // REQUIRE_MOUNTED can skip the test and show why.
    ProcessOptions o;
    o.timeout_seconds = 60;
    ProcessResult r = run_process(argv, o);
    mounted_ = r.ok();
    if (!mounted_) error_ = r.error + r.err;
  }
  ~Mount() {
    // If a plain umount fails, a lazy one detaches the mount anyway, so the temporary folder
    // around it can still be removed.
    if (mounted_ && !run_process({"umount", target_}).ok()) run_process({"umount", "-l", target_});
    if (!image_.empty()) {
      // `mount -o loop` detaches on unmount; this catches a device left behind anyway.
      ProcessResult list = run_process({"losetup", "-j", image_});
      // Each output line of `losetup -j` starts with the device followed by a colon. For example,
      // "/dev/loop3: [...]" gives "/dev/loop3" to `losetup -d`. A line with no colon is skipped,
      // and a last line without a newline ends the loop after it is handled.
      size_t start = 0;
      while (start < list.out.size()) {
        size_t colon = list.out.find(':', start);
        size_t eol = list.out.find('\n', start);
        if (colon != std::string::npos && colon < eol)
          run_process({"losetup", "-d", list.out.substr(start, colon - start)});
        if (eol == std::string::npos) break;
        start = eol + 1;
      }
    }
  }
  // A copy would unmount and detach a second time.
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string target_, image_;
  bool mounted_ = false;
  std::string error_;
};

// Both macros skip the test instead of failing it when the machine cannot mount.
#define REQUIRE_ROOT() \
  if (!test::is_root()) GTEST_SKIP() << "mounting needs root; run the tests as root to cover it"

#define REQUIRE_MOUNTED(m) \
  if (!(m).ok()) GTEST_SKIP() << "cannot mount here: " << (m).error()

class LinuxPlatformTest : public ::testing::Test {
 protected:
  TempDir dir_;  // declared first: the mounts inside it go before it does
  std::unique_ptr<Platform> linux_ = make_linux_platform();
};

TEST_F(LinuxPlatformTest, FolderThatIsNotAMountPointHasNoProperties) {
  // A plain folder and a missing path both give an empty object, not an error.
  EXPECT_EQ(linux_->volume_properties(dir_.mkdir("plain")), Json::object());
  EXPECT_EQ(linux_->volume_properties(dir_.sub("missing")), Json::object());
  // The root is always a mount point.
  Json root = linux_->volume_properties("/");
  EXPECT_FALSE(root.value("FilesystemType", "").empty()) << root.dump();
  EXPECT_TRUE(root.contains("WritableVolume"));
  EXPECT_GT(root.value("TotalSize", std::int64_t{0}), 0);
}

TEST_F(LinuxPlatformTest, Tmpfs) {
  REQUIRE_ROOT();
  // A space and a backslash in the name: mountinfo escapes both.
  std::string mp = dir_.mkdir("vol a\\b");
  Mount m({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mp}, mp);
  REQUIRE_MOUNTED(m);

  Json props = linux_->volume_properties(mp);
  EXPECT_EQ(props.value("FilesystemType", ""), "tmpfs");
  EXPECT_EQ(props.value("WritableVolume", false), true);
  // With size=8m, the total is exactly 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(props.value("TotalSize", std::int64_t{0}), 8 * 1024 * 1024);
  EXPECT_GT(props.value("FreeSpace", std::int64_t{0}), 0);
  EXPECT_LE(props.value("FreeSpace", std::int64_t{0}), props.value("TotalSize", std::int64_t{0}));
  // A tmpfs has no device behind it, so no identity or bus fields are reported.
  for (const char* absent : {"VolumeUUID", "VolumeName", "Internal", "BusProtocol"})
    EXPECT_FALSE(props.contains(absent)) << absent;

  // Reached through a symbolic link, the same volume.
  std::string link = dir_.sub("link");
  ASSERT_EQ(::symlink(mp.c_str(), link.c_str()), 0);
  // The link is resolved before the lookup, so the answer matches the mount point's answer field
  // for field.
  EXPECT_EQ(linux_->volume_properties(link), props);

  // A folder on the volume is not the volume.
  ::mkdir((mp + "/sub").c_str(), 0755);
  EXPECT_EQ(linux_->volume_properties(mp + "/sub"), Json::object());
  // A tmpfs is no disk image (other mounts of the machine are not this test's to judge).
  auto images = linux_->disk_image_mount_points();
  EXPECT_EQ(std::find(images.begin(), images.end(), mp), images.end());
}

TEST_F(LinuxPlatformTest, ReadOnlyTmpfsIsNotWritable) {
  REQUIRE_ROOT();
  std::string mp = dir_.mkdir("ro");
  Mount m({"mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", mp}, mp);
  REQUIRE_MOUNTED(m);
  Json props = linux_->volume_properties(mp);
  EXPECT_EQ(props.value("FilesystemType", ""), "tmpfs");
  EXPECT_EQ(props.value("WritableVolume", true), false);
}

TEST_F(LinuxPlatformTest, LoopMountedExt4Image) {
  REQUIRE_ROOT();
  // A fixed UUID and label are passed to mkfs so that the reported properties can be checked
  // against known values.
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::string image = dir_.sub("disk.img");
  ProcessResult made = run_process({"truncate", "-s", "16M", image});
  if (made.ok())
    made = run_process({"mkfs.ext4", "-q", "-F", "-L", "Studio Archive", "-U", uuid, image});
  if (!made.ok()) GTEST_SKIP() << "cannot make an ext4 image: " << made.error << made.err;
  std::string mp = dir_.mkdir("disk one");
  {
    // The inner scope makes the Mount's destructor unmount and detach before the check that
    // follows the block.
    Mount m({"mount", "-o", "loop", image, mp}, mp, image);
    REQUIRE_MOUNTED(m);

    Json props = linux_->volume_properties(mp);
    EXPECT_EQ(props.value("VolumeUUID", ""), uuid) << props.dump();
    EXPECT_EQ(props.value("VolumeName", ""), "Studio Archive");
    EXPECT_EQ(props.value("FilesystemType", ""), "ext4");
    EXPECT_EQ(props.value("BusProtocol", ""), "Disk Image");
    EXPECT_EQ(props.value("DeviceNode", "").rfind("/dev/loop", 0), 0u);
    EXPECT_EQ(props.value("Internal", true), false);
    EXPECT_EQ(props.value("RemovableMedia", true), false);
    EXPECT_EQ(props.value("Ejectable", true), false);
    EXPECT_EQ(props.value("WritableVolume", false), true);
    // The image is 16 MiB (16777216 bytes). The lower bound of 10000000 leaves room for what ext4
    // keeps for itself.
    EXPECT_GT(props.value("TotalSize", std::int64_t{0}), 10 * 1000 * 1000);
    EXPECT_GT(props.value("FreeSpace", std::int64_t{0}), 0);

    // lost+found is a folder on the volume, not a mount point.
    EXPECT_EQ(linux_->volume_properties(mp + "/lost+found"), Json::object());
    auto images = linux_->disk_image_mount_points();
    EXPECT_NE(std::find(images.begin(), images.end(), mp), images.end());
  }
  auto images = linux_->disk_image_mount_points();
  EXPECT_EQ(std::find(images.begin(), images.end(), mp), images.end());
}

TEST_F(LinuxPlatformTest, FixedAnswers) {
  EXPECT_FALSE(linux_->is_macos());
  // This answers true even though no file exists at that path.
  EXPECT_TRUE(linux_->set_hidden(dir_.sub(".orrery.json")));
  EXPECT_EQ(linux_->platform_uuid(), std::nullopt);
  EXPECT_EQ(linux_->computer_name(), std::nullopt);
  EXPECT_EQ(linux_->internal_filesystem(), "");

  std::string root = linux_->default_volumes_root();
  EXPECT_TRUE(root.rfind("/run/media/", 0) == 0 || root.rfind("/media/", 0) == 0) << root;

  ScopedEnv home("HOME", "/home/studio");
  {
    ScopedEnv env("ORRERY_HOME", "/srv/orrery");
    EXPECT_EQ(linux_->data_dir(), "/srv/orrery");
  }
  // An empty ORRERY_HOME and an unset one both fall back to HOME plus "/.orrery".
  for (std::optional<std::string> unset :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("ORRERY_HOME", unset);
    EXPECT_EQ(linux_->data_dir(), "/home/studio/.orrery");
  }
}

// The idle class is the calling thread's alone: the thread that asked for it is lowered, the
// others keep theirs.
TEST(LinuxIoPriority, LowersTheCallingThreadAlone) {
  // The arguments 1 and 0 ask for the calling thread's own I/O priority.
  auto ioprio = [] { return ::syscall(SYS_ioprio_get, 1, 0); };
  const long before = ioprio();
  long inside = -1;
  bool lowered = false;
  std::thread t([&] {
    lowered = lower_io_priority();
    inside = ioprio();
  });
  t.join();
  EXPECT_TRUE(lowered);
  // The priority class sits in the bits from 13 upward.
  EXPECT_EQ(inside >> 13, 3) << "the idle class";
  // The main thread's priority must be unchanged after the other thread lowered its own.
  EXPECT_EQ(ioprio(), before);
}

}  // namespace
}  // namespace orrery
