/*
 * Turns photos and videos into JPEG thumbnails kept under root, using makers picked once on first
 * use and tried in order until one yields a whole JPEG. Callers either call make directly or queue
 * jobs with queue_file and queue_drive. The worker thread from start pops the priority queue,
 * holds back after-scan jobs while the copy engine is busy, and runs make. queued_ under mu_ keeps
 * a key in the queue at most once until its job ends, and making_ under making_mu_ lets one make
 * per key run at a time.
 */
#include "orrery/thumbs/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "orrery/components/media.h"
#include "orrery/platform/native.h"
#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"

namespace orrery {

Thumbs::Thumbs(DB& db, std::shared_ptr<Settings> settings, AgentServices& ctx,
               std::string root_folder, std::optional<std::string> helper)
    : root(std::move(root_folder)),
      db_(db),
      settings_(std::move(settings)),
      ctx_(ctx),
      helper_arg_(std::move(helper)) {
  make_dirs(root);
}

Thumbs::~Thumbs() {
  // stop must come before join, because the worker only leaves its loop once it sees stop_;
  // joining first would wait forever.
  stop();
  join();
}

void Thumbs::join() {
  if (worker_.joinable()) worker_.join();
}

void Thumbs::load_makers() {
  // The body runs once per object, since probing the helper starts a process. Later callers wait
  // for that first run and then read mac_, library_ and makers_ without a lock.
  std::call_once(makers_once_, [this] {
    mac_ = platform().is_macos() && !find_on_path("qlmanage").empty();
    // Quick Look is pushed first, so on macOS it gets the first try at each file in make and the
    // helper makers only act as a fallback.
    if (mac_) makers_.push_back(make_quicklook_maker());
    const std::string helper = helper_arg_ ? *helper_arg_ : find_thumb_helper();
    if (helper.empty()) return;
    std::set<std::string> exts = probe_thumb_helper(helper);
    // The video maker has the helper scale the grabbed frame, so it is added only when the helper
    // reads jpg and ffmpegthumbnailer is found.
    const bool frames = exts.count("jpg") > 0;
    if (exts.empty()) return;
    std::shared_ptr<HelperPool> pool = make_helper_pool(helper);
    makers_.push_back(make_photo_maker(pool, std::move(exts)));
    library_ = true;
    const std::string grabber = find_on_path("ffmpegthumbnailer");
    if (frames && !grabber.empty()) makers_.push_back(make_video_maker(pool, grabber));
  });
}

bool Thumbs::available() {
  if (!settings_->flag("thumbs_enabled", true)) return false;
  load_makers();
  return mac_ || library_;
}

bool Thumbs::can_make(std::string_view name) {
  if (!is_media(name) || !available()) return false;
  const std::string ext = ext_of(name);
  for (auto& m : makers_)
    if (m->handles(ext)) return true;
  return false;
}

std::string Thumbs::path_for(const std::string& key) const {
  if (!valid_thumb_key(key)) throw std::invalid_argument("not a thumbnail key");
  return root + "/" + key.substr(0, 2) + "/" + key + ".jpg";
}

bool Thumbs::have(const std::string& key) const {
  return valid_thumb_key(key) && path_exists(path_for(key));
}

bool Thumbs::claim(const std::string& key, double timeout_seconds) {
  // A negative time-out counts as zero. The deadline is then now, so a key that another make
  // already holds makes claim fail after one wait.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(timeout_seconds, 0.0)));
  MutexLock lk(making_mu_);
  // The loop covers wakeups from other keys' releases and spurious ones. It gives up only when the
  // deadline has passed and the key is still taken.
  while (making_.count(key))
    if (!making_cv_.wait_until(lk, deadline) && making_.count(key)) return false;
  making_.insert(key);
  return true;
}

void Thumbs::release(const std::string& key) {
  {
    MutexLock lk(making_mu_);
    making_.erase(key);
  }
  making_cv_.notify_all();
}

bool Thumbs::finish(const std::string& part, const std::string& final_path) {
  // A tool that was killed or misbehaved can leave a cut-off file: only a whole JPEG (start and
  // end markers in place) becomes a thumbnail.
  UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  struct stat st;
  // Only a regular file of at least 8 bytes gets past this check, so the 3-byte head read and the
  // 2-byte tail read stay inside it.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) return false;
  unsigned char head[3], tail[2];
  if (::pread(fd.get(), head, 3, 0) != 3 || ::pread(fd.get(), tail, 2, st.st_size - 2) != 2)
    return false;
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF || tail[0] != 0xFF || tail[1] != 0xD9)
    return false;
  fd.reset();
  return ::rename(part.c_str(), final_path.c_str()) == 0;
}

std::optional<std::string> Thumbs::make(const std::string& path,
                                        const std::optional<std::string>& name_arg,
                                        std::optional<std::int64_t> size, double timeout_seconds) {
  // The file's own name picks the decoder; a name given for the key must agree with it.
  const std::string own(base_name(path));
  const std::string name = name_arg ? *name_arg : own;
  if (!can_make(name) || ext_of(name) != ext_of(own)) return std::nullopt;
  if (!size) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    size = st.st_size;
  }
  const std::string key = thumb_key(name, size);
  const std::string final_path = path_for(key);
  // An existing thumbnail is returned before the source is checked, so it is still found after the
  // source file has gone.
  if (path_exists(final_path)) return final_path;
  if (!is_file(path)) return std::nullopt;
  make_dirs(root + "/" + key.substr(0, 2));

  // One make per key at a time: the second finds the first one's thumbnail.
  if (!claim(key, timeout_seconds)) return std::nullopt;
  struct Release {
    Thumbs* self;
    const std::string& key;
    ~Release() { self->release(key); }
  } release_on_exit{this, key};
  // This second check is needed because a make of the same key that held the claim may have just
  // finished this thumbnail.
  if (path_exists(final_path)) return final_path;

  const std::string part = final_path + ".part";
  const std::string ext = ext_of(own);
  bool made = false;
  for (auto& maker : makers_) {
    if (!maker->handles(ext)) continue;
    ::unlink(part.c_str());
    if (maker->make(path, ext, part, timeout_seconds) && finish(part, final_path)) {
      made = true;
      break;
    }
  }
  if (!made) {
    ::unlink(part.c_str());
    return std::nullopt;
  }
  if (settings_->flag("thumbs_upload", true)) {
    try {
      db_.queue_thumb_upload(key);
    } catch (const std::exception&) {
      // Not uploaded then; the thumbnail itself is fine.
    }
  }
  return final_path;
}

void Thumbs::queue_file(const std::string& path, const std::string& name,
                        std::optional<std::int64_t> size, int priority) {
  if (!can_make(name)) return;
  const std::string key = thumb_key(name, size);
  if (have(key)) return;
  {
    MutexLock lk(mu_);
    // A key already queued, or whose job is still running, is not queued again until the worker
    // erases it after make.
    if (!queued_.insert(key).second) return;
    q_.push(ThumbJob{priority, ++seq_, path, name, size, key});
  }
  cv_.notify_all();
}

void Thumbs::queue_drive(const DriveRecord& drive) {
  if (!available() || drive.mount_point.empty()) return;
  const std::int64_t cap = settings_->integer("thumbs_per_scan", 1500);
  if (cap <= 0) return;
  static const std::vector<std::string> media(MEDIA_EXTENSIONS.begin(), MEDIA_EXTENSIONS.end());
  const std::string base = rstrip_char(drive.mount_point, '/');
  std::int64_t n = 0;
  // This asks for cap * 3 files (4500 with the default cap of 1500), so skipped files still leave
  // candidates, and at most cap are queued.
  for (const MediaFile& f : db_.newest_files(drive.id, media, cap * 3)) {
    if (n >= cap) break;
    // Files that have a thumbnail, or that nothing here can preview, leave the cap to others.
    if (have(thumb_key(f.name, f.size)) || !can_make(f.name)) continue;
    queue_file(base + "/" + f.path, f.name, f.size, PRIORITY_SCAN);
    ++n;
  }
}

bool Thumbs::busy() {
  std::shared_ptr<CopyComponent> engine = ctx_.engine();
  if (!engine) return false;
  try {
    return engine->busy();
  } catch (...) {
    return false;
  }
}

std::vector<ThumbJob> Thumbs::pending_jobs() {
  MutexLock lk(mu_);
  auto copy = q_;
  std::vector<ThumbJob> out;
  out.reserve(copy.size());
  for (; !copy.empty(); copy.pop()) out.push_back(copy.top());
  return out;
}

void Thumbs::start() {
  if (worker_.joinable()) return;
  load_makers();
  if (settings_->flag("thumbs_enabled", true)) {
    if (makers_.empty())
      ctx_.log(
          "thumbnails: no previewer here (the orrery-thumb helper is missing or fails); "
          "none will be made");
    else if (!mac_ && find_on_path("ffmpegthumbnailer").empty())
      ctx_.log("thumbnails: ffmpegthumbnailer is missing; videos get none");
  }
  worker_ = std::thread([this] {
    set_thread_name("thumbnails");
    loop();
  });
}

void Thumbs::stop() {
  {
    MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void Thumbs::loop() {
  using seconds = std::chrono::duration<double>;
  while (true) {
    ThumbJob job;
    {
      MutexLock lk(mu_);
      if (stop_) return;
      if (q_.empty()) {
        cv_.wait_for(lk, seconds(2));
        continue;
      }
      // Only after-scan jobs are held back; copied and watched files go ahead even while a copy
      // runs.
      if (q_.top().priority >= PRIORITY_SCAN) {
        lk.unlock();
        const bool held = busy();  // never ask another component under our lock
        lk.lock();
        if (held && !stop_) {
          // After-scan work waits while a copy runs; a copied or watched file that arrives
          // meanwhile goes first rather than queueing behind it.
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 seconds(hold_back_seconds.load()));
          // The wait ends on stop, on a job of higher priority reaching the top, or when the
          // hold-back time ends. The outer loop then asks busy again.
          while (!stop_ && (q_.empty() || q_.top().priority >= PRIORITY_SCAN))
            if (!cv_.wait_until(lk, until)) break;
          continue;
        }
        // The lock was dropped while busy ran, so stop_ and the queue are checked again before the
        // top job is popped.
        if (stop_ || q_.empty()) continue;
      }
      job = q_.top();
      q_.pop();
    }
    try {
      make(job.path, job.name, job.size);
    } catch (const std::exception& e) {
      ctx_.log("thumbnail failed for " + clean_utf8(job.name) + ": " + e.what());
    } catch (...) {
      ctx_.log("thumbnail failed for " + clean_utf8(job.name) + ": unknown error");
    }
    MutexLock lk(mu_);
    // The key leaves queued_ only after make returns or throws, so a key whose make failed can be
    // queued again later.
    queued_.erase(job.key);
  }
}

}  // namespace orrery
