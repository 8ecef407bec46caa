// Linux's mount table as /proc/self/mountinfo writes it, read into entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery {

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string mount_point;
  std::vector<std::string> options;        // per-mount options
  std::vector<std::string> super_options;  // options of the file system itself
  std::string fstype;
  std::string source;
};

// The entries of the table's text, in its order; lines it does not understand are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

}  // namespace orrery
