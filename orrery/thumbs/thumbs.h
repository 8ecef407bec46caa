// The thumbnail maker: small JPEG previews (at most 320 px on the longer side) of the photos and
// videos on the drives, kept in the data folder under a key made of the file's name and size,
// so copies of one photo on several drives share one thumbnail, and queued for the cloud.
// Nothing is ever written to a drive: sources are only read, and every decoder runs in a
// process of its own (a few long-lived helpers, replaced when one crashes or overruns its
// time-out), so a broken or hostile file yields no thumbnail and never takes the agent down.
//
// Threads: one `Thumbs` per agent. `queue_file`/`queue_drive` are called from the watcher's
// flush, copy jobs and the index worker; `make` from the "thumbnails" worker and request
// threads; every public operation may be called from any thread. Two makes of one key wait for
// each other, so the ".part" file of one is never spoiled by the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/thumbs/pool.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

// One way of turning a source file into a thumbnail. `make` writes a whole JPEG to `part` and
// reports success; the caller checks it and gives it its final name. Implementations never
// throw for a failure of the tool or the source, and never write beside the source.
class ThumbMaker {
 public:
  virtual ~ThumbMaker() = default;
  // Whether this maker can try a file with this extension (lower case, without the dot).
  virtual bool handles(const std::string& ext) = 0;
  virtual bool make(const std::string& src, const std::string& ext, const std::string& part,
                    double timeout_seconds) = 0;
  // What it is, for the log ("Quick Look", "libvips", ...).
  virtual std::string name() const = 0;
};

// Quick Look: `nice -n 15 qlmanage -t -s 320 -o TMP SRC`, then `sips` to a JPEG of quality 62,
// each run under the time-out; TMP ("orrery-thumb-…" in the system's temporary area) is removed
// afterwards.
std::unique_ptr<ThumbMaker> make_quicklook_maker();
// The extensions the helper program at `helper` can read ("orrery-thumb --probe"); empty when
// it does not run.
std::set<std::string> probe_thumb_helper(const std::string& helper);
// The long-lived helpers (pool.h) of the helper program at `helper`, under `nice`.
std::shared_ptr<HelperPool> make_helper_pool(const std::string& helper);
// Photos (libvips) and camera raw previews (LibRaw) of the extensions `exts`, by the helpers.
std::unique_ptr<ThumbMaker> make_photo_maker(std::shared_ptr<HelperPool> pool,
                                             std::set<std::string> exts);
// Videos: a frame grabbed by `ffmpegthumbnailer` (at `grabber`, under `nice`) into a temporary
// folder, then scaled by the helpers.
std::unique_ptr<ThumbMaker> make_video_maker(std::shared_ptr<HelperPool> pool,
                                             const std::string& grabber);

// The helper program "orrery-thumb": beside the running program, else where this build put it,
// else on PATH; empty when there is none.
std::string find_thumb_helper();
// The first executable of that name on PATH; empty when there is none.
std::string find_on_path(const std::string& name);

// One queued thumbnail.
struct ThumbJob {
  int priority = 1;
  std::int64_t seq = 0;
  std::string path;
  std::string name;
  std::optional<std::int64_t> size;
  std::string key;
};

class Thumbs : public ThumbsComponent {
 public:
  static constexpr int SIZE = 320;
  static constexpr int QUALITY = 62;
  // Priorities: a file just copied by the program, a new file seen by the watcher, after-scan.
  static constexpr int PRIORITY_COPIED = 1;
  static constexpr int PRIORITY_WATCHED = 2;
  static constexpr int PRIORITY_SCAN = 5;

  // Creates `root`. The makers are chosen here: Quick Look when the system is macOS and
  // `qlmanage` is on PATH, then the helper `helper` (find_thumb_helper() when not given; an
  // empty text means none) for photos and, with ffmpegthumbnailer, videos.
  Thumbs(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx, std::string root,
         std::optional<std::string> helper = std::nullopt);
  // Stops the worker and waits for the job it has taken.
  ~Thumbs() override;
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  // thumbs_enabled is on and some maker works on this computer.
  bool available();
  // available() and a maker here handles this name's extension (no point queueing otherwise).
  bool can_make(std::string_view name);
  // "{root}/{key[0:2]}/{key}.jpg"; throws std::invalid_argument for a key that is not valid.
  std::string path_for(const std::string& key) const override;
  // The thumbnail file exists (false for an invalid key).
  bool have(const std::string& key) const;

  // Makes (or finds) the thumbnail of the file at `path`; its path, or nullopt when there is
  // none to be had. `name` defaults to the path's last part, `size` to the file's size.
  std::optional<std::string> make(const std::string& path,
                                  const std::optional<std::string>& name = std::nullopt,
                                  std::optional<std::int64_t> size = std::nullopt,
                                  double timeout_seconds = 25) override;

  // ThumbsComponent.
  void start() override;
  void stop() override;
  void join() override;
  void queue_file(const std::string& path, const std::string& name,
                  std::optional<std::int64_t> size, int priority = PRIORITY_COPIED) override;
  void queue_drive(const DriveRecord& drive) override;

  // True while the copy engine runs any job (an error asking counts as not busy).
  bool busy();
  // The jobs waiting (not the one being made), in the order they will be taken.
  std::vector<ThumbJob> pending_jobs();

  const std::string root;
  // How long held-back after-scan work waits before asking `busy` again (tests shorten it).
  std::atomic<double> hold_back_seconds{5};

 private:
  struct Later {
    bool operator()(const ThumbJob& a, const ThumbJob& b) const {
      return a.priority != b.priority ? a.priority > b.priority : a.seq > b.seq;
    }
  };

  void loop();
  void load_makers();
  // Waits (up to `timeout_seconds`) until no other make of `key` runs and claims it.
  bool claim(const std::string& key, double timeout_seconds);
  void release(const std::string& key);
  // Checks the ".part" file is a whole JPEG and gives it the final name.
  static bool finish(const std::string& part, const std::string& final_path);

  DB& db_;
  std::shared_ptr<Settings> settings_;
  AgentServices& ctx_;
  const std::optional<std::string> helper_arg_;

  // Makers, chosen once (on first use, since asking the helper runs it).
  std::once_flag makers_once_;
  bool mac_ = false;
  bool library_ = false;  // the helper or the video maker works here
  std::vector<std::unique_ptr<ThumbMaker>> makers_;

  // The job queue and the keys in it or being made.
  Mutex mu_;
  CondVar cv_;  // a job was queued, or stop was set
  std::priority_queue<ThumbJob, std::vector<ThumbJob>, Later> q_ GUARDED_BY(mu_);
  std::int64_t seq_ GUARDED_BY(mu_) = 0;
  std::set<std::string> queued_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;

  // Keys being made right now.
  Mutex making_mu_;
  CondVar making_cv_;
  std::set<std::string> making_ GUARDED_BY(making_mu_);

  std::thread worker_;
};

}  // namespace orrery
