// The ways a thumbnail is made: Apple's Quick Look tools, and on other systems our own helper
// program (libvips, LibRaw; a pool of long-lived processes) with ffmpegthumbnailer for videos.
// Every tool runs in a process of its own, at low priority and under a time-out; temporary
// files go to a fresh folder in the system's temporary area, never beside the source.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "orrery/components/media.h"
#include "orrery/thumbs/thumbs.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// The niceness of every tool: thumbnails must never slow the computer or a copy down.
constexpr int NICENESS = 15;

bool executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The system's temporary area, as the usual variables name it.
std::string temp_area() {
  for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    if (v && *v && is_dir(v)) return v;
  }
  return "/tmp";
}

// A fresh folder "orrery-thumb-…" in the system's temporary area, removed with its content at
// the end (errors ignored).
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = join_path(temp_area(), "orrery-thumb-XXXXXX");
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  explicit operator bool() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class QuickLookMaker : public ThumbMaker {
 public:
  bool handles(const std::string&) override { return true; }

  bool make(const std::string& src, const std::string&, const std::string& part,
            double timeout) override {
    TempFolder tmp;
    if (!tmp) return false;
    const std::string size = std::to_string(Thumbs::SIZE);
    ProcessOptions opts;
    opts.timeout_seconds = timeout;
    ProcessResult ql = run_process({"nice", "-n", std::to_string(NICENESS), "qlmanage", "-t", "-s",
                                    size, "-o", tmp.path(), src},
                                   opts);
    if (!ql.started || ql.timed_out) return false;
    const std::string picture = join_path(tmp.path(), std::string(base_name(src)) + ".png");
    if (!is_file(picture)) return false;
    ProcessResult sips =
        run_process({"sips", "-s", "format", "jpeg", "-s", "formatOptions",
                     std::to_string(Thumbs::QUALITY), "-Z", size, picture, "--out", part},
                    opts);
    return sips.ok() && is_file(part);
  }

  std::string name() const override { return "Quick Look"; }
};

class PhotoMaker : public ThumbMaker {
 public:
  PhotoMaker(std::shared_ptr<HelperPool> pool, std::set<std::string> exts)
      : pool_(std::move(pool)), exts_(std::move(exts)) {}

  bool handles(const std::string& ext) override {
    return PHOTO_EXTENSIONS.count(ext) && exts_.count(ext);
  }

  bool make(const std::string& src, const std::string& ext, const std::string& part,
            double timeout) override {
    return pool_->make(src, ext, part, timeout) && is_file(part);
  }

  std::string name() const override { return "libvips"; }

 private:
  const std::shared_ptr<HelperPool> pool_;
  const std::set<std::string> exts_;
};

class VideoMaker : public ThumbMaker {
 public:
  VideoMaker(std::shared_ptr<HelperPool> pool, std::string grabber)
      : pool_(std::move(pool)), grabber_(std::move(grabber)) {}

  bool handles(const std::string& ext) override { return VIDEO_EXTENSIONS.count(ext) > 0; }

  bool make(const std::string& src, const std::string&, const std::string& part,
            double timeout) override {
    TempFolder tmp;
    if (!tmp) return false;
    // The frame at full size and near-lossless quality ("-s 0 -q 10"): the helper scales it,
    // so a video smaller than a thumbnail is not enlarged.
    const std::string frame = join_path(tmp.path(), "frame.jpg");
    ProcessOptions opts;
    opts.timeout_seconds = timeout;
    opts.nice = NICENESS;
    ProcessResult r =
        run_process({grabber_, "-i", src, "-o", frame, "-s", "0", "-q", "10", "-c", "jpeg"}, opts);
    if (!r.ok() || !is_file(frame)) return false;
    return pool_->make(frame, "jpg", part, timeout) && is_file(part);
  }

  std::string name() const override { return "ffmpegthumbnailer"; }

 private:
  const std::shared_ptr<HelperPool> pool_;
  const std::string grabber_;
};

}  // namespace

std::unique_ptr<ThumbMaker> make_quicklook_maker() {
  return std::make_unique<QuickLookMaker>();
}

std::shared_ptr<HelperPool> make_helper_pool(const std::string& helper) {
  HelperPool::Options options;
  options.nice = NICENESS;
  return std::make_shared<HelperPool>(helper, options);
}

std::unique_ptr<ThumbMaker> make_photo_maker(std::shared_ptr<HelperPool> pool,
                                             std::set<std::string> exts) {
  return std::make_unique<PhotoMaker>(std::move(pool), std::move(exts));
}

std::unique_ptr<ThumbMaker> make_video_maker(std::shared_ptr<HelperPool> pool,
                                             const std::string& grabber) {
  return std::make_unique<VideoMaker>(std::move(pool), grabber);
}

std::set<std::string> probe_thumb_helper(const std::string& helper) {
  ProcessOptions opts;
  opts.timeout_seconds = 15;
  ProcessResult r = run_process({helper, "--probe"}, opts);
  std::set<std::string> exts;
  if (!r.ok()) return exts;
  for (const std::string& word : split(strip(r.out), ' '))
    if (!word.empty()) exts.insert(word);
  return exts;
}

std::string find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  const char* env = std::getenv("PATH");
  for (const std::string& dir : split(env ? env : "/usr/bin:/bin", ':')) {
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (executable_file(candidate)) return candidate;
  }
  return "";
}

std::string find_thumb_helper() {
  const std::string beside = join_path(program_dir(), "orrery-thumb");
  if (executable_file(beside)) return beside;
#ifdef ORRERY_THUMB_HELPER_BUILD
  if (executable_file(ORRERY_THUMB_HELPER_BUILD)) return ORRERY_THUMB_HELPER_BUILD;
#endif
  return find_on_path("orrery-thumb");
}

}  // namespace orrery
