// Helpers shared by the catalogue's own sources; not for use outside orrery/db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/db/connection.h"
#include "orrery/db/records.h"
#include "orrery/util/json.h"

namespace orrery::db_detail {

// Every table but cloud_stuck and every index but files_folder (schema.cpp), and files_folder.
extern const char* const kCreateScript;
extern const char* const kFolderIndex;
// The drives' last complete checks of their copies (scrub.cpp), made by the upgrade.
extern const char* const kChecksTable;
// Adds the columns copy_items gained later (safety.cpp) to a catalogue made before them.
void add_copy_item_columns(Connection& conn);

// The folder of a drive-relative path: up to its last "/", or "" at the top. Byte-wise, so
// ill-formed names split exactly as put_file splits them.
inline std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Column readers with the meaning rows had as JSON: text (or a blob) as text, anything else as
// none; an integer as itself, a real cut to a whole number, anything else as none.
std::optional<std::string> opt_text(const Statement& s, int col);
std::optional<std::int64_t> opt_int(const Statement& s, int col);
std::optional<double> opt_real(const Statement& s, int col);

// JSON's truth: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v);

// A list of texts as a JSON array, and a stored list column ("[...]" text) back as a list
// (anything else as an empty one).
Json text_list(const std::vector<std::string>& items);
std::vector<std::string> parse_list(const Json& stored);

// A row of copy_jobs as a job record, the stored lists parsed back.
JobRecord job_from_row(Row row);

}  // namespace orrery::db_detail
