/*
 * Finds the data folder's files, builds the default settings, and loads the settings file by
 * laying its well-typed values over those defaults and merging the ignore lists. load() returns a
 * Settings whose typed reads go through get() and typed(), which put the default in place of a
 * value of the wrong kind and report each such key once through the warning sink. Every write
 * (update, change, save) holds mu_ and calls save_locked, which first keeps a damaged file under a
 * second name when load flagged one, then writes the whole map through save(): temporary file,
 * fsync, rename.
 */
#include "orrery/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"
#include "orrery/util/uuid.h"

namespace orrery {
namespace {

// The lists whose defaults a settings file can only add to.
const char* const kMergedLists[] = {"ignore_names", "ignore_prefixes", "ignore_dirs",
                                    "ignore_dir_suffixes", "ignore_volumes"};

// Swaps the extension: "/d/config.json" becomes "/d/config.tmp"; with no dot, or a dot just after
// the slash as in "/d/.orrery", ".tmp" is appended instead ("/d/.orrery.tmp").
std::string tmp_path_for(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

// Whether a loaded value may stand where the default has `def`.
bool same_kind(const Json& def, const Json& v) {
  if (def.is_string()) return v.is_string();
  if (def.is_array()) return v.is_array();
  if (def.is_boolean()) return v.is_boolean();
  if (def.is_number_integer()) return v.is_number_integer();
  return true;
}

const char* kind_name(const Json& v) {
  // The order matters: whole numbers are tested before numbers in general, so 8 reads "a whole
  // number" and 8.5 "a number".
  if (v.is_string()) return "text";
  if (v.is_array()) return "a list";
  if (v.is_boolean()) return "true or false";
  if (v.is_number_integer()) return "a whole number";
  if (v.is_number()) return "a number";
  if (v.is_object()) return "an object";
  return "a value";
}

std::string strip_url(std::string_view s) {
  return rstrip_char(strip(s), '/');
}

}  // namespace

std::string app_dir() {
  return platform().data_dir();
}
std::string config_path() {
  return app_dir() + "/config.json";
}
std::string db_path() {
  return app_dir() + "/orrery.sqlite";
}
std::string log_path() {
  return app_dir() + "/orrery.log";
}

std::string service_url_in(const std::string& dir) {
  try {
    std::string content = strip(read_file(dir + "/service.txt"));
    // A missing or unreadable file lands in the catch below and gives "", just as an empty file or
    // one starting with "#" does.
    if (content.empty() || content[0] == '#') return "";
    return rstrip_char(content, '/');
  } catch (const std::exception&) {
    return "";
  }
}

std::string _service_url() {
  const char* env = std::getenv("ORRERY_CLOUD");
  // An empty $ORRERY_CLOUD counts as unset and falls through to service.txt.
  if (env && *env) return strip_url(env);
  return service_url_in(program_dir());
}

const std::string& cloud_url_default() {
  // A function-local static is initialised once, even when threads race, so a change to the
  // environment after the first call is not seen.
  static const std::string url = _service_url();
  return url;
}

Json defaults() {
  Json d = Json::object();
  d["cloud_url"] = cloud_url_default();
  d["cloud_token"] = "";
  d["cloud_email"] = "";
  d["cloud_team"] = "";
  d["volumes_root"] = platform().default_volumes_root();
  d["internal_paths"] = Json::array();
  d["removed_drives"] = Json::array();
  d["ignore_volumes"] = {"Macintosh HD", "Preboot", "Recovery",
                         "VM",           "Update",  "com.apple.TimeMachine.localsnapshots",
                         "Time Machine"};
  d["ignore_names"] = {".DS_Store",    ".Spotlight-V100", ".fseventsd",
                       ".Trashes",     ".TemporaryItems", ".DocumentRevisions-V100",
                       ".orrery.json", "$RECYCLE.BIN",    "System Volume Information",
                       ".apdisk"};
  d["ignore_prefixes"] = {"._"};
  // The freedesktop Trash at a drive's top (".Trash-1000", ".Trash/1000") plays the part of
  // macOS's ".Trashes": its contents are not files of the drive.
  if (!platform().is_macos()) d["ignore_prefixes"].push_back(".Trash");
  d["ignore_dirs"] = {"CacheClip",
                      "Render Files",
                      "Transcoded Media",
                      "Analysis Files",
                      "Peaks Data",
                      "Thumbnail Media",
                      "Proxy Generator Data",
                      ".gallery",
                      "OptimizedMedia",
                      "Media Cache",
                      "Media Cache Files",
                      "Adobe Premiere Pro Audio Previews",
                      "Adobe Premiere Pro Video Previews",
                      "Auto-Save",
                      ".Spotlight-V100",
                      ".fseventsd"};
  d["ignore_dir_suffixes"] = {".lrdata", ".fcpcache"};
  d["thumbs_enabled"] = true;
  d["thumbs_upload"] = true;
  d["thumbs_per_scan"] = 1500;
  d["verify_copies"] = true;
  d["scrub_on_plug"] = true;
  d["copy_chunk_mb"] = 8;
  d["card_types"] = {"CV", "CP", "TV", "TP"};
  d["offload_root_folder"] = "Weddings";
  d["offload_destinations"] = Json::array();
  d["port"] = 8770;
  d["reindex_hours"] = 24;
  d["safe_copies"] = 2;
  d["write_mhl"] = false;
  return d;
}

Settings::Settings(Json values, std::string path)
    : values_(std::move(values)), path_(std::move(path)) {}

// A copy is returned so the caller holds nothing inside the map once the lock is released.
Json Settings::get(std::string_view key) const {
  MutexLock g(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? Json(nullptr) : *it;
}

Json Settings::snapshot() const {
  MutexLock g(mu_);
  return values_;
}

Json Settings::typed(std::string_view key, const Json& v, bool (*want)(const Json&)) const {
  // A null value goes back unchanged, so the typed readers then use their fallback without any
  // warning.
  if (v.is_null() || want(v)) return v;
  Json def = nullptr;
  if (key != "cloud_url") {
    const Json d = defaults();
    if (auto it = d.find(key); it != d.end() && want(*it)) def = *it;
  } else {
    // The cloud address comes straight from the cached default rather than from a fresh defaults
    // table.
    def = cloud_url_default();
  }
  std::function<void(const std::string&)> sink;
  {
    MutexLock g(mu_);
    // Already reported: the default is returned silently. update() erases the key from warned_, so
    // a new wrong value is reported again.
    if (std::find(warned_.begin(), warned_.end(), key) != warned_.end()) return def;
    warned_.emplace_back(key);
    // The sink is copied under the lock so it can be called after release, and a concurrent
    // set_warning_sink cannot change it mid-call.
    sink = sink_;
  }
  // Outside the lock: the sink writes the agent's log.
  if (sink)
    sink("settings: '" + std::string(key) + "' is " + kind_name(v) + " where " +
         (def.is_null() ? std::string("another kind") : std::string(kind_name(def))) +
         " belongs; using the default");
  return def;
}

std::string Settings::text(std::string_view key, const std::string& fallback) const {
  Json v = typed(key, get(key), [](const Json& j) { return j.is_string(); });
  return v.is_string() ? v.get<std::string>() : fallback;
}

bool Settings::flag(std::string_view key, bool fallback) const {
  Json v = typed(key, get(key), [](const Json& j) { return j.is_boolean(); });
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::int64_t Settings::integer(std::string_view key, std::int64_t fallback) const {
  // For example "port" stored as the text "8770": the check fails, typed returns the default 8770,
  // and the key is reported once.
  Json v = typed(key, get(key), [](const Json& j) { return j.is_number_integer(); });
  return v.is_number_integer() ? v.get<std::int64_t>() : fallback;
}

std::vector<std::string> Settings::texts(std::string_view key) const {
  std::vector<std::string> out;
  Json v = typed(key, get(key), [](const Json& j) { return j.is_array(); });
  if (!v.is_array()) return out;
  // Entries that are not text are dropped: ["a", 3] gives just "a".
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void Settings::set_warning_sink(std::function<void(const std::string&)> sink) {
  MutexLock g(mu_);
  sink_ = std::move(sink);
}

void Settings::update(const Json& changes) {
  MutexLock g(mu_);
  for (const auto& [k, v] : changes.items()) {
    values_[k] = v;
    std::erase(warned_, k);  // a new value of the wrong type is reported again
  }
  save_locked();
}

void Settings::change(const std::function<void(Json&)>& edit) {
  MutexLock g(mu_);
  // `edit` runs with mu_ held, so calling back into this Settings from it would try to take mu_
  // again.
  edit(values_);
  save_locked();
}

void Settings::save() const {
  MutexLock g(mu_);
  save_locked();
}

void Settings::keep_damaged_file() {
  MutexLock g(mu_);
  keep_damaged_ = true;
}

void Settings::save_locked() const {
  if (keep_damaged_) {
    // A second name for the damaged file, never replacing one kept earlier: the save below then
    // replaces only the name config.json. It may hold the sign-in, the folders and the removed
    // drives the user still wants back.
    for (int n = 1; n < 1000; ++n) {
      // n = 1 gives "config.json.damaged", n = 2 "config.json.damaged-2", and so on.
      const std::string kept = path_ + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
      // A hard link adds a second name without copying; EEXIST moves on to the next number.
      if (::link(path_.c_str(), kept.c_str()) == 0) {
        ::chmod(kept.c_str(), 0600);  // it may hold the cloud token
        break;
      }
      // The file is gone: there is nothing to keep, and the save goes ahead.
      if (errno == ENOENT) break;
      // The throw leaves keep_damaged_ set and skips the save, so the damaged file keeps its name
      // and the next save tries again.
      if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), kept);
    }
    // Reached after success, ENOENT or 999 taken names; in each of these cases the save below
    // replaces the file at path_.
    keep_damaged_ = false;
  }
  orrery::save(values_, path_);
}

void save(const Json& values, const std::string& path) {
  make_dirs(dir_name(path), 0700);
  const std::string text = dump_json_indented(values, 2);
  const std::string tmp = tmp_path_for(path);
  // O_NOFOLLOW refuses a symbolic link at the temporary name; O_TRUNC clears what an earlier
  // attempt left.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), tmp);
  auto fail = [&](const std::string& what) {
    // errno is captured before close and unlink can change it, and the partial temporary file is
    // removed before the throw.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what);
  };
  // The file may be left from an earlier attempt with other bits: the token is in it.
  if (::fchmod(fd, 0600) != 0) fail(tmp);
  if (!write_all(fd, text)) fail(tmp);
  // Flushed before the rename, so a power cut cannot leave an empty settings file behind.
  if (::fsync(fd) != 0) fail(tmp);
  // A failing close can report a write the kernel had deferred, so it counts as a failed save.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), tmp);
  }
  // The temporary file sits in the same folder, so the rename swaps the file in one step, and
  // readers see either the old settings or the new ones.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path);
  }
}

std::shared_ptr<Settings> load(const std::string& given_path, std::vector<std::string>* warnings) {
  const std::string path = given_path.empty() ? config_path() : given_path;
  make_dirs(dir_name(path), 0700);
  Json values = defaults();
  const Json defs = values;

  struct stat st {};
  // Only a missing file counts as a first run; any other lstat failure falls through to read_file,
  // which reports the real problem.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The defaults are written at once, so the file exists on disk from the first run.
    save(values, path);
    return std::make_shared<Settings>(std::move(values), path);
  }

  Json loaded;
  std::string problem;
  try {
    loaded = parse_json(read_file(path));
    // Valid JSON that is not an object, such as [] or 5, is refused like a file that does not
    // parse.
    if (!loaded.is_object()) problem = "it does not hold a JSON object";
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    // The defaults serve until the file is mended; the file is kept aside at the next save.
    if (warnings)
      warnings->push_back("settings: " + path + " cannot be used (" + problem +
                          "); using the defaults, and keeping it as " + path +
                          ".damaged when the settings are next saved");
    auto settings = std::make_shared<Settings>(std::move(values), path);
    settings->keep_damaged_file();
    return settings;
  }
  if (loaded.is_object()) {
    for (auto& [key, value] : loaded.items()) {
      auto def = defs.find(key);
      // A known key with null or a wrong-kind value keeps its default (null silently); keys
      // missing from the defaults are copied whatever their kind.
      if (def != defs.end() && (value.is_null() || !same_kind(*def, value))) {
        if (!value.is_null() && warnings)
          warnings->push_back("settings: '" + key + "' in " + path + " is not " + kind_name(*def) +
                              "; using the default");
        continue;
      }
      values[key] = value;
    }
    // Defaults come first, then loaded entries; duplicates and non-text are dropped. [".lrdata",
    // ".fcpcache"] with a loaded [".fcpcache", ".cache", 7] gives [".lrdata", ".fcpcache",
    // ".cache"]. This overwrites what the loop above copied.
    for (const char* key : kMergedLists) {
      Json merged = Json::array();
      auto add = [&](const Json& e) {
        if (!e.is_string()) return;
        for (const auto& m : merged)
          if (m == e) return;
        merged.push_back(e);
      };
      for (const auto& e : defs[key]) add(e);
      auto it = loaded.find(key);
      if (it != loaded.end() && it->is_array())
        for (const auto& e : *it) add(e);
      values[key] = merged;
    }
  }
  return std::make_shared<Settings>(std::move(values), path);
}

std::string machine_id() {
  if (auto id = platform().platform_uuid(); id && !id->empty()) return *id;
  // A version-5 UUID depends only on its input, so the fallback stays the same while the host name
  // does.
  return uuid5_dns(host_name());
}

std::string machine_name() {
  if (auto name = platform().computer_name(); name && !name->empty()) return *name;
  return host_name();
}

std::string operator_name() {
  std::string name = login_name();
  // An empty login name reads as "unknown".
  return name.empty() ? "unknown" : name;
}

}  // namespace orrery
