/*
 * Runs real programs, mostly through sh, to check run_process: exit codes and both captured
 * streams, feeding standard input, programs that cannot start, time-outs, signals, nice levels,
 * descriptor inheritance and use from several threads at once. Each test builds an argv vector,
 * may fill ProcessOptions, and checks the result's started, timed_out, exit_code, out, err, error
 * and ok(). In these cases ok() is false for a non-zero exit, a time-out and a failed start.
 */
#include "orrery/util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace orrery {
namespace {

using test::TempDir;

TEST(RunProcess, CapturesExitCodeAndBothStreams) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.ok());

  // Words after the script become $0 ("sh") and then $1 onward. printf repeats its format once for
  // each, so the empty argument gives "||", and the quotes and the star come back literally.
  auto good = run_process({"sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "", "'*'"});
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.out, "a b||'*'|");  // each argument reaches the program untouched, no shell
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // stderr is filled first: a runner reading only stdout until its end would hang here.
  auto r = run_process(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 6000000 /dev/zero"});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out.size(), 6000000u);
  // /dev/zero yields NUL bytes, so matching 6,000,000 zero bytes shows the captured string is not
  // cut off at the first NUL.
  EXPECT_EQ(r.out, std::string(6000000, '\0'));
  EXPECT_EQ(r.err, std::string(3000000, 'e'));
}

TEST(RunProcess, StandardInput) {
  std::string big(5 * 1000 * 1000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  ProcessOptions o;
  o.input = big;
  // 5 MB is far more than a pipe holds, so cat blocks on its output unless that output is read
  // while the input is still being written.
  auto r = run_process({"cat"}, o);  // writes while we are still writing to it
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, big);

  o.input = "";
  r = run_process({"cat"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");

  // Without input the program reads an empty standard input rather than ours.
  r = run_process({"cat"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");

  // A program that never reads its input must not kill us with SIGPIPE.
  o.input = big;
  // exec 0<&- closes the shell's standard input, so the 5 MB written to it meets a pipe with no
  // reader. The run must still succeed and keep the echo.
  r = run_process({"sh", "-c", "exec 0<&-; echo done"}, o);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunProcess, ProgramThatCannotRun) {
  auto r = run_process({"orrery-no-such-tool-here"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory");
  EXPECT_FALSE(r.ok());

  ProcessOptions niced;
  niced.nice = 5;
  r = run_process({"orrery-no-such-tool-here"}, niced);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory");

  r = run_process({"/nonexistent/dir/tool"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "No such file or directory");

  TempDir dir;
  std::string plain = dir.write("notexec", "#!/bin/sh\necho hi\n");
  ::chmod(plain.c_str(), 0644);
  // PATH holds only the temporary folder, so the name is found there, but mode 0644 gives no
  // execute permission.
  test::ScopedEnv path("PATH", dir.path());
  r = run_process({"notexec"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "Permission denied");

  r = run_process({});
  EXPECT_FALSE(r.started);
}

// The stat line reads "pid (name) state ...". An empty read is taken as the process being gone.
// The state letter sits two characters after the last ')', because the name itself may hold ')' or
// spaces. For "1234 (sleep) Z 1" the ')' is at 11 and the 'Z' at 13.
bool gone_or_zombie(const std::string& pid) {
  std::string stat = test::slurp("/proc/" + pid + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(RunProcess, TimeOutKillsTheWholeTree) {
  TempDir dir;
  std::string pids = dir.sub("pids");
  ProcessOptions o;
  o.timeout_seconds = 0.5;
  // The shell starts a 30 s sleep in the background and writes its pid ($!) to the file passed as
  // $1. It then sleeps in the foreground, so the time-out must reach the background grandchild
  // too.
  auto r = run_process(
      {"sh", "-c", "sleep 30 & echo $! > \"$1\"; echo started; sleep 30", "sh", pids}, o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.out, "started\n");  // what came before the time-out is kept

  std::string background = test::slurp(pids);
  while (!background.empty() && background.back() == '\n') background.pop_back();
  ASSERT_FALSE(background.empty());
  EXPECT_TRUE(test::wait_for([&] { return gone_or_zombie(background); }))
      << "the background sleep " << background << " outlived the time-out";
}

TEST(RunProcess, TimeOutOfAProgramThatClosedItsOutput) {
  ProcessOptions o;
  o.timeout_seconds = 0.3;
  // With both outputs closed, the pipes end at once while the child keeps running, and the
  // time-out must still fire.
  auto r = run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
}

TEST(RunProcess, KilledBySignal) {
  // The shell kills itself with SIGKILL. Death by a signal shows as exit_code -1, with timed_out
  // left false.
  auto r = run_process({"sh", "-c", "kill -9 $$"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(RunProcess, Nice) {
  auto base = run_process({"nice"});
  ASSERT_TRUE(base.ok()) << base.error;
  // nice with no arguments prints the current niceness, which is the base the niced run adds to.
  int level = std::stoi(base.out);
  ProcessOptions o;
  o.nice = 7;
  auto r = run_process({"nice"}, o);
  ASSERT_TRUE(r.ok()) << r.error;
  // Niceness stops at 19: starting from 0 this reads 7, starting from 15 it reads 19.
  EXPECT_EQ(std::stoi(r.out), std::min(level + 7, 19));

  r = run_process({"sh", "-c", "echo \"$0 $1\"", "x", "y"}, o);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "x y\n");
}

TEST(RunProcess, OtherDescriptorsAreNotInherited) {
  TempDir dir;
  int fd = ::open(dir.write("f", "x").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  // The child checks whether the same descriptor number is open in its own /proc/self/fd.
  auto r = run_process({"sh", "-c", "test -e /proc/self/fd/$1 && echo open || echo closed", "sh",
                        std::to_string(fd)});
  ::close(fd);
  EXPECT_EQ(r.out, "closed\n");
}

TEST(RunProcess, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRuns = 15;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read only after every join.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ProcessOptions o;
        o.input = tag;
        o.timeout_seconds = 60;
        // Each run's tag, such as "3-14", is unique, so output from one run leaking into another's
        // result fails the check.
        auto r = run_process({"sh", "-c", "cat; echo \" $1\" >&2", "sh", tag}, o);
        if (!r.ok() || r.out != tag || r.err != " " + tag + "\n") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orrery
