// The control panel server over real loopback HTTP: a real agent on a temporary data folder
// (no components), the server on a free port, and httplib's client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/server/server.h"
#include "orrery/util/fs.h"
#include "tests/support.h"

namespace orrery::test {
namespace {

// A socket listening on 127.0.0.1:port (port 0: any free one), closed at the end of its life.
class PortHolder {
 public:
  // Port 0 lets the kernel choose. getsockname then reads back the port actually bound, so port()
  // reports the chosen one. ok_ is true only when both bind and listen succeeded.
  explicit PortHolder(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  // Copying is deleted because the destructor closes fd_, and a copy would close it a second time.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// `n` free ports in a row, held until the holders go.
std::vector<std::unique_ptr<PortHolder>> hold_run(int n) {
  // Asks for any free port, then tries to hold it and the n-1 ports after it. Any failed bind
  // starts over with a new first port. For example, n=2 and first=50000 holds 50000 and 50001.
  // After 50 failed attempts the result is empty.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The temporary holder closes at the end of this statement. The port is free again unless
    // something else takes it first, and the bind check below catches that.
    int first = PortHolder().port();
    // Skips runs that would go past the highest port number.
    if (first + n > 65535) continue;
    std::vector<std::unique_ptr<PortHolder>> run;
    for (int p = first; p < first + n; ++p) {
      auto h = std::make_unique<PortHolder>(p);
      if (!h->ok()) break;
      run.push_back(std::move(h));
    }
    if (static_cast<int>(run.size()) == n) return run;
  }
  return {};
}

// Sets the access time and the modification time to the same value. The ASSERT returns from this
// function only, not from the test.
void set_mtime(const std::string& path, time_t sec, long nsec) {
  timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keeps iteration order, so the tests can compare the status answer's key order against a fixed
// list.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  // tmp_ is declared before home_, so it exists when home_ is built. The config, port.txt and the
  // log all land under tmp_/home.
  ServerTest()
      : home_("ORRERY_HOME", tmp_.sub("home")),
        card_max_("ORRERY_CARD_MAX", "1000000000000000000") {
    volumes_root = tmp_.mkdir("Volumes");
    ui = ORRERY_UI_SOURCE;
  }
  ~ServerTest() override {
    // stop must come before join, or join would wait for a serve that never returns.
    if (app) app->stop();
    if (server.joinable()) server.join();
  }

  // The agent (without its start-up sequence) and the app; `routes` may add test routes.
  void make(int port) {
    // Builds settings from the defaults with the test's volume root, no cloud and the given port.
    // The agent gets no components, and nothing is served yet.
    Json values = defaults();
    values["volumes_root"] = volumes_root;
    values["cloud_url"] = "";
    values["port"] = port;
    settings = std::make_shared<Settings>(values, tmp_.sub("home/config.json"));
    agent = std::make_unique<Agent>(settings, "", ComponentMakers{});
    app = create_app(*agent, ui);
  }
  void serve() {
    // Runs serve on its own thread. Any exception is kept under mu, and served is set only after
    // serve has returned.
    server = std::thread([this] {
      try {
        app->serve();
      } catch (const std::exception& e) {
        std::lock_guard g(mu);
        serve_error = e.what();
      }
      served = true;
    });
    // Returns once the agent has a port (listening) or serve has ended (failed). A failing test
    // then inspects serve_error.
    ASSERT_TRUE(wait_for([&] { return agent->port != 0 || served; }));
  }
  void start(int port) {
    make(port);
    serve();
    ASSERT_NE(agent->port, 0) << serve_error;
  }

  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    // A new client for every request, so each test request uses a fresh connection.
    httplib::Client c("127.0.0.1", agent->port);
    return c.Get(path, headers);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", agent->port);
    return c.Post(path, headers, body, "application/json");
  }
  Json status() {
    auto r = get("/api/status");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return parse_json(r->body);
  }
  std::string id_of(const std::string& volume_name) {
    for (const DriveRecord& d : agent->volume_records_copy())
      if (d.volume_name == volume_name) return d.id;
    return "";
  }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv card_max_;
  std::string volumes_root;
  std::string ui;
  std::shared_ptr<Settings> settings;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<App> app;
  std::thread server;
  // Atomic, because the server thread writes it while wait_for reads it.
  std::atomic<bool> served{false};
  std::mutex mu;
  std::string serve_error;
};

TEST_F(ServerTest, TakenPortFallsBackToTheNextAndStartingFormIsAnswered) {
  // Holds two ports in a row and frees the second. The server, asked for the first, must fall back
  // to the next: taken=50000 serves on 50001 and writes "50001" to port.txt.
  auto run = hold_run(2);
  ASSERT_EQ(run.size(), 2u);
  const int taken = run[0]->port();
  run.pop_back();  // free again, for the server
  start(taken);

  EXPECT_EQ(agent->port, taken + 1);
  EXPECT_EQ(slurp(tmp_.sub("home/port.txt")), std::to_string(taken + 1));

  auto r = get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  Json st = parse_json(r->body);
  // The starting form. It lacks machine_id, access_path and internal_problem, which the running
  // form adds.
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"version", "machine", "operator", "sync",
                                                   "volumes", "internal", "active", "card_types",
                                                   "starting", "port", "set_aside"}));
  EXPECT_EQ(st["starting"], true);
  EXPECT_EQ(st["port"], taken + 1);
  // The exact text, separators included, so the spacing of dump_json is part of what is checked.
  EXPECT_EQ(dump_json(st["sync"]),
            R"({"enabled": false, "status": "starting", "pending": 0, "last_ok": null, )"
            R"("last_error": null})");
  EXPECT_EQ(st["volumes"], Json::array());
  EXPECT_EQ(st["active"], Json::array());
  EXPECT_EQ(st["internal"], agent->internal_copy().to_json());
  EXPECT_EQ(st["card_types"], settings->get("card_types"));
}

TEST_F(ServerTest, TenTakenPortsLeaveNoServer) {
  // With the configured port and the nine after it all held, serve gives up. The port stays 0 and
  // the error carries the system's message.
  auto run = hold_run(10);
  ASSERT_EQ(run.size(), 10u);
  make(run[0]->port());
  serve();
  // serve has already returned here, so join does not wait.
  server.join();
  EXPECT_EQ(agent->port, 0);
  EXPECT_NE(serve_error.find("Address already in use"), std::string::npos) << serve_error;
}

TEST_F(ServerTest, RunningFormSortsCardsFirstAndTakesTheRowsLabel) {
  // z holds a DCIM folder and shows as a card, which sorts before the two other folders.
  tmp_.mkdir("Volumes/b");
  tmp_.mkdir("Volumes/A");
  tmp_.mkdir("Volumes/z/DCIM");
  start(PortHolder().port());
  agent->scan_volumes();
  // Clearing starting makes status give the running form.
  agent->starting = false;

  Json st = status();
  EXPECT_EQ(keys_of(st),
            (std::vector<std::string>{"version", "machine", "machine_id", "operator", "sync",
                                      "volumes", "internal", "active", "card_types", "starting",
                                      "access_path", "port", "internal_problem", "set_aside"}));
  std::vector<std::string> order;
  for (const Json& v : st["volumes"]) order.push_back(v["volume_name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "A", "b"}));
  const Json& card = st["volumes"][0];
  EXPECT_EQ(card["kind"], "card");
  EXPECT_EQ(card["queued"], false);  // cards are never indexed
  const Json& a = st["volumes"][1];
  for (const char* key : {"label", "location", "file_count", "used_bytes", "last_indexed",
                          "indexing", "problem", "stage", "queued"})
    EXPECT_TRUE(a.contains(key)) << key;
  EXPECT_EQ(a["queued"], true);
  EXPECT_EQ(a["indexing"], nullptr);

  // pending is the sum of the outbox and cloud_dirty rows, so the expected text is computed from
  // the database.
  auto count = agent->db->one(
      "SELECT (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM cloud_dirty) AS n");
  // The x delimiter is needed because the text contains `)"`, which would end a plain raw string.
  EXPECT_EQ(dump_json(st["sync"]),
            R"x({"enabled": false, "status": "local only (no cloud set up)", "pending": )x" +
                std::to_string(count->at("n").get<std::int64_t>()) +
                R"(, "last_ok": null, "last_error": null, "stuck": 0})");
  EXPECT_EQ(st["internal"]["indexing"], nullptr);
  EXPECT_EQ(st["internal"]["paths"], Json::array());
  EXPECT_EQ(st["internal_problem"], nullptr);
  EXPECT_EQ(st["access_path"], allow_path());

  // The row's label wins over the record the agent holds, and sorts as the display name.
  agent->db->x("UPDATE drives SET label = '0 first' WHERE id = ?", {id_of("b")});
  st = status();
  order.clear();
  for (const Json& v : st["volumes"]) order.push_back(v["volume_name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"z", "b", "A"}));
  EXPECT_EQ(st["volumes"][1]["label"], "0 first");
}

TEST_F(ServerTest, RoutesAnswerInTheFrameShapes) {
  make(PortHolder().port());
  // routes() lists the registered routes in order. The built-in ones come first.
  const auto routes = app->routes();
  ASSERT_GE(routes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(routes.begin(), routes.begin() + 3),
            (std::vector<std::string>{"GET /", "GET /ui/<name:path>", "GET /api/status"}));
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool slow_entered = false, release = false;
  app->post("/api/test/echo/<id>", [](const Request& req, Response& res) {
    Json body = json_body(req);
    // matches[1] is the text captured by `<id>`.
    send_json(res, {{"id", req.matches[1]}, {"body", body}});
  });
  app->get("/api/test/fail", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  // Announces that it has entered, then blocks until the test releases it. This lets the test hold
  // one request thread on purpose.
  app->get("/api/test/slow", [&](const Request&, Response& res) {
    std::unique_lock lk(gate_mu);
    slow_entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  serve();

  // The escape is decoded when parsed, and the reply escapes the non-ASCII character again.
  auto ok = post("/api/test/echo/x1", R"({"a": "\u00e9"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"id": "x1", "body": {"a": "\u00e9"}})");  // ASCII only

  // The empty body counts as bad too. Each bad body gets 400 with an error field.
  for (const std::string bad : {"{not json", "", "[1,"}) {
    auto r = post("/api/test/echo/x1", bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_TRUE(parse_json(r->body).contains("error")) << r->body;
  }

  // A handler that throws is answered 500, and the failure is logged with its method and path.
  auto fail = get("/api/test/fail");
  EXPECT_EQ(fail->status, 500);
  EXPECT_EQ(get("/api/nothing")->status, 404);
  // The path exists only for POST, so the answer is 405 with Allow naming the method that would
  // work.
  auto wrong_method = get("/api/test/echo/x1");
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST");
  EXPECT_NE(slurp(tmp_.sub("home/orrery.log")).find("request failed: GET /api/test/fail"),
            std::string::npos);

  // A request that waits does not hold up another.
  auto slow = std::async(std::launch::async, [&] { return get("/api/test/slow"); });
  {
    // Waits up to 10 seconds until the slow handler is inside, so the status request below is sent
    // while one request thread is blocked.
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return slow_entered; }));
  }
  auto quick = get("/api/status");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  {
    std::lock_guard lk(gate_mu);
    // Sets release under the lock so the waiting predicate sees it. notify follows.
    release = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(slow.get()->body, "late");
}

TEST_F(ServerTest, OnlyThePanelsOwnHostAndOriginAreAnswered) {
  make(PortHolder().port());
  app->post("/api/test/echo", [](const Request&, Response& res) { send_json(res, true); });
  serve();
  const std::string p = std::to_string(agent->port);

  struct Case {
    std::string method, host, origin;
    int status;
    // Empty means the header is not sent at all, as with Origin.
    std::string site = "";  // Sec-Fetch-Site, as browsers send it
  } cases[] = {
      {"GET", "127.0.0.1:" + p, "", 200},
      {"GET", "localhost:" + p, "", 200},
      {"GET", "evil.example:" + p, "", 403},  // DNS rebinding
      {"GET", "127.0.0.1:1", "", 403},
      {"GET", "127.0.0.1:" + p, "http://evil.example", 200},  // reading is the browser's call
      {"POST", "127.0.0.1:" + p, "", 200},                    // the window and local tools
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"POST", "localhost:" + p, "http://localhost:" + p, 200},
      {"POST", "127.0.0.1:" + p, "http://evil.example", 403},
      {"POST", "127.0.0.1:" + p, "null", 403},
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:1", 403},
      // Another site's <img src> or link carries no Origin; the browser still names the site.
      {"GET", "127.0.0.1:" + p, "", 403, "cross-site"},
      {"GET", "127.0.0.1:" + p, "", 403, "same-site"},
      {"POST", "127.0.0.1:" + p, "", 403, "cross-site"},
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 403, "same-site"},
      {"GET", "127.0.0.1:" + p, "", 200, "same-origin"},
      {"GET", "127.0.0.1:" + p, "", 200, "none"},  // typed into the address bar
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p, 200, "same-origin"},
  };
  for (const Case& c : cases) {
    // The Host given here replaces the one the client would send.
    httplib::Headers headers{{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.site.empty()) headers.emplace("Sec-Fetch-Site", c.site);
    auto r =
        c.method == "GET" ? get("/api/status", headers) : post("/api/test/echo", "{}", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.host << " " << c.origin << " " << c.site;
    // Refusals carry a JSON error body too.
    if (c.status == 403) {
      EXPECT_TRUE(parse_json(r->body).contains("error"));
    }
  }
}

// Counts status lines in a raw stream. Each search resumes one byte past the previous match.
int answers_in(const std::string& stream) {
  int n = 0;
  for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string::npos;
       at = stream.find("HTTP/1.1 ", at + 1))
    ++n;
  return n;
}

// Whatever follows a refused or failed request on its connection is never parsed: the body of
// a request refused before it was read would otherwise run as a request of its own, with the
// right Host and no Origin.
TEST_F(ServerTest, NothingAfterARefusedRequestOnItsConnectionIsServed) {
  make(PortHolder().port());
  std::atomic<int> served_posts{0};
  app->post("/api/test/echo", [&](const Request& req, Response& res) {
    ++served_posts;
    json_body(req);
    send_json(res, true);
  });
  app->get("/api/test/get-only", [](const Request&, Response& res) { send_json(res, true); });
  serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent->port) + "\r\n";
  const std::string inner_body = "{}";
  // A complete, valid POST. Each case carries it as its body. If the server parsed past a refusal,
  // this request would be served on its own and raise served_posts.
  const std::string inner =
      "POST /api/test/echo HTTP/1.1\r\n" + host +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(inner_body.size()) +
      "\r\n\r\n" + inner_body;
  // Declares exactly the inner request's size, so a server that skipped the body correctly would
  // never see it as a request.
  const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";

  // `unread`: refused before the body is read, so the body can also arrive after the answer.
  struct Case {
    std::string name, head, body;
    int status;
    bool unread = false;
  } cases[] = {
      {"foreign origin",
       "POST /api/test/echo HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n" + length +
           "\r\n",
       inner, 403, true},
      {"foreign host", "POST /api/test/echo HTTP/1.1\r\nHost: evil.example\r\n" + length + "\r\n",
       inner, 403, true},
      {"foreign site",
       "POST /api/test/echo HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n" + length +
           "\r\n",
       inner, 403, true},
      {"wrong method", "POST /api/test/get-only HTTP/1.1\r\n" + host + length + "\r\n", inner, 405},
      {"a body on a GET", "GET /api/test/get-only HTTP/1.1\r\n" + host + length + "\r\n", inner,
       200, true},
      {"a chunked GET",
       "GET /api/test/get-only HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", inner,
       200, true},
      {"a bad JSON body", "POST /api/test/echo HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\n",
       "{" + inner, 400},
      {"a bad request line", "NONSENSE\r\n\r\n", inner, 400},
  };
  // Every case is sent in one write. Cases refused before their body is read are also sent with
  // head and body apart.
  for (const Case& c : cases) {
    for (bool pause : {false, true}) {
      if (pause && !c.unread) continue;
      const int before = served_posts;
      const std::string got =
          pause ? converse(agent->port, c.head, c.body) : converse(agent->port, c.head + c.body);
      // One answer only, meaning the carried request was never answered.
      EXPECT_EQ(answers_in(got), 1) << c.name << (pause ? " (paused)" : "") << "\n" << got;
      EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << got;
      // Every refusal or failure closes its connection.
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name << got;
      // Only the bad-JSON case reaches the handler itself (and fails there).
      EXPECT_EQ(served_posts - before, c.name == "a bad JSON body" ? 1 : 0) << c.name;
    }
  }

  // A request read to its end leaves the connection open for the next.
  const std::string two = converse(
      agent->port, inner + "GET /api/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  // Two answers show keep-alive still works when a request is read in full. The second request's
  // Connection: close lets converse end.
  EXPECT_EQ(answers_in(two), 2) << two;
}

// What came back for a request whose body is sent from another thread while the answer is
// read, and how much of the body the server let the client send before it closed.
struct Pushed {
  std::string answer;
  std::size_t sent = 0;
};

// Connects to `port`, sends `head` and then `body` (in pieces, stopping at the first failure;
// then closing its sending side when `end_stream`), and reads until the server closes.
Pushed push(int port, const std::string& head, const std::string& body, bool end_stream = false) {
  // Opens a raw loopback connection, so framing can be sent that an HTTP client library would not
  // produce.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Pushed out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // 20-second send and receive time-outs keep either side from blocking forever if the server
  // neither answers nor closes.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sends on another thread so the answer can be read while the body is still going out. A server
  // that refuses and stops reading would otherwise leave a lone sender stuck on a full buffer.
  std::thread sender([&] {
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of SIGPIPE.
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
      return;
    // Sends 64 KiB pieces. sent counts bytes the kernel took, not bytes the server read.
    while (out.sent < body.size()) {
      const ssize_t n =
          ::send(fd, body.data() + out.sent,
                 std::min<std::size_t>(64 << 10, body.size() - out.sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.sent += static_cast<std::size_t>(n);
    }
    // Closing the sending side ends a body that has neither a length nor chunks.
    if (end_stream) ::shutdown(fd, SHUT_WR);
  });
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // a sender still blocked gives up
  // The thread uses fd and out by reference, so it must be joined before either goes.
  sender.join();
  ::close(fd);
  return out;
}

// Chunked framing in pieces of 60000 bytes, each with a hex size line, ending with a zero-size
// chunk. For example, 130000 bytes becomes sizes ea60, ea60 and 2710, then 0.
std::string chunked(const std::string& body) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 60000) {
    const std::string piece = body.substr(at, 60000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Everything before the first CRLF, or the whole answer if there is none.
std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// Bodies are bounded whatever their framing, heads in size and fields, JSON in its nesting: a
// request past a bound is refused before it is taken in whole, and its connection closed.
TEST_F(ServerTest, BodiesHeadsAndNestingAreBounded) {
  make(PortHolder().port());
  std::atomic<int> handled{0};
  app->post("/api/test/echo", [&](const Request& req, Response& res) {
    ++handled;
    send_json(res, json_body(req).is_string());
  });
  serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent->port) + "\r\n";
  const std::string post_head = "POST /api/test/echo HTTP/1.1\r\n" + host;
  // A JSON string half again as large as the limit.
  const std::string big = "\"" + std::string(MAX_BODY_BYTES / 2 * 3, 'a') + "\"";
  // 1 MiB. The 200 cases below expect it to be within the limit.
  const std::string small = "\"" + std::string(1 << 20, 'a') + "\"";

  struct Case {
    std::string name, head, body;
    // With end_stream, the head declares no length, and the body ends when the client closes its
    // sending side.
    bool end_stream;
    std::string status;
  } cases[] = {
      {"declared over the limit",
       post_head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n", big, false,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked over the limit", post_head + "Transfer-Encoding: chunked\r\n\r\n", chunked(big),
       false, "HTTP/1.1 413 Payload Too Large"},
      {"read to the end, over the limit", post_head + "\r\n", big, true,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked within the limit", post_head + "Transfer-Encoding: chunked\r\n\r\n", chunked(small),
       false, "HTTP/1.1 200 OK"},
      {"read to the end, within the limit", post_head + "\r\n", small, true, "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    const int before = handled;
    const Pushed got = push(agent->port, c.head, c.body, c.end_stream);
    EXPECT_EQ(status_line(got.answer), c.status) << c.name;
    // Each 413 means the handler never ran, the connection was closed, and the client could not
    // send the whole body.
    if (c.status.find("413") != std::string::npos) {
      EXPECT_EQ(handled - before, 0) << c.name;
      EXPECT_NE(got.answer.find("Connection: close"), std::string::npos) << c.name;
      // Refused before the body was taken in: the client could not send all of it.
      EXPECT_LT(got.sent, c.body.size()) << c.name;
    }
  }

  // Heads: too many fields, too many bytes, a line that never ends.
  std::string many_fields, many_bytes;
  // One field past MAX_HEADER_FIELDS, before counting Host.
  for (std::size_t i = 0; i <= MAX_HEADER_FIELDS; ++i)
    many_fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
  // 4000-byte lines until their total exceeds MAX_HEAD_BYTES. The loop runs MAX_HEAD_BYTES/4000+1
  // times, and each line is longer than 4000 bytes.
  for (std::size_t i = 0; i * 4000 <= MAX_HEAD_BYTES; ++i)
    many_bytes += "X-Long-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
  for (const std::string& head :
       {"GET /api/status HTTP/1.1\r\n" + host + many_fields + "\r\n",
        "GET /api/status HTTP/1.1\r\n" + host + many_bytes + "\r\n",
        "GET /api/status HTTP/1.1\r\n" + host + "X-Endless: " + std::string(MAX_HEAD_BYTES, 'c')}) {
    const std::string got = push(agent->port, head, "").answer;
    EXPECT_EQ(status_line(got), "HTTP/1.1 431 Request Header Fields Too Large")
        << head.substr(0, 80);
  }
  // After all these refusals, an ordinary request is still served.
  EXPECT_EQ(status_line(converse(
                agent->port, "GET /api/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");

  // Nesting past the limit is refused before anything is built, however large the text.
  const int before = handled;
  for (const std::string& body :
       {std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
        std::string(MAX_BODY_BYTES, '[')}) {
    auto r = post("/api/test/echo", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(parse_json(r->body)["error"].get<std::string>().find("levels deep"),
              std::string::npos)
        << r->body;
  }
  // Exactly MAX_JSON_DEPTH levels is accepted.
  auto deep_enough =
      post("/api/test/echo", std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'));
  EXPECT_EQ(deep_enough->status, 200);
  EXPECT_EQ(handled - before, 3);  // the handler runs, json_body refuses
}

// A request must arrive whole within its deadline, however steadily its bytes trickle in.
TEST_F(ServerTest, ARequestThatTricklesInTimesOut) {
  make(PortHolder().port());
  DoorLimits limits;
  // A 300 ms deadline for the whole request, however the bytes arrive.
  limits.request_deadline = std::chrono::milliseconds(300);
  app->set_limits(limits);
  serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(agent->port) + "\r\n";
  // One byte at a time, each well within the read time-out: in the head, then in the body.
  for (const std::string& start :
       {"GET /api/status HTTP/1.1\r\n" + host + "X-Slow: ",
        "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\n\""}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(agent->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    std::string got;
    for (int i = 0; i < 400 && got.empty(); ++i) {  // at most 20 seconds of trickling
      ::send(fd, "a", 1, MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.assign(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    EXPECT_EQ(status_line(got), "HTTP/1.1 408 Request Timeout") << start;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
}

// With every request thread busy, or when a thread cannot be started, a new connection gets a
// quick 503 and the server goes on accepting.
TEST_F(ServerTest, AFullHouseOrAFailedThreadIsTurnedAwayQuickly) {
  make(PortHolder().port());
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool inside = false, release = false;
  app->get("/api/test/slow", [&](const Request&, Response& res) {
    std::unique_lock lk(gate_mu);
    inside = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  std::atomic<int> starts{0};
  DoorLimits limits;
  limits.max_request_threads = 1;
  // The first thread start throws EAGAIN, as when no thread can be made. Later starts make real
  // threads.
  limits.start_thread = [&](std::function<void()> fn) {
    if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(fn));
  };
  app->set_limits(limits);
  serve();
  const std::string status =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent->port) +
      "\r\nConnection: close\r\n\r\n";

  // The first connection's thread cannot start: it is answered, and the server goes on.
  EXPECT_EQ(status_line(converse(agent->port, status)), "HTTP/1.1 503 Service Unavailable");
  // The next connection is served normally, and the log names the failed start.
  EXPECT_EQ(status_line(converse(agent->port, status)), "HTTP/1.1 200 OK");
  EXPECT_NE(slurp(tmp_.sub("home/orrery.log")).find("request thread could not start"),
            std::string::npos);

  // The one request thread held: the next connection is answered at once, not queued.
  auto slow = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", agent->port);
    c.set_read_timeout(60);
    std::optional<httplib::Result> r;
    // The thread of the connection before may not have ended yet.
    wait_for([&] {
      // Retries while the answer is 503, because the previous connection may still hold the one
      // slot. A request that got no answer at all also ends the wait.
      r = c.Get("/api/test/slow");
      return !*r || (*r)->status != 503;
    });
    return std::move(*r);
  });
  {
    std::unique_lock lk(gate_mu);
    // Waits until the slow handler occupies the only request thread.
    ASSERT_TRUE(gate_cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  // With the slot held, this connection is turned away at once with Retry-After: 1, not queued.
  const std::string busy = converse(agent->port, status);
  EXPECT_EQ(status_line(busy), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(busy.find("Retry-After: 1"), std::string::npos);
  {
    std::lock_guard lk(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  auto late = slow.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  // After release the slot frees again. wait_for is needed because the thread ends on its own
  // time.
  EXPECT_TRUE(
      wait_for([&] { return status_line(converse(agent->port, status)) == "HTTP/1.1 200 OK"; }));
}

TEST_F(ServerTest, PageAndUiFilesAreServedWithTheirCachingAndNothingOutside) {
  TempDir ui_dir;
  // Set before start, so create_app serves this folder.
  ui = ui_dir.path();
  // Both references must be rewritten with the tag.
  ui_dir.write("index.html",
               "<script type=\"module\" src=\"/ui/app.js\"></script>"
               "<script type=\"module\" src=\"/ui/app.js\"></script>");
  // Only whole seconds go into the tag: 1700000000.9 gives APP_VERSION-1700000000.
  set_mtime(ui_dir.write("app.js", "import './screens/a.js';"), 1700000000, 900000000);
  // The modules it imports do not count in the tag: they are revalidated instead.
  set_mtime(ui_dir.write("screens/a.js", "export {};"), 1800000000, 0);
  ui_dir.write("screens/b.mjs", "export {};");
  ui_dir.write("pictures/logo.png", "png");
  ui_dir.write("sub/inner.css", "b{}");
  TempDir outside;
  outside.write("secret.txt", "secret");
  // Two links point outside the folder, one to a file and one to a folder. A third stays inside.
  std::filesystem::create_symlink(outside.sub("secret.txt"), ui_dir.sub("leak.txt"));
  std::filesystem::create_symlink(outside.path(), ui_dir.sub("leakdir"));
  std::filesystem::create_symlink(ui_dir.sub("app.js"), ui_dir.sub("alias.js"));
  tmp_.write("secret.txt", "secret");
  start(PortHolder().port());

  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string tag = std::string(APP_VERSION) + "-1700000000";
  EXPECT_EQ(page->body, "<script type=\"module\" src=\"/ui/app.js?v=" + tag +
                            "\"></script><script type=\"module\" src=\"/ui/app.js?v=" + tag +
                            "\"></script>");
  // no-store makes every page load fetch the current tag.
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  // The `?v=` query does not affect which file is found.
  auto js = get("/ui/app.js?v=" + tag);
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->body, "import './screens/a.js';");
  EXPECT_EQ(js->get_header_value("Cache-Control"), "no-cache");
  // A matching ETag gives 304 with no body.
  auto again = get("/ui/app.js", {{"If-None-Match", js->get_header_value("ETag")}});
  EXPECT_EQ(again->status, 304);
  // A browser runs a module only when it comes as JavaScript; each is revalidated on every load.
  for (const std::string module : {"/ui/screens/a.js", "/ui/screens/b.mjs"}) {
    auto r = get(module);
    EXPECT_EQ(r->status, 200) << module;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << module;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache") << module;
  }
  auto before = get("/ui/screens/a.js");
  // The modification time is set back to the same value, so a 200 here shows the ETag depends on
  // more than the time.
  set_mtime(ui_dir.write("screens/a.js", "export const a = 1;"), 1800000000, 0);
  auto changed = get("/ui/screens/a.js", {{"If-None-Match", before->get_header_value("ETag")}});
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "export const a = 1;");
  EXPECT_EQ(get("/ui/sub/inner.css")->get_header_value("Cache-Control"), "no-cache");
  auto png = get("/ui/pictures/logo.png");
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  // Assets that are not code may be cached for a day (86400 s).
  EXPECT_EQ(png->get_header_value("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(get("/ui/alias.js")->status, 200);  // a link that stays inside
  // An encoded dot-dot that stays inside the folder still resolves, here to app.js.
  EXPECT_EQ(get("/ui/sub/%2e%2e/app.js")->body, "import './screens/a.js';");

  // Raw and encoded climbs, absolute paths, links leading out, a missing file and a folder all
  // answer 404, and none may leak the file's text.
  for (const std::string path :
       {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/sub/%2E%2E/%2e%2e/secret.txt",
        "/ui/sub/..%2f..%2fsecret.txt", "/ui//etc/passwd", "/ui/%2fetc%2fpasswd", "/ui/leak.txt",
        "/ui/leakdir/secret.txt", "/ui/missing.js", "/ui/sub"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
  }

  std::filesystem::remove(ui_dir.sub("app.js"));
  // Without app.js, the page cannot be built, and it answers 500.
  EXPECT_EQ(get("/")->status, 500);
}

TEST(AllowPath, LauncherFolderOrTheProgram) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  {
    // With no launcher variable, the allowed path is the running program itself.
    ScopedEnv launcher("ORRERY_LAUNCHER", std::nullopt);
    EXPECT_EQ(allow_path(), real_path("/proc/self/exe"));
  }
  ScopedEnv launcher("ORRERY_LAUNCHER", "1");
  // The variable is set, but there is no bundle in HOME's Applications yet, so the program is
  // still used.
  EXPECT_EQ(allow_path(), real_path("/proc/self/exe"));  // no launcher installed
  home.mkdir("Applications/Orrery.app");
  // Once the bundle folder exists under HOME, it is the allowed path.
  EXPECT_EQ(allow_path(), home.sub("Applications/Orrery.app"));
}

}  // namespace
}  // namespace orrery::test
