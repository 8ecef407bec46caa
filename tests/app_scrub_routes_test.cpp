// The scrub's and the files-at-risk routes against the whole program over real HTTP: a folder is
// copied to a drive by the real engine, its copies are checked on request, and the drives that
// cannot be checked are refused with a sentence.
#include <gtest/gtest.h>

#include "tests/panel_fixture.h"

namespace orrery::test {
namespace {

class ScrubRoutes : public PanelTest {};

TEST_F(ScrubRoutes, ChecksAConnectedDriveAndRefusesOthers) {
  tmp_.write("Volumes/Shoot/Day1/a.jpg", "aaaa");
  tmp_.write("Volumes/Shoot/Day1/b.mov", "bbbbbbbb");
  tmp_.write("Volumes/Shoot/Solo/c.jpg", "cc");
  tmp_.mkdir("Volumes/EOS/DCIM");
  for (const char* d : {"Shoot", "Backup", "Gone"}) plug(d);
  start_panel();
  agent->db->upgrade();
  agent->scan_volumes();
  while (agent->_index_one(0)) {
  }
  const std::string backup = id_of("Backup"), gone = id_of("Gone"), card = id_of("EOS");
  const Json started = post_json("/api/copy", {{"sources", {volumes_root + "/Shoot/Day1"}},
                                               {"dests", {volumes_root + "/Backup"}}});
  ASSERT_EQ(finished_job(started.value("id", ""))["status"], "done");

  // Plugged in with the setting on, each drive waits for its check.
  const Json status = get_json("/api/status");
  Json vol = nullptr;
  for (const Json& v : status["volumes"])
    if (v["id"] == backup) vol = v;
  EXPECT_EQ(vol["scrub"], (Json{{"state", "queued"}}));

  agent->scrub->start();
  EXPECT_EQ(post_json("/api/drive/" + backup + "/scrub", Json::object()), (Json{{"ok", true}}));
  Json state;
  ASSERT_TRUE(wait_for([&] {
    state = get_json("/api/drive/" + backup + "/scrub");
    return !state["last_check"].is_null() && state["progress"].is_null();
  }));
  EXPECT_EQ(state["last_check"]["copies"], 2);
  EXPECT_EQ(state["last_check"]["changed"], 0);
  ASSERT_FALSE(state["events"].empty());
  EXPECT_EQ(state["events"][0]["kind"], "scrub_done");
  EXPECT_EQ(state["events"][0]["message"], "Checked Backup: 2 copies, 0 changed, 0 missing");

  unplug("Gone");
  agent->scan_volumes();
  const struct {
    std::string id, error;
  } refused[] = {
      {gone, "'Gone' is not connected. Plug it in to check the copies on it."},
      {card,
       "'EOS' is a camera card: nothing is ever copied to a card, so there is nothing on it to "
       "check."},
  };
  for (const auto& r : refused)
    EXPECT_EQ(post_json("/api/drive/" + r.id + "/scrub", Json::object(), 409), error(r.error));

  // Of the shoot, only the folder nobody copied is at risk; the copied one is not.
  const Json risk = get_json("/api/at-risk?drive_id=" + id_of("Shoot"));
  EXPECT_EQ(risk, (Json::array({Json{{"drive_id", id_of("Shoot")},
                                     {"drive_name", "Shoot"},
                                     {"folder", "Solo"},
                                     {"files", 1},
                                     {"bytes", 2},
                                     {"connected", true},
                                     {"location", nullptr}}})));
}

}  // namespace
}  // namespace orrery::test
