// The desktop program orrery-app itself, on a virtual X display (Xvfb) with a D-Bus session of
// its own: its window shows the rendered panel, closing hides it while the agent keeps
// answering, a background start shows no window until a second start asks for it, the autostart
// entry lands in the (temporary) home, and a quit ends the process with status 0.
// Skips when Xvfb, xdotool, xprop, gdbus or ImageMagick is missing; without dbus-daemon the
// tray item is not looked at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "orrery/util/fs.h"
#include "orrery/util/json.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"
#include "tests/support.h"

// Last: its macros (Status, None, Bool...) would clash with the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace orrery::test {
namespace {

using namespace std::chrono_literals;

bool on_path(const std::string& tool) {
  return run_process({"sh", "-c", "command -v \"$0\"", tool}).ok();
}

// A child process with chosen environment changes (a value of nullopt removes the variable)
// whose output goes to files, so a chatty program never blocks on a full pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
        const std::string& out, const std::string& err, int pass_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [n, v] : env) replaced = replaced || n == name;
      if (!replaced) envs.push_back(entry);
    }
    for (const auto& [n, v] : env)
      if (v) envs.push_back(n + "=" + *v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asks it to end (Xvfb then removes its lock and socket), and makes it.
  ~Child() {
    if (!started_ || status_) return;
    ::kill(pid_, SIGTERM);
    if (wait(10s)) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The wait status once it has ended, waiting at most `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    wait_for(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        timeout, 20ms);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::optional<int> status_;
};

// Reads a line a helper writes on the pipe it was given as descriptor 3.
std::string read_line_from(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  wait_for(
      [&] {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        return text.find('\n') != std::string::npos;
      },
      timeout, 20ms);
  return strip(text);
}

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xprop", "import", "convert", "gdbus"})
      if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    start_display();
    if (display_.empty()) GTEST_SKIP() << "Xvfb did not start: " << slurp(tmp_.sub("xvfb.err"));
    display_env_.emplace("DISPLAY", display_);
    start_bus();

    ::mkdir(tmp_.sub("run").c_str(), 0700);
    Json config = Json::object();
    config["port"] = free_port();
    config["volumes_root"] = tmp_.mkdir("Volumes");
    config["cloud_url"] = "";
    tmp_.write("data/config.json", dump_json(config));
    tmp_.mkdir("home");
  }

  void TearDown() override {
    bus_.reset();
    xvfb_.reset();
  }

  void start_display() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                           "1600x1000x24", "-nolisten", "tcp"},
                  std::vector<std::pair<std::string, std::optional<std::string>>>{},
                  tmp_.sub("xvfb.out"), tmp_.sub("xvfb.err"), fds[1]);
    ::close(fds[1]);
    const std::string number = read_line_from(fds[0], 20s);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  // A session bus for the tray item; without dbus-daemon the program runs without one.
  void start_bus() {
    if (!on_path("dbus-daemon")) return;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    bus_.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=3"},
        std::vector<std::pair<std::string, std::optional<std::string>>>{}, tmp_.sub("bus.out"),
        tmp_.sub("bus.err"), fds[1]);
    ::close(fds[1]);
    bus_address_ = read_line_from(fds[0], 20s);
    ::close(fds[0]);
  }

  static int free_port() {
    httplib::Server probe;
    const int port = probe.bind_to_any_port("127.0.0.1");
    return port > 0 ? port : 18770;
  }

  std::unique_ptr<Child> start_app(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {ORRERY_APP_EXE};
    args.insert(args.end(), flags.begin(), flags.end());
    const char* tsan = std::getenv("TSAN_OPTIONS");
    auto child = std::make_unique<Child>(
        args,
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"DISPLAY", display_},
            {"HOME", tmp_.sub("home")},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"XDG_RUNTIME_DIR", tmp_.sub("run")},
            {"ORRERY_HOME", tmp_.sub("data")},
            {"ORRERY_CLOUD", ""},
            {"NO_AT_BRIDGE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS",
             bus_address_.empty() ? std::nullopt : std::optional<std::string>(bus_address_)},
            // The program leaves its background threads to end with the process, by design; GTK,
            // GLib and WebKit are built without ThreadSanitizer, which cannot see their own
            // locks, so only what our code does is judged.
            {"TSAN_OPTIONS", std::string(tsan ? tsan : "") +
                                 ":report_thread_leaks=0:ignore_noninstrumented_modules=1"}},
        tmp_.sub("app.out"), tmp_.sub("app.err"));
    EXPECT_TRUE(child->started());
    return child;
  }

  // The visible top-level windows titled CORVIDA.
  std::vector<std::string> visible_windows() {
    const ProcessResult r =
        run_process({"xdotool", "search", "--onlyvisible", "--name", "^CORVIDA$"});
    std::vector<std::string> ids;
    for (const std::string& line : split(r.out, '\n'))
      if (!strip(line).empty()) ids.push_back(strip(line));
    return ids;
  }

  std::string app_log() const { return slurp(tmp_.sub("data/app.log")); }
  // Error output: a background start sends its own to stderr.log in the data folder.
  std::string errors() const {
    return slurp(tmp_.sub("app.err")) + slurp(tmp_.sub("data/stderr.log"));
  }
  int port() const { return std::stoi(slurp(tmp_.sub("data/port.txt"))); }

  bool panel_answers() {
    if (!path_exists(tmp_.sub("data/port.txt"))) return false;
    httplib::Client client("127.0.0.1", port());
    auto res = client.Get("/api/status");
    return res && res->status == 200;
  }

  // ---- The tray item, as a tray host sees it on the session bus

  std::optional<std::string> gdbus(const std::string& dest, const std::string& path,
                                   const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"gdbus", "call",          "--address", bus_address_, "--dest",
                                     dest,    "--object-path", path,        "--method",   method,
                                     "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    if (!r.ok()) return std::nullopt;
    return r.out;
  }

  // The program's own name on the bus.
  std::string bus_name_of(pid_t pid) {
    const auto names =
        gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
    if (!names) return "";
    const std::regex unique("':[0-9.]+'");
    for (auto it = std::sregex_iterator(names->begin(), names->end(), unique);
         it != std::sregex_iterator(); ++it) {
      const std::string name = it->str().substr(1, it->str().size() - 2);
      const auto owner = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
      if (owner && *owner == "(uint32 " + std::to_string(pid) + ",)\n") return name;
    }
    return "";
  }

  static constexpr const char* kItem = "/org/ayatana/NotificationItem/studio_corvida_app";

  std::string tray_properties(const std::string& name) {
    return gdbus(name, kItem, "org.freedesktop.DBus.Properties.GetAll",
                 {"org.kde.StatusNotifierItem"})
        .value_or("");
  }

  // The menu as (id, label) pairs, separators left out.
  std::vector<std::pair<int, std::string>> tray_menu(const std::string& name) {
    std::vector<std::pair<int, std::string>> entries;
    const std::string layout = gdbus(name, std::string(kItem) + "/Menu",
                                     "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"})
                                   .value_or("");
    const std::regex entry("<\\(([0-9]+), \\{[^}]*'label': <'([^']*)'>");
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), entry);
         it != std::sregex_iterator(); ++it)
      entries.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    return entries;
  }

  // Clicks the menu entry with that label, as a tray host does.
  void click(const std::string& name, const std::string& label) {
    for (const auto& [id, text] : tray_menu(name))
      if (text == label) {
        gdbus(name, std::string(kItem) + "/Menu", "com.canonical.dbusmenu.Event",
              {std::to_string(id), "clicked", "<int32 0>", "0"});
        return;
      }
    ADD_FAILURE() << "no menu entry " << label;
  }

  // Asks the window to close, as a window manager's close button does.
  void close_window(const std::string& id) {
    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id);
    ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(x);
    XCloseDisplay(x);
  }

  // A screenshot of the window; the number of colours in it (one for a blank window).
  int screenshot(const std::string& id, const std::string& path) {
    if (!run_process({"import", "-window", id, path}).ok()) return 0;
    const ProcessResult r = run_process({"convert", path, "-format", "%k", "info:"});
    return r.ok() ? std::atoi(r.out.c_str()) : 0;
  }

  void expect_clean_exit(Child& app) {
    const std::optional<int> status = app.wait(60s);
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(errors().find("Sanitizer"), std::string::npos) << errors();
  }

  TempDir tmp_;
  std::optional<Child> xvfb_, bus_;
  std::string display_, bus_address_;
  std::optional<ScopedEnv> display_env_;
};

TEST_F(DesktopAppTest, ShowsThePanelClosingHidesItAndAQuitEndsWithStatusZero) {
  auto app = start_app({});

  // The window appears at its size and shows the panel, not a blank page.
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_for([&] { return !(windows = visible_windows()).empty(); }, 60s, 200ms))
      << app_log() << errors();
  ASSERT_EQ(windows.size(), 1u);
  const std::string id = windows[0];
  const ProcessResult geometry = run_process({"xdotool", "getwindowgeometry", id});
  EXPECT_NE(geometry.out.find("Geometry: 1380x880"), std::string::npos) << geometry.out;
  const ProcessResult hints = run_process({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.out.find("minimum size: 1024 by 680"), std::string::npos) << hints.out;
  ASSERT_TRUE(wait_for(
      [&] { return app_log().find("panel loaded from http://127.0.0.1:") != std::string::npos; },
      60s))
      << app_log() << errors();
  const std::string artifacts =
      std::getenv("ORRERY_ARTIFACTS") ? std::getenv("ORRERY_ARTIFACTS") : ORRERY_ARTIFACTS_DIR;
  make_dirs(artifacts);
  const std::string shot = join_path(artifacts, "desktop-app-window.png");
  // Rendering follows the load by a moment: text, pictures and borders give many colours.
  EXPECT_TRUE(wait_for([&] { return screenshot(id, shot) > 100; }, 30s, 500ms)) << shot;

  // Its login item: the autostart entry in the home, naming the program itself.
  const std::string entry = slurp(tmp_.sub("home/.config/autostart/studio.corvida.app.desktop"));
  EXPECT_NE(entry.find("\nExec=" + real_path(ORRERY_APP_EXE) + " --background\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(app_log().find(" login item written\n"), std::string::npos) << app_log();
  EXPECT_TRUE(is_dir(tmp_.sub("data/webview")));  // the web view's storage, kept between runs

  // The tray item: its icon, its name, no title while nothing copies, and its menu, whose status
  // line the 'menubar' thread fills in.
  if (!bus_address_.empty()) {
    std::string name;
    ASSERT_TRUE(wait_for([&] { return !(name = bus_name_of(app->pid())).empty(); }, 30s, 200ms));
    const std::string props = tray_properties(name);
    EXPECT_NE(props.find("'IconName': <'" +
                         join_path(dir_name(real_path(ORRERY_APP_EXE)), "corvida.svg") + "'>"),
              std::string::npos)
        << props;
    EXPECT_NE(props.find("'Title': <'CORVIDA'>"), std::string::npos) << props;
    EXPECT_NE(props.find("'XAyatanaLabel': <''>"), std::string::npos) << props;
    const std::string line = "0 drives plugged in \xc2\xb7 cloud: local only (no cloud set up)";
    std::vector<std::pair<int, std::string>> menu;
    EXPECT_TRUE(
        wait_for([&] { return (menu = tray_menu(name)).size() == 5 && menu[1].second == line; },
                 30s, 200ms));
    std::vector<std::string> labels;
    for (const auto& [entry_id, label] : menu) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open CORVIDA", line, "Scan all drives again",
                                                "Open data folder", "Quit CORVIDA"}));
  }

  // Closing hides the window; the agent and its panel go on.
  close_window(id);
  EXPECT_TRUE(wait_for([&] { return visible_windows().empty(); }, 30s, 200ms));
  EXPECT_TRUE(panel_answers());
  EXPECT_FALSE(app->wait(0ms).has_value());  // still running

  // A quit without a running copy asks nothing and ends with status 0.
  app->signal(SIGTERM);
  expect_clean_exit(*app);
  EXPECT_NE(app_log().find(" quit\n"), std::string::npos) << app_log();
}

TEST_F(DesktopAppTest, BackgroundStartShowsNoWindowUntilTheTrayOrASecondStartAsks) {
  auto first = start_app({"--background"});
  ASSERT_TRUE(wait_for([&] { return panel_answers(); }, 60s, 100ms)) << errors();
  ASSERT_TRUE(
      wait_for([&] { return app_log().find(" panel loaded from ") != std::string::npos; }, 60s))
      << app_log() << errors();
  EXPECT_TRUE(visible_windows().empty());
  EXPECT_TRUE(path_exists(tmp_.sub("data/stderr.log")));  // where a login start's errors go
  const int port_before = port();

  // A second background start (another login) ends at once and shows nothing.
  {
    auto again = start_app({"--background"});
    const std::optional<int> status = again->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(visible_windows().empty());
  }

  // The tray menu's "Open CORVIDA" shows it; closing hides it again.
  if (!bus_address_.empty()) {
    std::string name;
    ASSERT_TRUE(wait_for([&] { return !(name = bus_name_of(first->pid())).empty(); }, 30s, 200ms));
    click(name, "Open CORVIDA");
    std::vector<std::string> windows;
    ASSERT_TRUE(wait_for([&] { return (windows = visible_windows()).size() == 1; }, 30s, 200ms));
    close_window(windows[0]);
    ASSERT_TRUE(wait_for([&] { return visible_windows().empty(); }, 30s, 200ms));
  }

  // A second start from the launcher shows the running one's window and ends; no second agent.
  auto second = start_app({});
  const std::optional<int> status = second->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(wait_for([&] { return visible_windows().size() == 1; }, 30s, 200ms));
  EXPECT_EQ(port(), port_before);
  EXPECT_NE(app_log().find("already running (process " + std::to_string(first->pid()) +
                           "); its window was shown"),
            std::string::npos)
      << app_log();

  // The terminal entry finds the folder taken too, and says where the panel is.
  {
    auto terminal =
        std::make_unique<Child>(std::vector<std::string>{ORRERY_EXE, "--no-menubar"},
                                std::vector<std::pair<std::string, std::optional<std::string>>>{
                                    {"ORRERY_HOME", tmp_.sub("data")}, {"ORRERY_CLOUD", ""}},
                                tmp_.sub("terminal.out"), tmp_.sub("terminal.err"));
    const std::optional<int> st = terminal->wait(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(WEXITSTATUS(*st), 1);
    EXPECT_EQ(slurp(tmp_.sub("terminal.err")),
              "CORVIDA is already running for the data folder " + tmp_.sub("data") + " (process " +
                  std::to_string(first->pid()) + "); its control panel is at http://127.0.0.1:" +
                  std::to_string(port_before) + "/.\n");
  }

  // The tray menu's "Quit CORVIDA", with no copy running, ends it with status 0; without a bus,
  // an interrupt does.
  if (!bus_address_.empty())
    click(bus_name_of(first->pid()), "Quit CORVIDA");
  else
    first->signal(SIGINT);
  expect_clean_exit(*first);
}

// Both entries answer --help, --version and a wrong argument without starting anything: no data
// folder is made, no display is needed.
TEST(Entries, HelpVersionAndRefusalsEndAtOnce) {
  TempDir tmp;
  ScopedEnv home("ORRERY_HOME", tmp.sub("data"));
  ScopedEnv no_display("DISPLAY", std::nullopt);
  struct Case {
    std::string exe, arg;
    int status;
    std::string out, err;
  } cases[] = {
      {ORRERY_EXE, "--version", 0, "CORVIDA " ORRERY_VERSION "\n", ""},
      {ORRERY_APP_EXE, "--version", 0, "CORVIDA " ORRERY_VERSION "\n", ""},
      {ORRERY_EXE, "--help", 0, "Usage: orrery [--no-menubar]\n", ""},
      {ORRERY_APP_EXE, "-h", 0, "Usage: orrery-app [--background]\n", ""},
      {ORRERY_EXE, "--background", 2, "",
       "orrery: unknown option \"--background\". Run \"orrery --help\" to see its options.\n"},
      {ORRERY_APP_EXE, "now", 2, "",
       "orrery-app takes no arguments besides its options (\"now\" given). Run \"orrery-app "
       "--help\" to see its options.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe + " " + c.arg);
    const ProcessResult r = run_process({c.exe, c.arg});
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);  // the usage text's first line, or all
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(path_exists(tmp.sub("data")));
}

}  // namespace
}  // namespace orrery::test
