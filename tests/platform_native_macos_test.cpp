// The macOS system calls of the platform layer, built here with stand-ins for the calls only
// macOS has (tests/macos_shim.h), so that the call each operation makes is checked: the flush
// before a copy counts as done must reach the medium (F_FULLFSYNC), not just the drive's cache.
#include <gtest/gtest.h>

#include <cerrno>

#include "orrery/platform/native.h"
#include "tests/macos_shim.h"

namespace orrery {
namespace {

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& c : macos_shim::calls()) out.push_back(c.name);
  return out;
}

class NativeMacos : public ::testing::Test {
 protected:
  void SetUp() override { macos_shim::reset(); }
};

TEST_F(NativeMacos, AFlushReachesTheMedium) {
  EXPECT_EQ(flush_to_medium(7), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"fcntl F_FULLFSYNC"});
  EXPECT_EQ(macos_shim::calls()[0].fd, 7);

  // A file system that cannot flush its medium (some network shares) gets what it can do.
  macos_shim::reset();
  macos_shim::fails("fcntl F_FULLFSYNC") = ENOTSUP;
  EXPECT_EQ(flush_to_medium(7), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"fcntl F_FULLFSYNC", "fsync"}));

  // Any other failure is the flush's own.
  macos_shim::reset();
  macos_shim::fails("fcntl F_FULLFSYNC") = EIO;
  errno = 0;
  EXPECT_EQ(flush_to_medium(7), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(names(), std::vector<std::string>{"fcntl F_FULLFSYNC"});
}

// A batch is ordered behind barriers and put on the medium by one full flush, its last call.
TEST_F(NativeMacos, ABatchEmptiesTheDrivesCacheOnce) {
  const int fds[] = {3, 4, 5};
  std::size_t failed = 99;
  EXPECT_EQ(flush_batch_to_medium(fds, 3, &failed), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"fcntl F_BARRIERFSYNC", "fcntl F_BARRIERFSYNC",
                                               "fcntl F_FULLFSYNC"}));
  EXPECT_EQ(macos_shim::calls()[1].fd, 4);
  EXPECT_EQ(macos_shim::calls()[2].fd, 5);

  // Without barriers (some network shares), plain flushes; a failure names its file.
  macos_shim::reset();
  macos_shim::fails("fcntl F_BARRIERFSYNC") = ENOTSUP;
  macos_shim::fails("fcntl F_FULLFSYNC") = EIO;
  errno = 0;
  EXPECT_EQ(flush_batch_to_medium(fds, 3, &failed), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(names(),
            (std::vector<std::string>{"fcntl F_BARRIERFSYNC", "fsync", "fcntl F_BARRIERFSYNC",
                                      "fsync", "fcntl F_FULLFSYNC"}));
}

TEST_F(NativeMacos, UncachedReadsAndExclusiveRenames) {
  read_uncached(3);
  EXPECT_EQ(rename_noreplace(AT_FDCWD, "a", AT_FDCWD, "b"), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"fcntl F_NOCACHE", "renameatx_np"}));
}

TEST_F(NativeMacos, BackgroundReadsAreThrottledForTheCallingThreadAlone) {
  EXPECT_TRUE(lower_io_priority());
  EXPECT_EQ(names(), (std::vector<std::string>{"setiopolicy_np throttle thread"}));
}

}  // namespace
}  // namespace orrery
