// Linux: volume facts from /proc/self/mountinfo, sysfs, statvfs and libblkid, under the keys
// diskutil uses, so the code above the seam reads one vocabulary.
#include <blkid/blkid.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "orrery/platform/mountinfo.h"
#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// mountinfo writes space, tab, newline and backslash as \ and three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    std::vector<std::string> f = fields(line);
    // id parent maj:min root mount-point options [optional...] - fstype source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 2 >= f.size()) continue;
    MountEntry e;
    if (std::sscanf(f[2].c_str(), "%u:%u", &e.major, &e.minor) != 2) continue;
    e.mount_point = unescape(f[4]);
    e.options = split(f[5], ',');
    e.fstype = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    if (dash + 3 < f.size()) e.super_options = split(f[dash + 3], ',');
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Throws when the table cannot be read.
std::vector<MountEntry> read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) throw std::runtime_error("cannot read /proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mountinfo(text.str());
}

bool has(const std::vector<std::string>& v, const char* s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

std::string read_attr(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// The device number of `path` when it names a block device.
std::optional<dev_t> block_device(const std::string& path) {
  struct stat st;
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    return std::nullopt;
  return st.st_rdev;
}

struct BlkidProbe {
  blkid_probe p = nullptr;
  explicit BlkidProbe(const std::string& dev) : p(blkid_new_probe_from_filename(dev.c_str())) {}
  ~BlkidProbe() {
    if (p) blkid_free_probe(p);
  }
  BlkidProbe(const BlkidProbe&) = delete;
  BlkidProbe& operator=(const BlkidProbe&) = delete;
};

// UUID and label of the file system on a device, when the device can be opened and probed.
std::pair<std::string, std::string> probe_ids(const std::string& device) {
  BlkidProbe probe(device);
  if (!probe.p) return {};
  blkid_probe_enable_superblocks(probe.p, 1);
  blkid_probe_set_superblocks_flags(probe.p, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
  if (blkid_do_safeprobe(probe.p) != 0) return {};
  std::pair<std::string, std::string> out;
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe.p, "UUID", &value, nullptr) == 0 && value)
    out.first = clean_utf8(value);
  value = nullptr;
  if (blkid_probe_lookup_value(probe.p, "LABEL", &value, nullptr) == 0 && value)
    out.second = clean_utf8(value);
  return out;
}

// A device node for `dev`: the mount's source when it is that device, else /dev/<kernel name>.
std::string device_node(const std::string& source, const std::string& kernel_name, dev_t dev) {
  for (const std::string& candidate : {source, "/dev/" + kernel_name})
    if (block_device(candidate) == dev) return candidate;
  return "";
}

// "file://" and the path with everything but unreserved characters and "/" percent-encoded, so
// the text is also safe inside a quoted GVariant string.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// How long a file manager may take to answer a reveal before the caller gives up on it.
constexpr double kRevealTimeoutSeconds = 5;

std::string bus_protocol(const std::string& sys_path, bool is_loop) {
  if (is_loop) return "Disk Image";
  bool usb = false, nvme = false, ata = false, mmc = false;
  for (const std::string& part : split(sys_path, '/')) {
    if (part.rfind("usb", 0) == 0) usb = true;
    if (part.rfind("nvme", 0) == 0) nvme = true;
    if (part.rfind("ata", 0) == 0) ata = true;
    if (part.rfind("mmc", 0) == 0) mmc = true;
  }
  if (usb) return "USB";
  if (nvme) return "PCI-Express";
  if (ata) return "SATA";
  if (mmc) return "Secure Digital";
  return "";
}

class LinuxPlatform final : public Platform {
 public:
  bool is_macos() const override { return false; }

  Json volume_properties(const std::string& mount_point) override {
    Json props = Json::object();
    std::string path = resolved(mount_point);
    if (path.empty()) return props;
    std::vector<MountEntry> table;
    try {
      table = read_mountinfo();
    } catch (const std::exception&) {
      return props;
    }
    // Only a mount point itself has properties: two plain folders of one disk must never
    // share a volume UUID. Of stacked mounts, the last one is the one visible.
    const MountEntry* entry = nullptr;
    for (const MountEntry& e : table)
      if (e.mount_point == path) entry = &e;
    if (!entry) return props;

    const bool writable = !has(entry->options, "ro") && !has(entry->super_options, "ro");

    // The block device: the source when it is one, else the mount's own device number when
    // sysfs knows it (btrfs and similar report an anonymous 0:N here).
    dev_t dev = 0;
    bool block = false;
    if (auto source_dev = block_device(entry->source)) {
      dev = *source_dev;
      block = true;
    } else if (entry->major != 0) {
      dev = makedev(entry->major, entry->minor);
      block = true;
    }
    std::string sys_path;
    if (block) {
      sys_path = resolved("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                          std::to_string(minor(dev)));
      if (sys_path.empty()) block = false;
    }

    if (!block) {
      props["FilesystemType"] = entry->fstype;
      props["WritableVolume"] = writable;
      add_sizes(props, path);
      return props;
    }

    const std::string kernel_name = std::string(base_name(sys_path));
    // Partitions carry no `removable` or loop attributes of their own: read the whole disk's.
    const std::string disk_path =
        path_exists(sys_path + "/partition") ? dir_name(sys_path) : sys_path;
    const bool is_loop =
        base_name(disk_path).rfind("loop", 0) == 0 && path_exists(disk_path + "/loop/backing_file");
    const std::string bus = bus_protocol(sys_path, is_loop);
    const bool removable = read_attr(disk_path + "/removable") == "1";
    const bool usb = bus == "USB";

    const std::string node = device_node(entry->source, kernel_name, dev);
    if (!node.empty()) {
      auto [uuid, label] = probe_ids(node);
      if (!label.empty()) props["VolumeName"] = label;
      if (!uuid.empty()) props["VolumeUUID"] = uuid;
    }
    props["FilesystemType"] = entry->fstype;
    props["DeviceNode"] = entry->source;
    if (!bus.empty()) props["BusProtocol"] = bus;
    props["Internal"] = !removable && !usb && !is_loop;
    props["RemovableMedia"] = removable;
    props["Ejectable"] = removable || usb;
    props["WritableVolume"] = writable;
    add_sizes(props, path);
    return props;
  }

  std::vector<std::string> disk_image_mount_points() override {
    // Loop devices (and their partitions) that are backed by a file.
    std::set<dev_t> images;
    if (DIR* d = ::opendir("/sys/block")) {
      std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
      while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        std::string base = "/sys/block/" + name;
        if (!path_exists(base + "/loop/backing_file")) continue;
        add_dev(images, base + "/dev");
        if (DIR* pd = ::opendir(base.c_str())) {
          std::unique_ptr<DIR, int (*)(DIR*)> owned_pd(pd, ::closedir);
          while (dirent* part = ::readdir(pd)) {
            std::string pname = part->d_name;
            if (pname.rfind(name + "p", 0) == 0) add_dev(images, base + "/" + pname + "/dev");
          }
        }
      }
    }
    std::vector<std::string> mounts;
    if (images.empty()) return mounts;
    for (const MountEntry& e : read_mountinfo()) {
      bool hit = e.major != 0 && images.count(makedev(e.major, e.minor));
      if (!hit)
        if (auto source_dev = block_device(e.source)) hit = images.count(*source_dev) > 0;
      if (hit) mounts.push_back(e.mount_point);
    }
    return mounts;
  }

  // Dot-files are hidden by name on Linux desktops.
  bool set_hidden(const std::string&) override { return true; }

  std::optional<std::string> platform_uuid() override { return std::nullopt; }
  std::optional<std::string> computer_name() override { return std::nullopt; }

  std::string default_volumes_root() const override {
    const std::string user = login_name();
    for (const std::string& root : {"/run/media/" + user, "/media/" + user})
      if (is_dir(root)) return root;
    return "/media/" + user;
  }

  std::string data_dir() const override {
    const char* env = std::getenv("ORRERY_HOME");
    if (env && *env) return env;
    return join_path(home_dir(), ".orrery");
  }

  std::string internal_filesystem() const override { return ""; }

  // The FileManager1 D-Bus interface selects the item; without one, the folder that holds it is
  // opened.
  bool reveal(const std::string& path) override {
    ProcessOptions opts;
    opts.timeout_seconds = kRevealTimeoutSeconds;
    if (run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                     "--object-path", "/org/freedesktop/FileManager1", "--method",
                     "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""},
                    opts)
            .ok())
      return true;
    const std::string abs = real_path(path);
    const std::string folder = is_dir(abs) ? abs : dir_name(abs);
    return run_process({"xdg-open", folder.empty() ? "/" : folder}, opts).ok();
  }

 private:
  static void add_sizes(Json& props, const std::string& path) {
    if (auto space = disk_space(path)) {
      props["TotalSize"] = space->total;
      props["FreeSpace"] = space->free;
    }
  }

  static void add_dev(std::set<dev_t>& into, const std::string& dev_attr) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(read_attr(dev_attr).c_str(), "%u:%u", &maj, &min) == 2)
      into.insert(makedev(maj, min));
  }
};

}  // namespace

std::unique_ptr<Platform> make_linux_platform() {
  return std::make_unique<LinuxPlatform>();
}

}  // namespace orrery
