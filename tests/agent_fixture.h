// A real agent over a temporary data folder and a temporary volumes root whose folders stand in
// for drives, with small recording doubles for the watcher, the cloud and the thumbnail maker.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/drives/drives.h"
#include "orrery/util/json.h"
#include "tests/support.h"

namespace orrery::test {

// The calls a double was given, one line each, readable from any thread; its lock and condition
// also serve the double's own holds.
class CallLog {
 public:
  // Returns a copy taken under the lock, so callers can read it while the agent keeps adding
  // calls.
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return calls;
  }

 protected:
  // Subclasses record through note; record_gone pushes into calls directly because it already
  // holds mu.
  void note(const std::string& s) {
    std::lock_guard lk(mu);
    calls.push_back(s);
  }
  // One mutex and condition per double, shared by the log and the hold-and-release handshakes.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
};

// Remembers every call ("watch ID ROOT...", "unwatch ID", ...).
class RecordingWatcher : public WatcherComponent, public CallLog {
 public:
  void start() override { note("start"); }
  void stop() override { note("stop"); }
  void stop_observer() override {
    note("stop_observer");
    // With fail set the call is logged before the throw, so a test sees both that it was tried and
    // that it failed.
    if (fail) throw std::runtime_error("observer gone");
  }
  // Each root is appended after the id, giving "watch ID ROOT..." lines, or just "watch ID" with
  // no roots.
  void watch(std::shared_ptr<DriveRecord> drive, std::vector<std::string> roots) override {
    std::string line = "watch " + drive->id;
    for (const auto& r : roots) line += " " + r;
    note(line);
  }
  void unwatch(const std::string& drive_id) override { note("unwatch " + drive_id); }
  void close_bursts() override {
    note("close_bursts");
    if (fail) throw std::runtime_error("bursts");
  }
  void set_ignored(const std::string& root, bool on) override {
    note(std::string(on ? "ignore " : "unignore ") + root);
  }
  std::vector<Json> open_bursts() override { return {}; }
  // Takes mu itself rather than calling note, because it may then wait on cv under that same lock;
  // entries and the call line are added before any hold.
  void record_gone(const std::vector<GoneEntry>& gone, const std::string& how) override {
    std::unique_lock lk(mu);
    this->gone.insert(this->gone.end(), gone.begin(), gone.end());
    calls.push_back("record_gone " + how);
    // gone_held tells wait_gone_held the agent is inside; cv.wait releases mu while blocked, so
    // release_gone can take it.
    if (hold_gone) {
      gone_held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold_gone; });
    }
  }
  // With `hold` set, record_gone waits inside until release_gone().
  void hold_gone_calls() {
    std::lock_guard lk(mu);
    hold_gone = true;
  }
  // Gives up after ten seconds and returns false, so a hung agent fails the test instead of
  // blocking it.
  bool wait_gone_held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return gone_held; });
  }
  void release_gone() {
    std::lock_guard lk(mu);
    hold_gone = false;
    cv.notify_all();
  }

  std::vector<GoneEntry> gone_entries() {
    std::lock_guard lk(mu);
    return gone;
  }

  // Read by stop_observer and close_bursts without the lock, so it is set before the agent calls
  // them.
  bool fail = false;

 private:
  bool hold_gone = false, gone_held = false;
  std::vector<GoneEntry> gone;
};

// A cloud that serves chosen seed pages and answers, and records what it was asked.
class RecordingSync : public SyncComponent, public CallLog {
 public:
  bool enabled() override { return is_enabled; }
  // Logs "METHOD PATH BODY" with "-" for no body, then throws req_error if set, otherwise returns
  // answer.
  Json _req(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::optional<std::string>&) override {
    note(method + " " + path + " " + (body ? dump_json(*body) : "-"));
    if (req_error) throw std::runtime_error(*req_error);
    return answer;
  }
  // Each call gets its own page counter captured by the returned function, so two pulls page
  // independently.
  std::function<std::optional<std::vector<Json>>()> pull_drive_files(
      const std::string& drive_id) override {
    note("pull " + drive_id);
    auto pos = std::make_shared<size_t>(0);
    return [this, pos]() -> std::optional<std::vector<Json>> {
      // The counter moves on before any hold or failure, so a failed page i is not tried again on
      // the next call.
      size_t i = (*pos)++;
      // The hold comes before the failure check and page lookup, so a held fetch has not yet
      // handed over its page.
      if (i == hold_before_page) {
        std::unique_lock lk(mu);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      // Pages before fail_at_page are served normally; the failure comes once they are handed
      // over.
      if (i == fail_at_page) throw std::runtime_error("HTTP 502");
      // Past the last page it returns nullopt, which ends the paging.
      if (i >= pages.size()) return std::nullopt;
      return pages[i];
    };
  }
  std::optional<std::string> fetch_thumb(const std::string&) override { return std::nullopt; }
  // As the real component asks it: through _req, an empty answer as an empty object.
  Json dedupe() override {
    Json a = _req("POST", "/api/agent/dedupe", Json::object(), std::nullopt);
    return a.is_null() ? Json::object() : a;
  }
  void mark_everything_dirty() override { note("mark_everything_dirty"); }
  bool has_loop() override { return loop; }
  void retry_stuck() override {
    note("retry_stuck");
    if (retry_error) throw std::runtime_error("stuck table locked");
  }
  void start() override {
    note("start");
    if (start_error) throw std::runtime_error("no network");
  }
  void wake() override { note("wake"); }
  void stop() override { note("stop"); }
  Json status_json() override { return Json::object(); }

  // Counts whole log lines that match exactly.
  int count(const std::string& call) {
    int n = 0;
    for (const auto& c : log()) n += c == call;
    return n;
  }
  // Waits until a page fetch is held, then lets it go on when `release` is called.
  bool wait_held() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return held; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  // Atomic because tests flip it while the agent may read it on other threads; make sets it false
  // when the double is built.
  std::atomic<bool> is_enabled{true};
  bool loop = true;
  bool retry_error = false;
  bool start_error = false;
  std::optional<std::string> req_error;
  Json answer = nullptr;
  std::vector<std::vector<Json>> pages;
  // SIZE_MAX means never, as no page index reaches it.
  size_t hold_before_page = SIZE_MAX;
  size_t fail_at_page = SIZE_MAX;

 private:
  // released stays true once set, so any later hold in the same double passes straight through.
  bool held = false, released = false;
};

class RecordingThumbs : public ThumbsComponent, public CallLog {
 public:
  void start() override { note("start"); }
  void stop() override { note("stop"); }
  void queue_file(const std::string&, const std::string&, std::optional<std::int64_t>,
                  int) override {}
  void queue_drive(const DriveRecord& drive) override { note("queue_drive " + drive.id); }
  // A path that cannot exist, so no thumbnail file is ever found.
  std::string path_for(const std::string& key) const override { return "/nonexistent/" + key; }
  std::optional<std::string> make(const std::string&, const std::optional<std::string>&,
                                  std::optional<std::int64_t>, double) override {
    return std::nullopt;
  }
};

class AgentTest : public ::testing::Test {
 protected:
  // home_ sets ORRERY_HOME to a temporary home for the test; settings are saved under it, with the
  // temporary Volumes folder as volumes root and an empty cloud URL.
  AgentTest() : home_("ORRERY_HOME", tmp_.sub("home")) {
    volumes_root = tmp_.mkdir("Volumes");
    Json values = defaults();
    values["volumes_root"] = volumes_root;
    values["cloud_url"] = "";
    settings = std::make_shared<Settings>(values, tmp_.sub("home/config.json"));
    // Clears cached disk-image lookups so none carry over from an earlier test.
    clear_disk_image_cache();
  }
  // Shuts the agent down before destroying it; the temporary folders are earlier members and so
  // are destroyed after it.
  ~AgentTest() override {
    if (agent) agent->shutdown();
    agent.reset();
  }

  // Builds the agent with the chosen doubles (a null pointer: that component is absent).
  Agent& make(bool with_watcher = true, bool with_sync = true, bool with_thumbs = true) {
    // Each maker stores a raw pointer to the double it builds while the agent holds the
    // shared_ptr, so those pointers are valid only while agent lives.
    ComponentMakers m;
    if (with_watcher)
      m.watcher = [this](Agent&) {
        auto w = std::make_shared<RecordingWatcher>();
        watcher = w.get();
        return w;
      };
    if (with_sync)
      m.sync = [this](Agent&) {
        auto s = std::make_shared<RecordingSync>();
        sync = s.get();
        // Sync starts disabled; seeding tests turn it on.
        s->is_enabled = false;
        return s;
      };
    if (with_thumbs)
      m.thumbs = [this](Agent&, const std::string& root) {
        thumbs_root = root;
        auto t = std::make_shared<RecordingThumbs>();
        thumbs = t.get();
        return t;
      };
    agent = std::make_unique<Agent>(settings, "", m);
    // Timestamps written by the database come from clock_text, which tests change to move time.
    agent->db->set_clock([this] { return clock_text; });
    return *agent;
  }

  // A folder standing in for a drive; returns its mount point.
  std::string plug(const std::string& name) { return tmp_.mkdir("Volumes/" + name); }
  // Removing the folder stands in for ejecting the drive.
  void unplug(const std::string& name) {
    std::string cmd_path = volumes_root + "/" + name;
    std::filesystem::remove_all(cmd_path);
  }
  // The id the agent gave a connected drive of that volume name.
  std::string id_of(const std::string& name) {
    // Returns the first connected id whose volume name matches, or an empty string if none does.
    for (const auto& [id, d] : agent->volumes_copy())
      if (d->volume_name == name) return id;
    return "";
  }

  std::vector<Row> rows(const std::string& sql, const Args& args = {}) {
    return agent->db->q(sql, args);
  }
  std::int64_t count(const std::string& sql, const Args& args = {}) {
    auto r = agent->db->one(sql, args);
    // The first column of the first row, or -1 when the query returns no row.
    return r ? r->begin()->get<std::int64_t>() : -1;
  }
  std::vector<Json> outbox(const std::string& tbl) {
    std::vector<Json> out;
    // Ordered by id so the vector follows push order.
    for (const auto& r : rows("SELECT payload FROM outbox WHERE tbl = ? ORDER BY id", {tbl}))
      out.push_back(parse_json(r.at("payload").get<std::string>()));
    return out;
  }
  std::vector<Row> events(const std::string& kind) {
    return rows("SELECT * FROM events WHERE kind = ? ORDER BY id", {kind});
  }
  // Reads the whole log file afresh on each call.
  std::string log_text() { return slurp(tmp_.sub("home/orrery.log")); }

  TempDir tmp_;
  ScopedEnv home_;
  std::string volumes_root;
  std::string thumbs_root;
  // The starting time that tests compare first_seen and last_indexed against.
  std::string clock_text = "2024-05-01T10:00:00+00:00";
  std::shared_ptr<Settings> settings;
  RecordingWatcher* watcher = nullptr;
  RecordingSync* sync = nullptr;
  RecordingThumbs* thumbs = nullptr;
  std::unique_ptr<Agent> agent;
};

}  // namespace orrery::test
