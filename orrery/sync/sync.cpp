/*
 * Quotes error bodies, builds seed cursors and folder rows, and makes the reading-back requests of
 * the cloud component. The machine identity is cached under id_mu_: it is filled by set_identity
 * or, on first use, from the system, and then reused by machine_block and mark_everything_dirty.
 * The address and token are read again from the settings on every call, so enabled() follows
 * sign-in and sign-out at once. Folder rows are built from the database listing, CHUNK_FILES per
 * row. Seed pages come through a closure whose cursor is built by seed_cursor from the last row of
 * each page.
 */
#include "orrery/sync/sync.h"

#include <cmath>
#include <cstdio>

#include "orrery/util/text.h"

namespace orrery {
namespace {

// Whole seconds toward zero; 0 for a missing or non-numeric value.
std::int64_t whole_seconds(std::optional<double> t) {
  if (!t) return 0;
  double v = *t;
  // NaN or infinity would make the cast undefined, so they count as 0; 12.9 becomes 12 and -1.5
  // becomes -1.
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace

// Counts characters, not bytes. A sequence that scan_utf8 reports as invalid is skipped and does
// not count toward `chars`. For example, chars=3 on "ab\xffcd" keeps a, b and c and gives "abc".
std::string body_head(const std::string& body, std::size_t chars) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < body.size() && n < chars;) {
    char32_t cp;
    bool ok;
    std::size_t len = scan_utf8(body, i, cp, ok);
    if (ok) {
      out.append(body, i, len);
      ++n;
    }
    i += len;
  }
  return out;
}

// at() throws when the row has no path or part; pull_drive_files turns any throw here into a
// ValueError. Example: path null and part "3" give "\x01" "000003". A part wider than six digits
// is printed in full.
std::string seed_cursor(const Json& row) {
  const Json& path = row.at("path");
  const Json& part = row.at("part");
  // Other computers may send the part as its decimal text, and the root's path as null.
  long long n;
  if (part.is_string()) {
    // stoll throws on text with no leading number, or on text past long long. It reads only the
    // leading digits, so "12abc" gives 12.
    n = std::stoll(part.get<std::string>());
  } else if (part.is_number_float()) {
    // A double past the integers cannot be converted (undefined): refused like any bad part.
    const double d = part.get<double>();
    // NaN fails both comparisons and is refused too. A value in range is cut toward zero, so 3.9
    // becomes part 3.
    if (!(d >= -0x1p63 && d < 0x1p63)) throw std::out_of_range("seed part out of range");
    n = static_cast<long long>(d);
  } else {
    n = part.get<long long>();
  }
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06lld", n);
  std::string p = path.is_null() ? std::string() : path.get<std::string>();
  return p + '\x01' + digits;
}

CloudSync::CloudSync(DB& db, std::shared_ptr<Settings> cfg, AgentServices* ctx)
    : db_(db), cfg_(std::move(cfg)), ctx_(ctx) {}

void CloudSync::set_identity(std::string machine_id, std::string machine_name) {
  MutexLock g(id_mu_);
  identity_.emplace(std::move(machine_id), std::move(machine_name));
}

// The cached pair is looked up, then computed without the lock, then looked up again. A
// set_identity or another thread's result that lands in between wins, and this computed pair is
// thrown away.
std::pair<std::string, std::string> CloudSync::identity() {
  {
    MutexLock g(id_mu_);
    if (identity_) return *identity_;
  }
  // Asking the system may run a tool: not under the lock.
  std::pair<std::string, std::string> mine{orrery::machine_id(), orrery::machine_name()};
  MutexLock g(id_mu_);
  if (!identity_) identity_ = std::move(mine);
  return *identity_;
}

std::string CloudSync::machine_id() {
  return identity().first;
}

Json CloudSync::machine_block() {
  auto [id, name] = identity();
  Json m = Json::object();
  m["id"] = id;
  m["name"] = name;
  m["app_version"] = APP_VERSION;
  return m;
}

// ---- Address and sign-in

std::string CloudSync::base() {
  return rstrip_char(strip(cfg_->text("cloud_url")), '/');
}

std::string CloudSync::token() {
  return strip(cfg_->text("cloud_token"));
}

bool CloudSync::enabled() {
  // The settings are read on every call, so a sign-out turns the loop local-only on its next turn.
  return !base().empty() && !token().empty();
}

// ---- Text cleaning

std::string CloudSync::_text(std::string_view text) {
  return clean_utf8(text);
}

Json CloudSync::_text(const Json& value) {
  // Arrays and objects are returned as they are; only _deep_text goes into them.
  if (!value.is_string()) return value;
  return clean_utf8(value.get_ref<const std::string&>());
}

Json CloudSync::_deep_text(const Json& value) {
  if (value.is_string()) return _text(value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(_deep_text(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = _deep_text(it.value());
    return out;
  }
  // Numbers, booleans and null pass through unchanged.
  return value;
}

std::string CloudSync::_clean(std::string_view name) {
  std::string s = clean_utf8(name);
  // Listing lines separate fields with tabs and lines with newlines, so a name holding either
  // would add a field or a line.
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

// ---- Folder rows

std::vector<Json> CloudSync::_folder_rows(const std::string& drive_id, const std::string& folder) {
  struct File {
    std::string line;
    std::int64_t size;
    std::int64_t mtime;
  };
  std::vector<File> files;
  for (const FolderFile& f : db_.folder_files(drive_id, folder)) {
    // A missing size counts as 0. The mtime becomes whole seconds, 0 when missing, so each line
    // reads "name\tsize\tmtime".
    std::int64_t size = f.size.value_or(0);
    std::int64_t mtime = whole_seconds(f.mtime);
    std::string line = _clean(f.name);
    line += '\t';
    line += std::to_string(size);
    line += '\t';
    line += std::to_string(mtime);
    files.push_back({std::move(line), size, mtime});
  }

  std::vector<Json> rows;
  std::string path = _text(std::string_view(folder));
  // Example: 1,201 files give parts 0, 1 and 2 with 500, 500 and 201 files. A folder with no files
  // gives no rows at all.
  for (std::size_t start = 0, part = 0; start < files.size(); start += CHUNK_FILES, ++part) {
    std::size_t end = std::min(files.size(), start + CHUNK_FILES);
    std::int64_t bytes = 0, newest = 0;
    std::string listing;
    for (std::size_t i = start; i < end; ++i) {
      bytes += files[i].size;
      // Starting from the first file's mtime, not from 0, keeps the true maximum even when every
      // mtime is negative.
      newest = i == start ? files[i].mtime : std::max(newest, files[i].mtime);
      if (i > start) listing += '\n';
      listing += files[i].line;
    }
    Json row = Json::object();
    row["drive_id"] = drive_id;
    row["path"] = path;
    row["part"] = part;
    row["files"] = end - start;
    row["bytes"] = bytes;
    row["newest"] = newest;
    row["listing"] = std::move(listing);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Reading back

std::function<std::optional<std::vector<Json>>()> CloudSync::pull_drive_files(
    const std::string& drive_id) {
  struct State {
    std::string cursor;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  // The closure keeps a raw `this` and shares `state` among its copies. After the end of the
  // pages, or after a throw, every later call returns nullopt without a request.
  return [this, drive_id, state]() -> std::optional<std::vector<Json>> {
    if (state->done) return std::nullopt;
    Json page = _req("GET", "/api/agent/seed?d=" + form_encode(drive_id) +
                                "&after=" + form_encode(state->cursor));
    if (page.is_null() || (page.is_array() && page.empty())) {
      state->done = true;
      return std::nullopt;
    }
    if (!page.is_array()) {
      state->done = true;
      throw KindedError("ValueError", "the seed answer is not a list");
    }
    std::vector<Json> rows(page.begin(), page.end());
    try {
      state->cursor = seed_cursor(rows.back());
    } catch (const std::exception& e) {
      state->done = true;
      throw KindedError("ValueError", std::string("seed row without path or part: ") + e.what());
    }
    // A short page ends the paging without asking again. A page of exactly SEED_PAGE (100) rows
    // costs one more request, which ends on the empty answer.
    if (rows.size() < SEED_PAGE) state->done = true;
    return rows;
  };
}

void CloudSync::pull_labels() {
  Json rows = _req("GET", "/api/agent/labels");
  if (rows.is_null()) return;
  if (!rows.is_array()) throw KindedError("ValueError", "the labels answer is not a list");
  auto field = [](const Json& row, const char* key) -> Json {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
  };
  for (const Json& row : rows) {
    // A bad row throws partway through, and rows already stored stay stored.
    if (!row.is_object() || !row.contains("id")) throw KindedError("KeyError", "'id'");
    // Missing label, location or notes fields are passed as null.
    db_.store_drive_info(row.at("id"), field(row, "label"), field(row, "location"),
                         field(row, "notes"));
  }
}

std::optional<std::string> CloudSync::fetch_thumb(const std::string& key) {
  if (!enabled()) return std::nullopt;
  try {
    // Any failure, an HTTP error status included, gives nullopt, just as when signed out.
    return _bytes("GET", "/api/agent/thumb?k=" + key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json CloudSync::dedupe() {
  Json answer = _req("POST", "/api/agent/dedupe", Json::object());
  // A null answer becomes an empty object, so callers always get an object back.
  return answer.is_null() ? Json::object() : answer;
}

// ---- Sending everything again

void CloudSync::mark_everything_dirty() {
  // machine_id() may ask the system the first time, when set_identity was never called.
  db_.mark_everything_dirty(machine_id());
}

}  // namespace orrery
