// Drive discovery and identity: which volumes are mounted under the volumes root, the permanent
// id of each (kept in a marker file written once to the drive's root and never replaced), camera
// cards told apart from drives, the computer's own disk, and the drive a path lives on.
// `mounted_volumes`, `_diskutil` and the marker functions run on the volume-poll thread; the
// disk-image cache is locked and may be read from any thread; `drive_for_path`, `rel_path`,
// `relative_to_mount` and `stable_id` are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/json.h"

namespace orrery {

class DB;
class Settings;

// The marker file at the root of every drive that has one.
inline constexpr const char* MARKER = ".orrery.json";
inline constexpr const char* MARKER_NOTE = "CORVIDA drive id. Do not delete.";
inline constexpr std::int64_t DEFAULT_CARD_MAX_BYTES = 1'100'000'000'000;

// $ORRERY_CARD_MAX as it reads now: a whole number of bytes (digits only, surrounding white space
// allowed); anything else, a negative number included, gives DEFAULT_CARD_MAX_BYTES.
std::int64_t card_max_from_env();

// The largest total size a camera card may have; card_max_from_env() read once when the program
// starts. Tests may change it (and put it back).
extern std::int64_t CARD_MAX_BYTES;

// The volumes under the settings' `volumes_root`, sorted by name, as drive records; writes a
// marker to each writable non-card volume that has none. Open disk images are left out and
// their paths appended to `skipped` when given. `db` (optional) is asked for the id an earlier
// listing stored for a volume UUID. Throws when the volumes root exists but cannot be listed,
// and passes on a failure of `db`, so that no marker is ever written with an id that was not
// looked up.
std::vector<DriveRecord> mounted_volumes(const Settings& settings, const DB* db = nullptr,
                                         std::vector<std::string>* skipped = nullptr);

// The record of the computer's own disk ("/").
DriveRecord internal_drive(const Settings& settings, const std::string& machine_id,
                           const std::string& machine_name);

// The drive holding `path` (symbolic links resolved): the listed drive with the longest mount
// point that equals the path or is followed in it by "/", the earlier one on a tie; `internal`
// when none is.
DriveRecord drive_for_path(const std::string& path, const std::vector<DriveRecord>& drives,
                           const DriveRecord& internal);
// The same over the agent's shared records; returns the shared record itself (null entries are
// passed over).
std::shared_ptr<DriveRecord> drive_for_path(const std::string& path,
                                            const std::vector<std::shared_ptr<DriveRecord>>& drives,
                                            const std::shared_ptr<DriveRecord>& internal);

// The drive-relative path of `path` taken as it is: the mount point (trailing "/" removed) cut
// off the front, then every leading "/". Does not check that the path lies on the drive.
std::string relative_to_mount(const std::string& path, const std::string& mount_point);
// relative_to_mount of `path` with its symbolic links resolved.
std::string rel_path(const std::string& path, const DriveRecord& drive);

// An id of the form this program gives a drive: "drv-" and 1 to 18 of 0-9, a-z and "-" (its
// volume UUID's start, lowercased, or "n" and 17 hex digits).
bool is_drive_id(std::string_view id);
// "n" + the first 17 hex digits of SHA-1("{volume_name}|{whole gigabytes}"), the gigabytes
// rounded half to even (null counts as 0).
std::string stable_id(const std::string& volume_name, std::optional<std::int64_t> total_bytes);

// The platform's properties of the volume at `mount_point`; an empty object on any failure.
Json _diskutil(const std::string& mount_point);

// The resolved mount points of the disk images open now, asked of the platform at most once
// every 3 seconds (a failure gives an empty set, kept as long as a good answer).
std::set<std::string> disk_image_mounts();
// Forgets the cached set (tests).
void clear_disk_image_cache();

// True when the resolved mount point is an open disk image's, or `info`'s BusProtocol is
// "disk image" in any case.
bool is_disk_image(const std::string& mount_point, const Json& info = Json::object());

// A DCIM folder, or PRIVATE/M4ROOT, or PRIVATE/AVCHD at the root, and at most CARD_MAX_BYTES.
bool looks_like_card(const std::string& mount_point, std::optional<std::int64_t> total_bytes);

// The marker's JSON content, or null when there is no readable marker (missing, not a regular
// file, a symbolic link, not UTF-8, not JSON, or larger than any marker we write).
Json _read_marker(const std::string& mount_point);
// The content of a marker file read as `_read_marker` reads it: null unless it is UTF-8 JSON.
Json parse_marker(std::string_view text);

// Creates the marker for `drive` (its id and volume name) if nothing by that name exists, then
// gives it the hidden flag. True when the file was written and the flag's tool could be run.
// Never replaces or changes an existing file.
bool _write_marker(const std::string& mount_point, const DriveRecord& drive);

}  // namespace orrery
