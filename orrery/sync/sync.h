// The cloud component: the requests to the studio's cloud service (JSON and raw bytes), the
// cleaning of everything sent, the folder rows with their listings, seed paging, label pulls,
// thumbnail downloads and the studio account (account.cpp). Every request is independent: any
// thread may call any operation at any time, and each call blocks its caller for at most the
// network time-out. CloudSync owns no connection; it reads the shared settings once per call and
// writes through the database's lock.
//
// The sync loop (upload batching, the 'cloud-sync' thread, the status it keeps) is not built yet:
// has_loop() is false, and start/wake/stop/retry_stuck do nothing, so the agent runs the engine
// local-first with nothing uploaded.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/util/errors.h"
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

// `text` form-encoded as a query value: space as "+", every byte but ASCII letters, digits and
// "_.-~" as "%XX".
std::string form_encode(std::string_view text);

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

  bool has_loop() override { return false; }
  void retry_stuck() override {}
  void start() override {}
  void wake() override {}
  void stop() override {}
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
  std::pair<bool, std::string> test() override;
  // {"machine_id", "machine_name", "platform", "app_version"}, sent with every sign-in.
  Json _device();
  // Stores a sign-in answer (token, e-mail, studio id) and saves; the studio record.
  Json _remember(const Json& answer);
  // The studio as the service last described it ({} when none).
  Json team();

  // What the panel and the menu bar show of the sync, written by the loop and by the account
  // operations; "" and nullopt until either has said anything.
  std::string status();
  std::optional<std::string> last_error();
  void set_status(std::string status, std::optional<std::string> last_error);
  // When the last heartbeat went out (0: the next turn sends one).
  std::atomic<double> _last_beat{0};

 private:
  std::pair<std::string, std::string> identity();
  struct Answer;
  Answer send(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers, const std::optional<std::string>& body,
              const std::string& secret);
  [[noreturn]] static void fail_status(Answer a, const std::string& secret);

  DB& db_;
  const std::shared_ptr<Settings> cfg_;
  AgentServices* const ctx_;

  Mutex id_mu_;
  std::optional<std::pair<std::string, std::string>> identity_ GUARDED_BY(id_mu_);

  Mutex status_mu_;
  Json team_ GUARDED_BY(status_mu_) = Json::object();
  std::string status_ GUARDED_BY(status_mu_);
  std::optional<std::string> last_error_ GUARDED_BY(status_mu_);
};

}  // namespace orrery
