// The cloud component: the requests to the studio's cloud service (JSON and raw bytes), the
// cleaning of everything sent, the folder rows with their listings, seed paging, label pulls,
// thumbnail downloads and the studio account (account.cpp). Every request is independent: any
// thread may call any operation at any time, and each call blocks its caller for at most the
// network time-out. CloudSync owns no connection; it reads the shared settings once per call and
// writes through the database's lock.
//
// The upload (batch.cpp) and the sync loop (loop.cpp) run on the 'cloud-sync' thread alone:
// push_once, build_payload, push_thumbs and the fields they keep (scale, single, _partial, _tries,
// _live_turn) are that thread's, or a test's that calls turn() itself and never start()s. The
// status texts are guarded by status_mu_; stuck and _last_beat are atomic; wake and stop are
// events any thread may set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/util/errors.h"
#include "orrery/util/event.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

// An error status from the cloud service. Carries everything the answer had; the body stays
// readable by every handler up the call chain. Header-only, so that code that only catches it
// (the control panel) needs no link to this module.
struct HttpError : KindedError {
  using Headers = std::vector<std::pair<std::string, std::string>>;

  HttpError(int status, std::string reason, Headers headers, std::string body)
      : KindedError("HTTPError", "HTTP Error " + std::to_string(status) + ": " + reason),
        status(status),
        reason(std::move(reason)),
        headers(std::move(headers)),
        body_(std::move(body)) {}

  // The complete answer body, as received.
  const std::string& body() const { return body_; }
  // The first value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (const auto& [k, v] : headers) {
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }))
        return v;
    }
    return std::nullopt;
  }

  int status;
  std::string reason;
  Headers headers;

 private:
  std::string body_;
};

// The first `chars` characters of an error body, decoded as UTF-8 with invalid bytes dropped
// (what the sync loop and the connection check quote).
std::string body_head(const std::string& body, std::size_t chars = 300);

// The seed cursor after a row: its path, U+0001, its part as six digits ("DCIM\x01" "000003").
std::string seed_cursor(const Json& row);

class CloudSync : public SyncComponent {
 public:
  static constexpr int CHUNK_FILES = 500;
  static constexpr std::size_t SEED_PAGE = 100;
  // Network time-out of every request, in seconds: for connecting, and for any stretch in which
  // nothing arrives.
  static constexpr long TIMEOUT_SECONDS = 60;

  // `ctx` may be null (tests of the protocol alone). The machine identity comes from
  // set_identity, else from this computer (machine_id(), machine_name()).
  CloudSync(DB& db, std::shared_ptr<Settings> cfg, AgentServices* ctx);

  // Every request checks server certificates against this CA bundle file (default: cacert.pem
  // beside the program); when it cannot be loaded, against the system's trust store.
  // Process-wide; tests point it at their own bundle. An empty value restores the default.
  static void set_ca_bundle(const std::string& path);
  // The bundle file requests use now; empty when they use the system's trust store.
  static std::string ca_bundle();

  // The identity sent in the machine block and queued with drive records; whoever builds the
  // component passes the agent's (machine_id, machine_name) here.
  void set_identity(std::string machine_id, std::string machine_name);
  std::string machine_id();
  // {"id", "name", "app_version"}
  Json machine_block();

  // The service address: `cloud_url` stripped, trailing "/" removed; "" when unset.
  std::string base();
  // `cloud_token` stripped; "" when signed out.
  std::string token();
  bool enabled() override;

  // One JSON request. Throws UserError with no address, HttpError on an error status, and a
  // KindedError with the system's text on a network failure; never retries.
  Json _req(const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt,
            const std::optional<std::string>& token = std::nullopt) override;
  // One raw request with the stored token; the answer's bytes. Throws like _req but does not
  // check the address (callers use it only while enabled()).
  std::string _bytes(const std::string& method, const std::string& path,
                     const std::optional<std::string>& data = std::nullopt,
                     const std::string& content_type = "image/jpeg");

  // Text cleaning of what is sent: valid UTF-8 with U+FFFD for ill-formed bytes.
  static Json _text(const Json& value);
  static std::string _text(std::string_view text);
  // Every text of a value, at any depth (keys unchanged).
  static Json _deep_text(const Json& value);
  // A file name for a listing line: _text, then tabs and line breaks as spaces.
  static std::string _clean(std::string_view name);

  // The folder rows of one folder of a drive: its present files by name, CHUNK_FILES per row.
  std::vector<Json> _folder_rows(const std::string& drive_id, const std::string& folder);

  // Seed pages of a drive, one request per call of the returned function (which must not
  // outlive this object); nullopt after the last page.
  std::function<std::optional<std::vector<Json>>()> pull_drive_files(
      const std::string& drive_id) override;
  // Copies label, location and notes from the service onto the local drive records.
  void pull_labels();
  std::optional<std::string> fetch_thumb(const std::string& key) override;
  Json dedupe() override;

  // Forgets what the cloud holds, marks every folder of every non-card drive changed and queues
  // every non-card drive record (each step committed by itself).
  void mark_everything_dirty() override;

  ~CloudSync() override;

  // ---- Upload batching (batch.cpp)
  static constexpr std::int64_t MAX_BYTES = 300000;
  static constexpr int MAX_STATEMENTS = 30;
  static constexpr double HEARTBEAT = 300;
  static constexpr std::int64_t OUTBOX_READ = 200;
  static constexpr std::int64_t FOLDERS_READ = 400;
  static constexpr std::int64_t DEL_SIZE = 80;
  static constexpr std::int64_t ROW_OVERHEAD = 120;
  static constexpr int SERVER_ERRORS_BEFORE_SET_ASIDE = 3;
  // Records per statement of an envelope key (1 for a key of no known kind).
  static int per_stmt(std::string_view key);
  // The envelope key of an outbox kind ("copy_jobs" travels as "jobs").
  static std::string envelope_key(std::string_view kind);

  // What one envelope may still take: statements and bytes left, records taken per key.
  struct Budget {
    int statements = 0;
    std::int64_t bytes = 0;
    std::map<std::string, std::int64_t, std::less<>> counts;

    static Budget for_scale(double scale);
    // Statements that n more records of `key` start.
    std::int64_t cost(std::string_view key, std::int64_t n) const;
    // Takes n records of `key` of `size` bytes when they fit; false, and nothing taken, if not.
    bool take(std::string_view key, std::int64_t n, std::int64_t size);
  };
  // A folder in an envelope: its rows now, and whether this envelope carries its last ones.
  struct DoneFolder {
    std::string drive_id, folder;
    std::int64_t parts = 0;
    bool complete = true;
    std::int64_t next_part = 0;
    // The tally of all its rows (files, bytes, newest), checked again when it is recorded.
    std::int64_t files = 0, bytes = 0, newest = 0;
  };
  // What a single-mode envelope carries: ("outbox", id, kind, key, payload) or
  // ("folder", drive id, folder, "{n} part(s)", "").
  struct Item {
    std::string kind, a, b, info, payload;
  };
  struct Envelope {
    Json body;
    std::vector<std::int64_t> done_outbox;
    std::vector<DoneFolder> done_folders;
    std::optional<Item> item;
  };

  Envelope build_payload(bool with_folders = true);
  Envelope _single_payload();
  void _set_aside(const Item& item, const std::string& reason);
  // One envelope up; true when data went or an item was set aside. Throws as _req does.
  bool push_once();
  void retry_stuck() override;
  // A copy runs or a detected copy's burst is open.
  bool busy();
  std::int64_t pending();

  // ---- The loop (loop.cpp)
  static constexpr double INTERVAL = 5;
  static constexpr double LABEL_PERIOD = 120;
  static constexpr int THUMBS_PER_PASS = 12;
  static constexpr double THUMBS_OFF_SECONDS = 3600;

  // The waits a turn asks for: `wait` (a failure's or the local-only one), then, unless
  // `skip_pause`, the pause before the next turn. Both end early when wake is set.
  struct Waits {
    double wait = 0;
    double pause = 0;
    bool skip_pause = false;
  };
  // One turn of the loop, without its waits.
  Waits turn();
  // Turns and waits until stop is set.
  void loop();
  int push_thumbs(int n = THUMBS_PER_PASS);
  // The connection check: (ok, message).
  std::pair<bool, std::string> test() override;

  bool has_loop() override { return true; }
  void start() override;
  void wake() override { wake_.set(); }
  void stop() override { stop_.set(); }
  // {"enabled", "status", "pending", "last_ok", "last_error", "stuck"}
  Json status_json() override;

  // ---- The cloud account (account.cpp). Request threads of the panel call these while the
  // sync loop may be in a turn; the account's requests carry no token of ours.
  Json sign_in(const std::string& email, const std::string& password) override;
  Json sign_up(const std::string& studio, const std::string& name, const std::string& email,
               const std::string& password) override;
  Json join_studio(const std::string& code, const std::string& name, const std::string& email,
                   const std::string& password) override;
  Json forgot_password(const std::string& email) override;
  void sign_out() override;
  Json account() override;
  // {"machine_id", "machine_name", "platform", "app_version"}, sent with every sign-in.
  Json _device();
  // Stores a sign-in answer (token, e-mail, studio id) and saves; the studio record.
  Json _remember(const Json& answer);
  // The studio as the service last described it ({} when none).
  Json team();

  std::string status();
  std::optional<std::string> last_error();
  std::optional<std::string> last_ok();
  // Sets the status text (sign-out says "signed out" until the next turn).
  void set_status(const std::string& status);
  // The next turn sends at least a heartbeat.
  void reset_beat() { last_beat_ = 0; }
  std::int64_t stuck() const { return stuck_; }

  // ---- Injected facts for tests: the clock (seconds since the epoch), the network time-out,
  // whether a copy runs, and where log lines go (else to the agent's log).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
  void set_timeout(long seconds) { timeout_ = seconds; }
  void set_busy_probe(std::function<bool()> probe) { busy_probe_ = std::move(probe); }
  void set_log(std::function<void(std::string_view)> log) { log_hook_ = std::move(log); }

  // Loop-thread state, public for the tests that step turns themselves.
  double scale = 1.0;
  bool single = false;
  bool _live_turn = true;
  double _thumbs_off_until = 0;
  std::map<std::pair<std::string, std::string>, std::int64_t> _partial;
  std::map<std::string, int> _tries;

 private:
  std::pair<std::string, std::string> identity();
  struct Answer;
  Answer send(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::optional<std::string>& body,
              const std::string& secret);
  [[noreturn]] static void fail_status(Answer a, const std::string& secret);

  double now_seconds() const;
  void log(std::string_view line);
  void set_state(const std::string& status, std::optional<std::string> error, bool ok);

  DB& db_;
  const std::shared_ptr<Settings> cfg_;
  AgentServices* const ctx_;

  std::function<double()> clock_;
  std::atomic<long> timeout_{TIMEOUT_SECONDS};
  std::function<bool()> busy_probe_;
  std::function<void(std::string_view)> log_hook_;

  Event stop_, wake_;
  std::thread thread_;
  double last_pull_ = 0;  // loop thread
  std::atomic<double> last_beat_{0};
  std::atomic<std::int64_t> stuck_{0};

  Mutex status_mu_;
  std::string status_ GUARDED_BY(status_mu_) = "off";
  std::optional<std::string> last_ok_ GUARDED_BY(status_mu_);
  std::optional<std::string> last_error_ GUARDED_BY(status_mu_);
  Json team_ GUARDED_BY(status_mu_) = Json::object();

  Mutex id_mu_;
  std::optional<std::pair<std::string, std::string>> identity_ GUARDED_BY(id_mu_);
};

}  // namespace orrery
