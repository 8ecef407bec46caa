// Routes of copies and card offloads: start, preview, retry, cancel, the folder picker and reveal.
// They are thin: every rule about what may be copied where is the copy engine's; these handlers
// translate drive ids into mount points, look up earlier jobs and turn refusals into the error
// shape.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "orrery/platform/platform.h"
#include "orrery/server/server.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

constexpr const char* kRevealFailed = "File isn't on a drive connected to this Mac.";
constexpr const char* kBlocked =
    "macOS blocked access to this folder (give CORVIDA Full Disk Access).";

// The request body as an object; anything else is as malformed as text that does not parse.
Json object_body(const Request& req) {
  Json body = json_body(req);
  if (!body.is_object()) throw BadBody("The request body must be a JSON object.");
  return body;
}

// A text field of a body: empty when absent or null.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw UserError(std::string("\"") + key + "\" must be text.");
  return it->get<std::string>();
}

// A list of texts of a body: empty when absent or null.
std::vector<std::string> text_list(const Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) throw UserError(std::string("\"") + key + "\" must be a list.");
  for (const Json& v : *it) {
    if (!v.is_string()) throw UserError(std::string("\"") + key + "\" must list texts.");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The connected drives by id, copied under the agent's guard.
std::map<std::string, DriveRecord> connected(Agent& agent) {
  std::map<std::string, DriveRecord> out;
  for (DriveRecord& d : agent.volume_records_copy()) out.emplace(d.id, std::move(d));
  return out;
}

// The program's copy engine; a refusal the user can read when this program has none.
std::shared_ptr<CopyComponent> engine_of(Agent& agent) {
  if (!agent.engine) throw UserError("Copying is not available in this program.");
  return agent.engine;
}

Json id_answer(const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  return out;
}

// Runs `start` and answers its job id, or its refusal (any failure) as 400.
template <class F>
void start_and_answer(Response& res, F&& start) {
  try {
    send_json(res, id_answer(start()));
  } catch (const std::exception& e) {
    err(res, e.what());
  }
}

// ---- Handlers

void copy(App& app, const Request& req, Response& res) {
  const Json body = object_body(req);
  start_and_answer(res, [&] {
    std::optional<std::string> title;
    if (auto it = body.find("title"); it != body.end() && !it->is_null())
      title = text_field(body, "title");
    return engine_of(app.agent)->start(text_list(body, "sources"), text_list(body, "dests"), title,
                                       "copy", false);
  });
}

void offload_preview(App& app, const Request& req, Response& res) {
  const auto drives = connected(app.agent);
  std::vector<std::string> mounts;
  for (std::size_t i = 0, n = req.get_param_value_count("dest"); i < n; ++i) {
    auto it = drives.find(req.get_param_value("dest", i));
    if (it != drives.end()) mounts.push_back(it->second.mount_point);
  }
  const std::string date = req.get_param_value("date");
  const std::string couple = req.get_param_value("couple");
  const std::string type = req.get_param_value("type");
  if (mounts.empty() || date.empty() || couple.empty() || type.empty()) {
    send_json(res, Json::object());
    return;
  }
  try {
    auto engine = engine_of(app.agent);
    const std::int64_t n = engine->next_card_number(mounts, date, couple, type);
    Json paths = Json::array();
    for (const std::string& mount : mounts)
      paths.push_back(join_path(engine->offload_target(mount, date, couple, type),
                                "Card " + std::to_string(n)));
    Json out = Json::object();
    out["card"] = n;
    out["paths"] = paths;
    send_json(res, out);
  } catch (const std::exception& e) {
    err(res, e.what());
  }
}

void offload(App& app, const Request& req, Response& res) {
  const Json body = object_body(req);
  const auto drives = connected(app.agent);
  std::string card_id;
  if (auto it = body.find("card"); it != body.end() && it->is_string()) card_id = *it;
  auto card = drives.find(card_id);
  if (card == drives.end()) return err(res, "Card not found \xE2\x80\x94 is it still inserted?");

  std::vector<std::string> mounts;
  if (auto it = body.find("dests"); it != body.end() && it->is_array()) {
    for (const Json& id : *it) {
      auto dest = id.is_string() ? drives.find(id.get<std::string>()) : drives.end();
      if (dest == drives.end()) return err(res, "A backup drive is not connected.");
      if (dest->first == card_id) return err(res, "The card can't be its own backup.");
      mounts.push_back(dest->second.mount_point);
    }
  }
  if (mounts.empty()) return err(res, "Choose at least one backup drive (two is the studio rule).");

  start_and_answer(res, [&] {
    return engine_of(app.agent)->start_offload(card->second.mount_point, mounts,
                                               text_field(body, "date"), text_field(body, "couple"),
                                               text_field(body, "type"));
  });
}

std::string parent_of(const std::string& path) {
  return dir_name(rstrip_char(path, '/'));
}

// Job sources are stored joined by " + ", and a name may hold " + " itself ("Smith + Jones").
// Every source is an absolute path, so a source starts only where a piece starts with "/"; of
// the ways to join the pieces back, the first whose sources all exist wins (each piece on its
// own when none does, so that the missing ones are named).
std::vector<std::string> split_sources(const std::string& text) {
  const std::string sep = " + ";
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + sep.size())
    pieces.push_back(text.substr(from, at - from));
  pieces.push_back(text.substr(from));

  // found[i]: a way to read pieces i.. as existing sources, as the lengths of its sources.
  const std::size_t n = pieces.size();
  std::vector<std::optional<std::vector<std::size_t>>> found(n + 1);
  found[n] = std::vector<std::size_t>{};
  for (std::size_t i = n; i-- > 0;) {
    if (pieces[i].empty() || pieces[i].front() != '/') continue;
    std::string joined;
    for (std::size_t j = i; j < n; ++j) {
      if (j > i && !pieces[j].empty() && pieces[j].front() == '/' && found[j] &&
          path_exists(joined)) {
        auto way = *found[j];
        way.insert(way.begin(), j - i);
        found[i] = std::move(way);
        break;
      }
      joined += (j > i ? sep : "") + pieces[j];
      if (j + 1 == n && path_exists(joined)) found[i] = std::vector<std::size_t>{n - i};
    }
  }
  if (!found[0]) {
    std::vector<std::string> out;
    for (const auto& p : pieces) {
      if (!out.empty() && (p.empty() || p.front() != '/'))
        out.back() += sep + p;
      else
        out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t len : *found[0]) {
    std::string joined;
    for (std::size_t j = at; j < at + len; ++j) joined += (j > at ? sep : "") + pieces[j];
    out.push_back(joined);
    at += len;
  }
  return out;
}

void retry(App& app, const Request& req, Response& res) {
  const std::string job_id = req.matches[1];
  std::optional<JobRecord> job;
  for (JobRecord& j : app.agent.db->jobs(1000))
    if (j.id == job_id) {
      job = std::move(j);
      break;
    }
  if (!job || job->mode == "detected") return err(res, "This copy can't be retried.");

  const std::vector<std::string> sources =
      job->source_path ? split_sources(*job->source_path) : std::vector<std::string>{};
  std::vector<std::string> missing;
  for (const std::string& s : sources)
    if (!path_exists(s)) missing.push_back(s);
  for (const std::string& d : job->dest_paths) {
    const std::string folder = rstrip_char(d, '/');
    if (!path_exists(parent_of(folder))) missing.push_back(folder);
  }
  if (!missing.empty()) {
    std::string text = "Connect the card/drives first: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    return err(res, text);
  }
  std::optional<std::string> title;
  if (job->title) title = *job->title + " (retry)";
  start_and_answer(res, [&] {
    return engine_of(app.agent)->start(sources, job->dest_paths, title, job->mode,
                                       job->mode == "card_offload");
  });
}

void cancel(App& app, const Request& req, Response& res) {
  auto engine = app.agent.engine;
  Json out = Json::object();
  out["ok"] = engine ? engine->cancel(req.matches[1]) : false;
  send_json(res, out);
}

// The folder picker's starting points: connected drives, then the usual folders of the home.
Json browse_roots(Agent& agent) {
  Json dirs = Json::array();
  for (const auto& [id, d] : connected(agent)) {
    Json e = Json::object();
    e["name"] = d.display_name();
    e["path"] = d.mount_point;
    e["kind"] = d.kind;
    dirs.push_back(std::move(e));
  }
  const std::string home = home_dir();
  for (const char* name : {"Desktop", "Documents", "Downloads", "Movies", "Pictures"}) {
    const std::string path = join_path(home, name);
    if (!is_dir(path)) continue;
    Json e = Json::object();
    e["name"] = name;
    e["path"] = path;
    e["kind"] = "internal";
    dirs.push_back(std::move(e));
  }
  Json out = Json::object();
  out["path"] = "";
  out["parent"] = nullptr;
  out["dirs"] = dirs;
  out["files"] = 0;
  return out;
}

void browse(App& app, const Request& req, Response& res) {
  const std::string path = req.get_param_value("path");
  if (path.empty()) return send_json(res, browse_roots(app.agent));
  if (!is_dir(path)) return err(res, "Not a folder");

  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) {
    if (errno == EACCES || errno == EPERM) return err(res, kBlocked);
    throw std::system_error(errno, std::generic_category(), path);
  }
  struct Entry {
    std::string name;
    std::string key;
    bool folder;
  };
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (!ent) break;
    const std::string name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;
    // A symbolic link is not followed: even one to a folder counts as a file.
    bool folder = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        throw std::system_error(errno, std::generic_category(), join_path(path, name));
      }
      folder = S_ISDIR(st.st_mode);
    }
    entries.push_back({name, unicode_lower(name), folder});
  }
  if (errno == EACCES || errno == EPERM) return err(res, kBlocked);
  if (errno != 0) throw std::system_error(errno, std::generic_category(), path);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });

  Json dirs = Json::array();
  std::int64_t files = 0;
  for (const Entry& e : entries) {
    if (!e.folder) {
      ++files;
      continue;
    }
    Json d = Json::object();
    d["name"] = e.name;
    d["path"] = join_path(path, e.name);
    dirs.push_back(std::move(d));
  }
  Json out = Json::object();
  out["path"] = path;
  out["parent"] = parent_of(path);
  out["dirs"] = dirs;
  out["files"] = files;
  send_json(res, out);
}

void reveal(App&, const Request& req, Response& res) {
  const Json body = object_body(req);
  const std::string path = text_field(body, "path");
  if (path.empty() || !path_exists(path) || !platform().reveal(path))
    return err(res, kRevealFailed);
  Json out = Json::object();
  out["ok"] = true;
  send_json(res, out);
}

}  // namespace

void add_copy_routes(App& app) {
  App& a = app;
  a.post("/api/copy", [&a](const Request& req, Response& res) { copy(a, req, res); });
  a.get("/api/offload/preview",
        [&a](const Request& req, Response& res) { offload_preview(a, req, res); });
  a.post("/api/offload", [&a](const Request& req, Response& res) { offload(a, req, res); });
  a.post("/api/retry/<job_id>", [&a](const Request& req, Response& res) { retry(a, req, res); });
  a.post("/api/cancel/<job_id>", [&a](const Request& req, Response& res) { cancel(a, req, res); });
  a.get("/api/browse", [&a](const Request& req, Response& res) { browse(a, req, res); });
  a.post("/api/reveal", [&a](const Request& req, Response& res) { reveal(a, req, res); });
}

}  // namespace orrery
