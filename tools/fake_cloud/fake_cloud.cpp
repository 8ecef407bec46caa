/*
 * Serves an in-memory imitation of the studio cloud API over HTTP or HTTPS. start() binds an
 * httplib server whose one catch-all handler sends every GET and POST into Impl::handle. There
 * each request is recorded, stalled or failed as steering asks, checked against FakeAccounts, and
 * answered from JSON stores that accepted pushes fill. The steering arrives through the public
 * members or /_control/ requests. One mutex, mu, guards Impl's stores and steering tables, while
 * FakeAccounts keeps its own lock. Handlers run on server threads, so the data and steering
 * members take mu and the inspection members return copies.
 */
#include "tools/fake_cloud/fake_cloud.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "orrery/util/text.h"
#include "tools/fake_cloud/accounts.h"

namespace orrery {
namespace {

// Lower-cases ASCII letters only, by adding the 32 that separates 'A' (65) from 'a' (97). Bytes
// outside A–Z, including UTF-8, pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Every JSON answer in this file, including those sent through answer() and send_error(), ends up
// here.
void send_json(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.set_content(dump_json(value), "application/json");
}

// Errors sent here have the shape {"error": message}, so clients read one field for any failing
// status.
void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, Json{{"error", message}});
}

// Returns the key's value of any JSON type, or a JSON null when the key is absent, so rebuilt rows
// always carry each column.
Json text_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

}  // namespace

// Compares the lower-cased wanted name with stored names, which record() already lowered, so the
// lookup ignores case. For a repeated header, the first in recorded order wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

// Exact, case-sensitive match on the decoded query field name. For a repeated field, the first
// recorded value wins.
std::optional<std::string> FakeRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// Holds the server, its thread and all in-memory state. The handler lambda captures a reference to
// it, so it must outlive the server thread, which stop() joins.
struct FakeCloud::Impl {
  // A planned failure: the status, body and extra headers to send, and how many more requests it
  // applies to before take_fault removes it.
  struct Fault {
    int status;
    std::string body;
    int remaining;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // (drive id, path, part): std::map keeps the seed order, path by bytes, then part.
  using FolderKey = std::tuple<std::string, std::string, long long>;

  // Read by start() and url(). set_unreachable rewrites port so a restart rebinds the same one.
  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Atomic because port() reads it without mu. It keeps the last bound port after stop().
  std::atomic<int> bound_port{0};

  mutable std::mutex mu;
  std::condition_variable stop_cv;                   // ends stalled answers
  bool stopping = false;                             // guarded by mu
  std::map<std::string, Fault> faults;               // guarded by mu
  std::map<std::string, double> delays;              // guarded by mu
  FakeAccounts accounts;                             // studios, people, tokens: a lock of its own
  std::optional<int> dedupe_removed;                 // guarded by mu
  Limits limits;                                     // guarded by mu
  int over_limit = 0;                                // guarded by mu
  long long push_cost_bytes = 0, push_max_body = 0;  // guarded by mu
  long long push_bytes = 0;                          // bodies of stored pushes, guarded by mu
  std::map<std::string, long long> push_records;     // records stored per key, guarded by mu
  std::string refuse_key, refuse_field;              // guarded by mu
  Json refuse_value;                                 // guarded by mu
  std::function<void()> push_hook;                   // guarded by mu

  Json pushes = Json::array();  // guarded by mu (and the stores below)
  Json drives = Json::object();
  Json drive_info = Json::object();
  Json jobs = Json::object();
  Json events = Json::array();
  Json deletions = Json::array();
  Json drives_del = Json::array();
  Json folders_del = Json::array();
  std::map<FolderKey, Json> folders;
  std::map<std::string, std::string> thumbs;
  // Capped in record(): once 20000 entries are held, the oldest 10000 are dropped.
  std::vector<FakeRequest> requests;

  // Seeds one studio with its owner and the fixed token, so tests can call bearer endpoints
  // without signing in first.
  Impl() {
    accounts.add_team(TEAM_ID, TEAM_NAME, INVITE);
    accounts.add_user(EMAIL, PASSWORD, TEAM_ID, "owner");
    accounts.issue_token(EMAIL, TOKEN);
  }

  // FakeAccounts answers are (status, JSON) pairs, sent unchanged.
  static void answer(httplib::Response& res, const FakeAccounts::Answer& a) {
    send_json(res, a.first, a.second);
  }

  // Under mu: what the studio-wide reads look at.
  Json folder_rows_locked() const {
    Json rows = Json::array();
    for (const auto& [key, row] : folders) rows.push_back(row);
    return rows;
  }

  // Builds the copy before taking mu, so lower-casing and copying stay outside the lock.
  // FakeRequest::header relies on the names being stored lower-cased.
  void record(const httplib::Request& req) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
      // The server library adds the socket's addresses as headers of its own.
      std::string name = lower(k);
      if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
          name == "local_port")
        continue;
      r.headers.emplace_back(std::move(name), v);
    }
    r.body = req.body;
    std::lock_guard g(mu);
    // Keeps memory bounded in long runs. For example, when entry 20001 arrives, the oldest 10000
    // go and 10001 remain.
    if (requests.size() >= 20000) requests.erase(requests.begin(), requests.begin() + 10000);
    requests.push_back(std::move(r));
  }

  // Waits out the endpoint's delay, unless the server stops first.
  void stall(const std::string& endpoint) {
    std::unique_lock g(mu);
    double secs = 0;
    // The endpoint's own delay and the "*" delay both apply, and the longer wins: 2 s on "*" with
    // 0.5 s on the path waits 2 s.
    for (const auto& key : {endpoint, std::string("*")})
      if (auto it = delays.find(key); it != delays.end()) secs = std::max(secs, it->second);
    if (secs <= 0) return;
    // wait_for releases mu while waiting, so other requests and steering calls proceed meanwhile.
    // stop() sets stopping and notifies, which ends every wait early. A delay changed later does
    // not alter a wait already under way.
    stop_cv.wait_for(g, std::chrono::duration<double>(secs), [&] { return stopping; });
  }

  // A planned failure for this request, if any.
  std::optional<Fault> take_fault(const std::string& endpoint) {
    std::lock_guard g(mu);
    // A fault for the exact path takes precedence over "*". The loop returns on the first match,
    // so only one fault is consumed per request.
    for (const auto& key : {endpoint, std::string("*")}) {
      auto it = faults.find(key);
      if (it == faults.end()) continue;
      Fault f = it->second;
      // Copies the fault before counting down, so the caller still gets it when this use exhausts
      // it. A times value of 0 or below still fires once.
      if (--it->second.remaining <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Works in a fixed order: control paths skip everything else; then come recording, the delay,
  // any planned fault, JSON parsing, the token-free account endpoints, the push hook, the bearer
  // check, and finally the data endpoints under mu. Planned faults therefore hit even requests
  // without a token.
  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    // Control requests are neither recorded, delayed nor failed, so steering keeps working while
    // an endpoint is stalled or broken.
    if (p.rfind("/_control/", 0) == 0) return control(req, res);
    record(req);
    stall(p);
    if (auto f = take_fault(p)) {
      res.status = f->status;
      // A fault body that parses as JSON is labelled application/json; anything else goes out as
      // text/plain.
      bool json = false;
      try {
        parse_json(f->body);
        json = true;
      } catch (const std::exception&) {
      }
      res.set_content(f->body, json ? "application/json" : "text/plain");
      for (const auto& [name, value] : f->headers) res.set_header(name, value);
      return;
    }
    Json body;
    // Thumbnail uploads carry raw image bytes, so they skip JSON parsing. An empty POST body
    // becomes null rather than an error.
    if (req.method == "POST" && p != "/api/agent/thumb") {
      try {
        body = req.body.empty() ? Json(nullptr) : parse_json(req.body);
      } catch (const std::exception& e) {
        return send_error(res, 400, std::string("bad JSON: ") + e.what());
      }
    }
    // Login, signup, join and password reset answer before the bearer check, because they are how
    // a client gets a token.
    if (req.method == "POST" && p == "/api/agent/login") return answer(res, accounts.login(body));
    if (req.method == "POST" && p == "/api/signup") return answer(res, accounts.signup(body));
    if (req.method == "POST" && p == "/api/join") return answer(res, accounts.join(body));
    if (req.method == "POST" && p == "/api/password/forgot")
      return answer(res, accounts.forgot(body));

    // The hook is copied under mu and run unlocked, so it may itself call members that take mu. It
    // runs before the token check, so even a push that then gets 401 triggers it.
    if (p == "/api/agent/push") {
      std::function<void()> hook;
      {
        std::lock_guard g(mu);
        hook = push_hook;
      }
      if (hook) hook();
    }
    // Every endpoint below answers 401 unless bearer resolves the authorization header to a user.
    auto who = accounts.bearer(req.get_header_value("authorization"));
    if (!who) return send_error(res, 401, "Not signed in.");
    if (p == "/api/agent/ping" && req.method == "GET") return answer(res, accounts.ping(*who));
    // From here to the end the handler holds mu, so push, seed, dedupe and the store reads run one
    // at a time against one consistent state.
    std::lock_guard g(mu);
    if (p == "/api/agent/push" && req.method == "POST") {
      push(body, res);
      // Only a stored push adds to the totals and the account notes. push_bytes sums raw request
      // bodies, while push_cost_bytes sums cost() bytes.
      if (res.status == 200) {
        accounts.note_push(body);
        push_bytes += static_cast<long long>(req.body.size());
        push_max_body = std::max(push_max_body, static_cast<long long>(req.body.size()));
      }
      return;
    }
    // The studio-wide reads see what pushes stored.
    auto store_answer = [&](auto read) {
      const Json rows = folder_rows_locked();
      const FakeAccounts::Store store{drives, drive_info, jobs, events, deletions, rows};
      answer(res, read(store));
    };
    // The k query field keys both the upload (a POST stores the raw body, replacing any earlier
    // one) and the download (a GET).
    if (p == "/api/agent/thumb") {
      std::string key = req.get_param_value("k");
      if (key.empty()) return send_error(res, 400, "no key");
      if (req.method == "POST") {
        thumbs[key] = req.body;
        return send_json(res, 200, Json{{"ok", true}});
      }
      auto it = thumbs.find(key);
      if (it == thumbs.end()) return send_error(res, 404, "no such thumbnail");
      res.status = 200;
      // Stored bytes are served as image/jpeg whatever they hold.
      res.set_content(it->second, "image/jpeg");
      return;
    }
    if (p == "/api/agent/labels" && req.method == "GET") {
      Json rows = Json::array();
      for (const auto& [id, info] : drive_info.items()) rows.push_back(info);
      return send_json(res, 200, rows);
    }
    if (p == "/api/agent/seed" && req.method == "GET") return seed(req, res);
    if (p == "/api/agent/dedupe" && req.method == "POST") return dedupe(res);
    if (p == "/api/agent/live" && req.method == "GET")
      return store_answer([&](const FakeAccounts::Store& st) { return accounts.live(*who, st); });
    if (p == "/api/agent/search" && req.method == "GET")
      return store_answer([&](const FakeAccounts::Store& st) {
        return accounts.search(st, req.get_param_value("q"), req.get_param_value("d"));
      });
    if (p == "/api/agent/folder" && req.method == "GET")
      return store_answer([&](const FakeAccounts::Store& st) {
        return accounts.folder(st, req.get_param_value("d"), req.get_param_value("path"));
      });
    if (p == "/api/agent/deletions" && req.method == "GET")
      return store_answer([&](const FakeAccounts::Store& st) {
        return accounts.deletions(st, req.get_param_value("d"));
      });
    // Unknown paths, and known paths with the wrong method, such as GET on push, both end here.
    send_error(res, 404, "Not found");
  }

  // Under mu.
  void push(const Json& env, httplib::Response& res) {
    if (!env.is_object() || !env.contains("machine") || !env["machine"].is_object())
      return send_error(res, 400, "the envelope needs a machine block");
    // Matches by JSON equality on one field of object records under refuse_key. Records lacking
    // the field never match, and an empty key turns the rule off.
    if (!refuse_key.empty()) {
      auto it = env.find(refuse_key);
      if (it != env.end() && it->is_array())
        for (const Json& r : *it)
          if (r.is_object() && r.contains(refuse_field) && r[refuse_field] == refuse_value) {
            res.status = 500;
            res.set_content("error code: 1101\nError 1101: Worker threw exception", "text/plain");
            return;
          }
    }
    // Going over either limit refuses the whole push; a value equal to a limit passes. For
    // example, 60 events cost (60 + 13) / 14 = 5 statements plus 1 for the machine, 6 in all.
    if (auto [statements, bytes] = cost(env);
        statements > limits.statements || bytes > limits.bytes) {
      ++over_limit;
      res.status = 500;
      res.set_content("error code: 1102\nError 1102: Worker exceeded resource limits (" +
                          std::to_string(statements) + " statements, " + std::to_string(bytes) +
                          " bytes)",
                      "text/plain");
      return;
    }
    pushes.push_back(env);
    // cost() runs again here only for its byte figure, the same value the check above used.
    push_cost_bytes += cost(env).second;
    // Counts the records of every array key, known or not, so state() shows what the pushes
    // carried.
    for (auto it = env.begin(); it != env.end(); ++it)
      if (it.key() != "machine" && it->is_array())
        push_records[it.key()] += static_cast<long long>(it->size());
    // A missing or non-array key yields a shared empty array, so each loop below just runs zero
    // times.
    auto list = [&](const char* key) -> const Json& {
      static const Json empty = Json::array();
      auto it = env.find(key);
      return it != env.end() && it->is_array() ? *it : empty;
    };
    // A drive removal drops the drive record. With forget set, it also drops the drive's label and
    // every folder row of that drive.
    for (const Json& d : list("drives_del")) {
      drives_del.push_back(d);
      std::string id = d.value("id", "");
      drives.erase(id);
      if (d.value("forget", false)) {
        drive_info.erase(id);
        std::erase_if(folders, [&](const auto& kv) { return std::get<0>(kv.first) == id; });
      }
    }
    // Records are keyed by id, so a later record with the same id replaces the earlier one.
    // Records without an id all share one key.
    for (const Json& d : list("drives")) drives[d.value("id", "")] = d;
    // Labels keep only id, label, location and notes, each null when absent, whatever else the
    // record carries.
    for (const Json& d : list("drive_info")) {
      Json row = Json::object();
      row["id"] = text_or_null(d, "id");
      row["label"] = text_or_null(d, "label");
      row["location"] = text_or_null(d, "location");
      row["notes"] = text_or_null(d, "notes");
      drive_info[d.value("id", "")] = row;
    }
    for (const Json& j : list("jobs")) jobs[j.value("id", "")] = j;
    // Each event is stamped with the pushing machine's name, overwriting any machine field it had.
    for (const Json& e : list("events")) {
      Json copy = e;
      copy["machine"] = env["machine"].value("name", "");
      events.push_back(copy);
    }
    for (const Json& d : list("deletions")) deletions.push_back(d);
    // Drops rows of one drive and path whose part is at least from_part. With from_part 2, parts 0
    // and 1 stay and 2 onward go; a missing from_part counts as 0.
    for (const Json& d : list("folders_del")) {
      folders_del.push_back(d);
      std::string drive = d.value("drive_id", "");
      std::string path = d.value("path", "");
      long long from = d.value("from_part", 0LL);
      std::erase_if(folders, [&](const auto& kv) {
        return std::get<0>(kv.first) == drive && std::get<1>(kv.first) == path &&
               std::get<2>(kv.first) >= from;
      });
    }
    // Folder rows go in after removals, so one envelope can truncate a folder's parts and re-send
    // them.
    for (const Json& f : list("folders")) put_row_locked(f);
    send_json(res, 200, Json{{"ok", true}});
  }

  // What storing an envelope costs the host: statements and record bytes.
  static std::pair<int, long long> cost(const Json& env) {
    // Records per statement for each known key. Any other array key costs one statement per
    // record.
    static const std::pair<const char*, int> kPer[] = {
        {"drives", 7},       {"jobs", 4},       {"events", 14},    {"folders", 14},
        {"folders_del", 33}, {"drive_info", 1}, {"drives_del", 3}, {"deletions", 7}};
    int statements = 1;  // the machine
    long long bytes = 0;
    for (auto it = env.begin(); it != env.end(); ++it) {
      if (it.key() == "machine" || !it->is_array()) continue;
      int per = 1;
      for (const auto& [k, n] : kPer)
        if (it.key() == k) per = n;
      long long n = static_cast<long long>(it->size());
      // Ceiling division: 15 folder rows at 14 per statement take (15 + 13) / 14 = 2 statements,
      // and an empty array takes 0.
      statements += static_cast<int>((n + per - 1) / per);
      // For example, a folder row whose listing is 500 bytes counts 620, while a jobs record
      // counts the length of its serialized JSON.
      for (const Json& r : *it) {
        if (it.key() == "folders")
          bytes += static_cast<long long>(r.value("listing", "").size()) + 120;
        else if (it.key() == "folders_del")
          bytes += 80;
        else
          bytes += static_cast<long long>(dump_json(r).size());
      }
    }
    return {statements, bytes};
  }

  // Callers hold mu. A path that is missing or not a string keys as the empty path. The row
  // replaces any earlier row with the same drive, path and part.
  void put_row_locked(const Json& row) {
    std::string path =
        row.contains("path") && row["path"].is_string() ? row["path"].get<std::string>() : "";
    folders[{row.value("drive_id", ""), path, row.value("part", 0LL)}] = row;
  }

  // Under mu. Rows of one drive after the cursor "path\x01NNNNNN", a page at a time.
  void seed(const httplib::Request& req, httplib::Response& res) {
    std::string drive = req.get_param_value("d");
    std::string after = req.get_param_value("after");
    // Without a cursor, paging starts at the drive's first row, since the empty path with the
    // smallest part sorts before every key of that drive.
    auto it = folders.lower_bound({drive, "", std::numeric_limits<long long>::min()});
    if (!after.empty()) {
      // The cursor splits at its last \x01, so a path that itself contains \x01 still parses. The
      // part must read as an integer, or the answer is 400.
      auto sep = after.rfind('\x01');
      if (sep == std::string::npos) return send_error(res, 400, "bad cursor");
      long long part = 0;
      try {
        part = std::stoll(after.substr(sep + 1));
      } catch (const std::exception&) {
        return send_error(res, 400, "bad cursor");
      }
      // upper_bound skips the cursor row itself, so a page starts strictly after the previous
      // page's last row, even if that row has since been removed.
      it = folders.upper_bound({drive, after.substr(0, sep), part});
    }
    Json page = Json::array();
    // Stops at SEED_PAGE rows or at the drive's last row. A short or empty page tells the client
    // it has read everything.
    for (; it != folders.end() && std::get<0>(it->first) == drive && page.size() < SEED_PAGE; ++it)
      page.push_back(it->second);
    send_json(res, 200, page);
  }

  // Under mu. Drives sharing a volume UUID: the one seen last stays.
  void dedupe(httplib::Response& res) {
    // A preset count is answered as is, and no drive is removed.
    if (dedupe_removed) return send_json(res, 200, Json{{"removed", *dedupe_removed}});
    // For each volume UUID, keeps the drive with the largest (last_seen, id) pair. last_seen
    // compares as plain text, a missing one sorts first, and id breaks ties.
    std::map<std::string, std::pair<std::string, std::string>> keep;  // uuid -> (last_seen, id)
    for (const auto& [id, d] : drives.items()) {
      auto uuid = text_or_null(d, "volume_uuid");
      // Drives without a non-empty string UUID are never removed.
      if (!uuid.is_string() || uuid.get<std::string>().empty()) continue;
      auto seen = text_or_null(d, "last_seen");
      std::pair<std::string, std::string> me{seen.is_string() ? seen.get<std::string>() : "", id};
      auto& k = keep[uuid.get<std::string>()];
      if (me > k) k = me;
    }
    std::vector<std::string> gone;
    // Ids are collected first and erased afterwards, so the iteration over drives is not
    // disturbed.
    for (const auto& [id, d] : drives.items()) {
      auto uuid = text_or_null(d, "volume_uuid");
      if (uuid.is_string() && !uuid.get<std::string>().empty() &&
          keep[uuid.get<std::string>()].second != id)
        gone.push_back(id);
    }
    for (const auto& id : gone) drives.erase(id);
    // Answers the count removed: for example, three drives sharing one UUID leave one and report
    // 2.
    send_json(res, 200, Json{{"removed", gone.size()}});
  }

  // Steering for a separate process; the same as the public members.
  void control(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::object();
    try {
      // An empty body is an empty object, so every field takes its default: a bare fail command
      // fails any endpoint once with status 500 and an empty body.
      if (!req.body.empty()) body = parse_json(req.body);
    } catch (const std::exception& e) {
      return send_error(res, 400, e.what());
    }
    const std::string what = req.path.substr(std::string("/_control/").size());
    std::unique_lock g(mu);
    if (what == "fail") {
      // Unlike fail_next, this sets no extra headers. A new fault for the same endpoint replaces
      // the old one.
      faults[body.value("endpoint", "*")] = {
          body.value("status", 500), body.value("body", ""), body.value("times", 1), {}};
    } else if (what == "delay") {
      // Unlike set_delay, this stores 0 or less instead of erasing it; stall treats such a value
      // as no delay.
      delays[body.value("endpoint", "*")] = body.value("seconds", 0.0);
    } else if (what == "limits") {
      // A missing field resets to its default rather than keeping the current limit.
      limits.statements = body.value("statements", Limits{}.statements);
      limits.bytes = body.value("bytes", Limits{}.bytes);
    } else if (what == "refuse") {
      refuse_key = body.value("key", "");
      refuse_field = body.value("field", "");
      refuse_value = body.contains("value") ? body["value"] : Json(nullptr);
    } else if (what == "clear") {
      faults.clear();
      delays.clear();
    } else if (what == "user") {
      // A team other than the seeded one is created on the fly, with an invite code built from its
      // lower-cased id.
      std::string team = body.value("team_id", std::string(TEAM_ID));
      if (team != TEAM_ID)
        accounts.add_team(team, body.value("team_name", team), "JOIN-" + lower(team));
      std::string email = body.value("email", "");
      accounts.add_user(email, body.value("password", ""), team);
      return send_json(res, 200, Json{{"token", accounts.issue_token(email)}});
    } else if (what == "requests") {
      Json out = Json::array();
      for (const auto& r : requests) {
        Json h = Json::object();
        // Values pass through clean_utf8 so that binary bodies still serialize as JSON. Only
        // method, target, headers and body are listed.
        for (const auto& [k, v] : r.headers) h[k] = clean_utf8(v);
        out.push_back(Json{{"method", r.method},
                           {"target", clean_utf8(r.target)},
                           {"headers", h},
                           {"body", clean_utf8(r.body)}});
      }
      return send_json(res, 200, out);
    } else if (what == "state") {
      return send_json(res, 200, state_locked());
    } else {
      return send_error(res, 404, "unknown control");
    }
    // Commands that reach this point answer {"ok": true}.
    send_json(res, 200, Json{{"ok", true}});
  }

  // The caller holds mu. pushes and requests appear only as counts, and thumbnails only as their
  // keys.
  Json state_locked() const {
    Json f = Json::array();
    for (const auto& [key, row] : folders) f.push_back(row);
    Json t = Json::array();
    for (const auto& [key, bytes] : thumbs) t.push_back(key);
    Json records = Json::object();
    for (const auto& [k, n] : push_records) records[k] = n;
    return Json{{"pushes", pushes.size()},
                {"push_bytes", push_bytes},
                {"push_cost_bytes", push_cost_bytes},
                {"push_max_body", push_max_body},
                {"push_records", records},
                {"over_limit", over_limit},
                {"drives", drives},
                {"drive_info", drive_info},
                {"jobs", jobs},
                {"events", events},
                {"deletions", deletions},
                {"drives_del", drives_del},
                {"folders_del", folders_del},
                {"folders", f},
                {"thumbs", t},
                {"requests", requests.size()}};
  }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

// Impl's constructor seeds the default account. Nothing is served until start().
FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}

// Stops before impl_ is destroyed, because the server thread's handler refers to it.
FakeCloud::~FakeCloud() {
  stop();
}

// Returns at once if already serving. Serves TLS only when both cert and key are set; one without
// the other gives plain HTTP.
void FakeCloud::start() {
  Impl& m = *impl_;
  if (m.server) return;
  if (!m.opts.cert_file.empty() && !m.opts.key_file.empty()) {
    m.server =
        std::make_unique<httplib::SSLServer>(m.opts.cert_file.c_str(), m.opts.key_file.c_str());
  } else {
    m.server = std::make_unique<httplib::Server>();
  }
  // The failed server is dropped, so a later start() tries again instead of returning early.
  if (!m.server->is_valid()) {
    m.server.reset();
    throw std::runtime_error("fake cloud: the certificate or key cannot be loaded");
  }
  {
    // Cleared so that a restart after stop() does not cut every new delay short.
    std::lock_guard g(m.mu);
    m.stopping = false;
  }
  // Each curl handle closes its connection after one request; a short keep-alive lets stop()
  // return quickly all the same.
  m.server->set_keep_alive_timeout(1);
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) {
    try {
      m.handle(req, res);
    } catch (const std::exception& e) {
      send_error(res, 500, std::string("fake cloud: ") + e.what());
    }
  };
  // ".*" routes every path to the same handler; other methods are not routed.
  m.server->Get(".*", handler);
  m.server->Post(".*", handler);
  int port = m.opts.port;
  // Port 0 asks for any free port. A failed bind gives a non-positive port, which the check below
  // turns into an exception.
  if (port == 0) {
    port = m.server->bind_to_any_port(m.opts.host);
  } else if (!m.server->bind_to_port(m.opts.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    m.server.reset();
    throw std::runtime_error("fake cloud: cannot listen on " + m.opts.host + ":" +
                             std::to_string(m.opts.port));
  }
  // Stored before the thread starts, so port() and url() are right as soon as start() returns.
  m.bound_port = port;
  // The server thread runs listen_after_bind on the socket bound above. Each request goes through
  // the wrapper, which turns exceptions from handle into a 500 JSON error.
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs; connections already queue meanwhile.
  while (!m.server->is_running()) std::this_thread::yield();
}

// Setting stopping and notifying first releases handlers waiting in stall(), so the join below
// does not wait out a long delay.
void FakeCloud::stop() {
  Impl& m = *impl_;
  if (!m.server) return;
  {
    std::lock_guard g(m.mu);
    m.stopping = true;
  }
  m.stop_cv.notify_all();
  m.server->stop();
  if (m.thread.joinable()) m.thread.join();
  // Resetting the server lets start() run again; bound_port keeps its value.
  m.server.reset();
}

int FakeCloud::port() const {
  return impl_->bound_port;
}

std::string FakeCloud::url() const {
  // Mirrors start(): TLS only when both files are set.
  bool tls = !impl_->opts.cert_file.empty() && !impl_->opts.key_file.empty();
  return std::string(tls ? "https://" : "http://") + impl_->opts.host + ":" +
         std::to_string(port());
}

void FakeCloud::fail_next(const std::string& endpoint, int status, std::string body, int times,
                          std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard g(impl_->mu);
  // Replaces any planned fault for the same endpoint. take_fault counts it down from times.
  impl_->faults[endpoint] = {status, std::move(body), times, std::move(headers)};
}

void FakeCloud::set_delay(const std::string& endpoint, double seconds) {
  std::lock_guard g(impl_->mu);
  if (seconds <= 0)
    impl_->delays.erase(endpoint);
  else
    impl_->delays[endpoint] = seconds;
}

// Clears delays as well as faults, but leaves the limits, the refusal rule and the push hook in
// place.
void FakeCloud::clear_faults() {
  std::lock_guard g(impl_->mu);
  impl_->faults.clear();
  impl_->delays.clear();
}

void FakeCloud::set_limits(Limits limits) {
  std::lock_guard g(impl_->mu);
  impl_->limits = limits;
}

int FakeCloud::over_limit() const {
  std::lock_guard g(impl_->mu);
  return impl_->over_limit;
}

void FakeCloud::refuse_record(const std::string& key, const std::string& field, const Json& value) {
  std::lock_guard g(impl_->mu);
  impl_->refuse_key = key;
  impl_->refuse_field = field;
  impl_->refuse_value = value;
}

void FakeCloud::set_unreachable(bool on) {
  if (on) {
    // Copies the bound port into the options first, so start() rebinds that port instead of a new
    // free one. start() throws if the port cannot be had again.
    impl_->opts.port = port();
    stop();
  } else {
    start();
  }
}

void FakeCloud::set_push_hook(std::function<void()> hook) {
  std::lock_guard g(impl_->mu);
  impl_->push_hook = std::move(hook);
}

// Reads each listing line as three tab-separated fields: name, size, mtime. Lines with any other
// field count are skipped. Root-path names get no prefix, others get the path and a slash; a name
// found in two rows keeps the value from the later row in key order.
Json FakeCloud::files(const std::string& drive_id) const {
  std::lock_guard g(impl_->mu);
  Json out = Json::object();
  for (const auto& [key, row] : impl_->folders) {
    if (std::get<0>(key) != drive_id) continue;
    const std::string& path = std::get<1>(key);
    for (const auto& line : split(row.value("listing", ""), '\n')) {
      auto f = split(line, '\t');
      if (f.size() != 3) continue;
      out[path.empty() ? f[0] : path + "/" + f[0]] =
          Json::array({std::stoll(f[1]), std::stoll(f[2])});
    }
  }
  return out;
}

std::string FakeCloud::add_team(const std::string& id, const std::string& name) {
  // The invite code follows the same JOIN- plus lower-cased id pattern as the control user
  // command.
  return impl_->accounts.add_team(id, name, "JOIN-" + lower(id));
}

void FakeCloud::add_user(const std::string& email, const std::string& password,
                         const std::string& team_id) {
  impl_->accounts.add_user(email, password, team_id);
}

std::string FakeCloud::issue_token(const std::string& email) {
  return impl_->accounts.issue_token(email);
}

void FakeCloud::revoke_tokens() {
  impl_->accounts.revoke_tokens();
}

void FakeCloud::put_folder_row(const Json& row) {
  std::lock_guard g(impl_->mu);
  // Same keying as a pushed row, but with no cost or limit check.
  impl_->put_row_locked(row);
}

void FakeCloud::put_label(const Json& row) {
  std::lock_guard g(impl_->mu);
  // Stored as given, unlike a pushed label, which keeps only id, label, location and notes.
  impl_->drive_info[row.value("id", "")] = row;
}

void FakeCloud::put_thumb(const std::string& key, std::string bytes) {
  std::lock_guard g(impl_->mu);
  impl_->thumbs[key] = std::move(bytes);
}

void FakeCloud::set_dedupe_removed(std::optional<int> removed) {
  std::lock_guard g(impl_->mu);
  // std::nullopt makes dedupe actually remove duplicates again.
  impl_->dedupe_removed = removed;
}

Json FakeCloud::pushes() const {
  std::lock_guard g(impl_->mu);
  return impl_->pushes;
}
Json FakeCloud::drives() const {
  std::lock_guard g(impl_->mu);
  return impl_->drives;
}
Json FakeCloud::drive_info() const {
  std::lock_guard g(impl_->mu);
  return impl_->drive_info;
}
Json FakeCloud::jobs() const {
  std::lock_guard g(impl_->mu);
  return impl_->jobs;
}
Json FakeCloud::events() const {
  std::lock_guard g(impl_->mu);
  return impl_->events;
}
Json FakeCloud::deletions() const {
  std::lock_guard g(impl_->mu);
  return impl_->deletions;
}
Json FakeCloud::drives_del() const {
  std::lock_guard g(impl_->mu);
  return impl_->drives_del;
}
Json FakeCloud::folders_del() const {
  std::lock_guard g(impl_->mu);
  return impl_->folders_del;
}

Json FakeCloud::folders(const std::string& drive_id) const {
  std::lock_guard g(impl_->mu);
  Json out = Json::array();
  for (const auto& [key, row] : impl_->folders)
    if (std::get<0>(key) == drive_id) out.push_back(row);
  return out;
}

std::optional<std::string> FakeCloud::thumb(const std::string& key) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->thumbs.find(key);
  if (it == impl_->thumbs.end()) return std::nullopt;
  return it->second;
}

Json FakeCloud::state() const {
  std::lock_guard g(impl_->mu);
  return impl_->state_locked();
}

std::vector<FakeRequest> FakeCloud::requests(const std::string& endpoint) const {
  std::lock_guard g(impl_->mu);
  // Matches the decoded path exactly. An empty endpoint returns every recorded request still held
  // after record()'s trimming.
  if (endpoint.empty()) return impl_->requests;
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == endpoint) out.push_back(r);
  return out;
}

void FakeCloud::clear_requests() {
  std::lock_guard g(impl_->mu);
  impl_->requests.clear();
}

}  // namespace orrery
