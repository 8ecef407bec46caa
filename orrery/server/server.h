// The control panel's HTTP server: the page, its UI files and the JSON API, served on 127.0.0.1
// with the agent of the process as context. The server owns nothing but its port; every handler
// reads the agent's live state at request time, each request on a thread of its own.
//
// Only requests addressed to the panel itself are answered (the Host header must be
// "127.0.0.1:{port}" or "localhost:{port}", which stops DNS rebinding), and a state-changing
// request that carries an Origin header must come from the panel's own origin, so that other web
// pages open on the same computer cannot drive it.
//
// Threads: `run_server` runs on 'web' and does not return while serving; handlers run on the
// request threads and may be called concurrently with everything else.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

using Request = httplib::Request;
using Response = httplib::Response;

// The first of the ten ports tried when the settings name none.
inline constexpr int DEFAULT_PORT = 8770;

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
// Answers {"error": message} with `status`.
void err(Response& res, const std::string& message, int status = 400);
// The request body parsed as JSON whatever its declared type; throws BadBody when it does not
// parse (an empty body included).
Json json_body(const Request& req);

// The route groups, each in a file of its own, registered in this order after the page, the UI
// files and the status document.
void add_catalogue_routes(App& app);
void add_copy_routes(App& app);
void add_settings_routes(App& app);

// The status document (both forms).
Json status_document(Agent& agent);

}  // namespace orrery
