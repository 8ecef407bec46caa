// The recursive file-system event source: folders are registered with a handler, and every
// change below them is delivered to that handler on the source's own thread, one event at a time.
// `schedule`, `unschedule`, `start` and `stop` may be called from any thread; handlers must not
// call back into the source from `on_any_event`. The source owns its system handles and thread;
// handlers are kept alive by the source while they are registered or being called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orrery {

// One change. `type` is "created", "modified", "deleted" or "moved"; paths are absolute.
// `dest_path` is set for "moved" only. What arrives for things crossing the edge of every
// registered folder: an item moved out arrives as "deleted"; a file moved in as "created"; a
// folder moved in as "moved" with both paths its new path (where it came from is unknown), so that
// a receiver that walks moved folders walks it.
struct FsEvent {
  std::string type;
  bool is_directory = false;
  std::string src_path;
  std::string dest_path;
};

class FsEventHandler {
 public:
  virtual ~FsEventHandler() = default;
  virtual void on_any_event(const FsEvent& event) = 0;
  // The source lost events below the handler's folders (its queue overflowed): whatever
  // changed there since is unknown.
  virtual void on_events_lost() {}
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Registers `handler` for `folder` and everything below it; returns the handle. Throws
  // std::system_error (naming the folder) when the folder itself cannot be watched. Folders
  // below it that cannot be watched are passed over. One handler may be registered for several
  // folders: an event under more than one of them still reaches it once.
  virtual std::int64_t schedule(std::shared_ptr<FsEventHandler> handler,
                                const std::string& folder) = 0;
  // Unregisters; an unknown handle is ignored. Events already being delivered may still arrive.
  virtual void unschedule(std::int64_t handle) = 0;
  // Starts the delivery thread (once).
  virtual void start() = 0;
  // Stops and joins the delivery thread; registrations stay. Not callable from a handler.
  virtual void stop() = 0;
  // Where the source writes the few lines worth a person's attention (the system's watch limit).
  virtual void set_log(std::function<void(std::string_view)> log) = 0;
};

// The source of the system the program runs on (inotify on Linux).
std::unique_ptr<EventSource> make_event_source();

}  // namespace orrery
