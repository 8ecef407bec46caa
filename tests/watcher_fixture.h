// A real agent (no components) over a temporary data folder, a DriveWatcher made against it with
// a clock the test moves, and folders standing in for drives. Flushes are run by the test, not
// by the flush thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/db/db.h"
#include "orrery/watcher/watcher.h"
#include "tests/support.h"

namespace orrery::test {

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest()
      : data_env_("ORRERY_HOME", tmp_.mkdir("data")),
        home_env_("HOME", tmp_.mkdir("home")),
        xdg_env_("XDG_DATA_HOME", std::nullopt) {}

  void SetUp() override {
    agent = std::make_unique<Agent>();
    db = agent->db.get();
    w = std::make_shared<DriveWatcher>(*db, agent->cfg, agent->services(), make_source());
    w->set_clock([this] { return clock.load(); });
    w->set_flush_interval(3600);
    drive = make_drive("drv-a", "Card Backup", tmp_.mkdir("vol/Card Backup"));
  }

  // The event source the watcher is given (null: the system's own).
  virtual std::unique_ptr<EventSource> make_source() { return nullptr; }

  void TearDown() override {
    w.reset();
    agent.reset();
  }

  std::shared_ptr<DriveRecord> make_drive(const std::string& id, const std::string& name,
                                          const std::string& mount,
                                          const std::string& kind = "external") {
    auto d = std::make_shared<DriveRecord>();
    d->id = id;
    d->volume_name = name;
    d->kind = kind;
    d->mount_point = mount;
    d->writable = true;
    db->upsert_drive(*d);
    return d;
  }

  // A file on the drive that the catalogue already holds, as an index would have left it.
  std::string catalogued(const DriveRecord& d, const std::string& rel, const std::string& content) {
    std::string path = d.mount_point == "/" ? "/" + rel : d.mount_point + "/" + rel;
    std::string dir = path.substr(0, path.rfind('/'));
    std::filesystem::create_directories(dir);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    db->put_file(d.id, rel, static_cast<std::int64_t>(content.size()), 0.0);
    return path;
  }

  // Flushes until `pred` holds (events arrive on the source's thread in their own time).
  bool settle(const std::function<bool()>& pred) {
    return wait_for([&] {
      w->flush();
      return pred();
    });
  }

  bool present(const std::string& drive_id, const std::string& rel) {
    auto r = db->one("SELECT present FROM files WHERE drive_id = ? AND path = ?", {drive_id, rel});
    return r && r->at("present") == 1;
  }
  std::int64_t count(const std::string& sql, const Args& args = {}) {
    return db->one(sql, args)->begin()->get<std::int64_t>();
  }
  std::vector<Row> deletions() { return db->q("SELECT * FROM deletions ORDER BY id"); }
  std::vector<Row> events(const std::string& kind) {
    return db->q("SELECT * FROM events WHERE kind = ? ORDER BY id", {kind});
  }
  std::string log_text() { return slurp(tmp_.sub("data/orrery.log")); }

  TempDir tmp_;
  ScopedEnv data_env_, home_env_, xdg_env_;
  std::unique_ptr<Agent> agent;
  DB* db = nullptr;
  std::shared_ptr<DriveWatcher> w;
  std::atomic<double> clock{1'700'000'000.0};
  std::shared_ptr<DriveRecord> drive;
};

}  // namespace orrery::test
