// Reading copies back: real copy jobs write to folders standing in for drives, the copies are
// then damaged, removed or taken away mid-check, and the scrub's findings are read from the
// catalogue. A running copy is a double whose busy flag the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "orrery/scrub/scrub.h"
#include "tests/copier_support.h"
#include "tests/idle_engine.h"

namespace orrery {
namespace {

using test::CopierSandbox;
using test::random_bytes;
using test::set_mtime;
using test::TempDir;
using test::wait_for;

constexpr const char* kDay = "2026-06-13T09:30:00+00:00";

// A copy engine that only says whether a copy runs.
using BusyEngine = test::IdleCopyEngine;

// Runs `on_open` before the n-th open (counting from 1) and counts the opens.
struct OpenHook : FileOpsWrapper {
  OpenHook() : FileOpsWrapper(system_file_ops()) {}
  int open(int dir, const char* name, int flags, mode_t mode) override {
    if (++opens == at && on_open) on_open();
    return FileOpsWrapper::open(dir, name, flags, mode);
  }
  std::atomic<int> opens{0};
  int at = 0;
  std::function<void()> on_open;
};

class ScrubCheck : public ::testing::Test {
 protected:
  ScrubCheck() : box(Json::object(), makers()) {
    box.agent->db->upgrade();
    box.agent->db->set_clock([] { return std::string(kDay); });
    box.scan();
    // A card's worth of files: one over a read's size, so a check reads it in pieces.
    files = {{"DCIM/A001.MOV", random_bytes(Scrub::CHUNK + 1000, 3)},
             {"DCIM/IMG_0001.JPG", random_bytes(5000, 4)},
             {"DCIM/IMG_0002.JPG", random_bytes(7000, 5)}};
    for (const auto& [rel, data] : files) {
      src.write(rel, data);
      set_mtime(src.sub(rel), 1'700'000'000);
    }
    scrub = std::make_unique<Scrub>(*box.agent->db, box.agent->cfg, box.agent->services());
    scrub->files = &hook;
  }
  ~ScrubCheck() override { scrub.reset(); }

  ComponentMakers makers() {
    ComponentMakers m;
    m.engine = [this](Agent&) { return engine; };
    return m;
  }
  std::string id_of(const std::string& mount) {
    for (const auto& d : box.agent->volume_records_copy())
      if (d.mount_point == mount) return d.id;
    return "";
  }
  std::vector<std::string> messages(const std::string& kind) {
    std::vector<std::string> out;
    for (const Row& r : box.events(kind)) out.push_back(r["message"]);
    return out;
  }

  std::shared_ptr<BusyEngine> engine = std::make_shared<BusyEngine>();
  CopierSandbox box;
  TempDir src;
  std::vector<std::pair<std::string, std::string>> files;
  OpenHook hook;
  std::unique_ptr<Scrub> scrub;
};

TEST_F(ScrubCheck, FindsAFlippedByteAndALostCopyOncePerFileNamingTheNewestJob) {
  const std::string a = box.drive_a, dcim = src.sub("DCIM");
  ASSERT_EQ(box.run({dcim}, {a + "/Backup"}, "First").status, "done");
  // The second job writes to B and finds A's copies there: both record the digest for A.
  const JobRecord second = box.run({dcim}, {a + "/Backup", box.drive_b + "/Second"}, "Second");
  ASSERT_EQ(second.status, "done");

  const std::string jpg = a + "/Backup/DCIM/IMG_0001.JPG";
  std::string bytes = test::slurp(jpg);
  bytes[100] ^= 0x01;
  { std::ofstream(jpg, std::ios::binary | std::ios::trunc) << bytes; }
  std::filesystem::remove(a + "/Backup/DCIM/IMG_0002.JPG");

  const std::string id = id_of(a);
  const Scrub::Outcome o = scrub->check_drive(id);
  EXPECT_TRUE(o.finished);
  EXPECT_EQ(o.copies, 3);
  EXPECT_EQ(o.changed, 1);
  EXPECT_EQ(o.missing, 1);
  const std::string job = "Second (" + second.id + ")";
  EXPECT_EQ(
      messages("scrub_problem"),
      (std::vector<std::string>{
          "Backup/DCIM/IMG_0001.JPG on A changed since it was copied on 2026-06-13: " + job,
          "Backup/DCIM/IMG_0002.JPG on A is missing since it was copied on 2026-06-13: " + job}));
  EXPECT_EQ(messages("scrub_done"),
            (std::vector<std::string>{"Checked A: 3 copies, 1 changed, 1 missing"}));
  for (const Row& r : box.events("scrub_problem")) EXPECT_EQ(r["drive_id"], id);
  auto check = box.agent->db->last_check(id);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->verified_at, kDay);
  EXPECT_EQ(check->copies, 3);
  EXPECT_EQ(check->changed, 1);
  EXPECT_EQ(check->missing, 1);

  // B, plugged in again under another mount point, is still checked where its copies are now.
  const std::string b = box.drive_b, moved = box.vols.sub("B 1");
  const TempDir away;
  std::filesystem::rename(b, away.sub("B"));
  box.scan();
  std::filesystem::rename(away.sub("B"), moved);
  box.scan();
  const Scrub::Outcome ob = scrub->check_drive(id_of(moved));
  EXPECT_TRUE(ob.finished);
  EXPECT_EQ(ob.copies, 3);
  EXPECT_EQ(messages("scrub_done").back(), "Checked B 1: 3 copies, 0 changed, 0 missing");
  EXPECT_EQ(box.events("scrub_problem").size(), 2u);
}

// However the drive goes away mid-check (its mount point vanishes before the volume poll notices,
// or the poll reports it gone), nothing is found and nothing is recorded.
TEST_F(ScrubCheck, AnUnplugMidCheckIsNeverAFinding) {
  const std::string a = box.drive_a;
  ASSERT_EQ(box.run({src.sub("DCIM")}, {a + "/Backup"}).status, "done");
  const std::string id = id_of(a);
  const TempDir away;
  struct Case {
    const char* how;
    std::function<void()> unplug;
  } cases[] = {
      {"mount point gone", [&] { std::filesystem::rename(a, away.sub("pulled")); }},
      {"poll says gone", [&] { scrub->drive_gone(id); }},
  };
  for (const Case& c : cases) {
    hook.opens = 0;
    hook.at = 2;
    hook.on_open = c.unplug;
    const Scrub::Outcome o = scrub->check_drive(id);
    EXPECT_FALSE(o.finished) << c.how;
    EXPECT_TRUE(box.events("scrub_problem").empty()) << c.how;
    EXPECT_TRUE(box.events("scrub_done").empty()) << c.how;
    EXPECT_FALSE(box.agent->db->last_check(id)) << c.how;
    EXPECT_TRUE(scrub->progress().empty()) << c.how;
    if (!std::filesystem::exists(a)) std::filesystem::rename(away.sub("pulled"), a);
  }
}

// The worker holds back while a copy runs, and a drive plugged in is checked only when the
// setting says so and it holds copies.
TEST_F(ScrubCheck, WaitsWhileACopyRunsAndChecksOnPlugOnlyWhenAskedAndDue) {
  const std::string a = box.drive_a;
  ASSERT_EQ(box.run({src.sub("DCIM")}, {a + "/Backup"}).status, "done");
  const std::string id = id_of(a);
  scrub->pause_poll_seconds = 0.005;
  scrub->start();

  box.agent->cfg->update({{"scrub_on_plug", false}});
  scrub->drive_plugged(id);
  EXPECT_TRUE(scrub->progress().empty());

  engine->running = true;
  box.agent->cfg->update({{"scrub_on_plug", true}});
  // B holds no copies: plugged in, it is passed over without a word.
  scrub->drive_plugged(id_of(box.drive_b));
  scrub->drive_plugged(id);
  ASSERT_TRUE(wait_for([&] {
    auto p = scrub->progress();
    return p.count(id) && p[id]["state"] == "paused";
  }));
  EXPECT_EQ(hook.opens, 0);
  EXPECT_EQ(scrub->progress()[id]["files"], 3);

  engine->running = false;
  ASSERT_TRUE(wait_for([&] { return !box.events("scrub_done").empty(); }));
  EXPECT_EQ(messages("scrub_done"),
            (std::vector<std::string>{"Checked A: 3 copies, 0 changed, 0 missing"}));
  EXPECT_EQ(hook.opens, 3);
  EXPECT_TRUE(wait_for([&] { return scrub->progress().empty(); }));
  // Plugged in again (or found at the next start) within a day of that whole check: passed
  // over; a day later, read through again.
  scrub->check_drive(id, false);
  EXPECT_EQ(hook.opens, 3);
  box.agent->db->set_clock([] { return std::string("2026-06-14T09:30:00+00:00"); });
  scrub->check_drive(id, false);
  EXPECT_EQ(hook.opens, 6);
  EXPECT_EQ(messages("scrub_done").size(), 2u);
  // A drive that is not connected is refused.
  EXPECT_FALSE(scrub->request("drv-nothere"));
}

}  // namespace
}  // namespace orrery
