// The terminal entry `orrery`: the whole engine without the application window. It starts the
// control panel server and the agent's start-up sequence, prints the panel's address and waits
// until it is interrupted; then it shuts the agent down and ends the process at once, without
// waiting for (or tearing down under) the background threads.
//
// This build has no menu-bar facility (the tray item belongs to the desktop app), so it always
// runs in console mode; `--no-menubar` is accepted and changes nothing here. Like the desktop
// program it takes the data folder's lock first: a second agent on one folder would share its
// database and log and watch the same drives twice.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/app/app.h"
#include "orrery/config/config.h"
#include "orrery/server/server.h"
#include "orrery/shell/instance.h"
#include "orrery/shell/shell.h"
#include "orrery/util/errors.h"

namespace {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

const char* kUsage =
    "Usage: orrery [--no-menubar]\n"
    "\n"
    "Runs CORVIDA's agent and its control panel from a terminal: prints the panel's address and\n"
    "serves it until Ctrl-C. The desktop program, orrery-app, is the everyday way to run it.\n"
    "\n"
    "Options:\n"
    "  --no-menubar  console mode (this build has no menu-bar item, so it always is)\n"
    "  --help        show this text and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Environment: ORRERY_HOME (the data folder), ORRERY_CLOUD (the cloud service's address),\n"
    "ORRERY_CARD_MAX (the largest camera card, in bytes), ORRERY_UI (another folder of panel\n"
    "files).\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace orrery;
  const CommandLine cl = parse_command_line(
      "orrery", std::vector<std::string>(argv + 1, argv + argc), {"--no-menubar"});
  if (const std::optional<int> status = answer_without_running(cl, kUsage)) return *status;
  // No menu-bar facility in this build: console mode whether or not --no-menubar was given.

  // Ctrl-C and termination are taken by the main thread alone (sigwait below): every thread
  // started from here on inherits the blocked mask; tools run by the engine get it reset.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // The data folder's lock and the agent live until the process ends; nothing destroys them.
  std::unique_ptr<InstanceLock> lock;
  Agent* agent = nullptr;
  try {
    InstanceHolder holder;
    lock = InstanceLock::take(app_dir(), "terminal", &holder);
    if (!lock) {
      std::fprintf(stderr, "%s\n", already_running_message(app_dir(), holder).c_str());
      end_process(1);
    }
    agent = new Agent(nullptr, "", all_components());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CORVIDA could not start: %s\n", describe_error(e).c_str());
    end_process(1);
  }

  start_engine_threads(*agent);

  const int port =
      await_port(agent->port, 50, static_cast<int>(agent->cfg->integer("port", DEFAULT_PORT)));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  std::printf("CORVIDA running \xe2\x80\x94 open %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (::sigwait(&quit_signals, &sig) != 0) {
  }
  agent->shutdown();
  end_process(0);
}
