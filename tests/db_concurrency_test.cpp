// Many threads on the one DB object: every write lands, each write unit lands whole or not at
// all, no thread commits or undoes another's, and reads go on while a unit is open. Checked from
// a second connection, which sees only commits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

std::int64_t count(Connection& c, const std::string& sql) {
  return c.query_one(sql)->front().get<std::int64_t>();
}

struct Failure : std::runtime_error {
  Failure() : std::runtime_error("a step failed") {}
};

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
        db.put_file(drive, "dir/" + name, i, i * 1.0);
        db.enqueue("thumbs", drive + "/" + name, Json{{"i", i}});
        if (i % 10 == 0) db.event("mount", "Round " + std::to_string(i), drive);
        if (i % 7 == 0) {
          // A multi-statement step, committed as one unit.
          auto tx = db.write();
          db.x("INSERT INTO copy_items (job_id, src) VALUES (?, ?)", {job.id, name});
          db.x("INSERT INTO copy_items (job_id, src) VALUES (?, ?)", {job.id, name});
        }
        if (i % 25 == 0) db.remove_file(drive, "dir/" + name);
        db.known_files(drive);
        job.done_files = i;
        if (i % 5 == 4) db.save_job(job, "mac", "Mac");  // the last round saves
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(db.in_transaction());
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

// A unit that fails half-way leaves nothing of itself, however the failure came: an exception of
// the caller's, a failed statement inside, or a failed statement whose exception the caller
// caught inside the unit (its unit then cannot commit and says so).
TEST(DbConcurrency, AUnitLeftByAnExceptionLeavesNothing) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  auto half_done = [&] {
    db.put_file("d", "a/1.jpg", 1, 1.0);
    db.enqueue("thumbs", "k", Json::object());
    db.event("mount", "in the unit", "d");
    JobRecord job;
    job.id = "job-1";
    job.mode = "copy";
    db.save_job(job);
  };
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"thrown by the caller",
       [&] {
         auto tx = db.write();
         half_done();
         throw Failure();
       }},
      {"a failing statement",
       [&] {
         auto tx = db.write();
         half_done();
         db.x("INSERT INTO files (drive_id, path) VALUES ('d', 'no name')");  // name is NOT NULL
       }},
      {"a failure caught inside the unit",
       [&] {
         auto tx = db.write();
         half_done();
         try {
           db.x("INSERT INTO files (drive_id, path) VALUES ('d', 'no name')");
         } catch (const DbError&) {
         }
       }},
  };
  Connection other(path);
  for (const auto& [name, unit] : cases) {
    EXPECT_ANY_THROW(unit()) << name;
    EXPECT_FALSE(db.in_transaction()) << name;
    for (const char* table : {"files", "cloud_dirty", "outbox", "events", "copy_jobs"})
      EXPECT_EQ(count(other, std::string("SELECT COUNT(*) FROM ") + table), 0) << name << table;
  }
  // The catalogue goes on as before.
  db.put_file("d", "a/2.jpg", 1, 1.0);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files"), 1);
}

// One thread's failure undoes only its own unit: a job another thread saves while the first
// thread's unit is open waits for it and then commits alone.
TEST(DbConcurrency, AnotherThreadsCommitNeverTakesAFailingUnitsWrites) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  Connection other(path);

  std::promise<void> files_written;
  bool copier_waited = false;
  std::thread indexer([&] {
    try {
      auto tx = db.write();
      for (int i = 0; i < 100; ++i) db.put_file("d", "p/" + std::to_string(i) + ".jpg", i, 1.0);
      files_written.set_value();
      copier_waited = test::wait_for([&] { return tx.others_waiting(); });
      throw Failure();
    } catch (const Failure&) {
    }
  });
  files_written.get_future().wait();
  std::thread copier([&] {
    JobRecord job;
    job.id = "job-000000000001";
    job.mode = "copy";
    db.save_job(job);
  });
  indexer.join();
  copier.join();
  EXPECT_TRUE(copier_waited);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM cloud_dirty"), 0);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM copy_jobs"), 1);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM outbox WHERE tbl = 'copy_jobs'"), 1);
}

// Writers running side by side, some of whose units fail, with checkpoints handing the turn
// over: a reader on its own connection never sees part of a unit, and in the end exactly the
// units that succeeded are there, whole.
TEST(DbConcurrency, ConcurrentUnitsLandWholeOrNotAtAll) {
  test::TempDir dir;
  std::string path = dir.sub("orrery.sqlite");
  DB db(path);
  db.upgrade();
  constexpr int kThreads = 3;
  constexpr int kUnits = 40;
  constexpr int kFiles = 6;  // per unit, each in the unit's own folder

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    Connection c(path);
    while (!done) {
      for (const Row& r :
           c.query("SELECT COUNT(*) AS n FROM files WHERE folder LIKE 't%' GROUP BY folder"))
        if (r.at("n").get<std::int64_t>() != kFiles) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&db, t] {
      for (int u = 0; u < kUnits; ++u) {
        const std::string folder = "t" + std::to_string(t) + "/u" + std::to_string(u);
        try {
          auto tx = db.write();
          for (int f = 0; f < kFiles; ++f) {
            db.put_file("d", folder + "/" + std::to_string(f) + ".jpg", f, 1.0);
            if (u % 3 == 0 && f == kFiles / 2) throw Failure();
          }
          db.enqueue("units", folder, Json::object());
        } catch (const Failure&) {
        }
        // A bulk writer's hand-over commits what it wrote so far.
        if (u % 5 == 1) {
          auto tx = db.write();
          db.put_file("d", "bulk/t" + std::to_string(t) + "/a.jpg", u, 1.0);
          tx.checkpoint();
          db.put_file("d", "bulk/t" + std::to_string(t) + "/b.jpg", u, 1.0);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(torn, 0);
  Connection other(path);
  const int whole = kUnits - (kUnits + 2) / 3;  // units 0, 3, 6, ... failed
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM outbox WHERE tbl = 'units'"), kThreads * whole);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files WHERE folder LIKE 't%'"),
            kThreads * whole * kFiles);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM files WHERE folder LIKE 'bulk/%'"), kThreads * 2);
  EXPECT_EQ(count(other,
                  "SELECT COUNT(*) FROM files f WHERE folder LIKE 't%' AND NOT EXISTS "
                  "(SELECT 1 FROM outbox o WHERE o.tbl = 'units' AND o.key = f.folder)"),
            0);
}

// Reads are served while another thread holds a unit open: they wait for no unit.
TEST(DbConcurrency, ReadsGoOnWhileAUnitIsOpen) {
  test::TempDir dir;
  DB db(dir.sub("orrery.sqlite"));
  db.upgrade();
  db.put_file("d", "a/old.jpg", 1, 1.0);
  std::promise<void> open;
  std::promise<void> end;
  std::thread writer([&] {
    auto tx = db.write();
    db.put_file("d", "a/new.jpg", 2, 2.0);
    open.set_value();
    end.get_future().wait();
  });
  open.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    return db.known_files("d").size() + db.search("jpg").size() + db.jobs().size() +
           db.deletions().size() + db.copies_in_folder("d", "a").size() +
           static_cast<std::size_t>(db.cloud_pending());
  });
  // Were reads to wait for the unit, they could not end before it does.
  EXPECT_TRUE(test::wait_for(
      [&] { return reads.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  end.set_value();
  writer.join();
  EXPECT_GT(reads.get(), 0u);
}

// Reads run on connections of their own: one returns while a writer is in the middle of a
// statement of its unit, and a reader stopped in the middle of its statement holds no writer up.
TEST(DbConcurrency, ReadsAndWritesNeverWaitForEachOther) {
  test::TempDir dir;
  DB db(dir.sub("orrery.sqlite"));
  db.upgrade();
  DriveRecord d;
  d.id = "d";
  d.volume_name = "Disk";
  db.upsert_drive(d);
  db.put_file("d", "a/old.jpg", 1, 1.0);
  db.event("mount", "Disk plugged in", "d");
  db.build_search_index();

  // The writer's unit reads its drive's files and stops half-way through that statement.
  std::promise<void> inside;
  std::promise<void> go_on;
  std::thread writer([&] {
    auto tx = db.write();
    db.put_file("d", "a/new.jpg", 2, 2.0);
    bool first = true;
    db.each_known_file("d", [&](std::string_view, std::int64_t, std::optional<double>) {
      if (!std::exchange(first, false)) return;
      inside.set_value();
      go_on.get_future().wait();
    });
  });
  inside.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    return std::vector<std::size_t>{db.search("jpg").size(),
                                    db.folder_files("d", "a").size(),
                                    db.events().size(),
                                    db.jobs().size(),
                                    db.deletions().size(),
                                    db.drives_list().size(),
                                    static_cast<std::size_t>(db.cloud_pending())};
  });
  const bool read_done = test::wait_for(
      [&] { return reads.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  go_on.set_value();
  writer.join();
  ASSERT_TRUE(read_done);
  // Only what was committed: old.jpg, not the unit's new.jpg; the drive's and the event's
  // items and the folder a for the cloud.
  EXPECT_EQ(reads.get(), (std::vector<std::size_t>{1, 1, 1, 0, 0, 1, 3}));

  // A read stopped inside its statement; a write goes through meanwhile.
  std::promise<void> reading;
  std::promise<void> finish;
  std::thread reader([&] {
    bool first = true;
    db.each_file([&](std::string_view, std::string_view, std::string_view) {
      if (!std::exchange(first, false)) return;
      reading.set_value();
      finish.get_future().wait();
    });
  });
  reading.get_future().wait();
  auto write = std::async(std::launch::async, [&] { db.put_file("d", "b/third.jpg", 3, 3.0); });
  const bool write_done = test::wait_for(
      [&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  finish.set_value();
  reader.join();
  EXPECT_TRUE(write_done);
  EXPECT_EQ(db.search("third").size(), 1u);
}

}  // namespace
}  // namespace orrery
