// The terminal entry `orrery`: the whole engine without the application window. It starts the
// control panel server and the agent's start-up sequence, prints the panel's address and waits
// until it is interrupted; then it shuts the agent down and ends the process at once, without
// waiting for (or tearing down under) the background threads.
//
// This build has no menu-bar facility (the tray item belongs to the desktop app), so it always
// runs in console mode; `--no-menubar` is accepted and changes nothing here.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "orrery/agent/agent.h"
#include "orrery/app/app.h"
#include "orrery/platform/native.h"
#include "orrery/server/server.h"
#include "orrery/util/errors.h"

namespace {

// Runs `body` on a named background thread that never holds the process up.
template <class F>
void background(const char* name, F body) {
  std::thread([name, body = std::move(body)] {
    orrery::set_thread_name(name);
    body();
  }).detach();
}

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orrery;
  bool menubar = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--no-menubar") menubar = false;
  (void)menubar;  // no menu-bar facility in this build: console mode either way

  // Ctrl-C and termination are taken by the main thread alone (sigwait below): every thread
  // started from here on inherits the blocked mask; tools run by the engine get it reset.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);

  // The agent lives until the process ends; nothing ever destroys it.
  Agent* agent = nullptr;
  try {
    agent = new Agent(nullptr, "", all_components());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CORVIDA could not start: %s\n", describe_error(e).c_str());
    end_process(1);
  }

  background("web", [agent] {
    try {
      run_server(*agent);
    } catch (const std::exception& e) {
      agent->log(describe_error(e));
    }
  });
  background("startup", [agent] {
    try {
      agent->start();
    } catch (const std::exception& e) {
      agent->log("start-up failed: " + describe_error(e));
    }
  });

  for (int i = 0; i < 50 && agent->port == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int port = agent->port;
  if (port == 0) port = static_cast<int>(agent->cfg->integer("port", DEFAULT_PORT));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  std::printf("CORVIDA running \xe2\x80\x94 open %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  while (::sigwait(&quit_signals, &sig) != 0) {
  }
  agent->shutdown();
  end_process(0);
}
