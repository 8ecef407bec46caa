// What the desktop program needs of the system besides its window: the login item that starts it
// at every login, and showing a folder in the file manager. macOS keeps the login item as a
// launch agent (a property list in ~/Library/LaunchAgents, stopped with `launchctl bootout`);
// Linux desktops as an XDG autostart entry. The current platform (platform()) chooses, so tests
// reach the macOS path through ScopedPlatform with a fake `launchctl` on PATH.
// Everything here may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orrery/util/json.h"

namespace orrery {

// The login item's reverse-DNS label; on Linux also the name of the autostart and launcher
// entries and of the installed icon.
inline constexpr const char* LOGIN_ITEM_LABEL = "studio.corvida.app";

// One kind of login item: where it lives, what it contains, and how an older one is stopped.
class LoginItem {
 public:
  virtual ~LoginItem() = default;

  // The file the system reads at login.
  virtual std::string path() const = 0;
  // The file's content that starts `arguments` (the program first) at login, its error output
  // going to `stderr_path` where the system can send it there.
  virtual std::string render(const std::vector<std::string>& arguments,
                             const std::string& stderr_path) const = 0;
  // The program and arguments named by a file's content; nullopt when it names none.
  virtual std::optional<std::vector<std::string>> arguments_in(
      const std::string& content) const = 0;
  // Stops what the system runs from the login item now, so that only one copy of the program
  // runs, and gives it time to end. Its result is ignored. Nothing on Linux, where the programs
  // of a login are started once and kept by no manager.
  virtual void retire() = 0;
};

struct LoginItemOptions {
  double retire_wait_seconds = 1.5;  // after `launchctl bootout`, for the old copy to end
  double tool_timeout_seconds = 10;
};

// The login item of the current platform, in the user's home folder.
std::unique_ptr<LoginItem> make_login_item(const LoginItemOptions& options = {});

// The launch agent: an XML property list, keys sorted, that runs `arguments` at login of the
// graphical session, again after a failure (a non-zero exit) but not after a quit.
std::string launch_agent_plist(const std::string& label, const std::vector<std::string>& arguments,
                               const std::string& stderr_path);

// The autostart entry (a desktop entry) that runs `arguments` at login.
std::string autostart_entry(const std::vector<std::string>& arguments);
// The program and arguments of a desktop entry's Exec key, unquoted; nullopt without one.
std::optional<std::vector<std::string>> desktop_entry_exec(const std::string& content);
// One argument as the Exec key writes it (quoted when it must be, escaped for the entry).
std::string desktop_exec_argument(const std::string& argument);

// Writes a value as an XML property list: objects become dictionaries with their keys sorted,
// arrays arrays, texts strings, booleans, whole numbers integers, other numbers reals.
std::string xml_plist(const Json& value);

// Shows a folder in the file manager (`open` on macOS, `xdg-open` elsewhere) and waits for the
// tool, which may take a while: callers on a window's thread run it on a thread of their own.
// True when the tool ran and succeeded.
bool show_folder(const std::string& path);

}  // namespace orrery
