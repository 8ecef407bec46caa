// One running program per data folder. The folder's database, settings, log and panel port belong
// to one process: the one that holds the lock on `app.lock` in it. The lock is an flock, so the
// system drops it when its holder ends, however it ends; no stale lock survives a crash. The
// file says who holds it (its process id and whether it is the desktop program or the terminal
// entry), so that a second start can tell the user.
//
// The desktop program also listens on `app.sock`, a unix socket beside the lock: a second start
// of it sends "show", and the running one shows its window instead of a second agent starting.
// The data folder is the user's own (mode 0700), and the listener answers only processes of its
// own user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "orrery/util/fs.h"

namespace orrery {

inline constexpr const char* INSTANCE_LOCK_FILE = "app.lock";
inline constexpr const char* INSTANCE_SOCKET_FILE = "app.sock";

// Who holds a data folder.
struct InstanceHolder {
  pid_t pid = 0;     // 0 when the file did not say (its holder is still writing it)
  std::string kind;  // "app" (the desktop program) or "terminal"; empty when unknown
};

// The lock on a data folder, held for the life of the object (in the programs: of the process).
class InstanceLock {
 public:
  // Creates the folder when missing (mode 0700) and takes its lock for `kind`. Null when another
  // process holds it, which `holder` then describes. Throws std::system_error when the lock file
  // cannot be opened at all.
  static std::unique_ptr<InstanceLock> take(const std::string& dir, const std::string& kind,
                                            InstanceHolder* holder);

  const std::string& dir() const { return dir_; }

 private:
  InstanceLock(std::string dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  const std::string dir_;
  UniqueFd fd_;
};

// Listens on `app.sock` of a data folder on a background thread named 'instance'. Each
// connection sends one command line; `handle` (called on that thread) gives the answer line.
// Destroying the listener stops the thread and removes the socket.
class CommandListener {
 public:
  // Replaces a socket left by an earlier holder; call only while holding the folder's lock.
  // Throws std::system_error when the socket cannot be made.
  CommandListener(const std::string& dir, std::function<std::string(const std::string&)> handle);
  ~CommandListener();
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

 private:
  void run();
  void serve(int conn);

  const std::string path_;
  const std::function<std::string(const std::string&)> handle_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_, wake_write_;  // a byte on this pipe ends the thread
  std::thread thread_;
};

// Sends `command` to the desktop program of a data folder and answers its reply, trying to
// connect until `seconds` have passed (the program may still be starting); nullopt when nothing
// answered.
std::optional<std::string> send_command(const std::string& dir, const std::string& command,
                                        double seconds);

}  // namespace orrery
