// The desktop program `orrery-app`: one process runs the agent and the control panel server and
// shows the panel in a window of its own (GTK 3 with a WebKit2GTK web view), with a tray item
// (an AppIndicator) that stays while the window is closed. Closing the window only hides it;
// quitting, from the tray item, Ctrl+Q or a termination signal, shuts the agent down, asking
// first while a copy runs, and always ends the process with status 0.
//
// Every rule of the shell (texts, the quit rule, the login item) lives in orrery/shell; this file
// holds only the toolkit's calls. Threads: GTK is touched on the main thread alone, which runs
// the event loop; 'menubar' (status texts), 'instance' (a second start asking for the window)
// and the engine's threads hand their work to it with g_idle_add.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/app/app.h"
#include "orrery/config/config.h"
#include "orrery/platform/desktop.h"
#include "orrery/platform/platform.h"
#include "orrery/server/server.h"
#include "orrery/shell/instance.h"
#include "orrery/shell/shell.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/thread_annotations.h"

namespace {

using namespace orrery;

const char* kUsage =
    "Usage: orrery-app [--background]\n"
    "\n"
    "Runs CORVIDA: its agent, its control panel in a window of its own, and an item in the\n"
    "desktop's tray. Closing the window keeps everything running; quit from the tray item or\n"
    "with Ctrl+Q. At every start it makes sure the desktop starts it at login, in the\n"
    "background. Started again while it runs, it shows the running one's window.\n"
    "\n"
    "Options:\n"
    "  --background  start with the window hidden, only the tray item (as at login)\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n";

// The shell's state; the GUI part is touched only on the main thread.
ShellState STATE;
struct Gui {
  GtkWidget* window = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* status_entry = nullptr;
  bool has_icon = false;
  bool asking = false;  // the quit question is open
  bool loaded = false;  // the panel has loaded once
  int load_failures = 0;
  std::string address;
} GUI;
AppLog* LOG = nullptr;
std::string DATA_DIR;

void note(const std::string& message) {
  if (LOG) LOG->log(message);
}

// Work other threads hand to the main thread. The queue is ours, under our own lock, rather than
// a closure handed through g_idle_add alone: GLib's locks are invisible to ThreadSanitizer, ours
// are not, so the hand-over stays checkable.
class MainQueue {
 public:
  void post(std::function<void()> fn) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      wake = work_.empty();
      work_.push_back(std::move(fn));
    }
    if (wake) g_idle_add(&MainQueue::drain, this);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> work;
    {
      MutexLock lock(q->mu_);
      work.swap(q->work_);
    }
    for (auto& fn : work) fn();
    return G_SOURCE_REMOVE;
  }

  Mutex mu_;
  std::deque<std::function<void()>> work_ GUARDED_BY(mu_);
};
MainQueue MAIN;

// Runs `fn` once on the main thread's event loop; any thread.
void on_main_thread(std::function<void()> fn) {
  MAIN.post(std::move(fn));
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// ---- Showing, hiding, quitting

void show_window() {
  if (!GUI.window) return;
  try {
    gtk_widget_show_all(GUI.window);
    gtk_window_deiconify(GTK_WINDOW(GUI.window));
    gtk_window_present(GTK_WINDOW(GUI.window));
  } catch (const std::exception& e) {
    note("show failed: " + describe_error(e));
  }
}

void hide_window() {
  if (GUI.window) gtk_widget_hide(GUI.window);
}

QuitAnswer ask_quit() {
  GtkWindow* parent =
      GUI.window && gtk_widget_get_visible(GUI.window) ? GTK_WINDOW(GUI.window) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", QUIT_MESSAGE);
  if (!dialog) return QuitAnswer::not_shown;
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", QUIT_TEXT);
  enum { kKeep = 1, kQuit = 2 };
  gtk_dialog_add_button(GTK_DIALOG(dialog), QUIT_KEEP_RUNNING, kKeep);
  gtk_dialog_add_button(GTK_DIALOG(dialog), QUIT_ANYWAY, kQuit);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kKeep);
  gtk_window_set_title(GTK_WINDOW(dialog), WINDOW_TITLE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  GUI.asking = true;
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  GUI.asking = false;
  gtk_widget_destroy(dialog);
  return answer == kQuit ? QuitAnswer::quit_anyway : QuitAnswer::keep_running;
}

// The menu's "Quit CORVIDA": when confirmed, the event loop ends.
void quit_from_menu() {
  if (GUI.asking) return;  // the question is already on screen
  if (do_quit(STATE, ask_quit)) gtk_main_quit();
}

// Ctrl+Q, a logout's or the system's termination signal.
void termination_request() {
  if (GUI.asking) return;
  if (should_terminate(STATE, ask_quit)) gtk_main_quit();
}

gboolean on_signal(gpointer) {
  termination_request();
  return G_SOURCE_CONTINUE;
}

// ---- The window

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (STATE.quitting) return FALSE;  // closes for real
  hide_window();
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && !GUI.loaded) {
    GUI.loaded = true;
    note("panel loaded from " + GUI.address);
  }
}

// The server may not be listening yet (it had no port within the wait): try again shortly
// instead of leaving an error page in the window.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  if (++GUI.load_failures == 1)  // one line, however long the server stays away
    note(std::string("panel not loaded (") + (uri ? uri : "") + "): " + error->message +
         "; trying again every 2 seconds");
  g_timeout_add_seconds(
      2,
      [](gpointer v) -> gboolean {
        webkit_web_view_reload(WEBKIT_WEB_VIEW(v));
        return G_SOURCE_REMOVE;
      },
      view);
  return TRUE;  // no error page
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  termination_request();
  return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  hide_window();
  return TRUE;
}

void make_window(const std::string& address, const std::string& resources) {
  const std::string storage = join_path(DATA_DIR, WEBVIEW_FOLDER);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", storage.c_str(), "base-cache-directory",
      join_path(storage, "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               join_path(storage, "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);

  GdkRGBA background;
  gdk_rgba_parse(&background, WINDOW_BACKGROUND);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), WINDOW_TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = WINDOW_MIN_WIDTH;
  hints.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  const std::string icon = join_path(resources, tray_icon_file(false));
  if (is_file(icon)) gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  // Ctrl+Q quits (a termination request), Ctrl+W closes (hides) the window.
  GtkAccelGroup* keys = gtk_accel_group_new();
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_quit_key), nullptr, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(on_close_key), nullptr, nullptr));
  gtk_window_add_accel_group(GTK_WINDOW(window), keys);
  g_object_unref(keys);

  GUI.window = window;
  GUI.address = address;
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
}

// ---- The tray item

void set_status(const StatusTexts& texts) {
  if (!GUI.indicator) return;
  // Without its icon the item would be blank while nothing copies: it shows the name instead.
  const std::string label = texts.title.empty() && !GUI.has_icon ? WINDOW_TITLE : texts.title;
  app_indicator_set_label(GUI.indicator, label.c_str(), "");
  if (GUI.status_entry)
    gtk_menu_item_set_label(GTK_MENU_ITEM(GUI.status_entry), texts.line.c_str());
}

void on_menu(GtkMenuItem*, gpointer action) {
  switch (static_cast<MenuAction>(GPOINTER_TO_INT(action))) {
    case MenuAction::open:
      show_window();
      break;
    case MenuAction::rescan:
      if (STATE.agent) STATE.agent->reindex();
      break;
    case MenuAction::folder:
      background_thread("open-folder", [] { show_folder(DATA_DIR); });
      break;
    case MenuAction::quit:
      quit_from_menu();
      break;
    case MenuAction::none:
      break;
  }
}

void build_status_item(const std::string& resources) {
  const std::string icon = tray_icon_file(false);
  GUI.has_icon = is_file(join_path(resources, icon));
  AppIndicator* indicator =
      app_indicator_new(LOGIN_ITEM_LABEL, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The icon by its absolute path, which tray hosts and the indicator's own fallback both take.
  // Not through an icon theme path: with one set, the fallback (no tray host, as on Xvfb) reads
  // past the end of GTK's search path list and crashes.
  if (GUI.has_icon)
    app_indicator_set_icon_full(indicator, join_path(resources, icon).c_str(), WINDOW_TITLE);
  app_indicator_set_title(indicator, WINDOW_TITLE);

  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : tray_menu()) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.title.c_str());
    if (entry.status_line) {
      gtk_widget_set_sensitive(item, FALSE);
      GUI.status_entry = item;
    } else if (entry.action != MenuAction::none) {
      g_signal_connect(item, "activate", G_CALLBACK(on_menu),
                       GINT_TO_POINTER(static_cast<int>(entry.action)));
      if (!entry.key.empty())
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))),
                                  gdk_keyval_from_name(entry.key.c_str()), GDK_CONTROL_MASK);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  GUI.indicator = indicator;
  set_status(StatusTexts{"", STATUS_STARTING});
  STATE.status_built = true;
}

// Once the event loop runs: the status thread.
gboolean on_loop_started(gpointer) {
  background_thread("menubar", [] {
    status_loop(
        STATE, [](const StatusTexts& texts) { on_main_thread([texts] { set_status(texts); }); },
        note);
  });
  return G_SOURCE_REMOVE;
}

// ---- Start-up helpers

// A start that found the data folder taken: the running desktop program shows its window; any
// other holder is named. The process then ends.
[[noreturn]] void defer_to_running(const InstanceHolder& holder, bool background) {
  AppLog log_file(join_path(DATA_DIR, "app.log"));
  if (background) {
    // A login start while the user already runs it: nothing to show.
    log_file.log("already running; this background start ends");
    end_process(0);
  }
  if (holder.kind != "terminal") {
    const std::optional<std::string> answer = send_command(DATA_DIR, "show", 20);
    if (answer == "ok") {
      log_file.log("already running (process " + std::to_string(holder.pid) +
                   "); its window was shown");
      end_process(0);
    }
  }
  const std::string message = already_running_message(DATA_DIR, holder);
  log_file.log(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}

// When started at login, error output goes to stderr.log, where a macOS launch agent sends it
// (an autostart entry cannot redirect it).
void send_errors_to_file() {
  const std::string path = join_path(DATA_DIR, "stderr.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

[[noreturn]] void fail_to_start(const std::string& message, bool background) {
  note(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  if (!background) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), WINDOW_TITLE);
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine cl = parse_command_line(
      "orrery-app", std::vector<std::string>(argv + 1, argv + argc), {BACKGROUND_FLAG});
  if (const std::optional<int> status = answer_without_running(cl, kUsage)) return *status;
  const bool background = cl.has(BACKGROUND_FLAG);

  // The data folder belongs to one process: a second start hands over to the running one
  // before it touches anything.
  DATA_DIR = app_dir();
  std::unique_ptr<InstanceLock> lock;
  try {
    InstanceHolder holder;
    lock = InstanceLock::take(DATA_DIR, "app", &holder);
    if (!lock) defer_to_running(holder, background);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CORVIDA could not start: %s\n", describe_error(e).c_str());
    return 1;
  }
  if (background) send_errors_to_file();
  LOG = new AppLog(join_path(DATA_DIR, "app.log"));

  g_set_prgname(LOGIN_ITEM_LABEL);  // the window's class, which the launcher entry names
  g_set_application_name(WINDOW_TITLE);
  if (!gtk_init_check(&argc, &argv)) {
    const std::string message =
        "CORVIDA needs a graphical session and found none (is DISPLAY set?). The terminal "
        "entry, orrery, runs it without a window.";
    note(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }

  const std::string exe = real_path("/proc/self/exe");
  const std::string resources = resource_dir(exe);
  if (wants_login_item(platform().is_macos(), exe)) {
    std::unique_ptr<LoginItem> item = make_login_item();
    ensure_login_item(*item, exe, join_path(DATA_DIR, "stderr.log"), note);
  }

  try {
    STATE.agent = new Agent(nullptr, "", all_components());
  } catch (const std::exception& e) {
    fail_to_start("CORVIDA could not start: " + describe_error(e), background);
  }
  start_engine_threads(*STATE.agent);
  const int port = await_port(STATE.agent->port, 100,
                              static_cast<int>(STATE.agent->cfg->integer("port", DEFAULT_PORT)));
  const std::string address = panel_address(port);
  note("CORVIDA " + std::string(APP_VERSION) + " started (process " + std::to_string(::getpid()) +
       "), panel at " + address);

  make_window(address, resources);
  build_status_item(resources);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);

  // A second start asks for the window; the listener ends with the process.
  std::unique_ptr<CommandListener> listener;
  try {
    listener = std::make_unique<CommandListener>(DATA_DIR, [](const std::string& command) {
      if (command != "show") return std::string("unknown command");
      on_main_thread([] { show_window(); });
      return std::string("ok");
    });
  } catch (const std::exception& e) {
    note("a second start cannot reach this one: " + describe_error(e));
  }

  if (!background) show_window();
  g_idle_add(on_loop_started, nullptr);
  gtk_main();

  if (!STATE.quitting) do_quit(STATE, ask_quit);
  note("quit");
  end_process(0);
}
