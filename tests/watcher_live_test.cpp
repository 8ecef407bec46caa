// The watcher on real folders with the real event source: copies by another process, renames,
// deletions, the Trash on a drive and in the home folder, and a drive that goes away.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "tests/watcher_fixture.h"

namespace orrery::test {
namespace {

bool run(const std::vector<std::string>& argv) {
  return run_process(argv).ok();
}

void append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ab");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The system's source with a tap in front of every handler: events about a sentinel file are
// kept from the watcher and noted, so a test knows when everything before it has been delivered.
class TapSource : public EventSource {
 public:
  class Tap : public FsEventHandler {
   public:
    Tap(std::shared_ptr<FsEventHandler> inner, TapSource& src)
        : inner_(std::move(inner)), src_(src) {}
    void on_any_event(const FsEvent& e) override {
      if (e.src_path.find("/.sentinel-") != std::string::npos) {
        std::lock_guard g(src_.mu);
        src_.heard.insert(e.src_path);
        return;
      }
      inner_->on_any_event(e);
    }

   private:
    std::shared_ptr<FsEventHandler> inner_;
    TapSource& src_;
  };

  std::int64_t schedule(std::shared_ptr<FsEventHandler> h, const std::string& folder) override {
    auto& tap = taps[h.get()];
    if (!tap) tap = std::make_shared<Tap>(h, *this);
    return real->schedule(tap, folder);
  }
  void unschedule(std::int64_t h) override { real->unschedule(h); }
  void start() override { real->start(); }
  void stop() override { real->stop(); }
  void set_log(std::function<void(std::string_view)> log) override { real->set_log(log); }

  std::unique_ptr<EventSource> real = make_event_source();
  std::map<FsEventHandler*, std::shared_ptr<Tap>> taps;
  std::mutex mu;
  std::set<std::string> heard;
};

class LiveTest : public WatcherTest {
 protected:
  std::unique_ptr<EventSource> make_source() override {
    auto s = std::make_unique<TapSource>();
    tap = s.get();
    return s;
  }
  void SetUp() override {
    WatcherTest::SetUp();
    w->start();
  }
  std::string mount() const { return drive->mount_point; }

  // Waits until every event of what was done before has reached the watcher.
  void drain(const std::string& folder) {
    std::string path = folder + "/.sentinel-" + std::to_string(++sentinels);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fclose(f);
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(tap->mu);
      return tap->heard.count(path) > 0;
    }));
  }
  void drain() { drain(mount()); }

  TapSource* tap = nullptr;
  int sentinels = 0;
};

TEST_F(LiveTest, CopyByAnotherProcessBecomesOneDetectedCopy) {
  std::string src = tmp_.mkdir("src/Shoot");
  tmp_.write("src/Shoot/a.jpg", std::string(1000, 'a'));
  tmp_.write("src/Shoot/day2/b.jpg", std::string(2000, 'b'));
  tmp_.write("src/Shoot/day2/c.mov", std::string(3000, 'c'));
  std::string dest = tmp_.mkdir("vol/Card Backup/Dest");
  w->set_ignored(real_path(dest), true);
  w->watch(drive, {});

  // Noise the catalogue must not keep: our marker, a copy job's own writes, a file that comes
  // and goes within one window, cache folders and AppleDouble files.
  tmp_.write("vol/Card Backup/.orrery.json", "{}");
  tmp_.write("vol/Card Backup/Dest/x.jpg", "x");
  tmp_.write("vol/Card Backup/Render Files/r.mov", "r");
  tmp_.write("vol/Card Backup/._a.jpg", "r");
  std::string temp = tmp_.write("vol/Card Backup/tmp.part", "t");
  ASSERT_EQ(0, ::unlink(temp.c_str()));
  // Many events for one file.
  std::string notes = tmp_.write("vol/Card Backup/notes.txt", "");
  for (int i = 0; i < 20; ++i) append(notes, "0123456789");

  ASSERT_TRUE(run({"cp", "-r", src, mount() + "/"}));
  ASSERT_TRUE(settle([&] {
    auto r = db->one("SELECT size FROM files WHERE drive_id = 'drv-a' AND path = 'notes.txt'");
    return present("drv-a", "Shoot/a.jpg") && present("drv-a", "Shoot/day2/b.jpg") &&
           present("drv-a", "Shoot/day2/c.mov") && r && r->at("size") == 200;
  }));
  // Late events of the copy would otherwise count as activity after the clock moves on.
  drain();
  w->flush();
  EXPECT_EQ(4, count("SELECT COUNT(*) FROM files"));
  EXPECT_TRUE(deletions().empty());

  auto open = w->open_bursts();
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ(open[0]["mode"], "detected");
  EXPECT_EQ(open[0]["status"], "copying");
  EXPECT_EQ(open[0]["title"], "Files arriving on Card Backup");
  EXPECT_EQ(open[0]["done_files"], 4);
  EXPECT_EQ(open[0]["done_bytes"], 6200);
  EXPECT_EQ(open[0]["dest_drives"], Json::array({"drv-a"}));
  EXPECT_FALSE(open[0].contains("_sizes"));
  std::string id = open[0]["id"];
  EXPECT_TRUE(id.starts_with("det-") && id.size() == 16) << id;
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM copy_jobs WHERE id = ? AND status = 'copying'", {id}));
  EXPECT_EQ(4, count("SELECT file_count FROM drives WHERE id = 'drv-a'"));

  // Quiet for 45 seconds: still open; a moment later: closed with its line.
  clock = clock + 45;
  w->flush();
  EXPECT_EQ(1u, w->open_bursts().size());
  clock = clock + 1;
  w->flush();
  EXPECT_TRUE(w->open_bursts().empty());
  auto arrived = events("files_arrived");
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ(arrived[0]["message"], "4 files (0 MB) arrived on Card Backup outside the app");
  EXPECT_EQ(arrived[0]["count"], 4);
  EXPECT_EQ(arrived[0]["bytes"], 6200);
  auto job = db->one("SELECT status, finished_at, current_file FROM copy_jobs WHERE id = ?", {id});
  EXPECT_EQ(job->at("status"), "detected");
  EXPECT_FALSE(job->at("finished_at").is_null());
  EXPECT_TRUE(job->at("current_file").is_null());
}

TEST_F(LiveTest, RenamedFolderIsGoneAndWalkedMovedOutFolderIsGone) {
  catalogued(*drive, "Shoot_A/a.jpg", "aaaa");
  catalogued(*drive, "Shoot_A/sub/b.jpg", "bb");
  catalogued(*drive, "Leaving/c.jpg", "c");
  std::string outside = tmp_.mkdir("elsewhere");
  w->watch(drive, {});

  ASSERT_EQ(0, ::rename((mount() + "/Shoot_A").c_str(), (mount() + "/Shoot_B").c_str()));
  ASSERT_EQ(0, ::rename((mount() + "/Leaving").c_str(), (outside + "/Leaving").c_str()));
  // Both names of the renamed folder, and the folder that left (once its move found no pair).
  ASSERT_TRUE(wait_for([&] { return w->pending_count() == 3; }));
  w->flush();
  ASSERT_EQ(2u, deletions().size());

  EXPECT_TRUE(present("drv-a", "Shoot_B/a.jpg"));
  EXPECT_TRUE(present("drv-a", "Shoot_B/sub/b.jpg"));
  EXPECT_FALSE(present("drv-a", "Shoot_A/a.jpg"));
  EXPECT_FALSE(present("drv-a", "Leaving/c.jpg"));
  auto del = deletions();
  std::sort(del.begin(), del.end(),
            [](const Row& a, const Row& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(del[0]["name"], "Leaving");
  EXPECT_EQ(del[1]["name"], "Shoot_A");
  EXPECT_EQ(del[1]["item"], "folder");
  EXPECT_EQ(del[1]["files"], 2);
  EXPECT_EQ(del[1]["bytes"], 6);
  EXPECT_EQ(del[1]["how"], "permanent");
  EXPECT_EQ(del[1]["folder"], "");
  auto removed = events("files_removed");
  ASSERT_EQ(1u, removed.size());
  EXPECT_EQ(removed[0]["message"], "3 files deleted for good from Card Backup");
  // The renamed folder's files count as arriving.
  auto open = w->open_bursts();
  ASSERT_EQ(1u, open.size());
  EXPECT_EQ(open[0]["done_files"], 2);

  // Moved back in from outside: walked.
  ASSERT_EQ(0, ::rename((outside + "/Leaving").c_str(), (mount() + "/Back").c_str()));
  EXPECT_TRUE(settle([&] { return present("drv-a", "Back/c.jpg"); }));
}

TEST_F(LiveTest, DeletedFolderIsOneRecordAndTakesOnlyItsOwnRows) {
  std::int64_t sum = 0;
  for (int i = 0; i < 300; ++i) {
    catalogued(*drive, "Shoot_1/IMG_" + std::to_string(i) + ".jpg", std::string(i % 7 + 1, 'x'));
    sum += i % 7 + 1;
  }
  catalogued(*drive, "ShootX1/keep.jpg", "keep");
  // A folder whose name differs in case only is another folder on this volume (it tells case
  // apart): it stays.
  db->put_file("drv-a", "SHOOT_1/other.jpg", 10, 0.0);
  w->watch(drive, {});

  ASSERT_TRUE(run({"rm", "-rf", mount() + "/Shoot_1"}));
  drain();
  EXPECT_EQ(301u, w->pending_count());  // 300 files and the folder
  w->flush();

  auto del = deletions();
  ASSERT_EQ(1u, del.size());
  EXPECT_EQ(del[0]["name"], "Shoot_1");
  EXPECT_EQ(del[0]["item"], "folder");
  EXPECT_EQ(del[0]["files"], 300);
  EXPECT_EQ(del[0]["bytes"], sum);
  EXPECT_EQ(del[0]["how"], "permanent");
  EXPECT_TRUE(present("drv-a", "ShootX1/keep.jpg"));
  EXPECT_TRUE(present("drv-a", "SHOOT_1/other.jpg"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM files WHERE present = 1 AND path GLOB 'Shoot_1/*'"));
  auto removed = events("files_removed");
  ASSERT_EQ(1u, removed.size());
  EXPECT_EQ(removed[0]["message"], "300 files (folder Shoot_1) deleted for good from Card Backup");
  EXPECT_EQ(removed[0]["bytes"], sum);

  // A deleted folder without catalogued files leaves nothing.
  tmp_.mkdir("vol/Card Backup/Empty");
  ASSERT_EQ(0, ::rmdir((mount() + "/Empty").c_str()));
  drain();
  EXPECT_EQ(1u, w->pending_count());
  w->flush();
  EXPECT_EQ(1u, deletions().size());
}

TEST_F(LiveTest, DriveTrashTrashedRestoredEmptied) {
  const std::string trash = mount() + "/.Trash-" + std::to_string(::geteuid());
  std::filesystem::create_directories(trash + "/files");
  std::filesystem::create_directories(trash + "/info");
  for (auto n : {"a.jpg", "b.jpg", "c.jpg"})
    catalogued(*drive, std::string("Photos/") + n, "12345");
  w->watch(drive, {});

  // As a file manager trashes: the item moves into files/, its note is written into info/.
  for (std::string n : {"a.jpg", "b.jpg", "c.jpg"}) {
    ASSERT_EQ(0, ::rename((mount() + "/Photos/" + n).c_str(), (trash + "/files/" + n).c_str()));
    tmp_.write(
        "vol/Card Backup/.Trash-" + std::to_string(::geteuid()) + "/info/" + n + ".trashinfo",
        "[Trash Info]\n");
  }
  drain();
  w->flush();
  ASSERT_EQ(3u, deletions().size());
  for (const auto& d : deletions()) {
    EXPECT_EQ(d["how"], "trash");
    EXPECT_EQ(d["trash_path"], trash + "/files/" + d["name"].get<std::string>());
    EXPECT_EQ(d["folder"], "Photos");
  }
  auto trashed = events("files_trashed");
  ASSERT_EQ(1u, trashed.size());
  EXPECT_EQ(trashed[0]["message"], "3 files moved to the Trash on Card Backup");

  // Put one back.
  ASSERT_EQ(0, ::rename((trash + "/files/b.jpg").c_str(), (mount() + "/Photos/b.jpg").c_str()));
  ASSERT_EQ(0, ::unlink((trash + "/info/b.jpg.trashinfo").c_str()));
  drain();
  w->flush();
  ASSERT_EQ(1u, events("restored").size());
  EXPECT_EQ(events("restored")[0]["message"], "b.jpg was put back from the Trash on Card Backup");
  EXPECT_TRUE(present("drv-a", "Photos/b.jpg"));

  // Empty the Trash: two items (their notes in info/ are not items).
  ASSERT_TRUE(run({"rm", "-rf", trash + "/files", trash + "/info"}));
  drain();
  w->flush();
  auto emptied = events("trash_emptied");
  ASSERT_EQ(1u, emptied.size());
  EXPECT_EQ(emptied[0]["message"], "The Trash was emptied on Card Backup (2 items gone for good)");
  EXPECT_EQ(emptied[0]["count"], 2);
  for (const auto& d : deletions()) {
    bool back = d["name"] == "b.jpg";
    EXPECT_EQ(d["restored_at"].is_null(), !back) << d.dump();
    EXPECT_EQ(d["emptied_at"].is_null(), back) << d.dump();
  }
  // Each change was queued for the cloud again.
  EXPECT_EQ(3, count("SELECT COUNT(*) FROM outbox WHERE tbl = 'deletions'"));
  auto payload = parse_json(
      db->one("SELECT payload FROM outbox WHERE tbl = 'deletions' AND payload LIKE '%b.jpg%'")
          ->at("payload")
          .get<std::string>());
  EXPECT_FALSE(payload["restored_at"].is_null());
}

TEST_F(LiveTest, HomeTrashOfTheComputersOwnDisk) {
  const std::string trash = tmp_.sub("home/.local/share/Trash");
  std::filesystem::create_directories(trash + "/files");
  std::filesystem::create_directories(trash + "/info");
  auto internal = make_drive("int-1", "Macintosh HD", "/", "internal");
  std::string pictures = tmp_.mkdir("Pictures");
  std::string rel = pictures.substr(1);
  catalogued(*internal, rel + "/x.jpg", "xx");
  catalogued(*internal, rel + "/y.jpg", "yyy");
  w->watch(internal, {pictures});

  ASSERT_EQ(0, ::rename((pictures + "/x.jpg").c_str(), (trash + "/files/x.jpg").c_str()));
  ASSERT_EQ(0, ::rename((pictures + "/y.jpg").c_str(), (trash + "/files/y.jpg").c_str()));
  drain(pictures);
  w->flush();
  ASSERT_EQ(2u, deletions().size());
  for (const auto& d : deletions()) {
    EXPECT_EQ(d["how"], "trash");
    EXPECT_EQ(d["trash_path"], trash + "/files/" + d["name"].get<std::string>());
  }

  ASSERT_EQ(0, ::rename((trash + "/files/y.jpg").c_str(), (pictures + "/y.jpg").c_str()));
  drain(pictures);
  w->flush();
  ASSERT_EQ(1u, events("restored").size());
  EXPECT_EQ(events("restored")[0]["message"], "y.jpg was put back from the Trash on Macintosh HD");

  ASSERT_EQ(0, ::unlink((trash + "/files/x.jpg").c_str()));
  drain(pictures);
  w->flush();
  ASSERT_EQ(1u, events("trash_emptied").size());
  EXPECT_EQ(events("trash_emptied")[0]["message"],
            "The Trash was emptied on Macintosh HD (1 item gone for good)");
  auto x = db->one("SELECT emptied_at, restored_at FROM deletions WHERE name = 'x.jpg'");
  EXPECT_FALSE(x->at("emptied_at").is_null());
  auto y = db->one("SELECT emptied_at, restored_at FROM deletions WHERE name = 'y.jpg'");
  EXPECT_TRUE(y->at("emptied_at").is_null());
  EXPECT_FALSE(y->at("restored_at").is_null());
}

TEST_F(LiveTest, DriveFolderRemovedWhileWatchedRecordsNothing) {
  std::string a = catalogued(*drive, "Shoot/a.jpg", "aaa");
  w->watch(drive, {});
  append(a, "more");  // a pending change of a catalogued file
  drain();
  ASSERT_EQ(1u, w->pending_count());
  ASSERT_TRUE(run({"rm", "-rf", mount()}));
  ASSERT_TRUE(wait_for([&] { return w->pending_count() == 2; }));  // a.jpg and Shoot
  w->flush();
  EXPECT_TRUE(deletions().empty());
  EXPECT_TRUE(present("drv-a", "Shoot/a.jpg"));
  EXPECT_NE(log_text().find("is no longer the volume that was watched"), std::string::npos);
}

// The flush thread at work while the control panel reads bursts and the program quits.
class BusyLiveTest : public LiveTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    w->set_flush_interval(0.05);
    w->start();
  }
};

TEST_F(BusyLiveTest, FlushThreadKeepsUpWhileOthersReadAndQuit) {
  for (int i = 0; i < 200; ++i)
    tmp_.write("src/Card/IMG_" + std::to_string(i) + ".jpg", std::string(100, 'i'));
  w->watch(drive, {});
  ASSERT_TRUE(run({"cp", "-r", tmp_.sub("src/Card"), mount() + "/"}));
  std::int64_t seen = 0;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& b : w->open_bursts()) seen = b["done_files"].get<std::int64_t>();
    return count("SELECT COUNT(*) FROM files WHERE present = 1") == 200 && seen == 200;
  }));
  w->close_bursts();  // as shutdown does, with the flush thread still running
  EXPECT_TRUE(w->open_bursts().empty());
  auto arrived = events("files_arrived");
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ(arrived[0]["message"], "200 files (0 MB) arrived on Card Backup outside the app");
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM copy_jobs WHERE status = 'detected'"));
  w->stop();
  w->stop_observer();
}

// Unmounting a real volume while a change to it waits.
TEST_F(LiveTest, UnmountedVolumeRecordsNothing) {
  if (!is_root()) GTEST_SKIP() << "needs root to mount";
  std::string img = tmp_.sub("disk.img");
  std::string mnt = tmp_.mkdir("mnt");
  ASSERT_TRUE(run({"truncate", "-s", "16M", img}));
  ASSERT_TRUE(run({"mkfs.ext4", "-q", "-F", img}));
  if (!run({"mount", "-o", "loop", img, mnt})) GTEST_SKIP() << "loop mounts are not allowed here";
  struct Unmount {
    std::string m;
    bool done = false;
    ~Unmount() {
      if (!done) run_process({"umount", m});
    }
  } guard{mnt};
  auto vol = make_drive("drv-loop", "Loop", mnt);
  std::string f = catalogued(*vol, "clip.mov", "frames");
  w->watch(vol, {});
  append(f, "more");
  ASSERT_TRUE(wait_for([&] { return w->pending_count() == 1; }));
  ASSERT_TRUE(run({"umount", mnt}));
  guard.done = true;
  w->flush();
  EXPECT_TRUE(deletions().empty());
  EXPECT_TRUE(present("drv-loop", "clip.mov"));
}

}  // namespace
}  // namespace orrery::test
