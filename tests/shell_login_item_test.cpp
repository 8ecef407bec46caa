// The login item: the macOS launch agent (a property list, and `launchctl bootout` of an older
// copy, here a fake tool on PATH) and the Linux autostart entry, each in a temporary home; what
// is written, and when the file is rewritten or left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "orrery/platform/desktop.h"
#include "orrery/platform/platform.h"
#include "orrery/shell/shell.h"
#include "orrery/util/fs.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::FakeTools;
using test::ScopedEnv;
using test::slurp;
using test::TempDir;

// The program path each macOS test installs; an agent on disk whose program arguments name another
// path counts as an older copy and is booted out.
const std::string kExe = "/Applications/CORVIDA.app/Contents/MacOS/orrery_mac";
const std::string kStderr = "/Users/ana/Library/Application Support/Orrery/stderr.log";

TEST(LaunchAgentPlist, SortedKeysAndTheValuesLaunchdNeeds) {
  const std::string xml = launch_agent_plist("studio.corvida.app", {kExe, "--background"}, kStderr);
  const std::optional<Json> plist = parse_plist(xml);
  ASSERT_TRUE(plist) << xml;
  Json want = Json::object();
  want["KeepAlive"] = Json{{"SuccessfulExit", false}};
  want["Label"] = "studio.corvida.app";
  want["LimitLoadToSessionType"] = "Aqua";
  want["ProcessType"] = "Interactive";
  want["ProgramArguments"] = Json::array({kExe, "--background"});
  want["RunAtLoad"] = true;
  want["StandardErrorPath"] = kStderr;
  EXPECT_EQ(*plist, want);  // ordered: the keys come in sorted order

  // The text itself is Apple's XML form, keys in that order.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << xml;
  // The DOCTYPE may sit anywhere, while the XML declaration checked just above must open the text,
  // since rfind from position 0 is a starts-with test.
  EXPECT_NE(xml.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""), std::string::npos);
  // Each key is searched from where the previous one was found, so a key written before its
  // predecessor is missed and fails; SuccessfulExit, nested in KeepAlive, must come between
  // KeepAlive and Label.
  std::size_t at = 0;
  for (const char* key : {"KeepAlive", "SuccessfulExit", "Label", "LimitLoadToSessionType",
                          "ProcessType", "ProgramArguments", "RunAtLoad", "StandardErrorPath"}) {
    const std::size_t next = xml.find(std::string("<key>") + key + "</key>", at);
    ASSERT_NE(next, std::string::npos) << key << " out of order in\n" << xml;
    at = next;
  }
  // Pins the layout as well: the nested key on its own line, and its false value as an empty
  // element on the next line, indented by two tabs.
  EXPECT_NE(xml.find("<key>SuccessfulExit</key>\n\t\t<false/>"), std::string::npos) << xml;
}

TEST(XmlPlist, WritesWhatTheReaderReadsBack) {
  Json value = Json::object();
  // Covers a negative and a fractional number, a string needing XML escapes, a boolean, non-ASCII
  // UTF-8 bytes and an empty nested object.
  value["z"] = Json::array({1, -5, 2.5, "a & <b>", true});
  value["a"] = Json{{"y", "Caf\xc3\xa9"}, {"b", Json::object()}};
  const std::optional<Json> back = parse_plist(xml_plist(value));
  ASSERT_TRUE(back);
  // The writer sorts keys at every level, so the expected value is built in sorted order: a before
  // z, and b before y inside a, although value was filled the other way round.
  Json sorted = Json::object();
  sorted["a"] = Json{{"b", Json::object()}, {"y", "Caf\xc3\xa9"}};
  sorted["z"] = value["z"];
  EXPECT_EQ(*back, sorted);
}

// ---- macOS, through the platform seam with a fake launchctl

class MacLoginItemTest : public ::testing::Test {
 protected:
  // HOME points at a fresh folder so the agent lands in the temporary tree, and the fake launchctl
  // only records its arguments, so tests can assert whether a bootout ran.
  MacLoginItemTest() : home_("HOME", tmp_.mkdir("home")) {
    tools_.add("launchctl", "log_call \"$0\" \"$@\"");
  }

  LoginItemOutcome ensure() {
    auto item = make_login_item(LoginItemOptions{0, 5});
    // The logger lambda collects every message in lines_, so tests can assert exactly what was
    // reported and in what order.
    return ensure_login_item(*item, kExe, kStderr,
                             [this](const std::string& m) { lines_.push_back(m); });
  }
  std::string path() const {
    return tmp_.sub("home/Library/LaunchAgents/studio.corvida.app.plist");
  }
  std::string bootout() const {
    // What the fake tool logs for a bootout: its basename, then the arguments joined by spaces,
    // targeting the current user's GUI domain; for uid 501 the target reads gui/501/ followed by
    // the label.
    return "launchctl bootout gui/" + std::to_string(::getuid()) + "/studio.corvida.app\n";
  }

  // Members are built in declaration order: tmp_ must come before home_, whose initialiser calls
  // tmp_.mkdir, and destruction runs in reverse, so HOME is restored before the folder is removed.
  TempDir tmp_;
  ScopedEnv home_;
  FakeTools tools_;
  ScopedPlatform mac_{make_macos_platform(5)};
  std::vector<std::string> lines_;
};

TEST_F(MacLoginItemTest, MissingItemIsWrittenWithoutBootingAnythingOut) {
  // With no agent there is no older program to retire, so launchctl never runs and the calls file
  // is never created; slurp then yields nothing.
  EXPECT_EQ(ensure(), LoginItemOutcome::written);
  EXPECT_EQ(slurp(path()),
            launch_agent_plist("studio.corvida.app", {kExe, "--background"}, kStderr));
  EXPECT_EQ(lines_, std::vector<std::string>{"login item written"});
  EXPECT_EQ(tools_.calls(), "");
}

TEST_F(MacLoginItemTest, ItemOfThisProgramIsLeftAlone) {
  // The second call finds the very text the first one wrote, so it reports left_alone and logs
  // nothing.
  ASSERT_EQ(ensure(), LoginItemOutcome::written);
  lines_.clear();
  EXPECT_EQ(ensure(), LoginItemOutcome::left_alone);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(tools_.calls(), "");
}

TEST_F(MacLoginItemTest, ItemOfAnotherCopyIsBootedOutAndRewritten) {
  tmp_.write(
      "home/Library/LaunchAgents/studio.corvida.app.plist",
      launch_agent_plist("studio.corvida.app",
                         {"/Users/ana/Old/CORVIDA.app/Contents/MacOS/orrery_mac", "--background"},
                         kStderr));
  // The agent on disk names another program path, so ensure boots the loaded job out first, logs
  // that old path, and then writes the agent for kExe.
  EXPECT_EQ(ensure(), LoginItemOutcome::written);
  EXPECT_EQ(tools_.calls(), bootout());
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "retired the older CORVIDA (/Users/ana/Old/CORVIDA.app/Contents/MacOS/"
                        "orrery_mac)",
                        "login item written"}));
  EXPECT_EQ(slurp(path()),
            launch_agent_plist("studio.corvida.app", {kExe, "--background"}, kStderr));
}

// None of these files names a different program: either the program matches and only the error
// path differs, or there is no program to compare at all. Each one is replaced without a bootout.
TEST_F(MacLoginItemTest, RewrittenWithoutBootOutWhenOnlyTheRestDiffersOrItCannotBeRead) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      // An item of this program whose error output went elsewhere.
      {"other error path",
       launch_agent_plist("studio.corvida.app", {kExe, "--background"}, "/tmp/old.log")},
      {"not a property list", "garbage"},
      {"no program arguments", xml_plist(Json{{"Label", "studio.corvida.app"}})},
      {"empty program arguments", xml_plist(Json{{"ProgramArguments", Json::array()}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, and lines_ is cleared so that each case's messages are
    // judged alone.
    tmp_.write("home/Library/LaunchAgents/studio.corvida.app.plist", c.content);
    lines_.clear();
    EXPECT_EQ(ensure(), LoginItemOutcome::written);
    EXPECT_EQ(lines_, std::vector<std::string>{"login item written"});
    EXPECT_EQ(tools_.calls(), "");
  }
}

TEST_F(MacLoginItemTest, AFolderThatCannotBeMadeIsLoggedAndTheStartGoesOn) {
  // A regular file at home/Library makes creating the LaunchAgents folder fail; ensure returns
  // failed with a single logged line instead of throwing.
  tmp_.write("home/Library", "a file where the folder should be");
  EXPECT_EQ(ensure(), LoginItemOutcome::failed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("login item not written: ", 0), 0u) << lines_[0];
}

// ---- Linux: an XDG autostart entry

TEST(AutostartEntry, ExecQuotesWhatItMustAndReadsBackTheSameArguments) {
  // Each expected line is the file text. A path with a space, a tab or a shell character is
  // double-quoted; inside the quotes, a double quote, a dollar sign, a backtick or a backslash
  // gets a backslash, and every backslash is then doubled again, so one backslash in the path
  // becomes four. A percent sign is doubled even when unquoted, and a tab is written as
  // backslash-t.
  struct Case {
    std::string program;
    std::string exec;  // the Exec line as written in the file
  } cases[] = {
      {"/usr/local/lib/corvida/orrery-app", "Exec=/usr/local/lib/corvida/orrery-app --background"},
      {"/opt/My Apps/orrery-app", "Exec=\"/opt/My Apps/orrery-app\" --background"},
      {"/home/ana/100%/orrery-app", "Exec=/home/ana/100%%/orrery-app --background"},
      {"/home/ana/\"q\" $HOME/a`b`\\c/orrery-app",
       "Exec=\"/home/ana/\\\\\"q\\\\\" \\\\$HOME/a\\\\`b\\\\`\\\\\\\\c/orrery-app\" --background"},
      {"/tmp/tab\there", "Exec=\"/tmp/tab\\there\" --background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::vector<std::string> args = {c.program, "--background"};
    const std::string entry = autostart_entry(args);
    // Matching with a newline on both sides demands the whole line, so extra text before or after
    // the arguments fails.
    EXPECT_NE(entry.find("\n" + c.exec + "\n"), std::string::npos) << entry;
    // Reading the written entry back must undo every level of quoting and return the original
    // argument list.
    EXPECT_EQ(desktop_entry_exec(entry), args);
  }
}

TEST(AutostartEntry, ExecIsReadFromTheMainGroupOnly) {
  // Spaces around the equals sign and CRLF line endings are accepted; localized keys such as
  // Exec[de], keys in other groups and keys before any group header are ignored, and nullopt means
  // the main group has no Exec.
  struct Case {
    std::string content;
    std::optional<std::vector<std::string>> args;
  } cases[] = {
      {"[Desktop Entry]\nName=x\nExec = /a/b --background\n",
       std::vector<std::string>{"/a/b", "--background"}},
      {"[Desktop Entry]\r\nExec=/a/b\r\n", std::vector<std::string>{"/a/b"}},
      {"[Desktop Entry]\nExec[de]=/de\nExec=/a\n", std::vector<std::string>{"/a"}},
      {"[Desktop Action x]\nExec=/other\n[Desktop Entry]\nName=x\n", std::nullopt},
      {"Exec=/outside/any/group\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(desktop_entry_exec(c.content), c.args);
  }
}

class LinuxLoginItemTest : public ::testing::Test {
 protected:
  LinuxLoginItemTest()
      : home_("HOME", tmp_.mkdir("home")), config_("XDG_CONFIG_HOME", std::nullopt) {
    // XDG_CONFIG_HOME is unset so the path falls back to HOME/.config; launchctl is faked here
    // too, so the test can show that Linux never runs it.
    tools_.add("launchctl", "log_call \"$0\" \"$@\"");
  }

  LoginItemOutcome ensure(const std::string& program) {
    auto item = make_login_item();
    return ensure_login_item(*item, program, "/unused/stderr.log",
                             [this](const std::string& m) { lines_.push_back(m); });
  }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv config_;
  FakeTools tools_;
  ScopedPlatform linux_{make_linux_platform()};
  std::vector<std::string> lines_;
};

TEST_F(LinuxLoginItemTest, WrittenWhenMissingLeftAloneThenTheOlderCopyRetired) {
  const std::string path = tmp_.sub("home/.config/autostart/studio.corvida.app.desktop");
  // The entry's path depends on HOME alone and is known before anything is written.
  EXPECT_EQ(make_login_item()->path(), path);

  EXPECT_EQ(ensure("/opt/old/orrery-app"), LoginItemOutcome::written);
  EXPECT_EQ(slurp(path), autostart_entry({"/opt/old/orrery-app", "--background"}));
  // The same program again finds identical content, so the entry is left alone and nothing is
  // logged.
  EXPECT_EQ(ensure("/opt/old/orrery-app"), LoginItemOutcome::left_alone);
  // A different program in the existing entry is retired and replaced; on Linux that means only a
  // log line and a rewritten file.
  EXPECT_EQ(ensure("/usr/lib/corvida/orrery-app"), LoginItemOutcome::written);
  EXPECT_EQ(slurp(path), autostart_entry({"/usr/lib/corvida/orrery-app", "--background"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"login item written",
                                              "retired the older CORVIDA (/opt/old/orrery-app)",
                                              "login item written"}));
  EXPECT_EQ(tools_.calls(), "");  // launchd is macOS's alone

  // An entry of this program that a user edited is put back.
  tmp_.write("home/.config/autostart/studio.corvida.app.desktop",
             autostart_entry({"/usr/lib/corvida/orrery-app", "--background"}) + "Hidden=true\n");
  // Content that differs in any way, here one appended line, is rewritten even though it names
  // this program, and nothing is retired.
  EXPECT_EQ(ensure("/usr/lib/corvida/orrery-app"), LoginItemOutcome::written);
  EXPECT_EQ(lines_.back(), "login item written");
  // Four lines: the three above plus this write, with no retirement line because the program did
  // not change.
  EXPECT_EQ(lines_.size(), 4u);
}

TEST_F(LinuxLoginItemTest, ConfigFolderFromTheEnvironmentWhenAbsolute) {
  {
    // An absolute XDG_CONFIG_HOME replaces HOME/.config; leaving the inner scope unsets it again,
    // as the fixture left it.
    ScopedEnv config("XDG_CONFIG_HOME", tmp_.sub("conf"));
    EXPECT_EQ(make_login_item()->path(), tmp_.sub("conf/autostart/studio.corvida.app.desktop"));
  }
  // A relative value is ignored, and the path falls back to HOME/.config.
  ScopedEnv relative("XDG_CONFIG_HOME", "conf");
  EXPECT_EQ(make_login_item()->path(),
            tmp_.sub("home/.config/autostart/studio.corvida.app.desktop"));
}

TEST(ShowFolder, RunsTheSystemsOpener) {
  FakeTools tools;
  // Both fakes log to the same calls file, so its lines show which opener ran and in what order.
  tools.add("open", "log_call \"$0\" \"$@\"");
  tools.add("xdg-open", "log_call \"$0\" \"$@\"");
  {
    ScopedPlatform mac(make_macos_platform(5));
    // Each platform is installed only inside its block, and the expected calls show show_folder
    // running the opener of whichever platform is current.
    EXPECT_TRUE(show_folder("/Users/ana/Library/Application Support/Orrery"));
  }
  {
    ScopedPlatform linux_platform(make_linux_platform());
    EXPECT_TRUE(show_folder("/home/ana/.orrery"));
  }
  EXPECT_EQ(tools.calls(),
            "open /Users/ana/Library/Application Support/Orrery\nxdg-open /home/ana/.orrery\n");
}

}  // namespace
}  // namespace orrery
