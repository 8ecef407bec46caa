#include "orrery/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <system_error>
#include <thread>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"

namespace orrery {
namespace {

// Set on the accepting thread while it turns a connection away itself (every request thread
// busy, or none could be started): the connection gets a quick 503 there and is closed.
thread_local bool t_turn_away = false;

// Runs every connection on a thread of its own, so a slow request (a thumbnail, a cloud call)
// never holds up another; httplib's own queue is a fixed pool. `enqueue` runs on the accepting
// thread, so it never waits: when the limit is reached, or a thread cannot be started, the
// connection is answered 503 on the spot and accepting goes on.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(DoorLimits limits, std::function<void(const std::string&)> log)
      : limits_(std::move(limits)), log_(std::move(log)) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    std::string failure;
    {
      MutexLock lk(mu_);
      reap_locked();
      if (workers_.size() < limits_.max_request_threads) {
        auto it = workers_.emplace(workers_.end());
        try {
          it->thread = start([this, it, task] {
            set_thread_name("web-request");
            (*task)();
            MutexLock g(mu_);
            it->done = true;
            cv_.notify_all();
          });
          return;
        } catch (const std::exception& e) {
          workers_.erase(it);
          failure = e.what();
        }
      }
    }
    if (!failure.empty() && log_) log_("request thread could not start: " + failure);
    t_turn_away = true;
    (*task)();  // answers 503 and closes the connection, without reading or waiting
    t_turn_away = false;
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
  std::thread start(std::function<void()> body) {
    return limits_.start_thread ? limits_.start_thread(std::move(body))
                                : std::thread(std::move(body));
  }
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

  const DoorLimits limits_;
  const std::function<void(const std::string&)> log_;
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
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string generic_html(int status) {
  std::string title = std::to_string(status) + " " + status_text(status);
  return "<!doctype html>\n<title>" + title + "</title>\n<h1>" + title + "</h1>\n";
}

void generic_page(Response& res) {
  res.set_content(generic_html(res.status), "text/html; charset=utf-8");
}

// A whole answer with the generic page, for the server's own refusals outside httplib's
// parser; the connection closes after it.
std::string closing_answer(int status) {
  const std::string body = generic_html(status);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) +
                    "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  if (status == 503) out += "Retry-After: 1\r\n";
  return out + "\r\n" + body;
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

using SteadyClock = std::chrono::steady_clock;

// One connection's socket for httplib's request parser. It counts the bytes it hands out, so
// the server can tell whether a request's body was read to its end; it reads a request's head
// whole before the parser sees it, so the head's size and number of fields are bounded; it hands
// out no byte past a body limit; and it gives up once the request's deadline has passed.
class ConnectionStream : public httplib::Stream {
 public:
  enum class Head { complete, closed, too_large, timed_out };

  ConnectionStream(socket_t sock, time_t read_timeout, time_t write_timeout)
      : sock_(sock),
        read_timeout_ms_(read_timeout * 1000),
        write_timeout_ms_(write_timeout * 1000) {}

  // The next request must have arrived, head and body, by `deadline`.
  void start_request(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    limit_ = NO_LIMIT;
    limit_hit_ = false;
    timed_out_ = false;
  }

  // Buffers the request's head: the request line and the header fields up to the empty line.
  // `closed` when the connection ended (or stayed silent) before any of it came.
  Head read_head(std::size_t max_bytes, std::size_t max_fields) {
    std::size_t line_end = std::string::npos, searched = 0;
    for (;;) {
      const std::string_view head(buffer_.data() + begin_, buffer_.size() - begin_);
      if (line_end == std::string::npos) line_end = head.find('\n', searched);
      if (line_end != std::string::npos) {
        const std::size_t end = head.find("\n\r\n", std::max(line_end, searched));
        if (end != std::string::npos) {
          const std::size_t size = end + 3;
          const auto fields = std::count(head.begin() + static_cast<std::ptrdiff_t>(line_end) + 1,
                                         head.begin() + static_cast<std::ptrdiff_t>(end) + 1, '\n');
          if (size > max_bytes || static_cast<std::size_t>(fields) > max_fields)
            return Head::too_large;
          return Head::complete;
        }
      }
      if (head.size() >= max_bytes) return Head::too_large;
      searched = head.size() >= 2 ? head.size() - 2 : 0;
      if (begin_ > 0) {
        buffer_.erase(0, begin_);
        begin_ = 0;
      }
      if (fill() <= 0) {
        if (timed_out_ && begin_ < buffer_.size()) return Head::timed_out;
        return Head::closed;
      }
    }
  }

  // No byte past `at` (counted as consumed()) is handed out; a read there fails.
  void limit_at(std::uint64_t at) { limit_ = at; }
  // A read failed at the limit / because the deadline passed.
  bool limit_hit() const { return limit_hit_; }
  bool timed_out() const { return timed_out_; }

  bool is_readable() const override {
    return begin_ < buffer_.size() || wait_for(POLLIN, read_wait_ms());
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (consumed_ >= limit_) {
      limit_hit_ = true;
      return -1;
    }
    if (begin_ == buffer_.size()) {
      buffer_.clear();
      begin_ = 0;
      const ssize_t n = fill();
      if (n <= 0) return n;
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({size, buffer_.size() - begin_, limit_ - consumed_}));
    std::memcpy(ptr, buffer_.data() + begin_, n);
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
  bool next_request_within(int ms) const { return begin_ < buffer_.size() || wait_for(POLLIN, ms); }

 private:
  static constexpr std::uint64_t NO_LIMIT = ~std::uint64_t{0};
  static constexpr std::size_t READ_SIZE = 16 << 10;

  // The read time-out, cut short by the request's deadline.
  time_t read_wait_ms() const {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
    return std::max<time_t>(0, std::min<time_t>(read_timeout_ms_, left));
  }

  // Appends what the socket has (waiting for it within the time-out and the deadline): the
  // number of bytes, 0 at the end of the stream, -1 on failure or when nothing came in time.
  ssize_t fill() {
    if (!wait_for(POLLIN, read_wait_ms())) {
      if (SteadyClock::now() >= deadline_) timed_out_ = true;
      return -1;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + READ_SIZE);
    ssize_t n;
    do {
      n = ::recv(sock_, buffer_.data() + old, READ_SIZE, 0);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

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
  std::string buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_..] is not handed out yet
  std::uint64_t consumed_ = 0;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  std::uint64_t limit_ = NO_LIMIT;
  bool limit_hit_ = false;
  bool timed_out_ = false;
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

// Chunked bodies are limited on their bytes as sent, which include the chunks' framing.
constexpr std::uint64_t CHUNK_FRAMING_ALLOWANCE = 64 << 10;

// Writes the closing answer without ever waiting (the accepting thread calls it), takes what
// the client has already sent so that closing does not reset the connection under the answer,
// and closes.
void turn_away(socket_t sock, int status) {
  const std::string answer = closing_answer(status);
  ::send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(sock, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(sock);
}

}  // namespace

// httplib's server with a deeper listen queue (its own backlog of 5 makes a burst of parallel
// requests wait on TCP retries) and a connection loop of its own. httplib answers refusals
// (the Host and Origin checks, 405, 413, parse errors) before it reads the request's body and
// then keeps the connection open, so the unread body would be parsed as the next request: a
// whole request smuggled past the checks inside the body of a refused one. Here a connection
// carries another request only when the answer was not a refusal or error and the body was read
// to its last byte; otherwise it is closed after the answer. The loop also bounds each request:
// its head (431), its body whatever its framing (413, before more than the limit is taken in),
// and the time it has to arrive (408).
class PanelHttp : public httplib::Server {
 public:
  DoorLimits limits;
  std::function<void(const std::string&)> log;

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

  // The status of an answer to a request whose body could not be read: httplib says 400 for
  // every failure, but a body cut at the limit is too large, and one that came too slowly late.
  static void body_failure_status(Response& res) {
    ConnectionState* c = t_connection;
    if (!c || !c->stream) return;
    if (c->stream->limit_hit())
      res.status = 413;
    else if (c->stream->timed_out())
      res.status = 408;
  }

  // Serves the requests of one open connection until it closes, then closes it. `direct`: the
  // connection was not accepted by this server (which may not be listening at all).
  void serve_socket(socket_t sock, bool direct) {
    ConnectionStream stream(sock, read_timeout_sec_, write_timeout_sec_);
    ConnectionState state;
    t_connection = &state;
    for (std::size_t count = keep_alive_max_count_; count > 0; --count) {
      state = ConnectionState{&stream};
      stream.start_request(SteadyClock::now() + limits.request_deadline);
      const auto head = stream.read_head(MAX_HEAD_BYTES, MAX_HEADER_FIELDS);
      if (head != ConnectionStream::Head::complete) {
        if (head != ConnectionStream::Head::closed) {
          const std::string answer =
              closing_answer(head == ConnectionStream::Head::too_large ? 431 : 408);
          stream.write(answer.data(), answer.size());
        }
        break;
      }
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
        // A declared length over the limit is refused before a byte of it is taken in; a body
        // of unknown length (chunked, or read to the connection's end) is cut off at the limit.
        if (state.body_unknown || length.empty())
          stream.limit_at(state.body_start + MAX_BODY_BYTES + CHUNK_FRAMING_ALLOWANCE);
        else if (state.body_length > MAX_BODY_BYTES)
          stream.limit_at(state.body_start);
      });
      if (!written || closed_by_client || !state.keep) break;
      if (!wait_for_next_request(stream, direct)) break;
    }
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_turn_away)
      turn_away(sock, 503);
    else
      serve_socket(sock, false);
    return true;
  }

  // Waits up to the keep-alive time for the next request, giving up early when the server stops.
  bool wait_for_next_request(const ConnectionStream& stream, bool direct) const {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (direct || svr_sock_ != INVALID_SOCKET) {
      if (stream.next_request_within(100)) return true;
      if (SteadyClock::now() >= deadline) return false;
    }
    return false;
  }
};

// ---- App

App::App(Agent& agent, std::string ui_root_in)
    : agent(agent), ui_root(real_path(ui_root_in)), http_(std::make_unique<PanelHttp>()) {
  auto& h = *http_;
  h.log = [this](const std::string& line) { this->agent.log(line); };
  h.new_task_queue = [&h] { return new ThreadPerConnection(h.limits, h.log); };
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
    if (from_other_site(req)) {
      err(res, "Requests from other web pages are refused.", 403);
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
        PanelHttp::body_failure_status(res);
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

void App::set_limits(DoorLimits limits) {
  http_->limits = std::move(limits);
}

void App::serve_connection(int fd) {
  http_->serve_socket(fd, true);
}

// Browsers say where a request comes from, also for the GETs of <img>, <script> and links, which
// carry no Origin: a page of another site must not start decoders or cloud reads, nor learn
// from an answer's success whether a path exists. "same-origin" (the panel itself) and "none"
// (typed or bookmarked) pass, as does a request without the header (local tools, the window).
bool App::from_other_site(const Request& req) {
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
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
    // For other programs on this computer (a second start names the panel from it), so a
    // failure is ignored. Written whole and in place before the port is announced: a reader
    // never meets it empty or half-written.
    try {
      write_file_whole(join_path(dir_name(agent.cfg->path()), "port.txt"), std::to_string(port));
    } catch (const std::system_error&) {
      // a second start only leaves the address out of its message
    }
    port_ = port;
    agent.port = port;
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
  // Checked before parsing: a parser builds every level it meets (16 MiB of "[" would cost
  // about a gigabyte).
  if (json_nests_deeper_than(req.body, MAX_JSON_DEPTH))
    throw BadBody("The request body nests arrays or objects more than " +
                  std::to_string(MAX_JSON_DEPTH) + " levels deep.");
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
  add_scrub_routes(a);
  add_safety_routes(a);
  return app;
}

void run_server(Agent& agent) {
  auto app = create_app(agent);
  app->serve();
}

}  // namespace orrery
