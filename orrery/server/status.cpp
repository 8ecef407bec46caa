// The status document that the page polls, and the path for Full Disk Access.
#include <algorithm>
#include <cstdlib>

#include "orrery/config/config.h"
#include "orrery/server/server.h"
#include "orrery/util/fs.h"

namespace orrery {
namespace {

// A port of 0 becomes null, so the page gets either a real port or null.
Json port_value(const Agent& agent) {
  int port = agent.port;
  return port ? Json(port) : Json(nullptr);
}

// Only the problem's kind and message reach the page.
Json problem_json(const Problem& p) {
  Json j = Json::object();
  j["kind"] = p.kind;
  j["message"] = p.message;
  return j;
}

// Both branches give the same six keys, so the page reads them the same way either way; `pending`
// comes from the database's count in both.
Json sync_json(Agent& agent) {
  Json s = Json::object();
  const std::int64_t pending = agent.db->cloud_pending();
  if (!agent.sync) {
    // No cloud component in this program: the program is local only.
    s["enabled"] = false;
    s["status"] = "local only (no cloud set up)";
    s["pending"] = pending;
    s["last_ok"] = nullptr;
    s["last_error"] = nullptr;
    s["stuck"] = 0;
    return s;
  }
  Json from = agent.sync->status_json();
  // A key is taken from the sync component's status only when that status is an object holding it;
  // a null status, or one without "stuck", still yields the fallback, here 0.
  auto field = [&](const char* key, Json fallback) {
    return from.is_object() && from.contains(key) ? from[key] : fallback;
  };
  s["enabled"] = field("enabled", agent.sync->enabled());
  s["status"] = field("status", "off");
  s["pending"] = pending;
  s["last_ok"] = field("last_ok", nullptr);
  s["last_error"] = field("last_error", nullptr);
  s["stuck"] = field("stuck", 0);
  return s;
}

// A non-empty string label comes first, then the volume name if it is a string, else the empty
// string, which sorts before every name.
std::string display_name(const Json& entry) {
  auto label = entry.find("label");
  if (label != entry.end() && label->is_string() && !label->get<std::string>().empty())
    return label->get<std::string>();
  auto name = entry.find("volume_name");
  return name != entry.end() && name->is_string() ? name->get<std::string>() : "";
}

// Answered while agent.starting is set, without reading the database: the full document's keys
// except machine_id, access_path and internal_problem, with empty lists, sync status "starting"
// and pending 0.
Json starting_document(Agent& agent) {
  Json doc = Json::object();
  doc["version"] = APP_VERSION;
  doc["machine"] = agent.machine_name;
  doc["operator"] = agent.operator_name;
  Json sync = Json::object();
  sync["enabled"] = agent.sync ? agent.sync->enabled() : false;
  sync["status"] = "starting";
  sync["pending"] = 0;
  sync["last_ok"] = nullptr;
  sync["last_error"] = nullptr;
  doc["sync"] = sync;
  doc["volumes"] = Json::array();
  doc["internal"] = agent.internal_copy().to_json();
  doc["active"] = Json::array();
  doc["card_types"] = agent.cfg->texts("card_types");
  doc["starting"] = true;
  doc["port"] = port_value(agent);
  doc["set_aside"] = Json::array();
  return doc;
}

}  // namespace

Json status_document(Agent& agent) {
  if (agent.starting) return starting_document(agent);

  // Copies of each owner's state, taken under its guard; they need not agree with each other.
  const std::vector<DriveRecord> drives = agent.volume_records_copy();
  const auto indexing = agent.indexing_copy();
  const auto problems = agent.problems_copy();
  const auto stage = agent.stage_copy();
  const auto queued = agent.queued_copy();
  const DriveRecord internal = agent.internal_copy();
  // With no scrub component, every scrub field below is null.
  const auto scrubs = agent.scrub ? agent.scrub->progress() : std::map<std::string, Json>();
  auto scrub_of = [&](const std::string& id) {
    auto it = scrubs.find(id);
    return it != scrubs.end() ? it->second : Json(nullptr);
  };

  std::vector<Json> entries;
  for (const DriveRecord& drive : drives) {
    Json e = drive.to_json();
    // The database row's fields are laid over the live record; a drive with no row keeps only what
    // to_json gave.
    if (auto row = agent.db->drive(drive.id)) {
      e["label"] = or_null(row->label);
      e["location"] = or_null(row->location);
      e["file_count"] = or_null(row->file_count);
      e["used_bytes"] = or_null(row->used_bytes);
      e["last_indexed"] = or_null(row->last_indexed);
    }
    auto idx = indexing.find(drive.id);
    e["indexing"] = idx != indexing.end() ? Json(idx->second) : Json(nullptr);
    auto problem = problems.find(drive.id);
    e["problem"] = problem != problems.end() ? problem_json(problem->second) : Json(nullptr);
    auto st = stage.find(drive.id);
    e["stage"] = st != stage.end() ? Json(st->second) : Json(nullptr);
    // Unlike the fields around it, queued is always a boolean, never null.
    e["queued"] = queued.count(drive.id) > 0;
    e["scrub"] = scrub_of(drive.id);
    entries.push_back(std::move(e));
  }
  // Cards first, then by display name in code-point order (UTF-8 byte order is the same).
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    // For example, a card labelled "Z" sorts before a drive labelled "A"; equal names keep the
    // order of volume_records_copy.
    const bool ca = a.value("kind", "") == "card", cb = b.value("kind", "") == "card";
    if (ca != cb) return ca;
    return display_name(a) < display_name(b);
  });

  // The internal drive gets indexing, paths and scrub, but no database fields, stage or queued;
  // its problem goes to the top-level internal_problem instead.
  Json internal_json = internal.to_json();
  auto idx = indexing.find(internal.id);
  internal_json["indexing"] = idx != indexing.end() ? Json(idx->second) : Json(nullptr);
  internal_json["paths"] = agent.cfg->texts("internal_paths");
  internal_json["scrub"] = scrub_of(internal.id);

  Json active = Json::array();
  if (agent.engine)
    for (Json& job : agent.engine->active_records()) active.push_back(std::move(job));
  if (agent.watcher)
    for (const Json& burst : agent.watcher->open_bursts()) {
      Json shown = Json::object();
      for (const auto& [key, value] : burst.items())
        if (key.empty() || key[0] != '_') shown[key] = value;
      active.push_back(std::move(shown));
    }

  auto internal_problem = problems.find(internal.id);

  Json doc = Json::object();
  doc["version"] = APP_VERSION;
  doc["machine"] = agent.machine_name;
  doc["machine_id"] = agent.machine_id;
  doc["operator"] = agent.operator_name;
  doc["sync"] = sync_json(agent);
  doc["volumes"] = entries;
  doc["internal"] = internal_json;
  doc["active"] = active;
  doc["card_types"] = agent.cfg->texts("card_types");
  doc["starting"] = false;
  doc["access_path"] = allow_path();
  doc["port"] = port_value(agent);
  doc["internal_problem"] =
      internal_problem != problems.end() ? problem_json(internal_problem->second) : Json(nullptr);
  Json aside = Json::array();
  for (const Agent::SetAside& a : agent.set_aside_copy())
    aside.push_back({{"path", a.path}, {"name", a.name}, {"id", a.id}, {"message", a.message}});
  doc["set_aside"] = aside;
  return doc;
}

// The path the user is to grant Full Disk Access: the text before the first "/Contents/MacOS/" in
// the resolved executable, with no check for ".app"; else the per-user Applications bundle when
// ORRERY_LAUNCHER is non-empty and that folder exists; else the executable itself.
std::string allow_path() {
  const std::string exe = real_path("/proc/self/exe");
  const std::size_t bundle = exe.find("/Contents/MacOS/");
  if (bundle != std::string::npos) return exe.substr(0, bundle);
  const char* launcher = std::getenv("ORRERY_LAUNCHER");
  if (launcher && *launcher) {
    const std::string app = join_path(home_dir(), "Applications/Orrery.app");
    if (is_dir(app)) return app;
  }
  return exe;
}

}  // namespace orrery
