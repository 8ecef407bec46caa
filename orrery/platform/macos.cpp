// macOS: every fact comes from one of Apple's command-line tools, run with a time-out so a hung
// disk cannot hold up the caller.
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "orrery/platform/native.h"
#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

class MacosPlatform final : public Platform {
 public:
  // cap_ bounds every time-out this object sets. Zero or a negative value means no cap.
  explicit MacosPlatform(double cap) : cap_(cap) {}

  bool is_macos() const override { return true; }

  // The exit status is not looked at: diskutil's output is the answer whenever it printed one.
  Json volume_properties(const std::string& mount_point) override {
    // Failure to start, a time-out, empty output or a plist that is not a dictionary all give an
    // empty object, not an error.
    ProcessResult r = run({"diskutil", "info", "-plist", mount_point}, 15);
    if (!r.started || r.timed_out || r.out.empty()) return Json::object();
    std::optional<Json> props = parse_plist(r.out);
    if (!props || !props->is_object()) return Json::object();
    return std::move(*props);
  }

  std::vector<std::string> disk_image_mount_points() override {
    ProcessResult r = run({"hdiutil", "info", "-plist"}, 10);
    // Unlike volume_properties, a failure to run hdiutil or to parse its output throws. A missing
    // or non-array "images" only yields an empty list.
    if (!r.started) throw std::runtime_error("hdiutil: " + r.error);
    if (r.timed_out) throw std::runtime_error("hdiutil: " + r.error);
    std::optional<Json> info = parse_plist(r.out);
    if (!info || !info->is_object()) throw std::runtime_error("hdiutil: unreadable output");
    std::vector<std::string> mounts;
    auto images = info->find("images");
    if (images == info->end() || !images->is_array()) return mounts;
    for (const Json& image : *images) {
      if (!image.is_object()) continue;
      auto entities = image.find("system-entities");
      if (entities == image.end() || !entities->is_array()) continue;
      for (const Json& entity : *entities) {
        if (!entity.is_object()) continue;
        auto mp = entity.find("mount-point");
        // Entities with no mount point, or with an empty one, are skipped.
        if (mp != entity.end() && mp->is_string() && !mp->get_ref<const std::string&>().empty())
          mounts.push_back(mp->get<std::string>());
      }
    }
    return mounts;
  }

  bool set_hidden(const std::string& path) override {
    // True means only that chflags started; its exit status is ignored.
    return run({"chflags", "hidden", path}, 15).started;
  }

  std::optional<std::string> platform_uuid() override {
    ProcessResult r = run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, 5);
    if (!r.ok()) return std::nullopt;
    for (const std::string& line : split(r.out, '\n')) {
      if (line.find("IOPlatformUUID") == std::string::npos) continue;
      // Takes the text between the last two double quotes of the first line naming IOPlatformUUID.
      // For example, "IOPlatformUUID" = "ABC" yields ABC.
      size_t last = line.rfind('"');
      if (last == std::string::npos || last == 0) return std::nullopt;
      size_t before = line.rfind('"', last - 1);
      if (before == std::string::npos) return std::nullopt;
      std::string uuid = clean_utf8(line.substr(before + 1, last - before - 1));
      if (uuid.empty()) return std::nullopt;
      return uuid;
    }
    return std::nullopt;
  }

  // scutil prints a complaint and exits non-zero when the name is not set; that is no name.
  std::optional<std::string> computer_name() override {
    ProcessResult r = run({"scutil", "--get", "ComputerName"}, 5);
    if (!r.ok()) return std::nullopt;
    // Output that is empty after cleaning and stripping counts as no name.
    std::string name = strip(clean_utf8(r.out));
    if (name.empty()) return std::nullopt;
    return name;
  }

  std::string default_volumes_root() const override { return "/Volumes"; }

  std::string data_dir() const override {
    return join_path(home_dir(), "Library/Application Support/Orrery");
  }

  std::string internal_filesystem() const override { return "APFS"; }

  // Finder shows it; nobody waits for `open` to finish. The thread may outlive this object.
  bool reveal(const std::string& path) override {
    ProcessOptions o;
    // Thirty seconds unless cap_ is smaller. The options are copied into the thread, and the
    // result of open is discarded.
    o.timeout_seconds = timeout(30);
    std::thread([path, o] {
      set_thread_name("reveal");
      run_process({"open", "-R", path}, o);
    }).detach();
    return true;
  }

 private:
  // With cap_ 10, timeout(30) gives 10 and timeout(5) gives 5. With cap_ 0, timeout(30) stays 30.
  double timeout(double seconds) const { return cap_ > 0 ? std::min(seconds, cap_) : seconds; }

  ProcessResult run(const std::vector<std::string>& argv, double seconds) const {
    ProcessOptions o;
    o.timeout_seconds = timeout(seconds);
    return run_process(argv, o);
  }

  const double cap_;
};

}  // namespace

// The cap is passed to the object unchanged and applies to every command it runs.
std::unique_ptr<Platform> make_macos_platform(double timeout_cap_seconds) {
  return std::make_unique<MacosPlatform>(timeout_cap_seconds);
}

}  // namespace orrery
