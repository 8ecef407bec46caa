// The desktop shell's logic without a toolkit: the tray item's texts and menu, the quit rule with a
// stand-in dialog, where the program runs from, the command line and the shell's log.
#include <gtest/gtest.h>

#include <regex>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/shell/instance.h"
#include "orrery/shell/shell.h"
#include "tests/idle_engine.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Every record built here is in "copy" mode with status "copying" and only the byte counts vary;
// the id defaults to "j" because the title and line cases never look at ids.
JobRecord job(std::int64_t done, std::int64_t total, const std::string& id = "j") {
  JobRecord j;
  j.id = id;
  j.mode = "copy";
  j.status = "copying";
  j.done_bytes = done;
  j.total_bytes = total;
  return j;
}

// The id is the kind plus "-1", so two drives of the same kind share an id; the line cases count
// drives by kind alone.
DriveRecord drive(const std::string& kind) {
  DriveRecord d;
  d.id = kind + "-1";
  d.kind = kind;
  return d;
}

TEST(StatusTexts, TitleFromTheRunningJobs) {
  // The last case divides big / 2 by big and expects " 50%", so the percentage must come out right
  // even where done times 100 would not fit in a signed 64-bit integer.
  const std::int64_t big = std::int64_t(9) << 60;  // 100 × this overflows 64 bits
  struct Case {
    std::vector<JobRecord> jobs;
    std::string title;
  } cases[] = {
      {{}, ""},
      {{job(0, 0)}, " 0%"},
      {{job(5, 0)}, " 0%"},  // no total yet: nothing to divide by
      {{job(459, 1000)}, " 45%"},
      {{job(999, 1000)}, " 99%"},  // truncated, never rounded up to a finished look
      {{job(1000, 1000)}, " 100%"},
      {{job(459, 1000), job(1, 2), job(0, 7)}, " 45% +2"},  // the first started counts
      {{job(0, 0), job(10, 10)}, " 0% +1"},
      {{job(big / 2, big)}, " 50%"},
  };
  // Only the first job's share is shown: three jobs with 459 of 1000 first give " 45%", and the
  // two others add " +2". An empty list gives an empty title, not " 0%".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(status_title(c.jobs), c.title);
  }
}

TEST(StatusTexts, LineFromDrivesCloudAndJobs) {
  const std::string dot = " \xc2\xb7 ";
  struct Case {
    std::vector<DriveRecord> drives;
    std::string sync;
    std::size_t running;
    std::string line;
  } cases[] = {
      {{drive("external"), drive("external")},
       "online",
       0,
       "2 drives plugged in" + dot + "cloud connected"},
      {{drive("external"), drive("card")},
       "sign in again",
       0,
       "1 drive plugged in" + dot + "cloud: sign in again"},
      {{drive("external")},
       "offline \xe2\x80\x94 will retry",
       3,
       "1 drive plugged in" + dot + "cloud: offline \xe2\x80\x94 will retry" + dot + "copying 3"},
      {{}, "online", 0, "0 drives plugged in" + dot + "cloud connected"},
      {{drive("card"), drive("card")},
       "online",
       1,
       "0 drives plugged in" + dot + "cloud connected" + dot + "copying 1"},
      {{drive("external"), drive("external"), drive("external")},
       "local only (no cloud set up)",
       0,
       "3 drives plugged in" + dot + "cloud: local only (no cloud set up)"},
  };
  // Per the cases, only drives of kind "external" are counted, so two "card" drives give 0. The
  // count reads "drive" for exactly 1 and "drives" otherwise, including 0. A sync text of "online"
  // becomes "cloud connected", while any other text follows "cloud: ". The copying part appears
  // only when the running count is above zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(status_line(c.drives, c.sync, c.running), c.line);
  }
}

// ---- A real agent with stand-ins for the copy engine and the cloud

class FakeEngine : public test::IdleCopyEngine {
 public:
  // busy is true exactly when records is non-empty, which is what the quit cases use to decide
  // whether a copy is running. active_records hands each record to the agent as JSON.
  bool busy() override { return !records.empty(); }
  std::vector<Json> active_records() override {
    std::vector<Json> out;
    for (const auto& r : records) out.push_back(r.to_json());
    return out;
  }

  std::vector<JobRecord> records;  // set before the agent is used
};

class FakeSync : public SyncComponent {
 public:
  bool enabled() override { return true; }
  Json _req(const std::string&, const std::string&, const std::optional<Json>&,
            const std::optional<std::string>&) override {
    // Every request to the cloud fails with a runtime error, and the other members return empty
    // values or do nothing, so no test here depends on a network.
    throw std::runtime_error("offline");
  }
  std::function<std::optional<std::vector<Json>>()> pull_drive_files(const std::string&) override {
    return [] { return std::nullopt; };
  }
  std::optional<std::string> fetch_thumb(const std::string&) override { return std::nullopt; }
  Json dedupe() override { return Json::object(); }
  void mark_everything_dirty() override {}
  bool has_loop() override { return false; }
  void retry_stuck() override {}
  void start() override {}
  void wake() override {}
  void stop() override {}
  // The status field's default text reaches the agent's status line after "cloud: ", as the
  // running-jobs test expects.
  Json status_json() override { return Json{{"enabled", true}, {"status", status}}; }

  std::string status = "offline \xe2\x80\x94 will retry";
};

class ShellAgentTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tmp_ already exists when home_ points ORRERY_HOME
  // at a folder inside it. An empty cloud_url and an empty volumes folder mean no drive is ever
  // found.
  ShellAgentTest() : home_("ORRERY_HOME", tmp_.sub("home")) {
    Json values = defaults();
    values["volumes_root"] = tmp_.mkdir("Volumes");
    values["cloud_url"] = "";
    settings_ = std::make_shared<Settings>(values, tmp_.sub("home/config.json"));
  }

  // Each call replaces agent_ with a new Agent whose engine holds the given records. engine_
  // points into that agent's engine and is only valid while agent_ keeps it alive.
  Agent& make(std::vector<JobRecord> running) {
    ComponentMakers m;
    m.engine = [this, running](Agent&) {
      auto e = std::make_shared<FakeEngine>();
      e->records = running;
      engine_ = e.get();
      return e;
    };
    m.sync = [](Agent&) { return std::make_shared<FakeSync>(); };
    agent_ = std::make_unique<Agent>(settings_, "", m);
    return *agent_;
  }

  TempDir tmp_;
  ScopedEnv home_;
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<Agent> agent_;
  FakeEngine* engine_ = nullptr;
};

TEST_F(ShellAgentTest, TextsFromTheAgentsRunningJobsAndCloudStatus) {
  // The title comes from job "a" alone (459 of 1000 gives 45%, plus 2 others). The line counts all
  // three jobs as copying, and it shows 0 drives because the volumes folder is empty.
  Agent& agent = make({job(459, 1000, "a"), job(0, 5, "b"), job(5, 5, "c")});
  const StatusTexts texts = status_texts(agent);
  EXPECT_EQ(texts.title, " 45% +2");
  EXPECT_EQ(
      texts.line,
      "0 drives plugged in \xc2\xb7 cloud: offline \xe2\x80\x94 will retry \xc2\xb7 copying 3");
}

TEST_F(ShellAgentTest, QuitAsksOnlyWhileACopyRunsAndGoesAheadUnlessToldToKeepRunning) {
  struct Case {
    const char* name;
    bool copying;
    std::optional<QuitAnswer> answer;  // nullopt: the dialog throws
    bool asked, quits;
  } cases[] = {
      {"no copy", false, QuitAnswer::keep_running, false, true},
      {"keep running", true, QuitAnswer::keep_running, true, false},
      {"quit anyway", true, QuitAnswer::quit_anyway, true, true},
      {"dialog not shown", true, QuitAnswer::not_shown, true, true},
      {"dialog failed", true, std::nullopt, true, true},
  };
  // Each case gets a fresh agent, and agent_ is reset at its end, so one case's stop flag or
  // running copy cannot carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent& agent = make(c.copying ? std::vector<JobRecord>{job(1, 2)} : std::vector<JobRecord>{});
    ShellState state;
    state.agent = &agent;
    int asked = 0;
    const QuitDialog dialog = [&]() -> QuitAnswer {
      ++asked;
      if (!c.answer) throw std::runtime_error("no display");
      return *c.answer;
    };
    // The dialog is consulted only while a copy runs. Only an explicit keep_running stops the
    // quit; quit_anyway, not_shown and a throwing dialog all go ahead.
    EXPECT_EQ(do_quit(state, dialog), c.quits);
    EXPECT_EQ(asked, c.asked ? 1 : 0);
    EXPECT_EQ(state.quitting.load(), c.quits);
    EXPECT_EQ(agent.stop.is_set(), c.quits);  // the agent was shut down exactly when quitting
    agent_.reset();
  }
}

TEST_F(ShellAgentTest, ATerminationRequestAfterAConfirmedQuitIsGrantedWithoutAsking) {
  Agent& agent = make({job(1, 2)});
  ShellState state;
  state.agent = &agent;
  int asked = 0;
  const QuitDialog keep = [&] {
    ++asked;
    return QuitAnswer::keep_running;
  };
  EXPECT_FALSE(should_terminate(state, keep));  // a copy runs and the user keeps it running
  EXPECT_EQ(asked, 1);
  // Setting quitting directly marks a quit as already confirmed. should_terminate then grants the
  // request without calling the dialog, so asked stays at 1 even though the copy still runs.
  state.quitting = true;
  EXPECT_TRUE(should_terminate(state, keep));
  EXPECT_EQ(asked, 1);
}

TEST(QuitRule, WithoutAnAgentNothingIsAsked) {
  ShellState state;
  // With no agent set there is no copy to ask about, so do_quit quits and sets quitting even
  // though this dialog would answer keep_running.
  EXPECT_TRUE(do_quit(state, [] { return QuitAnswer::keep_running; }));
  EXPECT_TRUE(state.quitting);
}

// ---- The menu

TEST(TrayMenu, EntriesInOrderWithTheirActionsAndKeys) {
  const std::vector<MenuEntry> menu = tray_menu();
  // The size is asserted first so that the index loop below cannot read past either the menu or
  // the seven expected rows.
  ASSERT_EQ(menu.size(), 7u);
  struct Want {
    const char* title;
    MenuAction action;
    const char* key;
    bool separator, status;
  } want[] = {
      {"Open CORVIDA", MenuAction::open, "o", false, false},
      {"", MenuAction::none, "", true, false},
      {"Starting\xe2\x80\xa6", MenuAction::none, "", false, true},
      {"Scan all drives again", MenuAction::rescan, "", false, false},
      {"Open data folder", MenuAction::folder, "", false, false},
      {"", MenuAction::none, "", true, false},
      {"Quit CORVIDA", MenuAction::quit, "q", false, false},
  };
  // Only the open and quit entries carry keys ("o" and "q"). Separators have empty titles and no
  // action, and exactly one entry is marked as the status line.
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].title, want[i].title);
    EXPECT_EQ(menu[i].action, want[i].action);
    EXPECT_EQ(menu[i].key, want[i].key);
    EXPECT_EQ(menu[i].separator, want[i].separator);
    EXPECT_EQ(menu[i].status_line, want[i].status);
  }
}

// ---- Where the program runs from

TEST(Location, BundleResourcesAndWhetherALoginItemIsWanted) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
    std::string resources;
    bool mac_login_item;
  } cases[] = {
      {"/Applications/CORVIDA.app/Contents/MacOS/orrery_mac", "/Applications/CORVIDA.app",
       "/Applications/CORVIDA.app/Contents/Resources", true},
      {"/Users/ana/Apps/Old Copy.app/Contents/MacOS/orrery_mac", "/Users/ana/Apps/Old Copy.app",
       "/Users/ana/Apps/Old Copy.app/Contents/Resources", true},
      {"/usr/local/lib/corvida/orrery-app", std::nullopt, "/usr/local/lib/corvida", false},
      // Not a bundle: the folder does not end with ".app".
      {"/opt/Tools/Contents/MacOS/orrery_mac", std::nullopt, "/opt/Tools/Contents/MacOS", false},
      // Three pieces: a bundle inside a bundle's program folder is not ours to name.
      {"/A.app/Contents/MacOS/B.app/Contents/MacOS/x", std::nullopt,
       "/A.app/Contents/MacOS/B.app/Contents/MacOS", false},
      {"/Contents/MacOS/x", std::nullopt, "/Contents/MacOS", false},
  };
  // Per the cases, bundle_path names a bundle only when the executable sits in Contents/MacOS
  // under a folder ending in ".app", and that folder is not itself inside another bundle's program
  // folder. resource_dir is then the bundle's Contents/Resources, and otherwise the executable's
  // own folder. On macOS a login item is wanted only when running from a bundle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(bundle_path(c.exe), c.bundle);
    EXPECT_EQ(resource_dir(c.exe), c.resources);
    EXPECT_EQ(wants_login_item(true, c.exe), c.mac_login_item);
    EXPECT_TRUE(wants_login_item(false, c.exe));  // on Linux the desktop program always is
  }
}

// ---- The command line

TEST(CommandLineTest, OwnFlagsAnywhereHelpVersionAndRefusals) {
  const std::vector<std::string> app = {"--background"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> known;
    std::vector<std::string> flags;
    bool help, version;
    std::optional<std::string> error;
  } cases[] = {
      {{}, app, {}, false, false, std::nullopt},
      {{"--background"}, app, {"--background"}, false, false, std::nullopt},
      {{"--version", "--background"}, app, {"--background"}, false, true, std::nullopt},
      {{"-h"}, app, {}, true, false, std::nullopt},
      {{"--help", "--no-menubar"}, {"--no-menubar"}, {"--no-menubar"}, true, false, std::nullopt},
      {{"--no-menubar"},
       app,
       {},
       false,
       false,
       "prog: unknown option \"--no-menubar\". Run \"prog --help\" to see its options."},
      {{"--background", "later", "--x"},
       app,
       {"--background"},
       false,
       false,
       "prog takes no arguments besides its options (\"later\" given). Run \"prog --help\" to "
       "see its options."},
  };
  // Known flags are kept in the order given. -h and --help set help. --version sets version but is
  // not listed among the flags. An unknown option is refused by name. A bare argument is refused
  // by naming the first one, as "later" is here, and the "--x" after it goes unreported while the
  // earlier --background is still kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const CommandLine cl = parse_command_line("prog", c.args, c.known);
    EXPECT_EQ(cl.flags, c.flags);
    EXPECT_EQ(cl.help, c.help);
    EXPECT_EQ(cl.version, c.version);
    EXPECT_EQ(cl.error, c.error);
  }
}

// ---- Small pieces of the start-up

TEST(StartUp, PortWaitEndsAtOnceWhenKnownAndFallsBackToTheSetting) {
  std::atomic<int> port{8771};
  // A port that is already set is returned at once despite the long wait. With the port still 0
  // and no wait, the setting's 8770 is used. The panel address is then built from whichever port
  // resulted.
  EXPECT_EQ(await_port(port, 100, 8770), 8771);
  port = 0;
  EXPECT_EQ(await_port(port, 0, 8770), 8770);
  EXPECT_EQ(panel_address(8771), "http://127.0.0.1:8771/");
}

TEST(StartUp, AlreadyRunningNamesTheProcessAndItsPanel) {
  TempDir dir;
  InstanceHolder holder{4242, "app"};
  EXPECT_EQ(already_running_message(dir.path(), holder),
            "CORVIDA is already running for the data folder " + dir.path() + " (process 4242).");
  // A readable port.txt in the data folder adds the control panel address. Unreadable content such
  // as "garbage" drops that part, and a default holder also drops the process part.
  dir.write("port.txt", "8772");
  EXPECT_EQ(already_running_message(dir.path(), holder),
            "CORVIDA is already running for the data folder " + dir.path() +
                " (process 4242); its control panel is at http://127.0.0.1:8772/.");
  dir.write("port.txt", "garbage");
  EXPECT_EQ(already_running_message(dir.path(), InstanceHolder{}),
            "CORVIDA is already running for the data folder " + dir.path() + ".");
}

TEST(AppLogTest, AppendsTimedLinesAndIgnoresFailures) {
  TempDir dir;
  AppLog log(dir.sub("app.log"));
  log.log("login item written");
  log.log("show failed: no display");
  const std::string text = test::slurp(dir.sub("app.log"));
  // The regex requires each message on its own line, prefixed by a date and a time to the second,
  // in the order logged.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d login "
                                                "item written\n"
                                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d show "
                                                "failed: no display\n")))
      << text;
  // A log whose folder is missing neither throws nor creates the folder, so a failure to write is
  // silently dropped.
  AppLog nowhere(dir.sub("missing/folder/app.log"));
  nowhere.log("lost");  // no throw, nothing written
  EXPECT_FALSE(path_exists(dir.sub("missing")));
}

}  // namespace
}  // namespace orrery
