// The queue and the "thumbnails" worker: priorities, the hold-back of after-scan work while a
// copy runs, the after-scan selection from the catalogue, and a worker that survives failures.
// The previewer is the fake Quick Look, so the order of its calls is the order of the makes.
#include <filesystem>

#include "orrery/components/media.h"
#include "orrery/config/config.h"
#include "tests/thumbs_fixture.h"

namespace orrery {
namespace {

using test::MacThumbsTest;
using test::slurp;
using test::tiny_jpeg_bytes;
using test::wait_for;

class ThumbsWorkerTest : public MacThumbsTest {
 protected:
  void SetUp() override {
    MacThumbsTest::SetUp();
    make_thumbs("");
  }
  // A source file of `size` bytes and its queued job.
  std::string queue(const std::string& name, int priority, std::int64_t size = 10) {
    const std::string path = dir.write("src/" + name, std::string(size, 'x'));
    thumbs->queue_file(path, name, size, priority);
    return path;
  }
  bool made(const std::string& name, std::int64_t size = 10) {
    return thumbs->have(thumb_key(name, size));
  }
};

TEST_F(ThumbsWorkerTest, SmallestPriorityFirstThenOrderOfArrival) {
  queue("scan1.jpg", 5);
  queue("watch1.jpg", 2);
  queue("copy1.jpg", 1);
  queue("scan2.mov", 5);
  queue("copy2.jpg", 1);
  queue("copy1.jpg", 1);  // already queued: dropped
  ASSERT_EQ(thumbs->pending_jobs().size(), 5u);

  thumbs->start();
  ASSERT_TRUE(wait_for([&] { return thumbs->pending_jobs().empty() && made("scan2.mov"); }));
  EXPECT_EQ(previewed(), (std::vector<std::string>{"copy1.jpg", "copy2.jpg", "watch1.jpg",
                                                   "scan1.jpg", "scan2.mov"}));

  // Made once, a file is not queued again.
  queue("copy1.jpg", 1);
  EXPECT_TRUE(thumbs->pending_jobs().empty());
}

TEST_F(ThumbsWorkerTest, AfterScanWorkWaitsWhileACopyRuns) {
  thumbs->hold_back_seconds = 0.05;
  engine->running = true;
  queue("scan.jpg", 5);
  thumbs->start();
  ASSERT_TRUE(wait_for([&] { return engine->asked > 0; }));

  // Copied and watched files arriving meanwhile are made at once.
  queue("copied.jpg", 1);
  queue("seen.mp4", 2);
  ASSERT_TRUE(wait_for([&] { return made("copied.jpg") && made("seen.mp4"); }));
  ASSERT_TRUE(wait_for([&] { return engine->asked > 3; }));  // still asking, still held
  EXPECT_FALSE(made("scan.jpg"));
  EXPECT_EQ(thumbs->pending_jobs().size(), 1u);

  engine->running = false;
  ASSERT_TRUE(wait_for([&] { return made("scan.jpg"); }));

  // An engine that fails to answer counts as not busy; so does a program without one.
  engine->running = true;
  engine->fail = true;
  EXPECT_FALSE(thumbs->busy());
  agent->engine.reset();
  EXPECT_FALSE(thumbs->busy());
}

TEST_F(ThumbsWorkerTest, AfterScanTakesTheNewestMediaUpToTheCap) {
  agent->cfg->update({{"thumbs_per_scan", 2}});
  DriveRecord drive;
  drive.id = "drive-1";
  drive.mount_point = dir.sub("vol") + "/";
  DB& db = *agent->db;
  struct File {
    const char* path;
    std::int64_t size;
    double mtime;
  };
  const File files[] = {
      {"a/old.jpg", 11, 100},       {"a/newest.NEF", 12, 900}, {"b/notes.txt", 13, 950},
      {"b/has-thumb.jpg", 14, 800}, {"b/clip.mov", 15, 700},   {"c/older.png", 16, 600},
  };
  for (const File& f : files) db.put_file(drive.id, f.path, f.size, f.mtime);
  db.put_file("drive-2", "other.jpg", 1, 999);
  db.x("UPDATE files SET present = 0 WHERE path = 'c/older.png'");
  // A thumbnail that exists does not use up the cap.
  test::write_file(thumbs->path_for(thumb_key("has-thumb.jpg", 14)), tiny_jpeg_bytes());

  thumbs->queue_drive(drive);
  auto jobs = thumbs->pending_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].path, dir.sub("vol/a/newest.NEF"));
  EXPECT_EQ(jobs[0].priority, Thumbs::PRIORITY_SCAN);
  EXPECT_EQ(jobs[0].size, 12);
  EXPECT_EQ(jobs[1].path, dir.sub("vol/b/clip.mov"));

  // Only cap × 3 of the newest media rows are looked at: with a cap of 1, the three newest are
  // newest.NEF, has-thumb.jpg and clip.mov.
  agent->cfg->update({{"thumbs_per_scan", 1}});
  test::write_file(thumbs->path_for(thumb_key("newest.NEF", 12)), tiny_jpeg_bytes());
  test::write_file(thumbs->path_for(thumb_key("clip.mov", 15)), tiny_jpeg_bytes());
  Thumbs fresh(*agent->db, agent->cfg, agent->services(), root, "");
  fresh.queue_drive(drive);
  EXPECT_TRUE(fresh.pending_jobs().empty());

  // No mount point, nothing to do.
  drive.mount_point.clear();
  agent->cfg->update({{"thumbs_per_scan", 10}});
  fresh.queue_drive(drive);
  EXPECT_TRUE(fresh.pending_jobs().empty());
}

TEST_F(ThumbsWorkerTest, AFailedJobIsLoggedAndTheWorkerGoesOn) {
  // A file where the key's folder belongs makes the make itself throw.
  const std::string bad_key = thumb_key("bad.jpg", 10);
  dir.write("thumbs/" + bad_key.substr(0, 2), "in the way");
  queue("bad.jpg", 1);
  queue("good.jpg", 1);
  thumbs->start();
  ASSERT_TRUE(wait_for([&] { return made("good.jpg"); }));
  EXPECT_NE(slurp(log_file).find("thumbnail failed for bad.jpg: "), std::string::npos);

  // A job whose make failed may be queued again.
  queue("bad.jpg", 1);
  EXPECT_TRUE(wait_for([&] {
    const std::string log = slurp(log_file);
    return log.find("thumbnail failed for bad.jpg") != log.rfind("thumbnail failed for bad.jpg");
  }));
}

}  // namespace
}  // namespace orrery
