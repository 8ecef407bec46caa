// The agent's construction, start-up sequence and its tidying steps, settings changes, shutdown
// and the small services it gives the components.
#include <chrono>
#include <set>
#include <unordered_set>

#include "orrery/agent/agent.h"
#include "orrery/drives/drives.h"
#include "orrery/indexer/indexer.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

// Error text given to every copy job that start-up closes as failed. Jobs in "detected" mode keep
// their status and never get this text.
constexpr const char* kInterrupted =
    "Stopped when CORVIDA closed or the Mac restarted. Files already copied were kept \xe2\x80\x94 "
    "use Retry.";

}  // namespace

// The agent as its components see it: forwards to the agent.
class Agent::Services : public AgentServices {
 public:
  // Holds only a reference to the agent. The agent makes this object in its initialiser list,
  // before any component, and declares it ahead of the components, so it is destroyed after them.
  explicit Services(Agent& agent) : a_(agent) {}
  const std::string& machine_id() const override { return a_.machine_id; }
  const std::string& machine_name() const override { return a_.machine_name; }
  const std::string& operator_name() const override { return a_.operator_name; }
  void log(std::string_view message) override { a_.log(message); }
  std::string drive_name(const DriveRecord& drive) override { return a_.drive_name(drive); }
  Snapshot volumes_snapshot() override { return a_.volumes_snapshot(); }
  void request_index(const std::string& drive_id) override {
    // Queues the drive only when its id is not already in `queued`, so repeated requests from a
    // component add nothing while a run is pending.
    if (!a_.queued_copy().count(drive_id)) a_._queue_index(drive_id);
  }
  void ignore_path(const std::string& path, bool on) override { a_.watcher_ignore(path, on); }
  std::shared_ptr<ThumbsComponent> thumbs() override { return a_.thumbs; }
  std::shared_ptr<CopyComponent> engine() override { return a_.engine; }
  std::shared_ptr<WatcherComponent> watcher() override { return a_.watcher; }

 private:
  Agent& a_;
};

// The given settings are used only when non-null and their snapshot is non-empty; otherwise they
// are loaded from the data folder. For example, a Settings passed in with an empty snapshot is
// dropped in favour of load("").
Agent::Agent(std::shared_ptr<Settings> settings, const std::string& db_file, ComponentMakers makers)
    : services_(std::make_unique<Services>(*this)) {
  std::vector<std::string> warnings;
  if (settings && !settings->snapshot().empty())
    cfg = std::move(settings);
  else
    cfg = load("", &warnings);
  try {
    // A failure here is swallowed so construction goes on.
    make_dirs(app_dir(), 0700);
  } catch (const std::exception&) {
    // The log falls back to standard error and the database reports its own failure.
  }
  db = std::make_unique<DB>(db_file.empty() ? db_path() : db_file);
  machine_id = orrery::machine_id();
  machine_name = orrery::machine_name();
  operator_name = orrery::operator_name();
  // The warnings collected by load() are logged only once the logger exists. The sink then sends
  // any later settings warnings to the same log.
  logger_ = std::make_unique<Logger>(log_path());
  cfg->set_warning_sink([this](const std::string& line) { log(line); });
  for (const auto& w : warnings) log(w);
  seconds_clock = steady_seconds;

  // Built after machine_id and machine_name are set, because it takes both.
  internal = std::make_shared<DriveRecord>(internal_drive(*cfg, machine_id, machine_name));

  // Makers run in the order watcher, engine, sync, thumbs, scrub. Each one sees cfg, db, the
  // machine identity and `internal` already set, and the components made before it.
  if (makers.watcher) watcher = makers.watcher(*this);
  if (makers.engine) engine = makers.engine(*this);
  if (makers.sync) sync = makers.sync(*this);
  if (makers.thumbs) {
    std::string root = app_dir() + "/thumbs";
    thumbs = makers.thumbs(*this, root);
  }
  if (makers.scrub) scrub = makers.scrub(*this);
}

Agent::~Agent() {
  // The settings may outlive the agent (their creator holds them too).
  cfg->set_warning_sink(nullptr);
  stop.set();
  { std::lock_guard lk(state_mu); }
  index_cv.notify_all();
  run_end_cv.notify_all();
  // The agent's own threads are joined before scrub and thumbs are stopped and joined.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (scrub) {
    scrub->stop();
    scrub->join();
  }
  // The thumbnail worker asks the copy engine whether it is busy, and the engine is destroyed
  // first: the worker must have ended by then.
  if (thumbs) {
    thumbs->stop();
    thumbs->join();
  }
}

AgentServices& Agent::services() {
  return *services_;
}

void Agent::start_thread(const char* name, void (Agent::*body)()) {
  // An exception escaping a std::thread body would call std::terminate, so it is caught and logged
  // under the thread's name, and only that thread ends.
  threads_.emplace_back([this, name, body] {
    set_thread_name(name);
    try {
      (this->*body)();
    } catch (const std::exception& e) {
      log(std::string(name) + " stopped: " + describe_error(e));
    }
  });
}

void Agent::start() {
  starting = true;
  try {
    // The database steps and the clean-ups run before any component or agent thread starts, so
    // nothing else touches the catalogue meanwhile.
    db->upgrade();
    db->reset_mounts();
    _purge_skipped();
    _remove_duplicate_drives();
    _check_cloud_target();
    if (sync && sync->has_loop()) {
      try {
        // A failure here is only logged; start-up goes on.
        sync->retry_stuck();
      } catch (const std::exception& e) {
        log(std::string("retry stuck failed: ") + e.what());
      }
    }
    if (watcher) watcher->start();
    if (sync && sync->has_loop()) sync->start();
    if (thumbs) thumbs->start();
    if (scrub) scrub->start();

    DriveRecord me;
    const std::string now = db->now();
    {
      // The internal record is copied under the lock because its label can change in place. The
      // database writes below run on the copy, outside the lock.
      std::lock_guard lk(state_mu);
      internal->last_seen = now;
      me = *internal;
    }
    db->upsert_drive(me);
    db->push_drive(me.id, machine_id);

    auto roots = internal_roots();
    // The internal disk is watched and queued only when at least one configured path is an
    // existing directory.
    if (!roots.empty()) {
      if (watcher) watcher->watch(internal, roots);
      _queue_index(internal->id);
    }

    start_thread("indexer", &Agent::_index_worker);
    start_thread("volumes", &Agent::_poll_volumes);
    _finish_interrupted_jobs();
    start_thread("dedupe", &Agent::_cloud_dedupe);
    db->event("agent_start", "CORVIDA started on " + machine_name, std::nullopt, std::nullopt,
              std::nullopt, machine_name);
    // Cleared before the search index is built, so a slow or failing build does not keep the
    // starting state.
    starting = false;
    // The search's index last: searches scan the catalogue until it is there.
    try {
      db->build_search_index();
    } catch (const std::exception& e) {
      log("search index failed: " + describe_error(e));
    }
  } catch (const std::exception& e) {
    // The control panel keeps showing the starting state; the log says why.
    log("start-up failed: " + describe_error(e));
  }
}

void Agent::shutdown() {
  if (watcher) {
    try {
      // Bursts are closed before `stop` is set. Every watcher call swallows its own exception, so
      // the later stop calls still run.
      watcher->close_bursts();
    } catch (...) {
    }
  }
  // Nothing is joined here; the destructor joins the agent's threads.
  stop.set();
  { std::lock_guard lk(state_mu); }
  index_cv.notify_all();
  run_end_cv.notify_all();
  if (sync) sync->stop();
  if (thumbs) thumbs->stop();
  if (scrub) scrub->stop();
  if (watcher) {
    try {
      watcher->stop();
    } catch (...) {
    }
    try {
      watcher->stop_observer();
    } catch (...) {
    }
  }
}

void Agent::update_config(const Json& changes) {
  cfg->update(changes);
  // The cloud target is rechecked on every change, whichever keys changed.
  _check_cloud_target();
  if (sync && sync->has_loop()) sync->wake();
  if (changes.is_object() && changes.contains("internal_paths")) {
    // Unwatched first, so paths removed from the list stop being watched. For example, changes
    // {"internal_paths": []} unwatch the internal disk and neither rewatch nor queue it.
    if (watcher) watcher->unwatch(internal->id);
    auto roots = internal_roots();
    if (!roots.empty()) {
      if (watcher) watcher->watch(internal, roots);
      _queue_index(internal->id);
    }
  }
}

void Agent::log(std::string_view message) {
  if (logger_) logger_->log(message);
}

std::pair<std::vector<std::shared_ptr<DriveRecord>>, std::shared_ptr<DriveRecord>>
Agent::volumes_snapshot() {
  std::vector<std::shared_ptr<DriveRecord>> out;
  std::lock_guard lk(state_mu);
  // Only the shared pointers are copied. The records stay shared and their labels may change after
  // the lock is released.
  out.reserve(volumes.size());
  for (const auto& [id, rec] : volumes) out.push_back(rec);
  return {out, internal};
}

void Agent::watcher_ignore(const std::string& path, bool on) {
  // The path is resolved with real_path before it reaches the watcher.
  std::string root = real_path(path);
  if (watcher) watcher->set_ignored(root, on);
}

std::map<std::string, std::shared_ptr<DriveRecord>> Agent::volumes_copy() {
  std::lock_guard lk(state_mu);
  // Each *_copy returns a copy of one container taken under state_mu. For `volumes` that copies
  // pointers, not records.
  return volumes;
}
std::map<std::string, std::int64_t> Agent::indexing_copy() {
  std::lock_guard lk(state_mu);
  return indexing;
}
std::map<std::string, std::string> Agent::stage_copy() {
  std::lock_guard lk(state_mu);
  return stage;
}
std::map<std::string, Problem> Agent::problems_copy() {
  std::lock_guard lk(state_mu);
  return problems;
}
std::set<std::string> Agent::queued_copy() {
  std::lock_guard lk(state_mu);
  return queued;
}
std::set<std::string> Agent::removing_copy() {
  std::lock_guard lk(state_mu);
  return removing;
}

bool Agent::cloud_enabled() {
  return sync && sync->enabled();
}

std::vector<std::string> Agent::internal_roots() {
  std::vector<std::string> roots;
  for (const auto& p : cfg->texts("internal_paths"))
    if (is_dir(p)) roots.push_back(p);
  return roots;
}

void Agent::_check_cloud_target() {
  // The URL is compared after trimming whitespace and trailing '/', so " host/ " and "host" count
  // as the same target.
  if (!cloud_enabled()) return;
  std::string url = rstrip_char(strip(cfg->text("cloud_url")), '/');
  if (cfg->flag("cloud_resend")) {
    // cloud_resend is a one-shot request: everything is marked dirty, then the flag is saved as
    // false.
    sync->mark_everything_dirty();
    cfg->update({{"cloud_resend", false}});
  }
  Json synced = cfg->get("cloud_synced_url");
  // A missing or non-string recorded URL also counts as a change. That marks everything dirty once
  // and records the current URL.
  if (!synced.is_string() || synced.get<std::string>() != url) {
    sync->mark_everything_dirty();
    cfg->update({{"cloud_synced_url", url}});
  }
}

void Agent::_purge_skipped() {
  try {
    // Built once from a snapshot: no settings lock under the database lock, no copy per row.
    const SkipRules rules(*cfg);
    std::vector<std::pair<std::string, std::string>> junk;  // (drive id, path)
    db->each_file([&](std::string_view drive, std::string_view path, std::string_view name) {
      if (rules.in_skipped_dir(path) || rules.should_skip(name))
        junk.emplace_back(std::string(drive), std::string(path));
    });
    if (junk.empty()) return;
    std::vector<std::string> drives;
    std::unordered_set<std::string> seen;
    // Collects each drive once, in first-seen order, so each drive's totals are refreshed only
    // once after the purge.
    for (const auto& [drive, path] : junk)
      if (seen.insert(drive).second) drives.push_back(drive);
    db->purge_files(junk);
    for (const auto& d : drives) db->refresh_drive_totals(d);
    log("removed " + std::to_string(junk.size()) + " cache/junk files from the database");
  } catch (const std::exception& e) {
    // A failure is logged and start-up continues.
    log(std::string("purge failed: ") + e.what());
  }
}

void Agent::_remove_temporaries(const JobRecord& job) {
  // The copy's unfinished files: "." + name + "." + job id + ".dbpart", nothing else.
  const std::string suffix = "." + job.id + ".dbpart";
  std::size_t removed = 0;
  for (const auto& dest : job.dest_paths) {
    removed += remove_files_below(dest, [&](std::string_view name) {
      // The size test needs at least one character between the leading '.' and the suffix, so
      // ".j7.dbpart" alone does not match. The counts from every destination are summed.
      return name.size() > suffix.size() + 1 && name.front() == '.' &&
             name.substr(name.size() - suffix.size()) == suffix;
    });
  }
  if (removed) log("removed " + std::to_string(removed) + " unfinished file(s) of " + job.id);
}

void Agent::_finish_interrupted_jobs() {
  try {
    auto jobs = db->unfinished_jobs();
    for (JobRecord& job : jobs) {
      // Every leftover job gets a finish time and loses its current file, whatever its mode.
      job.finished_at = db->now();
      job.current_file = std::nullopt;
      if (job.mode == "detected") {
        // Detected jobs are closed as "detected", with no error text and no file removal.
        job.status = "detected";
      } else {
        job.status = "failed";
        job.error = kInterrupted;
        _remove_temporaries(job);
      }
      // An exception on one job stops the loop; the remaining jobs stay unfinished until the next
      // start.
      db->save_job(job, machine_id, machine_name);
    }
    if (!jobs.empty())
      log("closed " + std::to_string(jobs.size()) + " job(s) left over from the last run");
  } catch (const std::exception& e) {
    log(std::string("could not tidy old jobs: ") + e.what());
  }
}

}  // namespace orrery
