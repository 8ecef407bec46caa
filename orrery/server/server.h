// The control panel's HTTP server: the page, its UI files and the JSON API, served on 127.0.0.1
// with the agent of the process as context. The server owns nothing but its port; every handler
// reads the agent's live state at request time, each request on a thread of its own.
//
// Only requests addressed to the panel itself are answered (the Host header must be
// "127.0.0.1:{port}" or "localhost:{port}", which stops DNS rebinding); a request a browser marks
// as sent by another site (Sec-Fetch-Site) is refused whatever its method, and a state-changing
// request that carries an Origin header must come from the panel's own origin, so that other web
// pages open on the same computer can neither drive it nor probe it. Requests are bounded: their
// head, body, JSON nesting and the time they take to arrive, and the number served at once.
//
// Threads: `run_server` runs on 'web' and does not return while serving; handlers run on the
// request threads and may be called concurrently with everything else.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

using Request = httplib::Request;
using Response = httplib::Response;

// The first of the ten ports tried when the settings name none.
inline constexpr int DEFAULT_PORT = 8770;

// Connections served at once by default, and the time a request has to arrive.
inline constexpr std::size_t MAX_REQUEST_THREADS = 256;
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{15000};
// The largest request body (declared, chunked or read to the connection's end): 413 beyond it.
inline constexpr std::size_t MAX_BODY_BYTES = 16 << 20;
// A request's line and header fields together, and the number of fields: 431 beyond them.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 << 10;
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
// Arrays and objects in a JSON body nest at most this deep; deeper is refused with 400.
inline constexpr int MAX_JSON_DEPTH = 32;

// How many connections are served at once and how long a request may take to arrive. The
// program keeps the defaults; tests shrink them.
struct DoorLimits {
  // Beyond this many connections in service, a new one is answered 503 at once.
  std::size_t max_request_threads = MAX_REQUEST_THREADS;
  // From the first byte awaited to the last byte of the body; a request still arriving then is
  // answered 408 (or dropped when nothing of it came) and its connection closed.
  std::chrono::milliseconds request_deadline = REQUEST_DEADLINE;
  // Starts a connection's thread; std::thread when empty (tests make it fail).
  std::function<std::thread(std::function<void()>)> start_thread;
};

// A request body that is not valid JSON: answered with 400 before the handler's logic runs.
struct BadBody : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class PanelHttp;

// The application object: the routes in their order over one HTTP server, plus the rules every
// request passes. Built on the main or 'web' thread; routes are added before serving.
class App {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  App(Agent& agent, std::string ui_root);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a route. In `path`, "<name>" matches one segment (no "/"), and the segments are
  // req.matches[1], [2]... in order; "<name:path>" matches the rest of the path, slashes too.
  void get(std::string_view path, Handler handler);
  void post(std::string_view path, Handler handler);

  // Chooses the port from the setting `port` (it or one of the nine after it), records it in the
  // agent and in port.txt, and serves until stop(). Throws the failure of the last port tried
  // when none of the ten could be used.
  void serve();
  // Ends serve() (tests; the program itself never stops its server) and waits for the requests
  // being answered.
  void stop();

  // Replaces the limits of the front door; only before serve().
  void set_limits(DoorLimits limits);
  // Serves the requests arriving on an open connection (a socket of any kind) on the calling
  // thread, as an accepted connection is served, until it closes; then closes `fd`. The Host
  // must name port 0 unless serve() runs. For the fuzz targets, which feed it raw bytes.
  void serve_connection(int fd);

  // "METHOD path" of each route in registration order.
  std::vector<std::string> routes() const;
  // The port in use; 0 before binding.
  int port() const { return port_; }

  Agent& agent;
  const std::string ui_root;  // the UI folder, resolved

 private:
  struct Route {
    std::string method;
    std::string path;
    std::regex pattern;
  };
  void add(const char* method, std::string_view path, Handler handler);
  bool allowed_host(const Request& req) const;
  bool allowed_origin(const Request& req) const;
  static bool from_other_site(const Request& req);
  std::string allowed_methods(const std::string& path) const;

  std::unique_ptr<PanelHttp> http_;
  std::vector<Route> routes_;
  std::atomic<int> port_{0};

  Mutex serve_mu_;
  CondVar serve_cv_;
  bool serving_ GUARDED_BY(serve_mu_) = false;  // serve() is between binding and returning
  bool stopping_ GUARDED_BY(serve_mu_) = false;
};

// The UI folder: $ORRERY_UI when set and not empty, else the folder "ui" beside the program.
std::string ui_dir();

// Builds the application with every route of the panel in order. `ui_root` empty: ui_dir().
std::unique_ptr<App> create_app(Agent& agent, const std::string& ui_root = "");

// create_app and serve, for the 'web' thread; returns only by throwing.
void run_server(Agent& agent);

// The path the user must add to Full Disk Access: the application bundle, an older launcher
// application, or the program itself.
std::string allow_path();

// ---- For handlers

// Answers `value` as ASCII-only JSON (strings cleaned to valid UTF-8 first).
void send_json(Response& res, const Json& value, int status = 200);
// The connected drive of that id, or this computer's own disk; nullopt for any other id.
std::optional<DriveRecord> connected_drive(Agent& agent, const std::string& id);
// Answers {"error": message} with `status`.
void err(Response& res, const std::string& message, int status = 400);
// The request body parsed as JSON whatever its declared type; throws BadBody when it does not
// parse (an empty body included) or nests deeper than MAX_JSON_DEPTH.
Json json_body(const Request& req);

// The route groups, each in a file of its own, registered in this order after the page, the UI
// files and the status document.
void add_catalogue_routes(App& app);
void add_copy_routes(App& app);
void add_settings_routes(App& app);
void add_scrub_routes(App& app);
void add_safety_routes(App& app);

// The status document (both forms).
Json status_document(Agent& agent);

}  // namespace orrery
