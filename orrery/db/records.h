// Plain records passed between components, each with the keys of its JSON form in their fixed
// order. Constant once built, except where a field says who changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orrery/util/json.h"

namespace orrery {

// One drive, card or the internal disk. The agent shares one record per mounted drive
// (std::shared_ptr); `label` and `location` change in place under the agent-state lock.
struct DriveRecord {
  std::string id;
  std::optional<std::string> volume_uuid;
  std::string volume_name;
  std::string kind = "external";  // "external", "internal" or "card"
  std::string filesystem;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> free_bytes;
  int mounted = 1;
  std::string mount_point;
  bool writable = false;

  // Copied from the drive's row once it is known (`info_known`); either may be null there.
  bool info_known = false;
  std::optional<std::string> label;
  std::optional<std::string> location;

  // Set by callers of upsert_drive ("stored with last_seen = now").
  std::optional<std::string> last_seen;

  // The label when present and not empty, else the volume name.
  std::string display_name() const;

  // The record's keys in order: id … writable, then label and location when known.
  Json to_json() const;
};

// One copy, card offload or detected copy: the 20 fields of the copy_jobs table.
struct JobRecord {
  std::string id;
  std::string mode;  // "copy", "card_offload" or "detected"
  std::optional<std::string> title;
  std::optional<std::string> operator_name;  // key "operator"
  std::optional<std::string> source_path;
  std::optional<std::string> source_drive;
  std::vector<std::string> dest_paths;
  std::vector<std::string> dest_drives;
  std::int64_t total_files = 0;
  std::int64_t done_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  std::int64_t speed_bps = 0;
  std::optional<std::string> current_file;
  std::optional<std::string> status;
  bool verified = false;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> updated_at;

  // The 20 fields in order; `verified` a boolean, the lists as arrays.
  Json to_json() const;
  // From a JSON object with those keys (missing or null values give the defaults).
  static JobRecord from_json(const Json& j);
};

// One file a copy job wrote, or found already there, at one destination: its copy_items row and,
// when the destination lies on a catalogued drive, its catalogue row.
struct CopiedFile {
  std::string src, dest;
  std::int64_t size = 0;
  std::optional<std::string> checksum;  // none: the file was already there
  std::optional<double> mtime;
  std::string drive_id;  // empty: not on a catalogued drive
  std::string rel_path;  // on that drive
  std::string src_rel;   // the source below its drive's mount point; empty: on no known drive
};

// One file of a folder listing the cloud holds, written back into an empty catalogue.
struct SeedFile {
  std::string path, name, ext;
  std::int64_t size = 0;
  double mtime = 0;
};

// One folder listing from the cloud: how many parts the cloud holds for it, and its files.
struct SeedFolder {
  std::string folder;
  std::int64_t parts = 0;
  std::vector<SeedFile> files;
};

}  // namespace orrery
