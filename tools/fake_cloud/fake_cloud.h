// A stand-in for the studio's cloud service, for tests and demos: every endpoint the program
// uses, answered from memory over real HTTP (or HTTPS) on a loopback port. It records every
// request for inspection and can be told to fail, refuse or stall on purpose.
//
// Tests drive it in-process through this class; the `fake_cloud` program serves the same thing
// and takes the same steering as POST requests to /_control/... (see fake_cloud_main.cpp).
// Every member is safe to call from any thread while the server runs; handlers run on the
// server's own threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrery/util/json.h"

namespace orrery {

// One request as the stand-in received it.
struct FakeRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent: path and query, still encoded
  std::vector<std::pair<std::string, std::string>> params;   // decoded query fields
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a header (name in any case).
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query field.
  std::optional<std::string> param(std::string_view name) const;
};

class FakeCloud {
 public:
  // An account that exists from the start, with a token already issued.
  static constexpr const char* TOKEN = "fake-token-0001";
  static constexpr const char* EMAIL = "owner@studio.test";
  static constexpr const char* PASSWORD = "secret";
  static constexpr const char* TEAM_ID = "team-1";
  static constexpr const char* TEAM_NAME = "Test Studio";
  static constexpr const char* INVITE = "JOIN-TEAM-1";
  // Rows per seed page.
  static constexpr std::size_t SEED_PAGE = 100;

  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;           // 0: any free port
    std::string cert_file;  // both set: HTTPS with this certificate chain and key (PEM)
    std::string key_file;
  };

  FakeCloud();
  explicit FakeCloud(Options options);
  ~FakeCloud();  // stops
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Binds and serves on a thread of its own; throws when the port cannot be had.
  void start();
  // Ends stalled answers at once and stops serving. Idempotent.
  void stop();
  int port() const;
  // "http://127.0.0.1:{port}" (https when serving TLS; "localhost" is also in the certificate).
  std::string url() const;

  // ---- Steering. `endpoint` is a path without query ("/api/agent/push"), or "*" for all.
  // The next `times` requests to the endpoint get this status, body and headers instead of an
  // answer.
  void fail_next(const std::string& endpoint, int status, std::string body, int times = 1,
                 std::vector<std::pair<std::string, std::string>> headers = {});
  // Every answer of the endpoint waits this long first (0 removes the delay).
  void set_delay(const std::string& endpoint, double seconds);
  void clear_faults();

  // ---- The host's limits. Every push is costed as the host runs it: the records of each key
  // stored in groups (7 drives, 4 jobs, 14 events or folder rows, 33 folder removals, 1 label,
  // 3 drive removals, 7 deletions per statement) plus one statement for the machine, and its
  // size as records (an outbox record's JSON, a folder row's listing + 120, a removal 80). A push
  // over either limit is refused as the host refuses a worker that ran out of time: 500 with
  // "Error 1102: Worker exceeded resource limits", and nothing of it is stored.
  struct Limits {
    int statements = 30;
    long long bytes = 300000;
  };
  void set_limits(Limits limits);
  // Pushes refused for being over the limits so far.
  int over_limit() const;
  // Every push holding a record under `key` whose `field` equals `value` is refused, as the
  // host does when a record makes the worker throw: 500 "Error 1101: Worker threw exception",
  // nothing stored. An empty key stops refusing.
  void refuse_record(const std::string& key, const std::string& field, const Json& value);
  // While on, the port is closed: connections are refused. Off: serves again on the same port.
  void set_unreachable(bool on);
  // Runs `hook` on the server's thread as each push arrives, before it is stored (in-process
  // tests: something changes while the push is in flight). Empty: none.
  void set_push_hook(std::function<void()> hook);
  // The files of a drive as the stored listings give them: "folder/name" -> [size, mtime].
  Json files(const std::string& drive_id) const;

  // ---- Accounts
  // A studio; returns its invite code for /api/join.
  std::string add_team(const std::string& id, const std::string& name);
  void add_user(const std::string& email, const std::string& password,
                const std::string& team_id = TEAM_ID);
  // A valid token for an existing user.
  std::string issue_token(const std::string& email);
  // Makes every token void (the next bearer request gets 401).
  void revoke_tokens();

  // ---- Data
  // Stores a folder row as a push would ({drive_id, path, part, ...}).
  void put_folder_row(const Json& row);
  // Stores label, location and notes of a drive ({id, label, location, notes}).
  void put_label(const Json& row);
  void put_thumb(const std::string& key, std::string bytes);
  // The answer of the dedupe endpoint's `removed` when set; else duplicates by volume_uuid.
  void set_dedupe_removed(std::optional<int> removed);

  // ---- Inspection (copies)
  Json pushes() const;      // every push envelope received, in order
  Json drives() const;      // id -> last drive record
  Json drive_info() const;  // id -> last {id, label, location, notes}
  Json jobs() const;        // id -> last job record
  Json events() const;      // in arrival order
  Json deletions() const;   // in arrival order
  Json drives_del() const;  // in arrival order
  Json folders_del() const;
  // The stored rows of a drive, sorted by path then part.
  Json folders(const std::string& drive_id) const;
  std::optional<std::string> thumb(const std::string& key) const;
  // All of the above in one object (what GET /_control/state answers).
  Json state() const;
  std::vector<FakeRequest> requests(const std::string& endpoint = "") const;
  void clear_requests();

  // Writes a new self-signed certificate (also its own CA) and its private key as PEM files,
  // valid for the names in `alt_names` (OpenSSL's subjectAltName form). Each call makes a
  // different key.
  static void make_certificate(const std::string& cert_file, const std::string& key_file,
                               const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orrery
