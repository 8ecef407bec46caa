// ASC MHL v2 hash lists: the manifest of the files a copy job verified in one destination
// folder, and the `ascmhl/` history beside them (numbered generations and the chain file that
// lists them with their C4 ids), appended to, never rewritten, generation by generation.
//
// Threads: free functions without shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/platform/file_ops.h"

namespace orrery {

// One file of a manifest: its path below the destination folder ("/"-separated), its size, its
// modification time (seconds since the epoch; none: not known) and its XXH3-128 digest.
struct MhlFile {
  std::string path;
  std::int64_t size = 0;
  std::optional<double> mtime;
  std::string xxh128;
};

// Who wrote the manifest, and when (seconds since the epoch).
struct MhlCreator {
  double created = 0;
  std::string hostname;
  std::string tool_version;
  std::string author;  // the operator; left out when empty
};

// The manifest's XML. Throws UserError naming a path that XML cannot carry (a control
// character, or bytes that are not UTF-8).
std::string mhl_manifest(const MhlCreator& creator, const std::vector<MhlFile>& files);

// The C4 id of some bytes: "c4" and the SHA-512 digest in base 58, 90 characters.
std::string c4_id(std::string_view data);

// Adds one generation holding `manifest` to the history in the folder `history_dir` (the
// destination's `ascmhl/`, held open; `history_path` is its path, for failures): a new file
// "NNNN_{folder}_{YYYY-MM-DD_HHMMSS}.mhl" numbered after every generation already there,
// created exclusively and flushed, then the chain file "ascmhl_chain.xml" with the new entry
// appended, written whole under a temporary name and put in place. Every write goes through
// `ops`. Answers the new generation's file name; throws std::system_error or
// std::runtime_error on failure.
std::string add_mhl_generation(FileOps& ops, int history_dir, const std::string& history_path,
                               const std::string& folder, double created,
                               const std::string& manifest);

}  // namespace orrery
