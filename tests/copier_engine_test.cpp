// The copy engine: refusals, card offload layout and numbering, running jobs and cancel.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "orrery/util/errors.h"
#include "tests/copier_support.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::exists;
using test::slurp;
using test::tree;

// A watcher that holds every job at its first step (making the watcher ignore its folders)
// until released: nothing of those jobs is on disk yet.
class GateWatcher : public WatcherComponent {
 public:
  void start() override {}
  void stop() override {}
  void stop_observer() override {}
  void watch(std::shared_ptr<DriveRecord>, std::vector<std::string>) override {}
  void unwatch(const std::string&) override {}
  void close_bursts() override {}
  std::vector<Json> open_bursts() override { return {}; }
  void record_gone(const std::vector<GoneEntry>&, const std::string&) override {}
  void set_ignored(const std::string&, bool on) override {
    if (on) gate_.pass();
  }
  void release() { gate_.open(); }

 private:
  test::Gate gate_;
};

class CopierEngine : public ::testing::Test {
 protected:
  CopierEngine()
      : box(Json::object(), ComponentMakers{[this](Agent&) { return gate; }, {}, {}, {}, {}}) {
    card = box.vols.mkdir("CARD");
    box.vols.write("CARD/DCIM/100/IMG_0001.JPG", "jpeg bytes");
    box.vols.write("A/Shoot/a.txt", "shoot");
    box.scan();
  }
  // Opening the gate here lets any job still held finish its first step before box, declared after
  // gate, is destroyed.
  ~CopierEngine() override { gate->release(); }

  // The refusal message of a call, or "" when it was accepted.
  template <class F>
  std::string refusal(F&& call) {
    // Only UserError counts as a refusal; any other exception escapes and fails the test, and an
    // accepted call returns "" after the job has really started.
    try {
      call();
    } catch (const UserError& e) {
      return e.what();
    }
    return "";
  }

  // Declared before box so it is built first: box's constructor takes the maker lambda that
  // returns it.
  std::shared_ptr<GateWatcher> gate = std::make_shared<GateWatcher>();
  CopierSandbox box;
  std::string card;
};

// Every bad request must be refused with its exact message while leaving no job record, no folder,
// no busy engine and nothing cancellable.
TEST_F(CopierEngine, RefusesBadRequestsBeforeTouchingAnything) {
  CopyEngine& e = *box.engine;
  const std::string a = box.drive_a, shoot = a + "/Shoot";
  const std::string date = "2024-06-15";
  const std::string bad_date = "Wedding date must be YYYY-MM-DD";
  // A folder nested in Shoot, so a Day1 source with drive A as destination has a destination that
  // holds its source.
  box.vols.write("A/Shoot/Day1/d.txt", "day one");
  std::vector<std::string> nine;
  // Nine destinations, one more than the limit of eight.
  for (int i = 0; i < 9; ++i) nine.push_back(box.drive_b + "/Backup" + std::to_string(i));
  // Each case pairs a call with its exact message; a trailing slash on the source still makes the
  // source itself count as inside the source, and dates must be zero-padded with month 01 to 12
  // and no trailing text.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { e.start({}, {a + "/x"}); }, "Choose a source and at least one destination."},
      {[&] { e.start({shoot}, {}); }, "Choose a source and at least one destination."},
      {[&] { e.start({a + "/nope/../Gone"}, {a + "/x"}); },
       "Source not found: " + a + "/nope/../Gone"},
      {[&] { e.start({shoot}, {a}); },
       "That destination is where the source already is \xE2\x80\x94 choose another folder."},
      {[&] { e.start({shoot}, {shoot + "/Backup"}); }, "Destination can't be inside the source."},
      {[&] { e.start({shoot + "/"}, {shoot}); }, "Destination can't be inside the source."},
      {[&] { e.start({shoot + "/Day1"}, {a}); },
       "That destination holds the source \xE2\x80\x94 choose another folder."},
      {[&] { e.start({shoot}, nine); }, "Choose at most 8 destinations."},
      {[&] { e.start({shoot}, {card + "/Backup"}); },
       "CORVIDA never writes to a camera card. Choose a backup drive."},
      {[&] { e.start_offload(card, {a}, date, "Anna", "XX"); }, "Unknown card type XX"},
      {[&] { e.start_offload(card, {a}, "", "Anna", "CV"); }, bad_date},
      {[&] { e.start_offload(card, {a}, "2024-6-15", "Anna", "CV"); }, bad_date},
      {[&] { e.start_offload(card, {a}, "2024-00-15", "Anna", "CV"); }, bad_date},
      {[&] { e.start_offload(card, {a}, "2024-13-01", "Anna", "CV"); }, bad_date},
      {[&] { e.start_offload(card, {a}, "2024-06-15x", "Anna", "CV"); }, bad_date},
      {[&] { e.start_offload(card, {a}, date, " \t ", "CV"); }, "Enter the couple name"},
      {[&] { e.start_offload(card, {}, date, "Anna", "CV"); }, "Choose the backup drives"},
      {[&] { e.start_offload(card, {card}, date, "Anna", "CV"); },
       "Destination can't be inside the source."},
  };
  // All cases run on one engine, so a case that wrongly started a job would show up in the checks
  // below.
  for (const auto& [call, message] : cases) EXPECT_EQ(refusal(call), message);

  EXPECT_TRUE(box.agent->db->jobs().empty());
  EXPECT_FALSE(exists(a + "/x"));
  EXPECT_FALSE(exists(a + "/Weddings"));
  EXPECT_FALSE(e.busy());
  EXPECT_FALSE(e.cancel("job-000000000000"));
}

// The source seen through another path (a bind mount here; a differently cased name on a
// case-insensitive disk is the same) is still the source.
TEST_F(CopierEngine, RefusesTheSourceReachedThroughAnotherPath) {
  // Bind mounts need root; without it the test is skipped, not failed.
  if (!test::is_root()) GTEST_SKIP() << "needs root for a bind mount";
  const std::string shoot = box.drive_a + "/Shoot", view = box.vols.mkdir("B/View");
  box.vols.write("A/Shoot/Day1/d.txt", "day one");
  // View now shows the same folder as Shoot, so paths under View are inside the source although
  // their strings differ.
  ASSERT_EQ(::mount(shoot.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Detaches the bind mount lazily however the test ends, so TempDir cleanup does not walk into
  // Shoot through View.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{view};
  CopyEngine& e = *box.engine;
  EXPECT_EQ(refusal([&] { e.start({shoot}, {view + "/Backup"}); }),
            "Destination can't be inside the source.");
  EXPECT_EQ(refusal([&] { e.start({shoot}, {view}); }), "Destination can't be inside the source.");
  // View is Shoot, the parent of Day1, so it is where that source already is.
  EXPECT_EQ(refusal([&] { e.start({shoot + "/Day1"}, {view}); }),
            "That destination is where the source already is \xE2\x80\x94 choose another folder.");
  EXPECT_TRUE(box.agent->db->jobs().empty());
}

TEST_F(CopierEngine, AcceptsASiblingFolderAndNamesTheCopyAfterTheSource) {
  // Released first, so the job runs through to done instead of waiting at its first step.
  gate->release();
  // "Shootings" starts with "Shoot" as a string but is a sibling, not inside it; the trailing
  // slash is dropped, so the copy lands in Shootings/Shoot and the title reads "Copy Shoot".
  const std::string id = box.engine->start({box.drive_a + "/Shoot/"}, {box.drive_a + "/Shootings"});
  const JobRecord job = box.finish(id);
  EXPECT_EQ(job.title, "Copy Shoot");
  EXPECT_EQ(job.mode, "copy");
  EXPECT_EQ(job.status, "done");
  EXPECT_EQ(slurp(box.drive_a + "/Shootings/Shoot/a.txt"), "shoot");
  // A finished job can no longer be cancelled.
  EXPECT_FALSE(box.engine->cancel(id));
}

TEST_F(CopierEngine, OffloadsACardIntoTheStudioLayout) {
  gate->release();
  // The spaces around the couple name are trimmed in both the folders and the title.
  const std::string id = box.engine->start_offload(card, {box.drive_a, box.drive_b}, "2024-06-15",
                                                   " Anna & Ben ", "CV");
  const JobRecord job = box.finish(id);
  // 2024-06-15 gives the month folder "2024-06 June"; with no cards yet on either drive the number
  // is 1, and both drives get the same path.
  const std::string rel = "/Weddings/2024-06 June/Anna & Ben/CV/Card 1";
  EXPECT_EQ(job.dest_paths, (std::vector<std::string>{box.drive_a + rel, box.drive_b + rel}));
  EXPECT_EQ(job.title, "Anna & Ben \xC2\xB7 CV Card 1");
  EXPECT_EQ(job.mode, "card_offload");
  EXPECT_EQ(job.source_path, card);
  EXPECT_EQ(job.status, "done");
  for (const auto& drive : {box.drive_a, box.drive_b})
    EXPECT_EQ(slurp(drive + rel + "/DCIM/100/IMG_0001.JPG"), "jpeg bytes");

  box.agent->cfg->update({{"offload_root_folder", ""}});
  // A colon in the couple name becomes "-", and offload_target stops at the type folder, without a
  // Card number.
  EXPECT_EQ(box.engine->offload_target("/Volumes/A", "2024-06-15", "Anna: Ben", "TP"),
            "/Volumes/A/Weddings/2024-06 June/Anna- Ben/TP");
}

TEST_F(CopierEngine, CardNumbersFollowTheHighestOnAnyDrive) {
  namespace fs = std::filesystem;
  CopyEngine& e = *box.engine;
  const std::string date = "2024-06-15";
  EXPECT_EQ(e.next_card_number({box.drive_a, box.drive_b}, date, "Anna", "CV"), 1);
  const std::string type_a = e.offload_target(box.drive_a, date, "Anna", "CV");
  const std::string type_b = e.offload_target(box.drive_b, date, "Anna", "CV");
  // Only exact "Card N" names count, so "Card 2 old", "card 3" and "Card x9" are ignored and A's
  // highest is 2.
  for (const char* name : {"Card 1", "Card 2", "Card 2 old", "card 3", "Card x9"})
    fs::create_directories(type_a + "/" + name);
  fs::create_directories(type_b + "/Card 5");
  // B's Card 5 is the highest on any drive given, so the next is 6.
  EXPECT_EQ(e.next_card_number({box.drive_a, box.drive_b}, date, "Anna", "CV"), 6);
  // With only A asked, Card 5 on B is not seen: 2 + 1 = 3.
  EXPECT_EQ(e.next_card_number({box.drive_a}, date, "Anna", "CV"), 3);
  // Numbers are kept per card type, so CP starts at 1.
  EXPECT_EQ(e.next_card_number({box.drive_a, box.drive_b}, date, "Anna", "CP"), 1);
  // "Card 07" is read as 7, raising the next number to 8.
  fs::create_directories(type_b + "/Card 07");
  EXPECT_EQ(e.next_card_number({box.drive_a, box.drive_b}, date, "Anna", "CV"), 8);
}

// Two offloads started at the same moment for the same couple and type, with nothing on disk
// yet, get different numbers; running offloads keep theirs.
TEST_F(CopierEngine, ConcurrentOffloadsGetDifferentNumbers) {
  const std::vector<std::string> drives{box.drive_a, box.drive_b};
  std::string ids[2];
  // Both threads start together while the gate holds each job at its first step, so neither has
  // made a folder when the other picks its number.
  std::thread t1(
      [&] { ids[0] = box.engine->start_offload(card, drives, "2024-06-15", "Anna", "CV"); });
  std::thread t2(
      [&] { ids[1] = box.engine->start_offload(card, drives, "2024-06-15", "Anna", "CV"); });
  t1.join();
  t2.join();

  EXPECT_TRUE(box.engine->busy());
  EXPECT_FALSE(exists(box.drive_a + "/Weddings"));
  // The numbers 1 and 2 held by queued offloads count as taken, so the next is 3 although the disk
  // has no Card folder.
  EXPECT_EQ(box.engine->next_card_number(drives, "2024-06-15", "Anna", "CV"), 3);
  std::set<std::string> titles;
  for (const auto& rec : box.engine->active_records()) {
    EXPECT_EQ(rec["status"], "queued");
    titles.insert(rec["title"].get<std::string>());
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Anna \xC2\xB7 CV Card 1", "Anna \xC2\xB7 CV Card 2"}));
  // The queued records are stored before the jobs run.
  EXPECT_EQ(box.stored(ids[0]).status, "queued");

  // Releasing lets both jobs write; each must finish done in its own Card folder.
  gate->release();
  for (const auto& id : ids) EXPECT_EQ(box.finish(id).status, "done");
  EXPECT_TRUE(box.engine->active_records().empty());
  EXPECT_EQ(tree(box.drive_b + "/Weddings/2024-06 June/Anna/CV"),
            (std::vector<std::string>{"Card 1/", "Card 1/DCIM/", "Card 1/DCIM/100/",
                                      "Card 1/DCIM/100/IMG_0001.JPG", "Card 2/", "Card 2/DCIM/",
                                      "Card 2/DCIM/100/", "Card 2/DCIM/100/IMG_0001.JPG"}));
  // Once the jobs are gone, Card 1 and Card 2 on disk give the same next number, 3.
  EXPECT_EQ(box.engine->next_card_number(drives, "2024-06-15", "Anna", "CV"), 3);
}

}  // namespace
}  // namespace orrery
