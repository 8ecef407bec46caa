// Routes of the catalogue: drives, folders, browsing, previews, deletions, search, copies' history
// and the activity feed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orrery/components/media.h"
#include "orrery/server/server.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// Each outside tool that makes a preview for a waiting page gets this long.
constexpr double THUMB_TOOL_TIMEOUT_SECONDS = 12;

// Stores a picture fetched from the cloud under its final name, through a temporary file in the
// same folder, so a concurrent reader never sees half of it.
void store_picture(const std::string& picture, const std::string& data) {
  static std::atomic<unsigned> seq{0};
  const std::string folder = dir_name(picture);
  make_dirs(folder);
  const std::string tmp = picture + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(seq.fetch_add(1)) + ".cloud.part";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return;
  const bool written = write_all(fd.get(), data) && fd.close();
  if (!written || ::rename(tmp.c_str(), picture.c_str()) != 0) ::unlink(tmp.c_str());
}

// What the cloud sends back is stored only when it looks like a JPEG picture at all.
bool looks_like_jpeg(const std::string& data) {
  return data.size() > 4 && data.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

void thumb(App& app, const Request& req, Response& res) {
  const std::string name = req.get_param_value("n");
  if (name.empty() || !is_media(name)) return err(res, "No preview for this kind of file", 404);
  const std::string s = req.has_param("s") ? req.get_param_value("s") : "0";
  // A size that is not a whole number throws here, and the request ends with 500.
  const std::string key = thumb_key(name, Json(s));
  const std::int64_t size = s.empty() ? 0 : std::stoll(strip(s));

  auto thumbs = app.agent.thumbs;
  if (!thumbs) return err(res, "No preview yet", 404);
  const std::string picture = thumbs->path_for(key);

  if (!path_exists(picture)) {
    const std::string rel = req.get_param_value("p");
    // The drive of a preview: a connected one, or this computer's own disk.
    auto drive = connected_drive(app.agent, req.get_param_value("d"));
    // The preview is stored under the key of `name`: only the file of that name may make it.
    if (drive && stays_inside(rel) && base_name(rel) == name)
      thumbs->make(join_path(drive->mount_point, rel), name, size, THUMB_TOOL_TIMEOUT_SECONDS);
  }
  // Only a thumbnail key (40 lower-case hex digits) ever goes into the cloud's query.
  if (!path_exists(picture) && valid_thumb_key(key) && app.agent.sync) {
    auto data = app.agent.sync->fetch_thumb(key);
    if (data && looks_like_jpeg(*data)) store_picture(picture, *data);
  }
  if (!path_exists(picture)) return err(res, "No preview yet", 404);

  res.set_header("Cache-Control", "public, max-age=86400");
  res.set_content(read_file(picture), "image/jpeg");
}

// A whole number in decimal, with white space around it and a sign allowed; anything else
// throws, and the request ends with 500.
std::int64_t whole_number(const std::string& text) {
  const std::string t = strip(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos)
    throw std::invalid_argument("not a whole number: " + text);
  return std::stoll(t);
}

int int_param(const Request& req, const char* key, int fallback) {
  if (!req.has_param(key)) return fallback;
  // A limit beyond what a list can hold is every row, as a negative one is.
  const std::int64_t v = whole_number(req.get_param_value(key));
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

int limit_param(const Request& req, int fallback) {
  return int_param(req, "limit", fallback);
}

void send_rows(Response& res, const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const Row& r : rows) out.push_back(r);
  send_json(res, out);
}

// A body field as a value: null when the body is not an object or lacks it.
Json field(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? Json() : *it;
}

// A body field as text, as the user sent it: none when null or absent; any other value as JSON.
std::optional<std::string> text_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v);
}

// JSON's truth: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The larger of a modification time seen so far and another; 0 until a time is known. A time
// stays a real number in the answer, as the catalogue stores it.
struct Newest {
  double value = 0;
  bool known = false;
  void add(std::optional<double> mtime) {
    if (mtime && *mtime > value) {
      value = *mtime;
      known = true;
    }
  }
  Json json() const { return known ? Json(value) : Json(0); }
};

// ---- Drives

void drives(App& app, Response& res) {
  send_rows(res, app.agent.db->drives_list());
}

// The second confirmation of a removal: the user types the drive's name.
void drive_remove(App& app, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  const Json body = json_body(req);
  const std::optional<std::string> confirm = text_of(field(body, "confirm"));
  const std::string typed = unicode_lower(strip(confirm.value_or("")));
  const Json skip = field(body, "skip");
  const bool remember =
      skip.is_null() && !(body.is_object() && body.contains("skip")) ? true : truthy(skip);

  if (auto row = app.agent.db->drive(id)) {
    std::vector<std::string> names;
    for (const auto& name : {row->label, row->volume_name})
      if (name && !name->empty()) names.push_back(unicode_lower(strip(*name)));
    // A drive with neither label nor volume name is shown by its id, which is then its name:
    // without one it could never be removed.
    if (names.empty()) names.push_back(unicode_lower(id));
    if (std::find(names.begin(), names.end(), typed) == names.end())
      return err(res, "Type the drive's name exactly to confirm.");
  } else if (typed.empty()) {
    return err(res, "Type the drive's name to confirm.");
  }

  std::optional<Json> removed;
  try {
    removed = app.agent.remove_drive(id, remember, "removed by user", confirm.value_or(""));
  } catch (const UserError& e) {
    return err(res, e.what());
  }
  Json out = Json::object();
  out["ok"] = true;
  if (removed && removed->is_object())
    for (const auto& [k, v] : removed->items()) out[k] = v;
  send_json(res, out);
}

void drive_restore(App& app, const Request& req, Response& res) {
  app.agent.restore_drive(req.matches[1]);
  send_json(res, {{"ok", true}});
}

void drive_edit(App& app, const Request& req, Response& res) {
  const Json body = json_body(req);
  app.agent.set_drive_info(req.matches[1], text_of(field(body, "label")),
                           text_of(field(body, "location")), text_of(field(body, "notes")));
  send_json(res, {{"ok", true}});
}

// ---- Folders and browsing

struct Tally {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  Newest newest;
  void add(std::int64_t size, std::optional<double> mtime) {
    ++files;
    bytes += size;
    newest.add(mtime);
  }
};

// The drive's present files summed per folder, `depth` levels down from the top; files at the
// top are left out.
void drive_folders(App& app, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  const int depth = std::max(0, int_param(req, "depth", 3));
  std::map<std::string, Tally> folders;  // ordered by the folder's bytes
  app.agent.db->each_known_file(
      id, [&](std::string_view path, std::int64_t size, std::optional<double> mtime) {
        const size_t parts = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
        if (parts == 1) return;
        const size_t keep = std::min(static_cast<size_t>(depth), parts - 1);
        size_t end = 0;
        for (size_t k = 0; k < keep; ++k) end = path.find('/', k == 0 ? 0 : end + 1);
        folders[std::string(path.substr(0, keep == 0 ? 0 : end))].add(size, mtime);
      });
  Json out = Json::array();
  for (const auto& [folder, t] : folders) {
    Json a = Json::object();
    a["folder"] = folder;
    a["files"] = t.files;
    a["bytes"] = t.bytes;
    a["newest"] = t.newest.json();
    out.push_back(std::move(a));
  }
  send_json(res, out);
}

// At most this many entries are answered, folders first.
constexpr size_t BROWSE_MAX = 20000;

struct BrowseEntry {
  std::string name;
  bool is_folder = false;
  Tally tally;
};

// One folder of the drive as Finder shows it, with how many drives hold each entry.
void drive_browse(App& app, const Request& req, Response& res) {
  const std::string id = req.matches[1];
  std::string prefix = req.get_param_value("prefix");
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  DB& db = *app.agent.db;

  std::vector<BrowseEntry> entries;
  std::map<std::pair<std::string, bool>, size_t> at;  // (name, is folder) -> entry
  db.each_present_below(id, prefix,
                        [&](std::string_view path, std::int64_t size, std::optional<double> mtime) {
                          const std::string_view rest = path.substr(prefix.size());
                          const size_t slash = rest.find('/');
                          const bool folder = slash != std::string_view::npos;
                          std::string name(folder ? rest.substr(0, slash) : rest);
                          auto [it, fresh] = at.try_emplace({name, folder}, entries.size());
                          if (fresh) entries.push_back({std::move(name), folder, {}});
                          entries[it->second].tally.add(size, mtime);
                        });

  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(unicode_lower(e.name));
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].is_folder != entries[b].is_folder) return entries[a].is_folder;
    return keys[a] < keys[b];
  });
  if (order.size() > BROWSE_MAX) order.resize(BROWSE_MAX);

  const std::string folder = prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1);
  const std::map<std::string, std::int64_t> file_copies = db.copies_in_folder(id, folder);

  // The other drives' files per sub-folder name, asked only when there are sub-folders.
  std::map<std::string, std::vector<SubfolderTally>> elsewhere;
  if (std::any_of(order.begin(), order.end(), [&](size_t i) { return entries[i].is_folder; }))
    for (SubfolderTally& t : db.subfolders_elsewhere(id, prefix))
      elsewhere[t.name].push_back(std::move(t));

  Json out = Json::array();
  for (size_t i : order) {
    const BrowseEntry& e = entries[i];
    Json j = Json::object();
    j["name"] = e.name;
    j["is_folder"] = e.is_folder;
    j["files"] = e.tally.files;
    j["bytes"] = e.tally.bytes;
    j["newest"] = e.tally.newest.json();
    if (!e.is_folder) {
      auto c = file_copies.find(e.name);
      j["copies"] = c == file_copies.end() ? 1 : c->second;
    } else {
      // Counts and sizes only: a drive that has at least as many files and bytes there holds it.
      std::int64_t partial = 0;
      Json copy_drives = Json::array();
      auto other = elsewhere.find(e.name);
      if (other != elsewhere.end())
        for (const SubfolderTally& t : other->second) {
          if (t.files >= e.tally.files && t.bytes >= e.tally.bytes)
            copy_drives.push_back(t.drive_id);
          else if (t.files > 0)
            ++partial;
        }
      j["copies"] = 1 + static_cast<std::int64_t>(copy_drives.size());
      j["partial"] = partial;
      j["copy_drives"] = std::move(copy_drives);
    }
    out.push_back(std::move(j));
  }
  send_json(res, out);
}

// ---- Deletions, clean-up, indexing, search, the feed

void deletions(App& app, const Request& req, Response& res) {
  send_rows(res, app.agent.db->deletions(limit_param(req, 300)));
}

// Duplicate drive entries removed here and, when the cloud is set up, in the cloud; records only.
void dedupe(App& app, Response& res) {
  const std::int64_t local = app.agent._remove_duplicate_drives();
  std::int64_t cloud = 0;
  auto sync = app.agent.sync;
  if (sync && sync->enabled()) {
    try {
      const Json answer = sync->dedupe();
      const Json removed = answer.is_object() ? answer.value("removed", Json()) : Json();
      if (removed.is_number()) cloud = removed.get<std::int64_t>();
    } catch (const std::exception& e) {
      const std::string text = e.what();
      if (text.find("404") != std::string::npos)
        return err(res, "The cloud needs updating: run cloudflare/setup once more on the main Mac.",
                   502);
      return err(res, text, 502);
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["removed"] = std::max(local, cloud);
  out["local"] = local;
  out["cloud"] = cloud;
  send_json(res, out);
}

void reindex(App& app, const Request& req, Response& res) {
  std::optional<std::string> drive_id;
  // Only a JSON body is read, and one that cannot be read counts as none.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    try {
      const Json id = field(parse_json(req.body), "drive_id");
      if (id.is_string() && !id.get<std::string>().empty()) drive_id = id.get<std::string>();
    } catch (const std::exception&) {
    }
  }
  app.agent.reindex(drive_id);
  send_json(res, {{"ok", true}});
}

// Characters, not bytes: the bytes that do not continue a UTF-8 sequence.
size_t characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void search(App& app, const Request& req, Response& res) {
  const std::string q = strip(req.get_param_value("q"));
  if (characters(q) < 2) return send_json(res, Json::array());
  send_rows(res, app.agent.db->search(q));
}

void events(App& app, const Request& req, Response& res) {
  send_rows(res, app.agent.db->events(limit_param(req, 200)));
}

void jobs(App& app, const Request& req, Response& res) {
  Json out = Json::array();
  for (const JobRecord& j : app.agent.db->jobs(limit_param(req, 200))) out.push_back(j.to_json());
  send_json(res, out);
}

void job_items(App& app, const Request& req, Response& res) {
  Json out = Json::array();
  for (const CopyItemRow& item : app.agent.db->copy_items(std::string(req.matches[1]))) {
    Json row = Json::object();
    row["job_id"] = or_null(item.job_id);
    row["src"] = or_null(item.src);
    row["dest"] = or_null(item.dest);
    row["size"] = or_null(item.size);
    row["checksum"] = or_null(item.checksum);
    row["status"] = or_null(item.status);
    row["error"] = or_null(item.error);
    out.push_back(std::move(row));
  }
  send_json(res, out);
}

}  // namespace

std::optional<DriveRecord> connected_drive(Agent& agent, const std::string& id) {
  if (id.empty()) return std::nullopt;
  for (DriveRecord& d : agent.volume_records_copy())
    if (d.id == id) return std::move(d);
  DriveRecord internal = agent.internal_copy();
  if (internal.id == id) return internal;
  return std::nullopt;
}

void add_catalogue_routes(App& app) {
  App& a = app;
  a.get("/api/drives", [&a](const Request&, Response& res) { drives(a, res); });
  a.post("/api/drive/<drive_id>/remove",
         [&a](const Request& req, Response& res) { drive_remove(a, req, res); });
  a.post("/api/drive/<drive_id>/restore",
         [&a](const Request& req, Response& res) { drive_restore(a, req, res); });
  a.post("/api/drive/<drive_id>",
         [&a](const Request& req, Response& res) { drive_edit(a, req, res); });
  a.get("/api/drive/<drive_id>/folders",
        [&a](const Request& req, Response& res) { drive_folders(a, req, res); });
  a.get("/api/drive/<drive_id>/browse",
        [&a](const Request& req, Response& res) { drive_browse(a, req, res); });
  a.get("/api/thumb", [&a](const Request& req, Response& res) { thumb(a, req, res); });
  a.get("/api/deletions", [&a](const Request& req, Response& res) { deletions(a, req, res); });
  a.post("/api/dedupe", [&a](const Request&, Response& res) { dedupe(a, res); });
  a.post("/api/reindex", [&a](const Request& req, Response& res) { reindex(a, req, res); });
  a.get("/api/search", [&a](const Request& req, Response& res) { search(a, req, res); });
  a.get("/api/jobs", [&a](const Request& req, Response& res) { jobs(a, req, res); });
  a.get("/api/job/<job_id>/items",
        [&a](const Request& req, Response& res) { job_items(a, req, res); });
  a.get("/api/events", [&a](const Request& req, Response& res) { events(a, req, res); });
}

}  // namespace orrery
