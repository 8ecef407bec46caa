// fake_cloud: the stand-in cloud service as a program of its own, for demos and for tests that
// run the program in a separate process.
//
//   fake_cloud [--host H] [--port N] [--https CERT KEY | --self-signed DIR]
//
// Prints "fake_cloud listening on URL" and serves until SIGINT or SIGTERM. The account
// owner@studio.test / secret (token "fake-token-0001") exists from the start. Steering, as JSON
// POST bodies:
//   /_control/fail     {"endpoint": "/api/agent/push", "status": 503, "body": "...", "times": 2}
//   /_control/delay    {"endpoint": "/api/agent/seed", "seconds": 3}
//   /_control/clear    {}  (faults and delays)
//   /_control/limits   {"statements": 30, "bytes": 300000}  (the host's limits on a push)
//   /_control/refuse   {"key": "events", "field": "message", "value": "..."}  (refused for good)
//   /_control/user     {"email", "password", "team_id", "team_name"} -> {"token"}
// and GET /_control/state, GET /_control/requests for what it holds and what it received.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/fake_cloud/fake_cloud.h"

int main(int argc, char** argv) {
  orrery::FakeCloud::Options opts;
  opts.port = 8787;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      opts.host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opts.port = std::atoi(argv[++i]);
    } else if (a == "--https" && i + 2 < argc) {
      opts.cert_file = argv[++i];
      opts.key_file = argv[++i];
    } else if (a == "--self-signed" && i + 1 < argc) {
      std::string dir = argv[++i];
      opts.cert_file = dir + "/fake_cloud.pem";
      opts.key_file = dir + "/fake_cloud.key";
      try {
        orrery::FakeCloud::make_certificate(opts.cert_file, opts.key_file);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_cloud: %s\n", e.what());
        return 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: fake_cloud [--host H] [--port N] [--https CERT KEY | --self-signed "
                   "DIR]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orrery::FakeCloud cloud(opts);
  try {
    cloud.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_cloud: %s\n", e.what());
    return 1;
  }
  std::printf("fake_cloud listening on %s\n", cloud.url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  cloud.stop();
  return 0;
}
