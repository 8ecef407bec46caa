// Routes of settings, the cloud account and studio-wide cloud reads. The handlers are thin: the
// account's rules are the cloud component's, the settings' the agent's. The sign-in token never
// leaves through them: the settings answer goes without it, and no handler logs a body.
#include <thread>

#include "orrery/config/config.h"
#include "orrery/platform/platform.h"
#include "orrery/server/server.h"
#include "orrery/sync/sync.h"
#include "orrery/util/errors.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// The settings the panel may change; every other key of a change is dropped.
constexpr const char* kChangeable[] = {
    "cloud_url",      "card_types",     "thumbs_upload",  "verify_copies",
    "ignore_volumes", "internal_paths", "thumbs_enabled", "offload_root_folder",
    "scrub_on_plug",  "safe_copies",    "write_mhl"};
// The cloud reads a GET may ask for. Any other segment is answered 404 before the cloud is
// touched, so only these four names are ever spliced into the cloud path.
constexpr const char* kReadable[] = {"live", "search", "folder", "deletions"};

constexpr const char* kNotSetUp = "Cloud not set up";
// Used when a cloud read fails with an error whose text contains "404" anywhere; it is answered
// 502.
constexpr const char* kNeedsUpdate =
    "The cloud needs updating: run cloudflare/setup once more on the main Mac.";
// Used when the failing read's error text contains "500"; also answered 502.
constexpr const char* kTooBusy =
    "The cloud was too busy for that request (free plan limit). Try again in a moment.";
// Replaces the error text in account_do when that text describes a failed name lookup.
constexpr const char* kUnreachable = "Can't reach CORVIDA \u2014 check the internet connection.";

// Compares by content, since std::string == const char* compares characters, so any string with
// the same text matches.
template <std::size_t N>
bool one_of(const std::string& s, const char* const (&list)[N]) {
  for (const char* e : list)
    if (s == e) return true;
  return false;
}

// Returns -1 for anything but a hex digit, so a caller can check both digits of an escape before
// using either.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query field as sent: "+" is a space, "%XX" a byte; a stray "%" stays itself.
std::string query_decode(std::string_view s) {
  // Example: "a%41+b" decodes to "aA b", while "x%4" and "%zz" stay as they are because the escape
  // is cut short or not hex.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      // Skips the two digits; the loop's own ++i then moves past the last of them.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The request's query fields in the order sent, repeated names included, encoded afresh.
std::string reencoded_query(const Request& req) {
  // Only the first "?" counts. With no query the result is "", and cloud_read then adds no "?" to
  // the cloud path.
  auto q = req.target.find('?');
  if (q == std::string::npos) return "";
  std::string out;
  // Empty fields from "&&" or a trailing "&" are dropped. A field without "=" keeps its whole text
  // as the name and gets an empty value, so "x" is sent on as "x=".
  for (const std::string& field : split(req.target.substr(q + 1), '&')) {
    if (field.empty()) continue;
    auto eq = field.find('=');
    std::string name = query_decode(std::string_view(field).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : query_decode(field.substr(eq + 1));
    if (!out.empty()) out += '&';
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

// A text of the body with white space removed at both ends; "" when absent or not text.
std::string field(const Json& body, const char* key, bool keep_spaces = false) {
  auto it = body.find(key);
  // A missing key or a non-text value gives "", so the cloud component receives empty text rather
  // than the handler failing.
  if (it == body.end() || !it->is_string()) return "";
  // keep_spaces is used for passwords and cloud error texts, whose edge spaces are kept.
  return keep_spaces ? it->get<std::string>() : strip(it->get<std::string>());
}

// Starts a tool without waiting for it (opening System Settings and Finder).
void start_detached(std::vector<std::string> argv) {
  // The argument list is moved into a detached thread, so the handler answers at once. The tool's
  // result is not looked at.
  std::thread([argv = std::move(argv)] {
    ProcessOptions o;
    o.timeout_seconds = 30;
    run_process(argv, o);
  }).detach();
}

void cloud_read(App& a, const Request& req, Response& res) {
  // The <what> segment of /api/cloud/<what>.
  const std::string what = req.matches[1];
  if (!one_of(what, kReadable)) return err(res, "Unknown", 404);
  auto sync = a.agent.sync;
  // Checked before any request is built, so a cloud that is absent or not enabled always answers
  // 409.
  if (!sync || !sync->enabled()) return err(res, kNotSetUp, 409);
  const std::string query = reencoded_query(req);
  try {
    // Builds "/api/agent/<what>" and appends "?" plus the re-encoded query only when that query is
    // not empty.
    send_json(res, sync->_req("GET", "/api/agent/" + what + (query.empty() ? "" : "?" + query)));
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (text.find("404") != std::string::npos) return err(res, kNeedsUpdate, 502);
    if (text.find("500") != std::string::npos) return err(res, kTooBusy, 502);
    // Errors that match neither code pass on their own text, still with 502.
    err(res, text, 502);
  }
}

void cloud_test(App& a, Response& res) {
  auto sync = a.agent.sync;
  // With no cloud component, the answer is still 200, with ok false and this message.
  std::pair<bool, std::string> result{false, "The cloud is not part of this program."};
  if (sync) {
    result = sync->test();
    // After a test, the component's loop is woken, but only when it has one.
    if (sync->has_loop()) sync->wake();
  }
  send_json(res, Json{{"ok", result.first}, {"message", result.second}});
}

void open_privacy(Response& res) {
  const std::string path = allow_path();
  // The settings pane and Finder are started only on macOS. The path is answered on every
  // platform, so the page can show it.
  if (platform().is_macos()) {
    start_detached(
        {"open", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"});
    start_detached({"open", "-R", path});
  }
  send_json(res, Json{{"ok", true}, {"path", path}});
}

void open_data_folder(Response& res) {
  // The answer always carries the path, whichever way the folder was opened.
  const std::string path = app_dir();
  if (platform().is_macos()) {
    start_detached({"open", path});
  } else {
    // The desktop's file manager, as for revealing a file (it waits a few seconds at most).
    platform().reveal(path);
  }
  send_json(res, Json{{"ok", true}, {"path", path}});
}

void settings_get(App& a, Response& res) {
  Json s = a.agent.cfg->snapshot();
  // The token is removed from the copy before sending, so the settings answer never includes it.
  s.erase("cloud_token");
  send_json(res, s);
}

void settings_set(App& a, const Request& req, Response& res) {
  Json body = json_body(req);
  // A body that parses but is not an object, such as an array, is refused as a bad body too.
  if (!body.is_object()) throw BadBody("The request body must be a JSON object.");
  Json changes = Json::object();
  for (auto& [key, value] : body.items())
    if (one_of(key, kChangeable)) changes[key] = value;
  if (changes.contains("cloud_url") && changes["cloud_url"].is_string())
    changes["cloud_url"] = strip(changes["cloud_url"].get<std::string>());
  try {
    a.agent.update_config(changes);
  } catch (const std::exception& e) {
    // A failure to save is answered 500 with the described error.
    return err(res, "The settings could not be saved: " + describe_error(e), 500);
  }
  send_json(res, Json{{"ok", true}});
}

void account_get(App& a, Response& res) {
  auto sync = a.agent.sync;
  if (!sync) return err(res, "The cloud is not part of this program.", 502);
  send_json(res, sync->account());
}

// What the account action answers on success.
Json account_action(SyncComponent& sync, const std::string& what, const Json& body) {
  auto team = [](Json t) { return Json{{"ok", true}, {"team", std::move(t)}}; };
  const std::string email = field(body, "email");
  const std::string password = field(body, "password", true);
  // The email is trimmed but the password is not.
  if (what == "signin") return team(sync.sign_in(email, password));
  if (what == "signup")
    return team(sync.sign_up(field(body, "studio"), field(body, "name"), email, password));
  if (what == "join")
    return team(sync.join_studio(field(body, "code"), field(body, "name"), email, password));
  if (what == "forgot") return sync.forgot_password(email);
  // account_do passes only the five known actions, so only "signout" reaches this line.
  sync.sign_out();
  return Json{{"ok", true}};
}

void account_do(App& a, const Request& req, Response& res) {
  const std::string what = req.matches[1];
  // An empty or all-space body is taken as {} instead of being refused; a JSON null body also
  // becomes {} on the next line.
  Json body = strip(req.body).empty() ? Json(nullptr) : json_body(req);
  if (body.is_null()) body = Json::object();
  if (!body.is_object()) throw BadBody("The request body must be a JSON object.");
  try {
    // A new address is kept before the action, and stays when the action fails.
    std::string url = rstrip_char(field(body, "url"), '/');
    Json current = a.agent.cfg->get("cloud_url");
    if (!url.empty() && url != (current.is_string() ? current.get<std::string>() : "")) {
      // Anything that already starts with "http" is kept as given.
      if (url.rfind("http", 0) != 0) url = "https://" + url;
      a.agent.update_config(Json{{"cloud_url", url}});
    }
    if (what != "signin" && what != "signup" && what != "join" && what != "forgot" &&
        what != "signout")
      return err(res, "Unknown", 404);
    // This error is caught by the general handler below and answered 502.
    if (!a.agent.sync) throw UserError("The cloud is not part of this program.");
    send_json(res, account_action(*a.agent.sync, what, body));
  } catch (const HttpError& e) {
    std::string message;
    try {
      // Uses the cloud's own "error" text when its answer body is a JSON object; otherwise "HTTP
      // <status>" is sent, with 400.
      Json answer = parse_json(e.body());
      if (answer.is_object()) message = field(answer, "error", true);
    } catch (const std::exception&) {
    }
    if (message.empty()) message = "HTTP " + std::to_string(e.status);
    err(res, message, 400);
  } catch (const std::exception& e) {
    std::string message = describe_error(e);
    err(res, name_lookup_failed(message) ? kUnreachable : message, 502);
  }
}

}  // namespace

void add_settings_routes(App& app) {
  App& a = app;
  // The handlers capture the App by reference, so it must outlive serving. The GET of <what> and
  // POST /api/cloud/test never meet, because they use different methods.
  a.get("/api/cloud/<what>", [&a](const Request& req, Response& res) { cloud_read(a, req, res); });
  a.post("/api/cloud/test", [&a](const Request&, Response& res) { cloud_test(a, res); });
  a.post("/api/open-privacy", [](const Request&, Response& res) { open_privacy(res); });
  a.post("/api/open-data-folder", [](const Request&, Response& res) { open_data_folder(res); });
  a.get("/api/settings", [&a](const Request&, Response& res) { settings_get(a, res); });
  a.get("/api/account", [&a](const Request&, Response& res) { account_get(a, res); });
  a.post("/api/account/<what>",
         [&a](const Request& req, Response& res) { account_do(a, req, res); });
  a.post("/api/settings", [&a](const Request& req, Response& res) { settings_set(a, req, res); });
}

}  // namespace orrery
