// The cloud account: signing this computer in (with e-mail and password, after creating a studio,
// or after joining one with a code), the password-reset request, signing out, the summary the
// panel shows, and the connection check. The token the service hands out goes into the settings
// file (0600) and nowhere else: it is never answered, logged or put into an error text.
#include <sys/utsname.h>

#include "orrery/sync/sync.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// The system's own name for itself ("Darwin" on macOS).
std::string system_name() {
  utsname u{};
  if (::uname(&u) == 0 && u.sysname[0]) return u.sysname;
  return "unknown";
}

// The text at `key` of an object, "" when it is missing or not text.
std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

Json CloudSync::_device() {
  auto [id, name] = identity();
  Json d = Json::object();
  d["machine_id"] = id;
  d["machine_name"] = name;
  d["platform"] = system_name();
  d["app_version"] = APP_VERSION;
  return d;
}

Json CloudSync::sign_in(const std::string& email, const std::string& password) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  const Json device = _device();
  for (const auto& [k, v] : device.items()) body[k] = v;
  return _remember(_req("POST", "/api/agent/login", body, std::string()));
}

Json CloudSync::sign_up(const std::string& studio, const std::string& name,
                        const std::string& email, const std::string& password) {
  Json body = Json::object();
  body["studio"] = studio;
  body["name"] = name;
  body["email"] = email;
  body["password"] = password;
  _req("POST", "/api/signup", body, std::string());
  return sign_in(email, password);
}

Json CloudSync::join_studio(const std::string& code, const std::string& name,
                            const std::string& email, const std::string& password) {
  Json body = Json::object();
  body["code"] = code;
  body["name"] = name;
  body["email"] = email;
  body["password"] = password;
  _req("POST", "/api/join", body, std::string());
  return sign_in(email, password);
}

Json CloudSync::forgot_password(const std::string& email) {
  Json body = Json::object();
  body["email"] = email;
  Json answer = _req("POST", "/api/password/forgot", body, std::string());
  return answer.is_null() ? Json::object() : answer;
}

Json CloudSync::_remember(const Json& answer) {
  Json team = Json::object();
  if (answer.is_object()) {
    auto it = answer.find("team");
    if (it != answer.end() && it->is_object() && !it->empty()) team = *it;
  }
  const std::string team_id = text_at(team, "id");
  const bool changed = !team_id.empty() && team_id != cfg_->text("cloud_team");
  const std::string token = text_at(answer, "token");
  if (token.empty())
    throw KindedError("KeyError", "The CORVIDA service answered the sign-in without a token.");
  Json user = answer.is_object() && answer.contains("user") ? answer["user"] : Json(nullptr);
  Json changes = Json::object();
  changes["cloud_token"] = token;
  changes["cloud_email"] = text_at(user, "email");
  changes["cloud_team"] = team_id;
  cfg_->update(changes);

  {
    MutexLock g(status_mu_);
    team_ = team;
    status_ = "online";
    last_error_.reset();
  }
  reset_beat();
  if (changed) {
    // This computer's whole catalogue goes to the new studio; when that cannot be arranged now,
    // the agent does it at its next check.
    try {
      mark_everything_dirty();
    } catch (const std::exception& e) {
      if (ctx_) ctx_->log("could not mark everything for the new studio: " + describe_error(e));
      try {
        cfg_->update(Json{{"cloud_resend", true}});
      } catch (const std::exception&) {
        // Kept in memory; written with the next save of the settings.
      }
    }
  }
  wake();
  return team;
}

void CloudSync::sign_out() {
  cfg_->update(Json{{"cloud_token", ""}});
  set_status("signed out");
  MutexLock g(status_mu_);
  team_ = Json::object();
}

Json CloudSync::account() {
  Json out = Json::object();
  const std::string url = base();
  if (!enabled()) {
    out["signed_in"] = false;
    out["url"] = url;
    out["needs_url"] = url.empty();
    out["email"] = cfg_->text("cloud_email");
    return out;
  }
  try {
    Json ping = _req("GET", "/api/agent/ping");
    if (ping.is_object()) {
      auto it = ping.find("team");
      if (it != ping.end() && it->is_object() && !it->empty()) {
        MutexLock g(status_mu_);
        team_ = *it;
      }
    }
  } catch (const std::exception& e) {
    MutexLock g(status_mu_);
    last_error_ = describe_error(e);
  }
  out["signed_in"] = true;
  out["url"] = url;
  out["email"] = cfg_->text("cloud_email");
  out["team"] = team();
  return out;
}

Json CloudSync::team() {
  MutexLock g(status_mu_);
  return team_;
}

}  // namespace orrery
