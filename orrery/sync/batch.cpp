// Upload batching: one push envelope per turn, kept within what one request to the service's
// host may cost (statements and bytes), sent, and recorded. Runs on the 'cloud-sync' thread.
#include <cstdio>

#include "orrery/components/components.h"
#include "orrery/sync/sync.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// The outbox kinds an envelope takes, in the order they are taken.
constexpr const char* kKinds[] = {"drives_del", "drives", "drive_info",
                                  "copy_jobs",  "events", "deletions"};

// Joins kind, a and b with the unit separator 0x1f so that neighbouring parts cannot run together
// into the same key; push_once uses it to count server errors for each single item in _tries.
std::string tries_key(const CloudSync::Item& item) {
  return item.kind + '\x1f' + item.a + '\x1f' + item.b;
}

// The info text of a folder item, for example 3 rows give "3 part(s)".
std::string parts_text(std::size_t n) {
  return std::to_string(n) + " part(s)";
}

// Builds a deletion record for a folder that now has fewer rows than cloud_parts holds;
// build_payload and _single_payload pass the new row count as from_part. For example, 5 stored
// parts and 3 rows now give from_part 3.
Json folder_del(const std::string& drive_id, const std::string& folder, std::size_t from_part) {
  Json d = Json::object();
  d["drive_id"] = drive_id;
  d["path"] = folder;
  d["from_part"] = from_part;
  return d;
}

// A folder in the done list, with the tally of all its rows.
CloudSync::DoneFolder done_folder(const std::string& drive_id, const std::string& folder,
                                  const std::vector<Json>& rows, bool complete,
                                  std::size_t next_part) {
  // parts counts every row of the folder, including rows sent in earlier envelopes. newest starts
  // from the first row rather than zero, so the max below only compares real values.
  CloudSync::DoneFolder d{drive_id, folder, static_cast<std::int64_t>(rows.size()), complete,
                          static_cast<std::int64_t>(next_part)};
  if (!rows.empty()) d.newest = rows.front()["newest"].get<std::int64_t>();
  for (const Json& r : rows) {
    d.files += r["files"].get<std::int64_t>();
    d.bytes += r["bytes"].get<std::int64_t>();
    d.newest = std::max(d.newest, r["newest"].get<std::int64_t>());
  }
  return d;
}

// The budget size of a row is the length of its listing text plus a fixed ROW_OVERHEAD.
std::int64_t row_size(const Json& row) {
  return static_cast<std::int64_t>(row["listing"].get_ref<const std::string&>().size()) +
         CloudSync::ROW_OVERHEAD;
}

}  // namespace

// How many records of one envelope key share a single statement; a key not in the table costs one
// statement per record.
int CloudSync::per_stmt(std::string_view key) {
  static const std::pair<std::string_view, int> kPer[] = {
      {"drives", 7},       {"jobs", 4},       {"events", 14},    {"folders", 14},
      {"folders_del", 33}, {"drive_info", 1}, {"drives_del", 3}, {"deletions", 7}};
  for (const auto& [k, n] : kPer)
    if (k == key) return n;
  return 1;
}

// Outbox kind copy_jobs travels and is priced under the key "jobs"; every other kind keeps its own
// name.
std::string CloudSync::envelope_key(std::string_view kind) {
  return kind == "copy_jobs" ? "jobs" : std::string(kind);
}

// Scales MAX_STATEMENTS - 1 and MAX_BYTES by scale, with floors of 2 statements and 20000 bytes. A
// scale of 0 therefore still allows 2 statements and 20000 bytes.
CloudSync::Budget CloudSync::Budget::for_scale(double scale) {
  Budget b;
  b.statements = std::max(2, static_cast<int>((MAX_STATEMENTS - 1) * scale));
  b.bytes = std::max<std::int64_t>(20000, static_cast<std::int64_t>(MAX_BYTES * scale));
  return b;
}

// Counts the extra statements needed for n more records. For events, at 14 per statement: with 14
// already taken, one more gives ceil(15/14) - ceil(14/14) = 1; with 3 taken, it gives 0.
std::int64_t CloudSync::Budget::cost(std::string_view key, std::int64_t n) const {
  auto it = counts.find(key);
  std::int64_t have = it == counts.end() ? 0 : it->second;
  std::int64_t per = per_stmt(key);
  auto groups = [per](std::int64_t x) { return (x + per - 1) / per; };
  return groups(have + n) - groups(have);
}

// All or nothing: on refusal, statements, bytes and counts stay unchanged.
bool CloudSync::Budget::take(std::string_view key, std::int64_t n, std::int64_t size) {
  std::int64_t c = cost(key, n);
  if (c > statements || size > bytes) return false;
  statements -= static_cast<int>(c);
  bytes -= size;
  auto it = counts.find(key);
  if (it == counts.end())
    counts.emplace(std::string(key), n);
  else
    it->second += n;
  return true;
}

// One budget covers the outbox kinds, taken in kKinds order, and then, only when with_folders is
// set, the dirty folders.
CloudSync::Envelope CloudSync::build_payload(bool with_folders) {
  Budget budget = Budget::for_scale(scale);
  Envelope env;
  env.body = Json::object();
  env.body["machine"] = machine_block();

  for (const char* kind : kKinds) {
    const std::string key = envelope_key(kind);
    for (OutboxItem& item : db_.outbox_items(kind, OUTBOX_READ)) {
      // A refusal ends this kind only: a smaller record of a later kind may still fit.
      if (!budget.take(key, 1, static_cast<std::int64_t>(item.payload.size()))) break;
      env.body[key].push_back(parse_json(item.payload));
      env.done_outbox.push_back(item.id);
    }
  }
  if (!with_folders) return env;

  Json dels = Json::array();
  Json rows_out;  // null until a folder completes or goes in part
  std::size_t rows_taken = 0;
  // A folder sends its rows from its _partial resume point onward. If the resume point is negative
  // or past the end, the rows start at 0.
  for (const auto& [drive_id, folder] : db_.dirty_folders(FOLDERS_READ)) {
    std::vector<Json> rows = _folder_rows(drive_id, folder);
    std::size_t start = 0;
    if (auto it = _partial.find({drive_id, folder});
        it != _partial.end() && it->second >= 0 &&
        static_cast<std::size_t>(it->second) < rows.size())
      start = static_cast<std::size_t>(it->second);
    const std::size_t rest_n = rows.size() - start;
    const std::int64_t prev = db_.cloud_parts(drive_id, folder);
    // The folder shrank since the cloud last recorded it, so the stale parts must be deleted.
    const bool need_del = static_cast<std::int64_t>(rows.size()) < prev;
    std::int64_t size = 0;
    for (std::size_t i = start; i < rows.size(); ++i) size += row_size(rows[i]);

    // The snapshot lets both takes be undone together when folders_del fits but the rows do not.
    const Budget before = budget;
    if ((!need_del || budget.take("folders_del", 1, DEL_SIZE)) &&
        (rest_n == 0 || budget.take("folders", static_cast<std::int64_t>(rest_n), size))) {
      if (need_del) dels.push_back(folder_del(drive_id, folder, rows.size()));
      env.done_folders.push_back(done_folder(drive_id, folder, rows, true, 0));
      if (rows_out.is_null()) rows_out = Json::array();
      for (std::size_t i = start; i < rows.size(); ++i) rows_out.push_back(std::move(rows[i]));
      rows_taken += rest_n;
      continue;
    }
    budget = before;
    if (rows_taken > 0 || !env.done_outbox.empty()) break;  // it waits for the next envelope

    // Too big for a whole envelope: as many rows as fit, and at least one.
    std::size_t k = 0;
    while (k < rest_n && budget.take("folders", 1, row_size(rows[start + k]))) ++k;
    // Sends at least one row even when none fits, so that an oversized row still moves. For
    // example, 10 rows left with 4 fitting send 4 rows and record the folder as incomplete with
    // next_part start+4.
    k = std::min(std::max<std::size_t>(k, 1), rest_n);
    env.done_folders.push_back(
        done_folder(drive_id, folder, rows, start + k >= rows.size(), start + k));
    if (rows_out.is_null()) rows_out = Json::array();
    for (std::size_t i = 0; i < k; ++i) rows_out.push_back(std::move(rows[start + i]));
    break;
  }
  if (!dels.empty()) env.body["folders_del"] = std::move(dels);
  if (!rows_out.is_null()) env.body["folders"] = std::move(rows_out);
  return env;
}

// Puts one record in the envelope: the first outbox item, or else one row of the first dirty
// folder. env.item names that record so push_once can count server failures against it.
CloudSync::Envelope CloudSync::_single_payload() {
  Envelope env;
  env.body = Json::object();
  env.body["machine"] = machine_block();

  if (auto item = db_.first_outbox_item()) {
    env.body[envelope_key(item->tbl)] = Json::array({parse_json(item->payload)});
    env.done_outbox.push_back(item->id);
    env.item = Item{"outbox", std::to_string(item->id), item->tbl, item->key, item->payload};
    return env;
  }
  auto dirty = db_.dirty_folders(1);
  if (dirty.empty()) return env;
  const auto& [drive_id, folder] = dirty.front();
  std::vector<Json> rows = _folder_rows(drive_id, folder);
  std::size_t start = 0;
  if (auto it = _partial.find({drive_id, folder});
      it != _partial.end() && it->second >= 0 && static_cast<std::size_t>(it->second) < rows.size())
    start = static_cast<std::size_t>(it->second);
  const std::int64_t prev = db_.cloud_parts(drive_id, folder);
  // The deletion record goes only with the first row, at start 0.
  if (start == 0 && static_cast<std::int64_t>(rows.size()) < prev)
    env.body["folders_del"] = Json::array({folder_del(drive_id, folder, rows.size())});
  env.done_folders.push_back(
      done_folder(drive_id, folder, rows, start + 1 >= rows.size(), start + 1));
  if (!rows.empty()) env.body["folders"] = Json::array({std::move(rows[start])});
  env.item = Item{"folder", drive_id, folder, parts_text(rows.size()), ""};
  return env;
}

// Stores the reason cut to 300 characters and logs it cut to 120. A folder that is set aside also
// loses its resume point.
void CloudSync::_set_aside(const Item& item, const std::string& reason) {
  const std::string cut = body_head(reason, 300);
  if (item.kind == "outbox") {
    OutboxItem o{std::stoll(item.a), item.b, item.info, item.payload};
    db_.set_aside_outbox(o, cut);
  } else {
    db_.set_aside_folder(item.a, item.b, item.info, cut);
    _partial.erase({item.a, item.b});
  }
  ++stuck_;
  log("cloud keeps refusing " + item.kind + " " + item.b + " " + item.info +
      " \xe2\x80\x94 set aside (" + body_head(reason, 120) + ")");
}

bool CloudSync::push_once() {
  Envelope env;
  if (single) {
    env = _single_payload();
  } else {
    // Right after a successful push, or while the machine is busy, the envelope holds outbox
    // records only. If that turns up no outbox records and the machine is no longer busy, the
    // envelope is rebuilt with folders.
    const bool live_only = busy() || _live_turn;
    env = build_payload(!live_only);
    _live_turn = false;
    if (live_only && env.done_outbox.empty() && !busy()) env = build_payload(true);
  }
  // The body always holds "machine", so more than one key means there is data. An empty envelope
  // is sent as a heartbeat only once HEARTBEAT seconds have passed since the last push.
  const bool has_data = env.body.size() > 1;
  if (!has_data && now_seconds() - last_beat_ < HEARTBEAT) {
    single = false;
    return false;
  }

  try {
    _req("POST", "/api/agent/push", env.body);
  } catch (const HttpError& e) {
    // Only a status of 500 or more on a single-item envelope counts toward setting the item aside.
    // Other errors are rethrown unchanged, and a counted error is rethrown with its body cut to
    // 300 characters.
    if (!env.item || e.status < 500) throw;
    std::string body = body_head(e.body(), 300);
    const std::string key = tries_key(*env.item);
    if (++_tries[key] >= SERVER_ERRORS_BEFORE_SET_ASIDE) {
      _tries.erase(key);
      _set_aside(*env.item, "HTTP " + std::to_string(e.status) + ": " + body);
      return true;
    }
    throw HttpError(e.status, e.reason, e.headers, body);
  }

  if (env.item) _tries.erase(tries_key(*env.item));
  _live_turn = true;
  last_beat_ = now_seconds();

  std::vector<SentFolder> completed;
  // Incomplete folders keep their next part for the next envelope. Completed folders go to
  // finish_push together with the ids of the outbox records that were sent.
  for (const DoneFolder& f : env.done_folders) {
    if (!f.complete) {
      _partial[{f.drive_id, f.folder}] = f.next_part;
    } else {
      _partial.erase({f.drive_id, f.folder});
      completed.push_back({f.drive_id, f.folder, f.parts, f.files, f.bytes, f.newest});
    }
  }
  db_.finish_push(env.done_outbox, completed);
  // false after a heartbeat, so callers can tell that no data went out.
  return has_data;
}

void CloudSync::retry_stuck() {
  db_.retry_stuck();
  stuck_ = 0;
}

bool CloudSync::busy() {
  // A probe, when set, replaces the check. Otherwise, an engine or watcher that throws counts as
  // not busy.
  if (busy_probe_) return busy_probe_();
  if (!ctx_) return false;
  bool copying = false, burst = false;
  try {
    if (auto engine = ctx_->engine()) copying = engine->busy();
  } catch (const std::exception&) {
  }
  try {
    if (auto watcher = ctx_->watcher()) burst = !watcher->open_bursts().empty();
  } catch (const std::exception&) {
  }
  return copying || burst;
}

std::int64_t CloudSync::pending() {
  return db_.cloud_pending();
}

}  // namespace orrery
