// The operating system behind one seam. Each facility the program takes from macOS (volume
// properties, disk images, the hidden flag, the computer's id and name, ...) is a method here,
// with a macOS implementation that runs Apple's tools and a Linux one built on /proc, sysfs and
// libblkid. The process holds one current platform; tests select the macOS one (with fake tools
// on PATH) or a double through ScopedPlatform.
// Methods may be called from any thread unless they say otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/util/json.h"

namespace orrery {

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool is_macos() const = 0;

  // Properties of the volume mounted at `mount_point`, under the keys of `diskutil info -plist`
  // (VolumeUUID, DiskUUID, VolumeName, FilesystemType, FilesystemName, Internal, RemovableMedia,
  // Ejectable, WritableVolume, BusProtocol, TotalSize, Size, FreeSpace, APFSContainerFree,
  // DeviceNode). An empty object on any failure, and for a folder that is not a mount point.
  virtual Json volume_properties(const std::string& mount_point) = 0;

  // Mount points (as the system reports them, not resolved) of the disk images open now.
  // Throws std::runtime_error when the listing could not be had at all (the tool is missing,
  // timed out or printed nothing readable); once a listing is read, its entries of an
  // unexpected shape are skipped and every mount point found is returned.
  virtual std::vector<std::string> disk_image_mount_points() = 0;

  // Gives a file the flag that hides it from file browsers. True when the flag could be set
  // (or the system hides dot-files by name and needs nothing).
  virtual bool set_hidden(const std::string& path) = 0;

  // The hardware platform UUID as the system prints it, when the system has one to give.
  virtual std::optional<std::string> platform_uuid() = 0;

  // The computer's name as the user knows it, when the system has one beside the host name.
  virtual std::optional<std::string> computer_name() = 0;

  // Where the volumes are mounted by default ("/Volumes" on macOS; the desktop's removable-media
  // folder on Linux).
  virtual std::string default_volumes_root() const = 0;

  // The data folder: ~/Library/Application Support/Orrery on macOS; $ORRERY_HOME or ~/.orrery
  // elsewhere.
  virtual std::string data_dir() const = 0;

  // The file-system name recorded for the internal disk ("APFS" on macOS, empty elsewhere).
  virtual std::string internal_filesystem() const = 0;

  // Shows an existing file or folder in the desktop's file manager. False when no file manager
  // took the request. May take a few seconds (a file manager starting up).
  virtual bool reveal(const std::string& path) = 0;
};

// The macOS platform runs Apple's tools found on PATH, each with its own time-out (diskutil 15 s,
// hdiutil 10 s, ioreg and scutil 5 s, chflags 15 s, open 30 s). A positive `timeout_cap_seconds`
// shortens every one of them to at most that (tests).
std::unique_ptr<Platform> make_macos_platform(double timeout_cap_seconds = 0);
std::unique_ptr<Platform> make_linux_platform();

// Reads an XML or binary property list into JSON: dictionaries become objects (in the list's
// order), arrays arrays, strings (cleaned to UTF-8), booleans, integers and reals as themselves,
// dates as "YYYY-MM-DDTHH:MM:SSZ" and data as base64 text. Nothing for text that is not a
// property list.
std::optional<Json> parse_plist(std::string_view data);

// The current platform: the one of the system the program runs on, unless a test replaced it.
Platform& platform();

// Replaces the current platform for the life of the object (tests only; not thread-safe with
// respect to other threads calling platform() at the same moment).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(std::unique_ptr<Platform> p);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  std::unique_ptr<Platform> mine_;
  Platform* previous_;
};

// The host name (gethostname), used where a system gives no computer name or id.
std::string host_name();

}  // namespace orrery
