/*
 * Keeps a test service's studios, users, bearer tokens, computers and drive mounts in maps behind
 * one mutex, and answers the account endpoints and four studio-wide reads as a status plus a JSON
 * body. Signup, join and login validate the parsed body and then reach add_team, add_user and
 * issue_token, which store salted PBKDF2 hashes and SHA-256 token digests. bearer maps an
 * Authorization header back to a Who. note_push records which machine pushed and which drives it
 * reports mounted, and live, search, folder and deletions combine that state with a
 * caller-supplied Store of pushed JSON. The private record helpers expect mu_ already held, while
 * public methods release it before calling add_team, add_user or issue_token, which lock it
 * themselves.
 */
#include "tools/fake_cloud/accounts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {
namespace {

// A computer counts as online while it pushed within this many seconds.
constexpr long kOnlineSeconds = 15 * 60;
// Few rounds: the stand-in is for tests, which sign in often.
constexpr int kRounds = 1000;
// Holds 31 characters; add_team picks each code character as a random byte modulo 31, so the
// modulus must match this length.
constexpr const char* kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// Lowercase hex, two characters per byte, high nibble first: byte 0x3c becomes "3c".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Returns 2*bytes hex characters from OpenSSL's generator and throws runtime_error when RAND_bytes
// fails; bytes must not exceed the 64-byte buffer, and callers here pass 16 or 24.
std::string random_hex(std::size_t bytes) {
  unsigned char buf[64];
  if (RAND_bytes(buf, static_cast<int>(bytes)) != 1) throw std::runtime_error("no random bytes");
  return hex(buf, bytes);
}

// Hex SHA-256 of the text, 64 characters; tokens are stored and looked up only by this digest.
std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Derives 32 bytes with PBKDF2-HMAC-SHA-256 over kRounds iterations and returns 64 hex characters;
// the salt used is the hex string itself, so add_user and login must pass the same string form.
std::string pbkdf2(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kRounds, EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

// Trimmed string value of key; a non-object, a missing key or a non-string value all give an empty
// string, which callers treat as absent.
std::string text_of(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? strip(it->get<std::string>()) : "";
}

// ASCII-only lowercasing: only A-Z change, by adding 32, and other bytes pass through; users are
// keyed by this form of the e-mail.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Error answer: the given status with body {"error": message}.
FakeAccounts::Answer refuse(int status, const std::string& message) {
  return {status, Json{{"error", message}}};
}

// Seconds since the epoch of a timestamp "YYYY-MM-DDTHH:MM:SS+00:00"; 0 when it is not one.
long long epoch_of(const std::string& ts) {
  std::tm tm{};
  // Only the first 19 characters are parsed, so any offset after the seconds is ignored and timegm
  // reads the fields as UTC; a shorter string or a failed parse yields 0.
  if (ts.size() < 19 || !strptime(ts.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  return static_cast<long long>(timegm(&tm));
}

// True only for boolean true or a non-zero number; strings, null, arrays and objects all count as
// false.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// A copy of obj[key], or JSON null when obj is not an object or lacks the key, so absent fields
// pass through into records as null.
Json value_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

std::string FakeAccounts::add_team(const std::string& id, const std::string& name,
                                   std::string code) {
  std::lock_guard g(mu_);
  if (code.empty()) {
    // 12 letters and digits that cannot be mistaken for one another, as the service makes them.
    unsigned char r[12];
    if (RAND_bytes(r, sizeof r) != 1) throw std::runtime_error("no random bytes");
    for (unsigned char c : r) code += kCodeAlphabet[c % 31];
  }
  // Storing under an existing id replaces its name, invite and creation time; users keep pointing
  // at the id.
  teams_[id] = {name, code, now_iso()};
  return code;
}

void FakeAccounts::add_user(const std::string& email, const std::string& password,
                            const std::string& team, const std::string& role) {
  // The salt and the slow derivation are computed before the lock is taken. The user is keyed by
  // lowercased e-mail, an existing entry is replaced, and the name starts empty.
  std::string salt = random_hex(16);
  std::string hash = pbkdf2(password, salt);
  std::lock_guard g(mu_);
  users_[lower(email)] = {salt, hash, team, role, ""};
}

std::string FakeAccounts::issue_token(const std::string& email, std::string token) {
  // A generated token is "cv1_" plus 48 hex characters. Only its digest is stored, so the plain
  // token exists only in the return value; issuing the same token twice rewrites one entry.
  if (token.empty()) token = "cv1_" + random_hex(24);
  std::lock_guard g(mu_);
  if (!users_.count(lower(email))) throw std::invalid_argument("fake cloud: no user " + email);
  tokens_[sha256_hex(token)] = lower(email);
  return token;
}

void FakeAccounts::revoke_tokens() {
  std::lock_guard g(mu_);
  // Every bearer check fails until new tokens are issued; users and teams stay.
  tokens_.clear();
}

bool FakeAccounts::has_user(const std::string& email) {
  std::lock_guard g(mu_);
  return users_.count(lower(email)) > 0;
}

std::optional<FakeAccounts::Who> FakeAccounts::bearer(const std::string& authorization) {
  // Needs the exact, case-sensitive prefix "Bearer " with one space; the rest is hashed and looked
  // up. Team and role come from the current user record, not from issue time.
  if (authorization.rfind("Bearer ", 0) != 0) return std::nullopt;
  const std::string digest = sha256_hex(authorization.substr(7));
  std::lock_guard g(mu_);
  auto t = tokens_.find(digest);
  if (t == tokens_.end()) return std::nullopt;
  auto u = users_.find(t->second);
  if (u == users_.end()) return std::nullopt;
  return Who{t->second, u->second.team, u->second.role};
}

Json FakeAccounts::team_record(const std::string& id, const std::string& role) const {
  auto t = teams_.find(id);
  long long members = 0;
  // Members are counted by scanning every user whose team equals id.
  for (const auto& [email, u] : users_) members += u.team == id;
  Json r = Json::object();
  r["id"] = id;
  r["name"] = t == teams_.end() ? Json(nullptr) : Json(t->second.name);
  r["role"] = role;
  // The invite code is shown only to role "owner"; name and created_at are null for an unknown id.
  r["invite_code"] = role == "owner" && t != teams_.end() ? Json(t->second.invite) : Json(nullptr);
  r["members"] = members;
  // Counts every machine ever noted, across all teams.
  r["computers"] = machines_.size();
  r["created_at"] = t == teams_.end() ? Json(nullptr) : Json(t->second.created_at);
  return r;
}

FakeAccounts::Answer FakeAccounts::login(const Json& body) {
  const std::string email = lower(text_of(body, "email"));
  // The e-mail is trimmed and lowercased, but the password is used as sent, untrimmed.
  const std::string password =
      body.is_object() && body.contains("password") && body["password"].is_string()
          ? body["password"].get<std::string>()
          : "";
  if (email.empty() || password.empty())
    return refuse(400, "Enter your e-mail address and password.");
  // The user is copied out under the lock so the PBKDF2 check and issue_token run without it;
  // issue_token locks mu_ itself. An unknown user and a wrong password get the same 401 text.
  User user;
  {
    std::lock_guard g(mu_);
    auto u = users_.find(email);
    if (u == users_.end()) return refuse(401, "Wrong email or password.");
    user = u->second;
  }
  if (pbkdf2(password, user.salt) != user.hash) return refuse(401, "Wrong email or password.");
  const std::string token = issue_token(email);
  const std::string machine = text_of(body, "machine_id");
  std::lock_guard g(mu_);
  // With a machine_id, the logging-in computer is recorded as seen now, which keeps it online for
  // kOnlineSeconds.
  if (!machine.empty())
    machines_[machine] = {text_of(body, "machine_name"), text_of(body, "app_version"), now_iso()};
  Json answer = Json::object();
  answer["token"] = token;
  answer["user"] = Json{{"email", email}, {"name", user.name}, {"role", user.role}};
  answer["team"] = team_record(user.team, user.role);
  // machine.id is an empty string, not null, when no machine_id was sent.
  answer["machine"] = Json{{"id", machine}, {"name", text_of(body, "machine_name")}};
  return {200, answer};
}

FakeAccounts::Answer FakeAccounts::signup(const Json& body) {
  const std::string studio = text_of(body, "studio");
  const std::string email = lower(text_of(body, "email"));
  const std::string password = body.is_object() && body.value("password", Json()).is_string()
                                   ? body["password"].get<std::string>()
                                   : "";
  // Checks run studio, e-mail, password, so a body missing all three reports only the studio; the
  // e-mail test only looks for an '@'.
  if (studio.empty()) return refuse(400, "The studio name is needed.");
  if (email.find('@') == std::string::npos) return refuse(400, "An e-mail address is needed.");
  if (password.size() < 6) return refuse(400, "Choose a password of at least 6 characters.");
  std::string id;
  {
    std::lock_guard g(mu_);
    if (users_.count(email))
      return refuse(409, "That e-mail address already has an account. Sign in instead.");
    // next_team_ starts at 2, so the first signup makes "studio-2".
    id = "studio-" + std::to_string(next_team_++);
  }
  // The lock is released first because add_team and add_user lock mu_, and one thread cannot lock
  // a std::mutex twice.
  add_team(id, studio);
  add_user(email, password, id, "owner");
  std::lock_guard g(mu_);
  // The name is set under a fresh lock, since add_user always stores an empty one.
  users_[email].name = text_of(body, "name");
  return {200, Json{{"ok", true}, {"team", team_record(id, "owner")}}};
}

FakeAccounts::Answer FakeAccounts::join(const Json& body) {
  std::string code;
  // The code keeps only letters, digits and hyphens, uppercased, so " abcd-efgh " becomes
  // "ABCD-EFGH".
  for (char c : text_of(body, "code"))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-')
      code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string email = lower(text_of(body, "email"));
  const std::string password = body.is_object() && body.value("password", Json()).is_string()
                                   ? body["password"].get<std::string>()
                                   : "";
  std::string team;
  {
    std::lock_guard g(mu_);
    auto norm = [](const std::string& s) {
      std::string o;
      for (char c : s)
        if (c != '-') o += c;
      return o;
    };
    // Hyphens are ignored on both sides, so "ABCDEFGH" matches invite "ABCD-EFGH"; if several
    // teams share an invite, the last id in map order wins.
    for (const auto& [id, t] : teams_)
      if (norm(t.invite) == norm(code)) team = id;
    if (team.empty())
      return refuse(400,
                    "That invite code isn't valid. Ask the studio's owner for the current one.");
    if (users_.count(email))
      return refuse(409, "That e-mail address already has an account. Sign in instead.");
  }
  // These run after the invite and duplicate checks, so a bad code is reported before a bad e-mail
  // or password.
  if (email.find('@') == std::string::npos) return refuse(400, "An e-mail address is needed.");
  if (password.size() < 6) return refuse(400, "Choose a password of at least 6 characters.");
  add_user(email, password, team, "member");
  std::lock_guard g(mu_);
  users_[email].name = text_of(body, "name");
  return {200, Json{{"ok", true}, {"team", team_record(team, "member")}}};
}

FakeAccounts::Answer FakeAccounts::forgot(const Json& body) {
  // Only checks that an e-mail was given; nothing is looked up or sent, and known and unknown
  // addresses get the same 200 reply with mail false.
  const std::string email = text_of(body, "email");
  if (email.empty()) return refuse(400, "An e-mail address is needed.");
  return {200, Json{{"ok", true},
                    {"mail", false},
                    {"message",
                     "This studio's CORVIDA service can't send e-mail yet. Ask the studio's owner "
                     "to set up mail."}}};
}

FakeAccounts::Answer FakeAccounts::ping(const Who& who) {
  std::lock_guard g(mu_);
  // Team and role come from the Who; only the name is read from the user record, and it is empty
  // when the user is missing.
  auto u = users_.find(who.email);
  return {200, Json{{"ok", true},
                    {"team", team_record(who.team, who.role)},
                    {"user",
                     {{"email", who.email},
                      {"name", u == users_.end() ? "" : u->second.name},
                      {"role", who.role}}},
                    {"now", now_iso()}}};
}

void FakeAccounts::note_push(const Json& envelope) {
  if (!envelope.is_object()) return;
  const Json m = value_or_null(envelope, "machine");
  const std::string id = text_of(m, "id");
  // Envelopes without a machine object holding a non-empty id are ignored entirely; otherwise that
  // machine's name, version and last_seen are overwritten.
  if (id.empty()) return;
  std::lock_guard g(mu_);
  machines_[id] = {text_of(m, "name"), text_of(m, "app_version"), now_iso()};
  auto drives = envelope.find("drives");
  if (drives == envelope.end() || !drives->is_array()) return;
  for (const Json& d : *drives) {
    const std::string drive = text_of(d, "id");
    if (drive.empty()) continue;
    // A drive reported mounted moves to this sender even if another machine held it; a missing or
    // non-truthy "mounted" counts as unmounted.
    if (truthy(value_or_null(d, "mounted")))
      mounted_on_[drive] = id;
    else if (mounted_on_.count(drive) && mounted_on_[drive] == id)
      mounted_on_.erase(drive);  // only its own sender says a drive left
  }
}

Json FakeAccounts::machine_ref(const std::string& id) const {
  // Null for an empty id; otherwise {id, name}, with name null when the machine was never noted.
  if (id.empty()) return nullptr;
  auto m = machines_.find(id);
  return Json{{"id", id}, {"name", m == machines_.end() ? Json(nullptr) : Json(m->second.name)}};
}

bool FakeAccounts::online(const std::string& machine_id) const {
  auto m = machines_.find(machine_id);
  if (m == machines_.end()) return false;
  // Both sides go through epoch_of, so whole seconds are compared: with kOnlineSeconds at 900, a
  // machine last seen 900 seconds ago is online and one seen 901 seconds ago is not. An unknown
  // machine is offline.
  return epoch_of(now_iso()) - epoch_of(m->second.last_seen) <= kOnlineSeconds;
}

Json FakeAccounts::drive_record(const Json& d, const Json& info) const {
  const std::string id = text_of(d, "id");
  auto on = mounted_on_.find(id);
  const std::string machine = on == mounted_on_.end() ? "" : on->second;
  Json label = value_or_null(info, "label");
  // Only a null or missing info label falls back to the pushed label; an empty-string info label
  // stays, and the name then comes from the volume.
  if (label.is_null()) label = value_or_null(d, "label");
  const Json volume = value_or_null(d, "volume_name");
  Json r = Json::object();
  r["id"] = id;
  // The name is the first non-empty string of label and volume_name, else the id: label "" and
  // volume "BACKUP" give "BACKUP".
  r["name"] = label.is_string() && !label.get<std::string>().empty()     ? label
              : volume.is_string() && !volume.get<std::string>().empty() ? volume
                                                                         : Json(id);
  r["label"] = label;
  r["volume_name"] = volume;
  r["kind"] = value_or_null(d, "kind");
  // Location comes from info whenever info is an object, null if info lacks it; only a non-object
  // info uses the drive's own location.
  r["location"] = info.is_object() ? value_or_null(info, "location") : value_or_null(d, "location");
  r["notes"] = value_or_null(info, "notes");
  for (const char* k : {"filesystem", "total_bytes", "free_bytes", "file_count", "used_bytes",
                        "last_seen", "last_indexed"})
    r[k] = value_or_null(d, k);
  r["mounted"] = !machine.empty();
  r["mounted_on"] = machine_ref(machine);
  // "mounted" needs only a note_push claim, while "connected" also needs the claiming machine
  // online.
  r["connected"] = !machine.empty() && online(machine);
  return r;
}

FakeAccounts::Answer FakeAccounts::live(const Who& who, const Store& s) {
  // Held for the whole build because drive_record, online and the team lookup read the maps.
  std::lock_guard g(mu_);
  Json drives = Json::array();
  for (const auto& [id, d] : s.drives.items())
    drives.push_back(drive_record(d, value_or_null(s.drive_info, id.c_str())));
  Json computers = Json::array();
  for (const auto& [id, m] : machines_) {
    Json mine = Json::array();
    for (const auto& d : drives)
      if (d["mounted_on"].is_object() && d["mounted_on"]["id"] == id) mine.push_back(d["id"]);
    computers.push_back(Json{{"id", id},
                             {"name", m.name},
                             {"app_version", m.app_version},
                             {"last_seen", m.last_seen},
                             {"online", online(id)},
                             {"drives", mine}});
  }
  Json jobs = Json::array();
  for (const auto& [id, j] : s.jobs.items()) {
    Json r = j;
    const std::string status = text_of(j, "status");
    r["active"] = status == "queued" || status == "copying" || status == "verifying";
    jobs.push_back(r);
  }
  Json events = Json::array();
  // Walks events from the newest backward and stops after 50.
  for (auto it = s.events.rbegin(); it != s.events.rend() && events.size() < 50; ++it) {
    Json e = Json::object();
    for (const char* k : {"at", "kind", "message", "drive_id", "bytes", "count"})
      e[k] = value_or_null(*it, k);
    e["drive_name"] = nullptr;
    if (auto d = s.drives.find(text_of(*it, "drive_id")); d != s.drives.end())
      e["drive_name"] = drive_record(*d, nullptr)["name"];
    e["machine"] = value_or_null(*it, "machine");
    events.push_back(e);
  }
  auto t = teams_.find(who.team);
  Json studio =
      Json{{"id", who.team}, {"name", t == teams_.end() ? Json(nullptr) : Json(t->second.name)}};
  return {200, Json{{"studio", studio},
                    {"now", now_iso()},
                    {"computers", computers},
                    {"drives", drives},
                    {"jobs", jobs},
                    {"events", events}}};
}

FakeAccounts::Answer FakeAccounts::search(const Store& s, const std::string& q,
                                          const std::string& drive) {
  const std::string query = strip(q);
  // The trimmed query must be at least 2 bytes; matching is an ASCII case-insensitive substring
  // test on the file name.
  if (query.size() < 2) return refuse(400, "Type at least 2 characters to search.");
  const std::string needle = lower(query);
  Json results = Json::array();
  for (const Json& row : s.folders) {
    const std::string id = text_of(row, "drive_id");
    if (!drive.empty() && id != drive) continue;
    const std::string path = text_of(row, "path");
    for (const std::string& line : split(text_of(row, "listing"), '\n')) {
      auto f = split(line, '\t');
      // Each listing line is name, size and mtime split by tabs; a line without exactly three
      // fields is skipped.
      if (f.size() != 3 || lower(f[0]).find(needle) == std::string::npos) continue;
      results.push_back(Json{{"drive_id", id},
                             {"folder", path},
                             {"name", f[0]},
                             {"path", path.empty() ? f[0] : path + "/" + f[0]},
                             {"size", std::atoll(f[1].c_str())},
                             {"mtime", std::atoll(f[2].c_str())}});
      // Both loops stop at 100 results in total, and next is always null.
      if (results.size() >= 100) break;
    }
    if (results.size() >= 100) break;
  }
  // The scan reads only the Store, so the lock is taken afterwards just for the mount and machine
  // lookups.
  std::lock_guard g(mu_);
  for (Json& r : results) {
    const std::string id = r["drive_id"];
    auto d = s.drives.find(id);
    auto on = mounted_on_.find(id);
    r["drive_name"] = d == s.drives.end() ? Json(nullptr) : drive_record(*d, nullptr)["name"];
    r["mounted_on"] = on == mounted_on_.end() ? Json(nullptr) : machine_ref(on->second);
    r["connected"] = on != mounted_on_.end() && online(on->second);
  }
  return {200, Json{{"query", query},
                    {"drive_id", drive.empty() ? Json(nullptr) : Json(drive)},
                    {"results", results},
                    {"next", nullptr}}};
}

FakeAccounts::Answer FakeAccounts::folder(const Store& s, const std::string& drive,
                                          std::string path) {
  // Leading and trailing slashes are stripped, so "/a/b/" and "a/b" name the same folder and "/"
  // is the root.
  if (drive.empty()) return refuse(400, "Name the drive (d) whose folder to show.");
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string prefix = path.empty() ? "" : path + "/";
  Json files = Json::array();
  std::map<std::string, Json> children;
  bool known = false;
  for (const Json& row : s.folders) {
    if (text_of(row, "drive_id") != drive) continue;
    known = true;
    const std::string p = text_of(row, "path");
    // Every row with exactly this path adds its lines, so a folder split over several rows lists
    // all of them.
    if (p == path) {
      for (const std::string& line : split(text_of(row, "listing"), '\n')) {
        auto f = split(line, '\t');
        if (f.size() == 3)
          files.push_back(Json{{"name", f[0]},
                               {"size", std::atoll(f[1].c_str())},
                               {"mtime", std::atoll(f[2].c_str())}});
      }
    } else if (p.size() > prefix.size() && p.rfind(prefix, 0) == 0) {
      const std::string name = p.substr(prefix.size()).substr(0, p.substr(prefix.size()).find('/'));
      Json& c = children[name];
      if (c.is_null())
        c = Json{
            {"name", name}, {"path", prefix + name}, {"files", 0}, {"bytes", 0}, {"newest", 0}};
      c["files"] = c["files"].get<long long>() + row.value("files", 0LL);
      c["bytes"] = c["bytes"].get<long long>() + row.value("bytes", 0LL);
      c["newest"] = std::max(c["newest"].get<long long>(), row.value("newest", 0LL));
    }
  }
  Json folders = Json::array();
  // children is a std::map, so folders come out sorted by name.
  for (auto& [name, c] : children) folders.push_back(c);
  std::lock_guard g(mu_);
  Json rec = nullptr;
  // A drive with no drive record but with folder rows gets a minimal {id, name} record; with
  // neither, the drive is null.
  if (auto d = s.drives.find(drive); d != s.drives.end())
    rec = drive_record(*d, value_or_null(s.drive_info, drive.c_str()));
  else if (known)
    rec = Json{{"id", drive}, {"name", drive}};
  Json parent = nullptr;
  // parent is null at the root, "" for a top-level folder, and otherwise everything before the
  // last slash: "a/b/c" gives "a/b".
  if (!path.empty())
    parent = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
  // Counts only the files listed directly in this folder's rows.
  const auto count = files.size();
  return {200, Json{{"drive", rec},
                    {"path", path},
                    {"parent", parent},
                    {"folders", folders},
                    {"files", files},
                    {"file_count", count},
                    {"next", nullptr}}};
}

FakeAccounts::Answer FakeAccounts::deletions(const Store& s, const std::string& drive) {
  Json out = Json::array();
  // Ids are 1-based positions in arrival order: with 5 deletions the newest gets 5. seq drops for
  // every entry, filtered or not, so ids stay the same under a drive filter; at most 100 entries
  // are kept.
  long long seq = static_cast<long long>(s.deletions.size());
  std::lock_guard g(mu_);
  for (auto it = s.deletions.rbegin(); it != s.deletions.rend() && out.size() < 100; ++it, --seq) {
    const std::string id = text_of(*it, "drive_id");
    if (!drive.empty() && id != drive) continue;
    Json r = Json::object();
    r["id"] = seq;
    r["at"] = value_or_null(*it, "at");
    r["drive_id"] = id;
    auto d = s.drives.find(id);
    r["drive_name"] = d == s.drives.end() ? Json(nullptr) : drive_record(*d, nullptr)["name"];
    for (const char* k : {"folder", "name", "item", "files", "bytes", "how", "trash_path",
                          "moved_to", "machine_name", "emptied_at", "restored_at"})
      r[k] = value_or_null(*it, k);
    out.push_back(r);
  }
  return {200, Json{{"deletions", out}, {"next", nullptr}}};
}

}  // namespace orrery
