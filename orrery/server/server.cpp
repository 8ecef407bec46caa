#include "orrery/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <thread>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"

namespace orrery {
namespace {

// At most this many connections are served at once; the accepting thread waits for a free
// place beyond it, so a flood of connections cannot exhaust threads.
constexpr std::size_t MAX_REQUEST_THREADS = 256;
// The panel sends small JSON bodies; anything larger is refused (413) rather than buffered.
constexpr std::size_t MAX_BODY_BYTES = 16 << 20;

// Runs every connection on a thread of its own, so a slow request (a thumbnail, a cloud call)
// never holds up another. httplib's own queue is a fixed pool.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    MutexLock lk(mu_);
    for (reap_locked(); workers_.size() >= MAX_REQUEST_THREADS; reap_locked()) cv_.wait(lk);
    auto it = workers_.emplace(workers_.end());
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      set_thread_name("web-request");
      fn();
      MutexLock g(mu_);
      it->done = true;
      cv_.notify_all();
    });
  }

  void shutdown() override {
    MutexLock lk(mu_);
    for (reap_locked(); !workers_.empty(); reap_locked()) cv_.wait(lk);
  }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  // Joins the threads that have finished their connection (their join is immediate).
  void reap_locked() REQUIRES(mu_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

// Address reuse only: httplib's default SO_REUSEPORT would let two panels share one port, and
// the fallback to the next port would never happen.
void reuse_address(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Binds a throw-away socket to the port; false with the reason when the port is taken.
bool probe_port(int port, std::string& failure) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    failure = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  reuse_address(fd.get());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    failure = "127.0.0.1:" + std::to_string(port) + ": " +
              (port < 0 || port > 65535 ? "port out of range" : std::strerror(errno));
    return false;
  }
  return true;
}

int wanted_port(const Settings& cfg) {
  Json v = cfg.get("port");
  if (v.is_number_integer()) return static_cast<int>(v.get<std::int64_t>());
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return DEFAULT_PORT;
}

const char* status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

void generic_page(Response& res) {
  std::string title = std::to_string(res.status) + " " + status_text(res.status);
  res.set_content("<!doctype html>\n<title>" + title + "</title>\n<h1>" + title + "</h1>\n",
                  "text/html; charset=utf-8");
}

// "/api/drive/<drive_id>/remove" → "/api/drive/([^/]+)/remove"; "<name:path>" → "(.+)".
std::string path_regex(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '<') {
      std::size_t end = path.find('>', i);
      std::string_view name = path.substr(i + 1, end - i - 1);
      out += name.size() > 5 && name.substr(name.size() - 5) == ":path" ? "(.+)" : "([^/]+)";
      i = end;
    } else if (std::strchr(".^$|()[]{}*+?\\", c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct stat stat_or_throw(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  return st;
}

// The page's policy: its own scripts, styles, pictures and API only; nothing inline.
constexpr const char* PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// GET /: index.html with its entry module's reference tagged by version and the module's age,
// so the page is always fresh; the modules it imports are revalidated on every load (ui_file).
void page(const App& app, Response& res) {
  std::string html = read_file(join_path(app.ui_root, "index.html"));
  double changed = stat_mtime(stat_or_throw(join_path(app.ui_root, "app.js")));
  std::string tag =
      std::string(APP_VERSION) + "-" + std::to_string(static_cast<long long>(std::trunc(changed)));
  replace_all(html, "src=\"/ui/app.js\"", "src=\"/ui/app.js?v=" + tag + "\"");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", PAGE_POLICY);
  res.set_content(html, "text/html; charset=utf-8");
}

std::string content_type_of(std::string_view name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  };
  for (const auto& [ext, type] : types)
    if (ends_with(name, ext)) return type;
  return "application/octet-stream";
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// GET /ui/<name>: one file of the UI folder, never anything outside it (parent steps, absolute
// names and symbolic links that lead out all answer 404).
void ui_file(const App& app, const Request& req, Response& res) {
  const std::string name = req.matches[1];
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
    res.status = 404;
    return;
  }
  const std::string full = real_path(join_path(app.ui_root, name));
  struct stat st;
  if (full.rfind(app.ui_root + "/", 0) != 0 || ::stat(full.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    res.status = 404;
    return;
  }
  const bool code = ends_with(name, ".js") || ends_with(name, ".mjs") || ends_with(name, ".css") ||
                    ends_with(name, ".html");
  res.set_header("Cache-Control", code ? "no-cache" : "public, max-age=86400");
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"",
                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(st.st_size));
  res.set_header("ETag", etag);
  res.set_header("Last-Modified", http_date(st.st_mtim.tv_sec));
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return;
  }
  res.set_content(read_file(full), content_type_of(name).c_str());
}

}  // namespace

namespace {

// One connection's socket for httplib's request parser, counting the bytes it hands out so
// that the server can tell whether a request's body was read to its end.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, time_t read_timeout, time_t write_timeout)
      : sock_(sock),
        read_timeout_ms_(read_timeout * 1000),
        write_timeout_ms_(write_timeout * 1000) {}

  bool is_readable() const override { return begin_ < end_ || wait_for(POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait_for(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait_for(POLLIN, read_timeout_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    consumed_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!wait_for(POLLOUT, write_timeout_ms_)) return -1;
      ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Bytes handed to the parser since the connection opened.
  std::uint64_t consumed() const { return consumed_; }
  // Whether a next request can start within `ms` (bytes buffered or arriving).
  bool next_request_within(int ms) const { return begin_ < end_ || wait_for(POLLIN, ms); }

 private:
  bool wait_for(short events, time_t ms) const {
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  template <class F>
  void address_of(F get, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
      return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  socket_t sock_;
  time_t read_timeout_ms_;
  time_t write_timeout_ms_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t consumed_ = 0;
};

// What the server learns of the request being answered on this thread's connection: where its
// body starts and how long it is (from the parser's set-up call), and whether the connection may
// carry another request (decided just before the answer is written).
struct ConnectionState {
  ConnectionStream* stream = nullptr;
  std::uint64_t body_start = 0;
  std::uint64_t body_length = 0;
  bool body_unknown = false;  // chunked or of no stated length
  bool keep = false;
};
thread_local ConnectionState* t_connection = nullptr;

}  // namespace

// httplib's server with a deeper listen queue (its own backlog of 5 makes a burst of parallel
// requests wait on TCP retries) and a connection loop of its own. httplib answers refusals
// (the Host and Origin checks, 405, 413, parse errors) before it reads the request's body and
// then keeps the connection open, so the unread body would be parsed as the next request: a
// whole request smuggled past the checks inside the body of a refused one. Here a connection
// carries another request only when the answer was not a refusal or error and the body was read
// to its last byte; otherwise it is closed after the answer.
class PanelHttp : public httplib::Server {
 public:
  void widen_backlog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }

  // The post-routing step, run just before an answer's headers are written.
  static void decide_keep_alive(const Request& req, Response& res) {
    ConnectionState* c = t_connection;
    if (!c) return;
    const bool body_read =
        !c->body_unknown && c->stream && c->stream->consumed() - c->body_start == c->body_length;
    c->keep = res.status < 400 && body_read && req.get_header_value("Connection") != "close";
    if (!c->keep) {
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream stream(sock, read_timeout_sec_, write_timeout_sec_);
    ConnectionState state;
    state.stream = &stream;
    t_connection = &state;
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
      state = ConnectionState{&stream};
      bool closed_by_client = false;
      const bool written = process_request(stream, count == 1, closed_by_client, [&](Request& req) {
        state.body_start = stream.consumed();
        const std::string length = req.get_header_value("Content-Length");
        if (req.has_header("Transfer-Encoding")) {
          state.body_unknown = true;
        } else if (!length.empty()) {
          char* end = nullptr;
          errno = 0;
          const unsigned long long n = std::strtoull(length.c_str(), &end, 10);
          state.body_unknown = errno != 0 || *end != '\0' || length[0] == '-';
          state.body_length = n;
        }
      });
      if (!written || closed_by_client || !state.keep) break;
      if (!wait_for_next_request(stream)) break;
    }
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // Waits up to the keep-alive time for the next request, giving up early when the server stops.
  bool wait_for_next_request(const ConnectionStream& stream) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (stream.next_request_within(100)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }
};

// ---- App

App::App(Agent& agent, std::string ui_root_in)
    : agent(agent), ui_root(real_path(ui_root_in)), http_(std::make_unique<PanelHttp>()) {
  auto& h = *http_;
  h.new_task_queue = [] { return new ThreadPerConnection(); };
  h.set_socket_options(reuse_address);
  h.set_keep_alive_timeout(1);  // keeps stop() and idle connections short
  h.set_payload_max_length(MAX_BODY_BYTES);
  h.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  h.set_post_routing_handler(PanelHttp::decide_keep_alive);

  h.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!allowed_host(req)) {
      err(res, "This address is not the control panel's own.", 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!allowed_origin(req)) {
      err(res, "Requests from other web pages are refused.", 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  h.set_exception_handler([this](const Request& req, Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const BadBody& e) {
      err(res, e.what(), 400);
      return;
    } catch (const std::exception& e) {
      this->agent.log("request failed: " + req.method + " " + req.path + ": " + describe_error(e));
    } catch (...) {
      this->agent.log("request failed: " + req.method + " " + req.path);
    }
    res.status = 500;
    res.body.clear();
    generic_page(res);
  });

  // The server's own answers (no route, wrong method, refused requests) get a small page; a
  // path known with another method is 405 rather than 404.
  h.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404) {
          // A handler's own 404 (its route matched) stays; only an unrouted method is 405.
          const std::string allow = allowed_methods(req.path);
          const std::string method = req.method == "HEAD" ? "GET" : req.method;
          if (!allow.empty() && allow.find(method) == std::string::npos) {
            res.status = 405;
            res.set_header("Allow", allow);
          }
        }
        generic_page(res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

App::~App() {
  stop();
}

void App::add(const char* method, std::string_view path, Handler handler) {
  std::string re = path_regex(path);
  routes_.push_back({method, std::string(path), std::regex(re)});
  if (std::strcmp(method, "GET") == 0)
    http_->Get(re, std::move(handler));
  else
    http_->Post(re, std::move(handler));
}

void App::get(std::string_view path, Handler handler) {
  add("GET", path, std::move(handler));
}

void App::post(std::string_view path, Handler handler) {
  add("POST", path, std::move(handler));
}

std::vector<std::string> App::routes() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.method + " " + r.path);
  return out;
}

std::string App::allowed_methods(const std::string& path) const {
  bool get = false, post = false;
  for (const auto& r : routes_)
    if (std::regex_match(path, r.pattern)) (r.method == "GET" ? get : post) = true;
  std::string out;
  if (get) out = "GET, HEAD";
  if (post) out += out.empty() ? "POST" : ", POST";
  return out;
}

bool App::allowed_host(const Request& req) const {
  const std::string host = req.get_header_value("Host");
  const std::string p = ":" + std::to_string(port_.load());
  return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool App::allowed_origin(const Request& req) const {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.has_header("Origin")) return true;  // the desktop window and local tools
  const std::string origin = req.get_header_value("Origin");
  const std::string p = ":" + std::to_string(port_.load());
  return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

void App::serve() {
  const int want = wanted_port(*agent.cfg);
  std::string failure = "no port to try";
  for (int port = want; port <= want + 9; ++port) {
    if (!probe_port(port, failure)) continue;
    if (!http_->bind_to_port("127.0.0.1", port)) {
      failure = "127.0.0.1:" + std::to_string(port) + ": could not listen";
      continue;
    }
    http_->widen_backlog();
    port_ = port;
    agent.port = port;
    // For other programs on this computer; nothing here reads it, so a failure is ignored.
    if (std::FILE* f =
            std::fopen(join_path(dir_name(agent.cfg->path()), "port.txt").c_str(), "w")) {
      std::fputs(std::to_string(port).c_str(), f);
      std::fclose(f);
    }
    {
      MutexLock g(serve_mu_);
      if (stopping_) return;
      serving_ = true;
    }
    http_->listen_after_bind();
    MutexLock g(serve_mu_);
    serving_ = false;
    serve_cv_.notify_all();
    return;
  }
  throw std::runtime_error("control panel: no usable port from " + std::to_string(want) + " to " +
                           std::to_string(want + 9) + " (" + failure + ")");
}

void App::stop() {
  MutexLock lk(serve_mu_);
  stopping_ = true;
  // The server may be between binding and listening, when its stop() is not yet heard: repeat.
  while (serving_) {
    http_->stop();
    serve_cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// ---- Helpers for handlers

void send_json(Response& res, const Json& value, int status) {
  res.status = status;
  res.set_content(payload_text(value), "application/json");
}

void err(Response& res, const std::string& message, int status) {
  Json body = Json::object();
  body["error"] = message;
  send_json(res, body, status);
}

Json json_body(const Request& req) {
  try {
    return parse_json(req.body);
  } catch (const std::exception& e) {
    throw BadBody(std::string("The request body is not valid JSON: ") + e.what());
  }
}

// ---- The application

std::string ui_dir() {
  const char* env = std::getenv("ORRERY_UI");
  if (env && *env) return env;
  return join_path(program_dir(), "ui");
}

std::unique_ptr<App> create_app(Agent& agent, const std::string& ui_root) {
  auto app = std::make_unique<App>(agent, ui_root.empty() ? ui_dir() : ui_root);
  App& a = *app;
  a.get("/", [&a](const Request&, Response& res) { page(a, res); });
  a.get("/ui/<name:path>", [&a](const Request& req, Response& res) { ui_file(a, req, res); });
  a.get("/api/status",
        [&a](const Request&, Response& res) { send_json(res, status_document(a.agent)); });
  add_catalogue_routes(a);
  add_copy_routes(a);
  add_settings_routes(a);
  return app;
}

void run_server(Agent& agent) {
  auto app = create_app(agent);
  app->serve();
}

}  // namespace orrery
