// A page of the cloud's listing of a drive, as the index worker reads it to seed a drive it has
// never indexed here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/util/json.h"

namespace orrery {

struct SeedFile {
  std::string path, name, ext, folder;
  std::int64_t size;
  double mtime;
};

struct SeedFolder {
  std::string folder;
  std::int64_t parts;
  std::vector<SeedFile> files;
};

// The page's rows read whole before anything of it is written, so that a malformed page writes
// nothing: throws (a ValueError) at the first row or field that is not as the cloud writes it.
std::vector<SeedFolder> parse_seed_page(const std::vector<Json>& page);

}  // namespace orrery
