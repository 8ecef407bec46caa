// Settings, the data folder and this computer's identity. The settings object is one ordered
// key–value map shared by every component; each change is made in memory and the whole map is
// saved at once. Safe for concurrent use: one lock guards the map and every save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

inline constexpr const char* APP_VERSION = ORRERY_APP_VERSION;

// The data folder and the files in it (fixed for the life of the process).
std::string app_dir();
std::string config_path();
std::string db_path();
std::string log_path();

// The cloud address that ships with the program: $ORRERY_CLOUD, else service.txt beside it.
std::string _service_url();
// The address in `dir`/service.txt: its whole content stripped, unless empty or a "#" comment.
std::string service_url_in(const std::string& dir);
// _service_url(), computed once.
const std::string& cloud_url_default();

// The defaults table in its order.
Json defaults();

class Settings {
 public:
  // `values` is the whole map; `path` the file saves go to.
  Settings(Json values, std::string path);

  // A copy of one value; null when the key is missing.
  Json get(std::string_view key) const;
  // A copy of the whole map.
  Json snapshot() const;

  // Typed reads; a missing or null value gives the fallback. A value of the wrong type (the
  // settings route stores what it is given) gives the key's default from the defaults table
  // (else the fallback), and is reported once to the warning sink until the key changes.
  std::string text(std::string_view key, const std::string& fallback = "") const;
  bool flag(std::string_view key, bool fallback = false) const;
  std::int64_t integer(std::string_view key, std::int64_t fallback = 0) const;
  // The text entries of a list (entries that are not text are left out); a value that is not a
  // list gives the default list.
  std::vector<std::string> texts(std::string_view key) const;

  // Where wrong-typed values are reported, one line each (the agent's log).
  void set_warning_sink(std::function<void(const std::string&)> sink);

  // Sets each key of `changes` (new keys appended) and saves, under the lock. Errors of the
  // save reach the caller; the map keeps the new values.
  void update(const Json& changes);
  // Runs `edit` on the map and saves, under the lock (for read-modify-write changes).
  void change(const std::function<void(Json&)>& edit);
  // Saves the map as it is.
  void save() const;

  const std::string& path() const { return path_; }

  // The file at path() could not be used (load fell back to the defaults): the first save keeps
  // it beside the new one, as "{path}.damaged" (or ".damaged-2", ...), instead of replacing it.
  void keep_damaged_file();

 private:
  void save_locked() const REQUIRES(mu_);
  // `v` when it has the kind `want` checks; else the default of `key` (or null), reported once.
  Json typed(std::string_view key, const Json& v, bool (*want)(const Json&)) const;

  mutable Mutex mu_;
  Json values_ GUARDED_BY(mu_);
  mutable bool keep_damaged_ GUARDED_BY(mu_) = false;
  mutable std::vector<std::string> warned_ GUARDED_BY(mu_);  // keys reported as wrongly typed
  std::function<void(const std::string&)> sink_ GUARDED_BY(mu_);
  const std::string path_;
};

// Loads the settings from `path` (default: config_path()), creating the data folder and, on the
// first run, the file. A value of the wrong type is replaced by its default and described in
// `warnings` (one line each) for the caller to log; so is a file that cannot be read or parsed,
// which the defaults replace until it is mended and which is kept aside at the next save.
std::shared_ptr<Settings> load(const std::string& path = "",
                               std::vector<std::string>* warnings = nullptr);

// Writes `values` to `path` whole: a temporary file (mode 0600) renamed over it.
void save(const Json& values, const std::string& path);

std::string machine_id();
std::string machine_name();
std::string operator_name();  // the login name of the user running the program

}  // namespace orrery
