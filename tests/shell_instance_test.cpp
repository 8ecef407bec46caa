// One program per data folder: the lock says who holds the folder, and the desktop program's
// listener answers a second start over the folder's socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "orrery/shell/instance.h"
#include "orrery/util/fs.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::TempDir;

TEST(InstanceLockTest, OneHolderAtATimeAndTheOthersLearnWhoHoldsIt) {
  TempDir tmp;
  const std::string dir = tmp.sub("data/folder");  // made by the first taker
  InstanceHolder holder;
  auto first = InstanceLock::take(dir, "app", &holder);
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_dir(dir));

  holder = InstanceHolder{};
  EXPECT_FALSE(InstanceLock::take(dir, "terminal", &holder));
  EXPECT_EQ(holder.pid, ::getpid());
  EXPECT_EQ(holder.kind, "app");

  first.reset();  // the holder ends: the folder is free again
  auto second = InstanceLock::take(dir, "terminal", &holder);
  ASSERT_TRUE(second);
  EXPECT_FALSE(InstanceLock::take(dir, "app", &holder));
  EXPECT_EQ(holder.kind, "terminal");
}

TEST(CommandListenerTest, ASecondStartsCommandReachesTheHolderAndIsAnswered) {
  TempDir tmp;
  // Left by a holder that crashed: replaced, not refused.
  tmp.write("app.sock", "stale");
  std::atomic<int> shown{0};
  CommandListener listener(tmp.path(), [&](const std::string& command) {
    if (command != "show") return std::string("unknown command");
    ++shown;
    return std::string("ok");
  });
  EXPECT_EQ(send_command(tmp.path(), "show", 5), "ok");
  EXPECT_EQ(send_command(tmp.path(), "dance", 5), "unknown command");
  EXPECT_EQ(shown, 1);

  // A caller that connects and says nothing holds the next one up only briefly.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = tmp.sub("app.sock");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send_command(tmp.path(), "show", 10), "ok");
  EXPECT_EQ(shown, 2);
  ::close(silent);
}

TEST(CommandListenerTest, NobodyListeningAnswersNothingAndTheSocketGoesWithTheListener) {
  TempDir tmp;
  EXPECT_EQ(send_command(tmp.path(), "show", 0.3), std::nullopt);
  {
    CommandListener listener(tmp.path(), [](const std::string&) { return std::string("ok"); });
    EXPECT_TRUE(path_exists(tmp.sub("app.sock")));
  }
  EXPECT_FALSE(path_exists(tmp.sub("app.sock")));
  EXPECT_EQ(send_command(tmp.path(), "show", 0.3), std::nullopt);
}

TEST(CommandListenerTest, AFolderTooDeepForASocketIsRefusedClearly) {
  TempDir tmp;
  const std::string deep = tmp.mkdir(std::string(120, 'd'));
  EXPECT_THROW(CommandListener(deep, [](const std::string&) { return std::string("ok"); }),
               std::system_error);
  EXPECT_EQ(send_command(deep, "show", 0.3), std::nullopt);
}

}  // namespace
}  // namespace orrery
