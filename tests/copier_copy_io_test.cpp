// The copier's whole-file reads: read back from the device around the cache where the file
// system allows, and still whole and right where it takes that mode and then refuses its reads,
// or answers one with fewer bytes than asked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "orrery/copier/copy_io.h"
#include "orrery/platform/native.h"
#include "orrery/util/hash.h"
#include "tests/support.h"

namespace orrery {
namespace {

using copier::Via;
using test::TempDir;

bool is_direct(int fd) {
  return (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
}

// How the file system answers reads made around the cache.
enum class Direct { kServed, kRefused, kShort };

class DirectReads : public FileOpsWrapper {
 public:
  explicit DirectReads(Direct how) : FileOpsWrapper(system_file_ops()), how_(how) {}

  ssize_t read(int fd, void* buf, std::size_t n) override {
    if (!is_direct(fd)) return FileOpsWrapper::read(fd, buf, n);
    if (how_ == Direct::kRefused || (how_ == Direct::kShort && ::lseek(fd, 0, SEEK_CUR) != 0)) {
      errno = EINVAL;
      return -1;
    }
    if (how_ == Direct::kShort) {
      // A short answer at an odd size first, as a network or FUSE file system may give; the
      // place is then unaligned, which the system refuses.
      read_through_cache(fd);
      const ssize_t got = FileOpsWrapper::read(fd, buf, std::min<std::size_t>(n, 1000));
      (void)read_direct(fd);
      return got;
    }
    ++direct_reads;
    // A direct read reaching past the end has the system zero the rest of the buffer.
    struct stat st {};
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (::fstat(fd, &st) == 0 && at < st.st_size &&
        n > direct_aligned(static_cast<std::size_t>(st.st_size - at)))
      ++past_the_end;
    return FileOpsWrapper::read(fd, buf, n);
  }

  int direct_reads = 0;
  int past_the_end = 0;  // direct reads that asked for more than the aligned rest of the file

 private:
  Direct how_;
};

std::string digest_of(const std::string& s) {
  Xxh128 h;
  h.update(s.data(), s.size());
  return h.hex_digest();
}

TEST(CopierWholeFileReads, EveryWayOfReadingGivesTheFilesDigest) {
  TempDir dir;
  {
    // Where the test's folder cannot be read around the cache, only the cached path is shown.
    const std::string probe = dir.write("probe", "x");
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool direct = read_direct(fd);
    ::close(fd);
    if (!direct) GTEST_SKIP() << "the test folder's file system has no reads around the cache";
  }
  constexpr std::size_t kCap = 64 * 1024;
  const copier::Buffer buf = copier::make_buffer(kCap);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095},
                                 std::size_t{4096}, kCap - 1, kCap, 3 * kCap + 4097}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + size);
    const std::string path = dir.write("f" + std::to_string(size), content);
    for (const Direct how : {Direct::kServed, Direct::kRefused, Direct::kShort}) {
      for (const Via via : {Via::kCache, Via::kDevice, Via::kDeviceDropped}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", way " +
                     std::to_string(static_cast<int>(how)) + ", via " +
                     std::to_string(static_cast<int>(via)));
        DirectReads ops(how);
        EXPECT_EQ(copier::hash_with(ops, path, buf.get(), kCap, nullptr, via), digest_of(content));
        // From the device means around the cache wherever it is offered and honoured.
        if (how == Direct::kServed) {
          EXPECT_EQ(ops.direct_reads > 0, via != Via::kCache);
        }
        EXPECT_EQ(ops.past_the_end, 0);
      }
    }
  }
}

}  // namespace
}  // namespace orrery
