/*
 * The desktop shells' logic that needs no window. It covers reading arguments with the early exits
 * for help, version and refusals, plus the message for a folder already held elsewhere. It starts
 * the server and agent threads and builds the tray menu and its texts. It also holds the quit
 * rule, where the executable lives, the login item and the shell's log file. ShellState links
 * quitting to the status loop: do_quit sets `quitting` once confirmed and then shuts the agent
 * down, and status_loop checks that flag around each sleep. status_texts reads the agent only
 * through its copy methods, and the loop calls it only after status_built and agent are set.
 */
#include "orrery/shell/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/platform/desktop.h"
#include "orrery/platform/native.h"
#include "orrery/server/server.h"
#include "orrery/shell/instance.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"

namespace orrery {

// ---- Command line

bool CommandLine::has(std::string_view flag) const {
  // A flag given several times is still just present.
  for (const std::string& f : flags)
    if (f == flag) return true;
  return false;
}

CommandLine parse_command_line(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& known) {
  CommandLine out;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    bool ours = false;
    // Only exact matches count; a known flag with a value appended, such as "=1", is refused.
    for (const std::string& k : known) ours = ours || arg == k;
    if (ours) {
      out.flags.push_back(arg);
      continue;
    }
    // Later arguments are still read, so help and version are still recorded after a refusal.
    if (out.error) continue;  // the first refusal is the one reported
    const std::string hint = " Run \"" + program + " --help\" to see its options.";
    if (!arg.empty() && arg[0] == '-')
      out.error = program + ": unknown option \"" + arg + "\"." + hint;
    else
      out.error =
          program + " takes no arguments besides its options (\"" + arg + "\" given)." + hint;
  }
  return out;
}

std::string version_line() {
  return std::string("CORVIDA ") + APP_VERSION;
}

// The refusal wins over help and version: "--help --bogus" prints the refusal and gives 2.
std::optional<int> answer_without_running(const CommandLine& cl, const char* usage) {
  if (cl.error) {
    std::fprintf(stderr, "%s\n", cl.error->c_str());
    return 2;
  }
  if (cl.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (cl.version) {
    std::printf("%s\n", version_line().c_str());
    return 0;
  }
  return std::nullopt;
}

std::string already_running_message(const std::string& dir, const InstanceHolder& holder) {
  std::string text = "CORVIDA is already running for the data folder " + dir;
  if (holder.pid > 0) text += " (process " + std::to_string(holder.pid) + ")";
  try {
    const std::string port = strip(read_file(join_path(dir, "port.txt")));
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos)
      text += "; its control panel is at " + panel_address(std::stoi(port));
  } catch (const std::exception&) {
    // no port file: the running one has no panel (yet)
  }
  return text + ".";
}

// ---- Start-up

void background_thread(const char* name, std::function<void()> body) {
  // `name` is kept as a pointer, so it must outlive the thread; the callers here pass literals.
  std::thread([name, body = std::move(body)] {
    set_thread_name(name);
    body();
  }).detach();
}

void start_engine_threads(Agent& agent) {
  // The threads are detached and hold a raw pointer, so the agent must outlive both of them.
  Agent* a = &agent;
  background_thread("web", [a] {
    try {
      // If the server throws, the error is logged and the thread ends; nothing restarts it.
      run_server(*a);
    } catch (const std::exception& e) {
      a->log(describe_error(e));
    }
  });
  background_thread("startup", [a] {
    try {
      a->start();
    } catch (const std::exception& e) {
      a->log("start-up failed: " + describe_error(e));
    }
  });
}

int await_port(const std::atomic<int>& port, int checks, int configured) {
  // A port of 0 means not yet reported; for example, 30 checks wait at most about three seconds
  // before falling back to `configured`.
  for (int i = 0; i < checks && port == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int p = port;
  return p != 0 ? p : configured;
}

std::string panel_address(int port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

// ---- The tray item

std::vector<MenuEntry> tray_menu() {
  std::vector<MenuEntry> menu;
  // Each entry gives its title, action, shortcut key, separator flag and status-line flag, in that
  // order.
  menu.push_back({"Open CORVIDA", MenuAction::open, "o", false, false});
  menu.push_back({"", MenuAction::none, "", true, false});
  menu.push_back({STATUS_STARTING, MenuAction::none, "", false, true});
  menu.push_back({"Scan all drives again", MenuAction::rescan, "", false, false});
  menu.push_back({"Open data folder", MenuAction::folder, "", false, false});
  menu.push_back({"", MenuAction::none, "", true, false});
  menu.push_back({"Quit CORVIDA", MenuAction::quit, "q", false, false});
  return menu;
}

std::int64_t job_percent(const JobRecord& job) {
  // A total of 0 gives 0 instead of dividing by zero; done 1 of total 3 gives 33.
  if (job.total_bytes == 0) return 0;
  // In 128 bits, so that 100 × done cannot overflow for any size; division truncates toward
  // zero as the percentage wants.
  return static_cast<std::int64_t>(static_cast<__int128>(job.done_bytes) * 100 / job.total_bytes);
}

std::string status_title(const std::vector<JobRecord>& running) {
  if (running.empty()) return "";
  // Only the first running job's percentage is shown: three jobs with the first at 42 give " 42%
  // +2".
  std::string title = " " + std::to_string(job_percent(running.front())) + "%";
  if (running.size() > 1) title += " +" + std::to_string(running.size() - 1);
  return title;
}

std::string status_line(const std::vector<DriveRecord>& drives, const std::string& sync_status,
                        std::size_t running) {
  std::size_t n = 0;
  for (const DriveRecord& d : drives)
    if (d.kind != "card") ++n;
  // Only "online" reads as connected; any other status is shown as given, such as "cloud: off".
  const std::string cloud = sync_status == "online" ? "cloud connected" : "cloud: " + sync_status;
  std::string line =
      std::to_string(n) + " drive" + (n == 1 ? "" : "s") + " plugged in \xc2\xb7 " + cloud;
  if (running > 0) line += " \xc2\xb7 copying " + std::to_string(running);
  return line;
}

namespace {

// The sync status text as the status document gives it.
std::string sync_status_text(Agent& agent) {
  // The texts for no cloud and for a missing status match those sync_json falls back to.
  if (!agent.sync) return "local only (no cloud set up)";
  const Json s = agent.sync->status_json();
  auto status = s.is_object() ? s.find("status") : s.end();
  return status != s.end() && status->is_string() ? status->get<std::string>() : "off";
}

}  // namespace

StatusTexts status_texts(Agent& agent) {
  std::vector<JobRecord> running;
  // Each active engine record is read back as a JobRecord; how many there are is the running
  // count.
  if (agent.engine)
    for (const Json& record : agent.engine->active_records())
      running.push_back(JobRecord::from_json(record));
  StatusTexts texts;
  texts.title = status_title(running);
  texts.line = status_line(agent.volume_records_copy(), sync_status_text(agent), running.size());
  return texts;
}

std::string tray_icon_file(bool is_macos) {
  return is_macos ? "menubar.png" : "corvida.svg";
}

// ---- Quitting

bool confirm_quit(Agent* agent, const QuitDialog& ask) {
  // Without an agent or engine, or when nothing is busy, no question is asked.
  if (!agent || !agent->engine || !agent->engine->busy()) return true;
  try {
    // not_shown counts as permission to quit, like "Quit anyway".
    return ask() != QuitAnswer::keep_running;
  } catch (...) {
    return true;  // a question that cannot be asked does not hold the quit up
  }
}

bool do_quit(ShellState& state, const QuitDialog& ask) {
  if (!confirm_quit(state.agent, ask)) return false;
  // Set before the shutdown, so the status loop, which checks it before each update, stops
  // updating from then on.
  state.quitting = true;
  if (state.agent) {
    try {
      state.agent->shutdown();
    } catch (...) {
    }
  }
  return true;
}

bool should_terminate(ShellState& state, const QuitDialog& ask) {
  // Once a quit was confirmed, later requests do not ask again.
  if (state.quitting) return true;
  return do_quit(state, ask);
}

void status_loop(ShellState& state, const std::function<void(const StatusTexts&)>& apply,
                 const std::function<void(const std::string&)>& log, double interval_seconds) {
  const auto interval = std::chrono::duration<double>(interval_seconds);
  while (!state.quitting) {
    // The loop sleeps first, so the first update comes one interval in, and a quit is noticed up
    // to one interval late.
    std::this_thread::sleep_for(interval);
    if (state.quitting || !state.status_built || !state.agent) continue;
    try {
      apply(status_texts(*state.agent));
    } catch (const std::exception& e) {
      log("status error: " + describe_error(e));
    }
  }
}

// ---- Where the program runs from

std::optional<std::string> bundle_path(const std::string& exe) {
  // "/A/X.app/Contents/MacOS/x" gives "/A/X.app"; "/A/X/Contents/MacOS/x" gives nullopt, since the
  // part before the marker lacks ".app".
  static const std::string marker = "/Contents/MacOS/";
  const std::size_t at = exe.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // Searching from just after the first match finds any later copy of the marker.
  if (exe.find(marker, at + 1) != std::string::npos) return std::nullopt;  // three pieces
  const std::string first = exe.substr(0, at);
  if (first.size() < 4 || first.compare(first.size() - 4, 4, ".app") != 0) return std::nullopt;
  return first;
}

std::string resource_dir(const std::string& exe) {
  if (auto bundle = bundle_path(exe)) return *bundle + "/Contents/Resources";
  return dir_name(exe);
}

// ---- The login item

bool wants_login_item(bool is_macos, const std::string& exe) {
  return !is_macos || bundle_path(exe).has_value();
}

LoginItemOutcome ensure_login_item(LoginItem& item, const std::string& program,
                                   const std::string& stderr_path,
                                   const std::function<void(const std::string&)>& log) {
  const std::vector<std::string> want = {program, BACKGROUND_FLAG};
  try {
    const std::string path = item.path();
    const std::string content = item.render(want, stderr_path);
    std::optional<std::string> existing;
    try {
      existing = read_file(path);
    } catch (const std::exception&) {
      // missing or unreadable: written anew
    }
    const std::optional<std::vector<std::string>> have =
        existing ? item.arguments_in(*existing) : std::nullopt;
    // Both the arguments and the whole text must match; the same arguments with other content
    // (another stderr path, say) are rewritten without retiring anything.
    if (have == want && existing == content) return LoginItemOutcome::left_alone;
    // Only an item that starts something else is retired; an item whose arguments could not be
    // read, or were empty, is simply overwritten.
    if (have && !have->empty() && *have != want) {
      item.retire();
      log("retired the older CORVIDA (" + have->front() + ")");
    }
    write_file_whole(path, content);
    log("login item written");
    return LoginItemOutcome::written;
  } catch (const std::exception& e) {
    log("login item not written: " + describe_error(e));
    return LoginItemOutcome::failed;
  }
}

// ---- The shell's log

void AppLog::log(std::string_view message) {
  std::string stamp = local_log_time(wall_seconds());
  stamp.resize(stamp.size() - 4);  // the log's time without its milliseconds
  const std::string line = stamp + " " + std::string(message) + "\n";
  // The lock covers only the open and write; reopening per line means a removed log file is
  // created again on the next line.
  MutexLock lock(mu_);
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) write_all(fd.get(), line);
}

}  // namespace orrery
