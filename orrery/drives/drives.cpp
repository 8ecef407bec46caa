#include "orrery/drives/drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {
namespace {

// A marker is a few hundred bytes; anything far larger is not ours and not worth reading.
constexpr off_t kMaxMarkerBytes = 64 * 1024;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::optional<std::int64_t> integer_of(const Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A size property when present and not zero.
std::optional<std::int64_t> size_of(const Json& info, const char* key) {
  auto v = integer_of(info, key);
  if (v && *v == 0) return std::nullopt;
  return v;
}

std::string text_of(const Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool is_true(const Json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_boolean() && it->get<bool>();
}

// real_path, or the path as it is when resolving fails (a link removed under us).
std::string resolved(const std::string& path) {
  try {
    return real_path(path);
  } catch (const std::exception&) {
    return path;
  }
}

struct DiskImageCache {
  Mutex mu;
  std::set<std::string> mounts GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> filled GUARDED_BY(mu);
};

DiskImageCache& image_cache() {
  static DiskImageCache cache;
  return cache;
}

}  // namespace

// Read once, when the program starts.
std::int64_t CARD_MAX_BYTES = card_max_from_env();

std::int64_t card_max_from_env() {
  const char* env = std::getenv("ORRERY_CARD_MAX");
  if (!env) return DEFAULT_CARD_MAX_BYTES;
  // Plain ASCII trimming: this runs during static initialisation, before other modules' tables.
  std::string s = env;
  const char* space = " \t\n\r\f\v";
  s.erase(0, s.find_first_not_of(space));
  s.erase(s.find_last_not_of(space) + 1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return DEFAULT_CARD_MAX_BYTES;
  std::int64_t value = 0;
  for (char c : s) {
    if (value > (INT64_MAX - (c - '0')) / 10) return DEFAULT_CARD_MAX_BYTES;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_drive_id(std::string_view id) {
  constexpr std::string_view prefix = "drv-";
  if (id.size() <= prefix.size() || id.size() > prefix.size() + 18 || id.substr(0, 4) != prefix)
    return false;
  for (char c : id.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::string stable_id(const std::string& volume_name, std::optional<std::int64_t> total_bytes) {
  // Round half to even, as the default floating-point rounding mode does.
  const double gigabytes = std::nearbyint(static_cast<double>(total_bytes.value_or(0)) / 1e9);
  const std::string input = volume_name + "|" + std::to_string(static_cast<long long>(gigabytes));
  return "n" + sha1_hex(input).substr(0, 17);
}

Json _diskutil(const std::string& mount_point) {
  try {
    Json info = platform().volume_properties(mount_point);
    return info.is_object() ? info : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::set<std::string> disk_image_mounts() {
  using clock = std::chrono::steady_clock;
  DiskImageCache& cache = image_cache();
  {
    MutexLock lock(cache.mu);
    // A monotonic clock: a wall clock set back would keep a stale set for as long as the jump.
    if (cache.filled && clock::now() - *cache.filled < std::chrono::seconds(3)) return cache.mounts;
  }
  // The tool runs without the lock held.
  std::set<std::string> found;
  try {
    for (const std::string& mp : platform().disk_image_mount_points())
      if (!mp.empty()) found.insert(resolved(mp));
  } catch (const std::exception&) {
    // What was gathered (nothing) is kept like a good answer.
  }
  MutexLock lock(cache.mu);
  cache.mounts = found;
  cache.filled = clock::now();
  return found;
}

void clear_disk_image_cache() {
  DiskImageCache& cache = image_cache();
  MutexLock lock(cache.mu);
  cache.mounts.clear();
  cache.filled.reset();
}

bool is_disk_image(const std::string& mount_point, const Json& info) {
  if (disk_image_mounts().count(resolved(mount_point))) return true;
  return info.is_object() && unicode_lower(text_of(info, "BusProtocol")) == "disk image";
}

bool looks_like_card(const std::string& mount_point, std::optional<std::int64_t> total_bytes) {
  const bool card_layout = is_dir(join_path(mount_point, "DCIM")) ||
                           is_dir(join_path(mount_point, "PRIVATE/M4ROOT")) ||
                           is_dir(join_path(mount_point, "PRIVATE/AVCHD"));
  return card_layout && total_bytes.value_or(0) <= CARD_MAX_BYTES;
}

Json _read_marker(const std::string& mount_point) {
  const std::string path = join_path(mount_point, MARKER);
  // Not through a link, and never blocking on a device or pipe put there under that name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxMarkerBytes)
    return nullptr;
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxMarkerBytes)) return nullptr;
  }
  return parse_marker(text);
}

Json parse_marker(std::string_view text) {
  if (!is_valid_utf8(text)) return nullptr;
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool _write_marker(const std::string& mount_point, const DriveRecord& drive) {
  const std::string path = join_path(mount_point, MARKER);
  Json content = Json::object();
  content["id"] = drive.id;
  content["created_name"] = drive.volume_name;
  content["note"] = MARKER_NOTE;
  std::string text;
  try {
    text = dump_json_indented(content, 1);
  } catch (const std::exception&) {
    return false;
  }
  // Exclusive: fails on anything by that name, a dangling symbolic link included.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  bool ok = write_all(fd.get(), text);
  // The id is the drive's identity from now on: make it durable before relying on it.
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (!ok) {
    // A half-written marker of our own would stay unreadable for good; take it back, but only
    // if the name still points at the file we created.
    struct stat ours, now;
    if (::fstat(fd.get(), &ours) == 0 && ::lstat(path.c_str(), &now) == 0 &&
        ours.st_dev == now.st_dev && ours.st_ino == now.st_ino)
      ::unlink(path.c_str());
    return false;
  }
  if (!fd.close()) return false;
  return platform().set_hidden(path);
}

namespace {

// What the settings leave out of the listing: volume names to ignore and removed drives' ids.
struct VolumeFilters {
  std::set<std::string> ignored;
  std::set<std::string> removed;
};

VolumeFilters volume_filters(const Settings& settings) {
  VolumeFilters f;
  for (const std::string& name : settings.texts("ignore_volumes")) f.ignored.insert(name);
  Json removed_list = settings.get("removed_drives");
  if (removed_list.is_array())
    for (const Json& entry : removed_list)
      if (entry.is_object()) {
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) f.removed.insert(id->get<std::string>());
      }
  return f;
}

// The names in the volumes root, sorted by bytes (UTF-8 byte order is code-point order: upper
// case before lower case).
std::vector<std::string> volume_names(const std::string& root) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) throw std::system_error(errno, std::generic_category(), root);
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, ::closedir);
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno) throw std::system_error(errno, std::generic_category(), root);
      break;
    }
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The record of the volume mounted at `path` from its properties, without kind and id.
DriveRecord volume_record(const std::string& path, const std::string& name, const Json& info) {
  std::optional<std::int64_t> total, free;
  if (auto space = disk_space(path)) {
    total = space->total;
    free = space->free;
  } else {
    total = size_of(info, "TotalSize");
    if (!total) total = integer_of(info, "Size");
    free = size_of(info, "APFSContainerFree");
    if (!free) free = integer_of(info, "FreeSpace");
  }

  std::optional<std::string> uuid;
  for (const char* key : {"VolumeUUID", "DiskUUID"}) {
    std::string v = text_of(info, key);
    if (!v.empty()) {
      uuid = v;
      break;
    }
  }
  std::string filesystem = text_of(info, "FilesystemName");
  if (filesystem.empty()) filesystem = text_of(info, "FilesystemType");
  auto wv = info.find("WritableVolume");
  const bool writable_prop = wv == info.end() || !wv->is_boolean() || wv->get<bool>();

  DriveRecord d;
  d.volume_uuid = uuid;
  // The name as stored and shown must be valid UTF-8; the path keeps the bytes as listed.
  d.volume_name = clean_utf8(name);
  d.filesystem = filesystem;
  d.total_bytes = total;
  d.free_bytes = free;
  d.mounted = 1;
  d.mount_point = path;
  d.writable = ::access(path.c_str(), W_OK) == 0 && writable_prop;
  return d;
}

// Gives the record its kind and id: a card by its layout (no marker), else a drive by its
// marker, the id stored for its volume UUID, its UUID or its name and size; a new drive gets
// its marker written.
void identify(DriveRecord& d, const Json& info, const DB* db) {
  const std::string& path = d.mount_point;
  const std::optional<std::string>& uuid = d.volume_uuid;
  const Json marker = _read_marker(path);
  const bool marker_read = !marker.is_null();
  if (!marker_read && looks_like_card(path, d.total_bytes)) {
    d.kind = "card";
    d.id = "card-" + (uuid ? *uuid : d.volume_name);
    return;
  }
  const bool internal =
      is_true(info, "Internal") && !is_true(info, "RemovableMedia") && !is_true(info, "Ejectable");
  d.kind = internal ? "internal" : "external";
  if (marker.is_object()) {
    // Only an id of the form written here: a hand-made one could name the internal disk or a
    // card, or carry what no id should.
    std::string id = text_of(marker, "id");
    if (is_drive_id(id)) d.id = id;
  }
  if (d.id.empty() && db && uuid) {
    if (auto id = db->drive_id_for_uuid(*uuid)) d.id = *id;
  }
  if (d.id.empty() && uuid) d.id = "drv-" + first_chars(unicode_lower(*uuid), 18);
  if (d.id.empty()) d.id = "drv-" + stable_id(d.volume_name, d.total_bytes);
  if (!marker_read && d.writable) _write_marker(path, d);
}

}  // namespace

std::vector<DriveRecord> mounted_volumes(const Settings& settings, const DB* db,
                                         std::vector<std::string>* skipped) {
  std::vector<DriveRecord> out;
  const VolumeFilters filters = volume_filters(settings);
  const std::string root = settings.text("volumes_root", platform().default_volumes_root());
  if (!path_exists(root)) return out;

  for (const std::string& name : volume_names(root)) {
    if (filters.ignored.count(name) || name[0] == '.' || name.rfind("Backups of ", 0) == 0)
      continue;
    const std::string path = join_path(root, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links too

    // Checked before the properties query, so an open disk image is never queried.
    if (disk_image_mounts().count(resolved(path))) {
      if (skipped) skipped->push_back(path);
      continue;
    }
    const Json info = _diskutil(path);
    if (is_disk_image(path, info)) {
      if (skipped) skipped->push_back(path);
      continue;
    }
    DriveRecord d = volume_record(path, name, info);
    identify(d, info, db);
    // After the marker: a removed drive seen again keeps the id it was removed under.
    if (filters.removed.count(d.id)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

DriveRecord internal_drive(const Settings&, const std::string& machine_id,
                           const std::string& machine_name) {
  DriveRecord d;
  if (auto space = disk_space("/")) {
    d.total_bytes = space->total;
    d.free_bytes = space->free;
  }
  d.id = "int-" + first_chars(unicode_lower(machine_id), 18);
  d.volume_uuid = std::nullopt;
  d.volume_name = machine_name + " (internal)";
  d.kind = "internal";
  d.filesystem = platform().internal_filesystem();
  d.mounted = 1;
  d.mount_point = "/";
  d.writable = true;
  return d;
}

namespace {

// Index of the best match in `mounts`, or -1.
template <typename GetMount>
long best_match(const std::string& path, size_t count, GetMount mount_of) {
  const std::string target = resolved(path);
  long best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < count; ++i) {
    const std::string* mp_raw = mount_of(i);
    if (!mp_raw) continue;
    const std::string mp = rstrip_char(*mp_raw, '/');
    const bool match =
        target == mp || (target.size() > mp.size() && target.compare(0, mp.size(), mp) == 0 &&
                         target[mp.size()] == '/');
    if (match && (best < 0 || mp.size() > best_len)) {
      best = static_cast<long>(i);
      best_len = mp.size();
    }
  }
  return best;
}

}  // namespace

DriveRecord drive_for_path(const std::string& path, const std::vector<DriveRecord>& drives,
                           const DriveRecord& internal) {
  long i = best_match(path, drives.size(), [&](size_t k) { return &drives[k].mount_point; });
  return i < 0 ? internal : drives[static_cast<size_t>(i)];
}

std::shared_ptr<DriveRecord> drive_for_path(const std::string& path,
                                            const std::vector<std::shared_ptr<DriveRecord>>& drives,
                                            const std::shared_ptr<DriveRecord>& internal) {
  long i = best_match(path, drives.size(), [&](size_t k) -> const std::string* {
    return drives[k] ? &drives[k]->mount_point : nullptr;
  });
  return i < 0 ? internal : drives[static_cast<size_t>(i)];
}

std::string relative_to_mount(const std::string& path, const std::string& mount_point) {
  const std::string mp = rstrip_char(mount_point, '/');
  if (path.size() <= mp.size()) return "";
  size_t start = mp.size();
  while (start < path.size() && path[start] == '/') ++start;
  return path.substr(start);
}

std::string rel_path(const std::string& path, const DriveRecord& drive) {
  return relative_to_mount(resolved(path), drive.mount_point);
}

}  // namespace orrery
