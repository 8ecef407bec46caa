// The sync loop on the 'cloud-sync' thread: a push per turn, thumbnails when nothing else is going
// on, labels every two minutes, and the back-off when the service refuses or cannot be reached.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "orrery/platform/native.h"
#include "orrery/sync/sync.h"
#include "orrery/util/errors.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

// Words of the host's own answers when a request ran past its limits ("1101" and "1102" are the
// numbers of its error pages for a worker that failed or ran out of CPU time or memory).
constexpr const char* kHeavyMarkers[] = {"1101",     "1102", "exceeded", "limit",
                                         "too much", "cpu",  "memory"};

constexpr const char* kSignInAgain =
    "This computer needs to sign in to CORVIDA again (Settings \xe2\x86\x92 Account).";
constexpr const char* kFreePlanNote =
    " \xe2\x80\x94 the cloud ran out of its free-plan time for one request. CORVIDA keeps retrying "
    "with smaller pieces; nothing is lost.";

bool heavy_refusal(int status, const std::string& body) {
  if (status != 500 && status != 503 && status != 413) return false;
  std::string low = body;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const char* m : kHeavyMarkers)
    if (low.find(m) != std::string::npos) return true;
  return false;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

CloudSync::~CloudSync() {
  // Tests only (the program ends without destroying the agent): the waits end on wake.
  stop_.set();
  wake_.set();
  if (thread_.joinable()) thread_.join();
}

double CloudSync::now_seconds() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void CloudSync::log(std::string_view line) {
  if (log_hook_)
    log_hook_(line);
  else if (ctx_)
    ctx_->log(line);
}

void CloudSync::set_state(const std::string& status, std::optional<std::string> error, bool ok) {
  std::string now = ok ? db_.now() : std::string();
  MutexLock g(status_mu_);
  status_ = status;
  last_error_ = std::move(error);
  if (ok) last_ok_ = std::move(now);
}

void CloudSync::set_status(const std::string& status) {
  MutexLock g(status_mu_);
  status_ = status;
}

std::string CloudSync::status() {
  MutexLock g(status_mu_);
  return status_;
}

std::optional<std::string> CloudSync::last_error() {
  MutexLock g(status_mu_);
  return last_error_;
}

std::optional<std::string> CloudSync::last_ok() {
  MutexLock g(status_mu_);
  return last_ok_;
}

Json CloudSync::status_json() {
  Json s = Json::object();
  s["enabled"] = enabled();
  {
    MutexLock g(status_mu_);
    s["status"] = status_;
    s["pending"] = 0;  // filled in by the status document
    s["last_ok"] = last_ok_ ? Json(*last_ok_) : Json(nullptr);
    s["last_error"] = last_error_ ? Json(*last_error_) : Json(nullptr);
  }
  s["stuck"] = stuck_.load();
  return s;
}

void CloudSync::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    set_thread_name("cloud-sync");
    loop();
  });
}

void CloudSync::loop() {
  while (!stop_.is_set()) {
    Waits w;
    try {
      w = turn();
    } catch (const std::exception& e) {
      // turn() catches the turn's own failures; this is a fault of the catalogue or the like.
      log("sync loop error: " + describe_error(e));
      w.pause = INTERVAL;
    }
    if (w.wait > 0) wake_.wait_for(w.wait);
    if (!w.skip_pause) wake_.wait_for(w.pause);
    wake_.clear();
  }
}

CloudSync::Waits CloudSync::turn() {
  Waits w;
  if (!enabled()) {
    set_status("local only (no cloud set up)");
    w.wait = 10;
    w.skip_pause = true;
    return w;
  }

  bool more = false;
  try {
    more = push_once();
    if (!more && !busy()) {
      try {
        more = push_thumbs() > 0;
      } catch (const std::exception& e) {
        log(std::string("thumbnail upload skipped: ") + e.what());
      }
    }
    const double now = now_seconds();
    if (now - last_pull_ > LABEL_PERIOD) {
      last_pull_ = now;
      try {
        pull_labels();
      } catch (const std::exception& e) {
        log(std::string("label refresh skipped: ") + e.what());
      }
    }
    set_state("online", std::nullopt, true);
    scale = std::min(1.0, scale * 1.2);
    if (single && scale >= 0.3) single = false;
  } catch (const HttpError& e) {
    const std::string body = body_head(e.body(), 300);
    const bool heavy = heavy_refusal(e.status, body);
    if (heavy && scale <= 0.05 && !single) {
      single = true;
      set_state("online", std::nullopt, false);
      log("cloud still refusing small uploads; sending one item at a time");
      w.wait = 2;
    } else if (heavy) {
      if (!single) scale = std::max(0.04, scale / 2);
      set_state("online", std::nullopt, false);
      char x[32];
      std::snprintf(x, sizeof x, "%.2f", scale);
      log("cloud said the upload was too big (" + std::to_string(e.status) +
          "); sending smaller batches (x" + x + ")");
      w.wait = 3;
    } else if (e.status == 401) {
      set_state("sign in again", kSignInAgain, false);
      w.wait = 60;
    } else {
      std::string error = "HTTP " + std::to_string(e.status) + ": " + body;
      if (body.find("1101") != std::string::npos || body.find("1102") != std::string::npos)
        error += kFreePlanNote;
      set_state("error", error, false);
      log("sync error " + error);
      w.wait = 30;
    }
  } catch (const std::exception& e) {
    set_state("offline \xe2\x80\x94 will retry", describe_error(e), false);
    w.wait = 20;
  }
  w.pause = (more && pending() > 0) || busy() ? 0.5 : INTERVAL;
  return w;
}

int CloudSync::push_thumbs(int n) {
  std::shared_ptr<ThumbsComponent> maker = ctx_ ? ctx_->thumbs() : nullptr;
  if (!maker || !cfg_->flag("thumbs_upload", true) || now_seconds() < _thumbs_off_until) return 0;
  int sent = 0;
  for (const auto& [key, tries] : db_.thumb_uploads(n)) {
    std::optional<std::string> data;
    try {
      data = read_file(maker->path_for(key));
    } catch (const std::invalid_argument&) {
      // A key that is not one names no file.
    }
    if (!data) {
      db_.drop_thumb_upload(key);
      continue;
    }
    try {
      _bytes("POST", "/api/agent/thumb?k=" + key, *data);
    } catch (const HttpError& e) {
      if (e.status == 404 || e.status == 501) {
        _thumbs_off_until = now_seconds() + THUMBS_OFF_SECONDS;
        log("the cloud can't store thumbnails yet (run cloudflare/setup again); kept on this Mac");
        return sent;
      }
      if (e.status == 401 || e.status == 402 || e.status == 403) return sent;
      db_.thumb_upload_failed(key);
      continue;
    }
    db_.drop_thumb_upload(key);
    ++sent;
  }
  return sent;
}

std::pair<bool, std::string> CloudSync::test() {
  if (!enabled()) return {false, "Sign in to CORVIDA first (Settings \xe2\x86\x92 account)."};
  try {
    _req("GET", "/api/agent/ping");
    last_beat_ = 0;
    return {true, "Connected. Uploading now."};
  } catch (const HttpError& e) {
    std::string hint = e.status == 401 ? " (this computer needs to sign in again)"
                       : e.status == 404
                           ? " (the CORVIDA service could not be found at this address)"
                           : "";
    return {false, "HTTP " + std::to_string(e.status) + hint + ": " + body_head(e.body(), 300)};
  } catch (const std::exception& e) {
    std::string message = describe_error(e);
    if (name_lookup_failed(message))
      message += " (check the address spelling and the internet connection)";
    return {false, message};
  }
}

}  // namespace orrery
