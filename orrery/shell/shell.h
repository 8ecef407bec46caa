// The desktop shell's own logic, kept apart from any toolkit so that every shell (the GTK program
// in orrery_app/, a macOS one) and the terminal entry share it: the command line, the window's
// settings, the tray item's menu and texts, the rule for quitting, the login item, and where the
// program runs from. Nothing here touches a window; the shells call in from their main thread
// unless a function says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/db/records.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

class Agent;
class LoginItem;

// ---- Command line

// What the arguments ask for. `error` is a finished sentence when an argument is not one of the
// program's; the program then prints it and ends with status 2.
struct CommandLine {
  std::vector<std::string> flags;  // the program's own flags that were given, in order
  bool help = false;
  bool version = false;
  std::optional<std::string> error;

  bool has(std::string_view flag) const;
};

// Reads `args` (without the program's name): each of `known`, "--help" (or "-h") and
// "--version" may come anywhere, any number of times; anything else is refused.
CommandLine parse_command_line(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& known);

// "CORVIDA {version}", the line --version prints.
std::string version_line();

// For a command line that asks for help or the version, or was refused: prints the usage text,
// the version line (both to standard output) or the refusal (to standard error) and answers the
// program's exit status (0, or 2 for a refusal). Nullopt when the program is to run.
std::optional<int> answer_without_running(const CommandLine& cl, const char* usage);

struct InstanceHolder;
// The sentence for a start that found the data folder `dir` held by another process: which
// process, and where its control panel is (from the folder's port file, when it has one).
std::string already_running_message(const std::string& dir, const InstanceHolder& holder);

// ---- Start-up

// Runs `body` on a detached thread named `name` that never holds the process up.
void background_thread(const char* name, std::function<void()> body);

// Starts the thread 'web', which serves the control panel, and the thread 'startup', which runs
// the agent's start-up sequence; a failure of either is written to the agent's log.
void start_engine_threads(Agent& agent);

// Waits for the control panel server to report its port: up to `checks` looks, 0.1 seconds
// apart, ending as soon as it is set. The port, or `configured` when none came.
int await_port(const std::atomic<int>& port, int checks, int configured);

// "http://127.0.0.1:{port}/"
std::string panel_address(int port);

// ---- The window

inline constexpr const char* WINDOW_TITLE = "CORVIDA";
inline constexpr int WINDOW_WIDTH = 1380;
inline constexpr int WINDOW_HEIGHT = 880;
inline constexpr int WINDOW_MIN_WIDTH = 1024;
inline constexpr int WINDOW_MIN_HEIGHT = 680;
inline constexpr const char* WINDOW_BACKGROUND = "#FBF8F4";
// The folder, in the data folder, where the web view keeps cookies and local storage.
inline constexpr const char* WEBVIEW_FOLDER = "webview";
// The flag of a start at login: the window stays hidden, only the tray item shows.
inline constexpr const char* BACKGROUND_FLAG = "--background";

// ---- The tray (menu-bar) item

enum class MenuAction { none, open, rescan, folder, quit };

struct MenuEntry {
  std::string title;  // empty for a separator
  MenuAction action = MenuAction::none;
  std::string key;  // the key of its shortcut, when it has one
  bool separator = false;
  bool status_line = false;  // the entry whose title the status updates set; shown disabled
};

// The menu, top to bottom. Entries with an action are enabled, the status line is not.
std::vector<MenuEntry> tray_menu();

// The status line's title until the first update.
inline constexpr const char* STATUS_STARTING = "Starting\xe2\x80\xa6";

// The percentage of a job: 100 × done / total, truncated toward zero; 0 when total is 0.
std::int64_t job_percent(const JobRecord& job);

// The text beside the tray icon: " {pct}%" of the first running job, then " +{others}" when more
// run; empty when none runs.
std::string status_title(const std::vector<JobRecord>& running);

// "{n} drive{s} plugged in · {cloud}", then " · copying {count}" while jobs run. `drives` are the
// connected drives (cards are not counted); `sync_status` the cloud sync's status text.
std::string status_line(const std::vector<DriveRecord>& drives, const std::string& sync_status,
                        std::size_t running);

struct StatusTexts {
  std::string title;
  std::string line;
};

// The title and line from the agent's state, each part copied under its owner's guard. Any
// thread.
StatusTexts status_texts(Agent& agent);

// The icon file of the tray item in the resource folder: "menubar.png" on macOS (a template
// image), the application's icon on Linux, whose panels are of any colour.
std::string tray_icon_file(bool is_macos);

// ---- Quitting

inline constexpr const char* QUIT_MESSAGE = "A copy is still running";
inline constexpr const char* QUIT_TEXT =
    "If you quit now the copy stops. Files already copied are kept, and you can try again later "
    "from History.";
inline constexpr const char* QUIT_KEEP_RUNNING = "Keep running";  // the first button
inline constexpr const char* QUIT_ANYWAY = "Quit anyway";         // the second

enum class QuitAnswer { keep_running, quit_anyway, not_shown };
// Shows the question (message, text, the two buttons, the application brought to the front
// first) and answers which button was chosen, or not_shown when it could not be shown.
using QuitDialog = std::function<QuitAnswer()>;

// The state the whole shell shares. `quitting` goes from false to true once, when a quit is
// confirmed; the main thread writes it, any thread reads it.
struct ShellState {
  std::atomic<bool> quitting{false};
  // Set on the main thread once the tray item is built; read by the status loop.
  std::atomic<bool> status_built{false};
  Agent* agent = nullptr;  // set once at start-up, before other threads look at it
};

// True when quitting may go ahead: always without a running copy; with one, only when the
// dialog answers "Quit anyway" or cannot be shown.
bool confirm_quit(Agent* agent, const QuitDialog& ask);
// Confirms, then sets `quitting` and shuts the agent down (a failure of that does not stop the
// quit); true when quitting goes ahead.
bool do_quit(ShellState& state, const QuitDialog& ask);
// A termination request (the quit shortcut, a logout, a termination signal): granted at once
// once a quit was confirmed, else as do_quit answers.
bool should_terminate(ShellState& state, const QuitDialog& ask);

// The body of the thread 'menubar': until `quitting` is set, every `interval_seconds`, computes
// the status texts (once the tray item is built) and hands them to `apply`, which schedules the
// change on the main thread. A failure is logged as "status error: {error}" and the loop goes on.
void status_loop(ShellState& state, const std::function<void(const StatusTexts&)>& apply,
                 const std::function<void(const std::string&)>& log, double interval_seconds = 2);

// ---- Where the program runs from

// The application bundle of a resolved executable path: the part before "/Contents/MacOS/" when
// the path splits there into exactly two pieces and the first ends with ".app"; else nullopt.
std::optional<std::string> bundle_path(const std::string& exe);
// The folder with the program's data files: the bundle's Contents/Resources, else the folder
// that holds the program.
std::string resource_dir(const std::string& exe);

// ---- The login item

// Whether a start sees to the login item: on macOS only from an application bundle (a program
// started from a terminal outside one writes none); on Linux the desktop program is the
// application wherever it was installed, so always.
bool wants_login_item(bool is_macos, const std::string& exe);

enum class LoginItemOutcome { left_alone, written, failed };

// Makes the login item start `program` with "--background" at login: left alone when it already
// does (same arguments, same content), else written; an item that started another program (an
// older copy) is retired first and "retired the older CORVIDA ({program})" logged. Logs "login
// item written", or "login item not written: {error}" when the file could not be written (the
// start goes on).
LoginItemOutcome ensure_login_item(LoginItem& item, const std::string& program,
                                   const std::string& stderr_path,
                                   const std::function<void(const std::string&)>& log);

// ---- The shell's log

// `app.log`: lines appended, each the local time as YYYY-MM-DD HH:MM:SS, a space and the
// message. Failures to write are ignored. Safe for concurrent use.
class AppLog {
 public:
  explicit AppLog(std::string path) : path_(std::move(path)) {}
  void log(std::string_view message);
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  Mutex mu_;  // keeps lines of concurrent callers whole
};

}  // namespace orrery
