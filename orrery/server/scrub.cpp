// Routes of the scrub (reading a drive's copies back) and of the files that exist only once.
#include "orrery/server/server.h"

namespace orrery {
namespace {

// The drive's display name from the catalogue; its id when it has no row.
std::string catalogue_name(Agent& agent, const std::string& id) {
  // Empty labels and volume names are skipped, so the name falls back to the id instead of showing
  // blank.
  auto row = agent.db->drive(id);
  if (row && row->label && !row->label->empty()) return *row->label;
  if (row && row->volume_name && !row->volume_name->empty()) return *row->volume_name;
  return id;
}

// Answers 404 when scrubbing is absent, 409 for a card or a drive that is not connected, and
// {"ok": true} once the scrub accepts the request.
void scrub_start(App& app, const Request& req, Response& res) {
  Agent& agent = app.agent;
  const std::string id = req.matches[1];
  if (!agent.scrub) return err(res, "Checking backups is not part of this program.", 404);
  auto drive = connected_drive(agent, id);
  // The card check comes before request(), so a card is never handed to the scrub.
  if (drive && drive->kind == "card")
    return err(res,
               "'" + drive->display_name() +
                   "' is a camera card: nothing is ever copied to a card, so there is nothing on "
                   "it to check.",
               409);
  // request() runs only for a connected drive, and its refusal gets the same answer. The name
  // comes from the catalogue because drive may be empty here.
  if (!drive || !agent.scrub->request(id))
    return err(res,
               "'" + catalogue_name(agent, id) +
                   "' is not connected. Plug it in to check the copies on it.",
               409);
  send_json(res, Json{{"ok", true}});
}

// Each part is null when there is nothing to show: no recorded check, no scrub, or no progress
// entry for this drive.
void scrub_state(App& app, const Request& req, Response& res) {
  Agent& agent = app.agent;
  const std::string id = req.matches[1];
  Json out = Json::object();
  Json last = nullptr;
  if (auto check = agent.db->last_check(id))
    last = Json{{"verified_at", check->verified_at},
                {"copies", check->copies},
                {"changed", check->changed},
                {"missing", check->missing},
                {"unreadable", check->unreadable}};
  out["last_check"] = last;
  Json progress = nullptr;
  if (agent.scrub) {
    // progress() gives every drive's progress at once; only this id's entry is taken.
    auto all = agent.scrub->progress();
    auto it = all.find(id);
    if (it != all.end()) progress = it->second;
  }
  out["progress"] = progress;
  out["events"] = agent.db->drive_events(id, {"scrub_problem", "scrub_done"}, 100);
  send_json(res, out);
}

void at_risk(App& app, const Request& req, Response& res) {
  std::optional<std::string> drive_id;
  // An empty drive_id counts as none, so at_risk gets no drive to narrow by.
  if (req.has_param("drive_id") && !req.get_param_value("drive_id").empty())
    drive_id = req.get_param_value("drive_id");
  Json out = Json::array();
  for (const AtRiskFolder& f : app.agent.db->at_risk(drive_id))
    out.push_back(Json{{"drive_id", f.drive_id},
                       {"drive_name", f.drive_name},
                       {"folder", f.folder},
                       {"files", f.files},
                       {"bytes", f.bytes},
                       {"connected", f.connected},
                       {"location", or_null(f.location)}});
  send_json(res, out);
}

}  // namespace

void add_scrub_routes(App& app) {
  App& a = app;
  // The same path serves both methods: POST starts a scrub and GET reads its state.
  a.post("/api/drive/<drive_id>/scrub",
         [&a](const Request& req, Response& res) { scrub_start(a, req, res); });
  a.get("/api/drive/<drive_id>/scrub",
        [&a](const Request& req, Response& res) { scrub_state(a, req, res); });
  a.get("/api/at-risk", [&a](const Request& req, Response& res) { at_risk(a, req, res); });
}

}  // namespace orrery
