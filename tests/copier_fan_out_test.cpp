// The copy's fan-out ring on its own: one reader, a writer per destination, a writer that fails,
// a file given up half-way, and a reader held to the ring's depth by its slowest writer.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "orrery/copier/fan_out.h"
#include "orrery/util/fs.h"
#include "tests/fault_files.h"
#include "tests/support.h"

namespace orrery {
namespace {

using copier::FanOut;
using test::FaultyFiles;
using test::slurp;
using test::TempDir;

constexpr std::size_t kSlot = 4096;

// Chunk n of a file: kSlot bytes of the letter 'a' + n % 26.
std::string chunk(std::size_t n) {
  return std::string(kSlot, static_cast<char>('a' + n % 26));
}

std::string chunks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chunk(i);
  return out;
}

double mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return stat_mtime(st);
}

// Writes that wait for the gate to open.
class GatedFiles : public FileOpsWrapper {
 public:
  GatedFiles() : FileOpsWrapper(system_file_ops()) {}
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    gate.pass();
    return FileOpsWrapper::write(fd, buf, n);
  }
  test::Gate gate;
};

class FanOutTest : public ::testing::Test {
 protected:
  // Opens one new file per writer, named `stem` and the writer's number.
  std::vector<FanOut::Target> open_targets(FileOps& ops, const std::string& stem, std::size_t n) {
    std::vector<FanOut::Target> targets;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string path = dir.sub(stem + std::to_string(k));
      fds.emplace_back(ops, ops.open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
      targets.push_back({fds.back().get(), path, 1'600'000'000});
    }
    return targets;
  }

  // Publishes chunks 0..n-1 of a file; the first failure a call reports ends it.
  static void send(FanOut& fan, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      char* slot = fan.acquire();
      std::memcpy(slot, chunk(i).data(), kSlot);
      fan.publish(kSlot);
    }
  }

  TempDir dir;
  FaultyFiles files;
  GatedFiles gated;
  std::vector<OpsFd> fds;  // closed through the tables above, before they go
};

// A destination fills up: the reader hears of it with the writer's path and error, the other
// writers stop, and the ring carries the next file to every destination.
TEST_F(FanOutTest, OneWriterFailsTheFileAndTheRingGoesOn) {
  files.disk_full_at(2 * kSlot + 100, FaultyFiles::containing("first1"));
  FanOut fan(files, 3, 4, kSlot);
  fan.begin(open_targets(files, "first", 3));
  try {
    send(fan, 12);
    fan.finish();
    FAIL() << "the full disk went unnoticed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_NE(std::string(e.what()).find(dir.sub("first1")), std::string::npos) << e.what();
  }
  fan.abort();
  EXPECT_EQ(slurp(dir.sub("first1")), chunks(2) + chunk(2).substr(0, 100));
  for (const char* other : {"first0", "first2"}) {
    const std::string got = slurp(dir.sub(other));
    EXPECT_EQ(got, chunks(got.size() / kSlot)) << other;  // whole chunks, in order
  }
  EXPECT_EQ(files.flushes(FaultyFiles::containing("first")), 0);

  fan.begin(open_targets(files, "second", 3));
  send(fan, 9);
  fan.finish();
  for (int k = 0; k < 3; ++k) {
    const std::string path = dir.sub("second" + std::to_string(k));
    EXPECT_EQ(slurp(path), chunks(9));
    EXPECT_EQ(mtime_of(path), 1'600'000'000);
  }
  // Making files durable is the job's, a batch at a time: the ring flushes nothing.
  EXPECT_EQ(files.flushes(FaultyFiles::any()), 0);
}

// A file given up half-way (cancel, a failed read): once abort returns no writer touches it, it
// is neither dated nor flushed, and the next file goes through whole.
TEST_F(FanOutTest, AbortMidFileLeavesTheFileAlone) {
  FanOut fan(files, 2, 4, kSlot);
  fan.begin(open_targets(files, "first", 2));
  send(fan, 6);
  fan.abort();
  const std::string a = slurp(dir.sub("first0")), b = slurp(dir.sub("first1"));
  EXPECT_EQ(a, chunks(a.size() / kSlot));
  EXPECT_EQ(b, chunks(b.size() / kSlot));

  // A writer that sits a file out, beside one that writes it.
  auto targets = open_targets(files, "second", 2);
  targets[0].fd = -1;
  fan.begin(targets);
  send(fan, 3);
  fan.finish();
  EXPECT_EQ(slurp(dir.sub("second1")), chunks(3));
  EXPECT_EQ(slurp(dir.sub("second0")), "");
  EXPECT_EQ(slurp(dir.sub("first0")), a);
  EXPECT_EQ(slurp(dir.sub("first1")), b);
  EXPECT_NE(mtime_of(dir.sub("first0")), 1'600'000'000);
  EXPECT_EQ(mtime_of(dir.sub("second1")), 1'600'000'000);
  EXPECT_EQ(files.flushes(FaultyFiles::any()), 0);
}

// Memory stays at the ring's size: while the writers cannot write, the reader gets no more
// slots than the ring has.
TEST_F(FanOutTest, TheReaderWaitsForTheSlowestWriter) {
  FanOut fan(gated, 2, 3, kSlot);
  fan.begin(open_targets(gated, "f", 2));
  std::atomic<int> published{0};
  std::thread reader([&] {
    for (std::size_t i = 0; i < 8; ++i) {
      char* slot = fan.acquire();
      std::memcpy(slot, chunk(i).data(), kSlot);
      fan.publish(kSlot);
      ++published;
    }
    fan.finish();
  });
  EXPECT_TRUE(test::wait_for([&] { return published == 3; }));
  EXPECT_FALSE(test::wait_for([&] { return published > 3; }, std::chrono::milliseconds(200)));
  gated.gate.open();
  reader.join();
  EXPECT_EQ(published, 8);
  EXPECT_EQ(slurp(dir.sub("f0")), chunks(8));
  EXPECT_EQ(slurp(dir.sub("f1")), chunks(8));
}

}  // namespace
}  // namespace orrery
