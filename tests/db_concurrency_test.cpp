// Many threads on the one DB object: every write lands, and the shared transaction is committed
// by whichever thread commits next. Checked from a second connection, which sees only commits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

std::int64_t count(Connection& c, const std::string& sql) {
  return c.query_one(sql)->front().get<std::int64_t>();
}

TEST(DbConcurrency, EveryThreadsWritesEndUpCommitted) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, t] {
      std::string drive = "drive-" + std::to_string(t);
      JobRecord job;
      job.id = "job-" + std::to_string(t);
      job.mode = "copy";
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "f" + std::to_string(i) + ".jpg";
        db.put_file(drive, "dir/" + name, i, i * 1.0, /*commit=*/i % 3 == 0);
        db.enqueue("thumbs", drive + "/" + name, Json{{"i", i}}, /*commit=*/i % 2 == 0);
        if (i % 10 == 0) db.event("mount", "Round " + std::to_string(i), drive);
        if (i % 7 == 0) {
          // A multi-statement step under the lock, committed at its end.
          std::lock_guard g(db.lock());
          db.conn().exec("INSERT INTO copy_items (job_id, src) VALUES (?, ?)", {job.id, name});
          db.conn().exec("INSERT INTO copy_items (job_id, src) VALUES (?, ?)", {job.id, name});
          db.commit();
        }
        if (i % 25 == 0) db.remove_file(drive, "dir/" + name, /*commit=*/false);
        db.known_files(drive);
        job.done_files = i;
        if (i % 5 == 4) db.save_job(job, "mac", "Mac");  // the last round saves: a commit
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(db.conn().in_transaction());
  Connection other(path);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files"), kThreads * kRounds);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files WHERE present = 0"), kThreads * 6);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM cloud_dirty"), kThreads);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM outbox WHERE tbl = 'thumbs'"), kThreads * kRounds);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM events"), kThreads * 15);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM outbox WHERE tbl = 'events'"), kThreads * 15);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM copy_items"), kThreads * 2 * 22);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM copy_jobs WHERE done_files = 149"), kThreads);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM outbox WHERE tbl = 'copy_jobs'"), kThreads);
  // Every event's item carries its own row id.
  EXPECT_EQ(count(other,
                  "SELECT COUNT(*) FROM events e JOIN outbox o "
                  "ON o.tbl = 'events' AND o.key = 'e' || e.id"),
            kThreads * 15);
}

TEST(DbConcurrency, JobSavedByOneThreadCommitsAnotherThreadsPendingFiles) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  Connection other(path);

  std::promise<void> files_written;
  std::promise<void> job_saved;
  std::thread indexer([&] {
    for (int i = 0; i < 100; ++i)
      db.put_file("d", "p/" + std::to_string(i) + ".jpg", i, 1.0, /*commit=*/false);
    files_written.set_value();
    job_saved.get_future().wait();  // still holding its rows uncommitted until now
  });
  files_written.get_future().wait();
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files"), 0);

  std::thread copier([&] {
    JobRecord job;
    job.id = "job-000000000001";
    job.mode = "copy";
    db.save_job(job);
  });
  copier.join();
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files"), 100);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM copy_jobs"), 1);
  job_saved.set_value();
  indexer.join();
}

}  // namespace
}  // namespace orrery
