// A page of the cloud's listing of a drive, as the index worker reads it to seed a drive it has
// never indexed here.
#pragma once

#include <string>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/json.h"

namespace orrery {

// The page's rows read whole before anything of it is written, so that a malformed page writes
// nothing: throws (a ValueError) at the first row or field that is not as the cloud writes it.
std::vector<SeedFolder> parse_seed_page(const std::vector<Json>& page);

}  // namespace orrery
