// The sync loop's turns against the stand-in over real HTTP, with the clock injected: the scale
// walk, single mode, refusals, an unreachable or silent service, the thumbnail and label passes,
// the connection check, and the running thread woken early.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "orrery/sync/sync.h"
#include "tests/sync_fixture.h"

namespace orrery {
namespace {

constexpr const char* kPush = "/api/agent/push";
constexpr const char* kThumb = "/api/agent/thumb";
constexpr const char* kCpu = "Error 1102: Worker exceeded CPU time limit.";

// Thumbnails in a folder, the way the thumbnail maker lays them out.
class FolderThumbs : public ThumbsComponent {
 public:
  explicit FolderThumbs(std::string root) : root_(std::move(root)) {}
  void start() override {}
  void stop() override {}
  void queue_file(const std::string&, const std::string&, std::optional<std::int64_t>,
                  int) override {}
  void queue_drive(const DriveRecord&) override {}
  std::string path_for(const std::string& key) const override {
    // Keys must be exactly 40 characters. The first two become a subfolder, so a key of forty 'a's
    // maps to root/aa/<key>.jpg. This is the layout the thumbnail test writes its files into.
    if (key.size() != 40) throw std::invalid_argument("not a thumbnail key");
    return root_ + "/" + key.substr(0, 2) + "/" + key + ".jpg";
  }
  std::optional<std::string> make(const std::string&, const std::optional<std::string>&,
                                  std::optional<std::int64_t>, double) override {
    // This maker never produces a thumbnail; the upload pass only needs path_for to find files
    // that already exist.
    return std::nullopt;
  }

 private:
  std::string root_;
};

// Just enough agent for the thumbnail pass: a log and a thumbnail maker.
class Services : public AgentServices {
 public:
  // machine_id, machine_name and operator_name hand these back. lines collects what the client
  // logs through the agent, which the thumbnail test counts, and maker is what thumbs() returns.
  std::string id = "machine-1", name = "Studio Mac";
  std::vector<std::string> lines;
  std::shared_ptr<ThumbsComponent> maker;

  const std::string& machine_id() const override { return id; }
  const std::string& machine_name() const override { return name; }
  const std::string& operator_name() const override { return name; }
  void log(std::string_view m) override { lines.emplace_back(m); }
  std::string drive_name(const DriveRecord& d) override { return d.volume_name; }
  Snapshot volumes_snapshot() override { return {}; }
  void request_index(const std::string&) override {}
  void ignore_path(const std::string&, bool) override {}
  std::shared_ptr<ThumbsComponent> thumbs() override { return maker; }
  std::shared_ptr<CopyComponent> engine() override { return nullptr; }
};

class SyncLoop : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // Every turn in these tests then reads the hand-driven clock instead of real time, and its log
    // lands in lines.
    use(*sync);
  }
  void use(CloudSync& s) {
    // Both lambdas capture the fixture, so a CloudSync using them must be destroyed before the
    // fixture is; the thread test's final reset keeps that order.
    s.set_clock([this] { return clock; });
    s.set_log([this](std::string_view l) { lines.emplace_back(l); });
  }
  void events(int n, const std::string& prefix = "e") {
    // Each mount event adds one outbox row, as the outage test's count of 3 after events(3) shows.
    for (int i = 0; i < n; ++i) db->event("mount", prefix + std::to_string(i));
  }
  std::size_t logged(const std::string& start) {
    std::size_t n = 0;
    // rfind at position 0 is a prefix test, and the bool adds 0 or 1 to the count.
    for (const auto& l : lines) n += l.rfind(start, 0) == 0;
    return n;
  }
  std::int64_t outbox() { return db->one("SELECT COUNT(*) AS n FROM outbox")->at("n"); }

  // Seconds that tests move forward by hand: 120 for the label pull, 3599 and then 1 more for the
  // thumbnail back-off.
  double clock = 1.7e9;
  std::vector<std::string> lines;
};

TEST_F(SyncLoop, HeavyRefusalsWalkTheScaleDownIntoSingleModeAndBackUp) {
  events(40);
  cloud.fail_next(kPush, 503, kCpu, 6);
  // Each heavy refusal halves the scale: 1 → 0.5 → 0.25 → 0.125 → 0.0625. The fifth halving would
  // give 0.03125, but the scale stops at the 0.04 floor. None of these turns sets an error or
  // leaves "online".
  const double down[] = {0.5, 0.25, 0.125, 0.0625, 0.04};
  for (double want : down) {
    auto w = sync->turn();
    EXPECT_DOUBLE_EQ(sync->scale, want);
    EXPECT_EQ(w.wait, 3);
    EXPECT_EQ(sync->status(), "online");
    EXPECT_EQ(sync->last_error(), std::nullopt);
  }
  EXPECT_EQ(lines.back(),
            "cloud said the upload was too big (503); sending smaller batches (x0.04)");
  // A heavy refusal that arrives while already at the floor switches to single mode with a
  // 2-second wait.
  auto w = sync->turn();  // the sixth, at 0.04
  EXPECT_TRUE(sync->single);
  EXPECT_EQ(w.wait, 2);
  EXPECT_EQ(lines.back(), "cloud still refusing small uploads; sending one item at a time");

  // A heavy refusal in single mode keeps the scale and says so.
  cloud.fail_next(kPush, 500, "exceeded memory", 1);
  // The seventh queued refusal meets single mode, so the scale cannot drop further and stays at
  // 0.04.
  sync->turn();
  EXPECT_DOUBLE_EQ(sync->scale, 0.04);
  EXPECT_EQ(lines.back(),
            "cloud said the upload was too big (500); sending smaller batches (x0.04)");

  // Each successful single-item turn sends one event and grows the scale by 1.2. On the twelfth it
  // is 0.04 × 1.2^12 ≈ 0.357, and single mode ends.
  for (int turn = 1; turn <= 12; ++turn) {
    auto t = sync->turn();
    EXPECT_EQ(t.pause, 0.5) << turn;  // sent and more waits
    EXPECT_EQ(cloud.pushes().back()["events"].size(), 1u) << turn;
    EXPECT_EQ(sync->single, turn < 12) << turn;
  }
  EXPECT_NEAR(sync->scale, 0.04 * std::pow(1.2, 12), 1e-9);
  // Six more growths would give about 0.357 × 2.99 ≈ 1.07. The scale is capped at 1.0, and the
  // remaining events drain.
  for (int turn = 13; turn <= 18; ++turn) sync->turn();
  EXPECT_DOUBLE_EQ(sync->scale, 1.0);
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(cloud.events().size(), 40u);
}

TEST_F(SyncLoop, AnEnvelopeOverTheHostsLimitsShrinksUntilItFits) {
  // The host takes less than the full budget: each refused envelope is halved until one fits.
  cloud.set_limits({30, 40000});
  // 300 drive rows, each carrying 900 characters of notes, make every full-scale envelope large.
  for (int i = 0; i < 300; ++i)
    db->enqueue("drives", "d" + std::to_string(i),
                Json{{"id", "d" + std::to_string(i)}, {"notes", std::string(900, 'n')}});
  // The turn count is bounded so that an outbox that never drains fails the test instead of
  // hanging it.
  for (int turn = 0; turn < 200 && outbox() > 0; ++turn) sync->turn();
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(cloud.drives().size(), 300u);
  // Refused at x1, x0.5 and x0.25 before the first fit; growing back meets the limit again.
  EXPECT_GE(cloud.over_limit(), 3);
  EXPECT_EQ(logged("cloud said the upload was too big (500)"),
            static_cast<std::size_t>(cloud.over_limit()));
}

TEST_F(SyncLoop, OrdinaryRefusalsSetStatusErrorAndWaitHalfAMinute) {
  struct Case {
    int status;
    const char* body;
    const char* status_text;
    const char* error;
    double wait;
  } cases[] = {
      {413, "Payload rejected", "error", "HTTP 413: Payload rejected", 30},
      {502, "upstream limit", "error", "HTTP 502: upstream limit", 30},  // 502 is never heavy
      {400, "{\"error\": \"bad\"}", "error", "HTTP 400: {\"error\": \"bad\"}", 30},
      {500, "error code: 1101", "online", nullptr, 3},  // heavy
      {401, "{\"error\": \"Not signed in.\"}", "sign in again",
       "This computer needs to sign in to CORVIDA again (Settings \xe2\x86\x92 Account).", 60},
  };
  // Each case queues one event and one refusal. The following turn succeeds, which shows a single
  // success restores "online" and clears the status.
  for (const auto& c : cases) {
    events(1);
    cloud.fail_next(kPush, c.status, c.body, 1);
    auto w = sync->turn();
    EXPECT_EQ(sync->status(), c.status_text) << c.status;
    EXPECT_EQ(sync->last_error(), c.error ? std::optional<std::string>(c.error) : std::nullopt)
        << c.status;
    EXPECT_EQ(w.wait, c.wait) << c.status;
    EXPECT_FALSE(w.skip_pause);
    sync->turn();  // goes through
    EXPECT_EQ(sync->status(), "online");
  }
  // Only the 413 case logs this text; the other cases' error lines differ.
  EXPECT_EQ(logged("sync error HTTP 413: Payload rejected"), 1u);

  events(1);
  // A 520 is not a heavy status, even with worker-error text in its body. The status becomes
  // "error", and last_error gets an explanation appended.
  cloud.fail_next(kPush, 520, "Error 1101 worker threw", 1);
  sync->turn();
  EXPECT_EQ(sync->status(), "error");
  EXPECT_EQ(*sync->last_error(),
            "HTTP 520: Error 1101 worker threw \xe2\x80\x94 the cloud ran out of its free-plan "
            "time for one request. CORVIDA keeps retrying with smaller pieces; nothing is lost.");
}

TEST_F(SyncLoop, UnreachableOrSilentServiceIsOfflineAndRecovers) {
  events(3);
  cloud.set_unreachable(true);
  // An unreachable service keeps every queued row and waits 20 seconds before the next try.
  auto w = sync->turn();
  EXPECT_EQ(sync->status(), "offline \xe2\x80\x94 will retry");
  ASSERT_TRUE(sync->last_error());
  EXPECT_NE(sync->last_error()->find(": "), std::string::npos);
  EXPECT_EQ(w.wait, 20);
  EXPECT_EQ(outbox(), 3);

  cloud.set_unreachable(false);
  sync->turn();
  EXPECT_EQ(sync->status(), "online");
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(cloud.events().size(), 3u);

  events(1, "late");
  // With the push delayed by 30 and the timeout set to 1, the request times out. That turn is
  // reported the same way as an unreachable service.
  sync->set_timeout(1);
  cloud.set_delay(kPush, 30);
  sync->turn();
  EXPECT_EQ(sync->status(), "offline \xe2\x80\x94 will retry");
  EXPECT_EQ(outbox(), 1);  // nothing is lost; what the cloud may have kept is keyed
  cloud.set_delay(kPush, 0);
  sync->turn();
  EXPECT_EQ(outbox(), 0);
}

TEST_F(SyncLoop, OneRecordRefusedForeverIsSetAsideAndTheRestGoesOn) {
  events(30);
  db->event("mount", "poison");
  events(10, "after");
  cloud.refuse_record("events", "message", "poison");
  for (int turn = 0; turn < 100 && outbox() > 0; ++turn) sync->turn();
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(sync->stuck(), 1);
  EXPECT_EQ(cloud.events().size(), 40u);
  auto stuck = db->q("SELECT b, reason FROM cloud_stuck");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0]["reason"], "HTTP 500: error code: 1101\nError 1101: Worker threw exception");
  EXPECT_EQ(sync->status_json()["stuck"], 1);
}

TEST_F(SyncLoop, PausesFollowWhatIsLeftAndTheCopies) {
  bool copying = false;
  sync->set_busy_probe([&] { return copying; });
  // 40 events at 28 a turn: the first turn leaves 12, so the pause is short; the second sends
  // those 12, so the pause is long.
  sync->scale = 0.04;  // 2 statements: 28 events a turn
  events(40);
  EXPECT_EQ(sync->turn().pause, 0.5);  // sent, more waits
  EXPECT_EQ(sync->turn().pause, 5);    // sent the rest
  EXPECT_EQ(sync->turn().pause, 5);    // idle
  copying = true;
  // With a copy running, even an idle turn takes the short pause.
  EXPECT_EQ(sync->turn().pause, 0.5);
}

TEST_F(SyncLoop, NotSignedInIsLocalOnly) {
  cfg->update({{"cloud_token", ""}});
  // An empty token stops the turn before any request, with a 10-second wait and no pause.
  auto w = sync->turn();
  EXPECT_EQ(sync->status(), "local only (no cloud set up)");
  EXPECT_EQ(w.wait, 10);
  EXPECT_TRUE(w.skip_pause);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SyncLoop, LabelsArePulledOnTheFirstTurnAndEveryTwoMinutes) {
  DriveRecord d;
  d.id = "drv";
  d.volume_name = "drv";
  d.kind = "external";
  db->upsert_drive(d);
  cloud.put_label(Json{{"id", "drv"}, {"label", "Archive 1"}, {"location", "Shelf"}});
  sync->turn();
  EXPECT_EQ(db->drive("drv")->label, "Archive 1");
  clock += 120;
  // At exactly 120 seconds after the first pull, no new pull happens. The extra second below is
  // needed, so the interval must be exceeded, not just reached.
  sync->turn();
  EXPECT_EQ(cloud.requests("/api/agent/labels").size(), 1u);
  clock += 1;
  cloud.fail_next("/api/agent/labels", 500, "down");
  sync->turn();
  EXPECT_EQ(cloud.requests("/api/agent/labels").size(), 2u);
  EXPECT_EQ(logged("label refresh skipped: HTTP Error 500"), 1u);
  EXPECT_EQ(sync->status(), "online");  // a failed pull leaves the turn a success
}

TEST_F(SyncLoop, ThumbnailsGoWhenIdleAndStopForAnHourOn404) {
  Services agent;
  agent.maker = std::make_shared<FolderThumbs>(tmp.sub("thumbs"));
  CloudSync s(*db, cfg, &agent);
  s.set_identity("machine-1", "Studio Mac");
  s.set_clock([this] { return clock; });
  auto key = [](char c) { return std::string(40, c); };
  for (char c : std::string("abcde")) {
    std::string k = key(c);
    tmp.write("thumbs/" + k.substr(0, 2) + "/" + k + ".jpg", "jpeg " + k);
    db->queue_thumb_upload(k);
  }
  db->queue_thumb_upload(key('f'));  // no file: dropped

  cloud.fail_next(kThumb, 500, "busy", 1);
  // Uploads go in queue order. The single 500 hits 'a', which stays queued with one failure; b to
  // e are sent; 'f' has no file and is dropped.
  EXPECT_EQ(s.push_thumbs(), 4);
  EXPECT_EQ(cloud.thumb(key('b')), "jpeg " + key('b'));
  auto left = db->thumb_uploads(10);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (std::pair<std::string, std::int64_t>{key('a'), 1}));

  // Four more failures drop it: five in all.
  cloud.fail_next(kThumb, 500, "busy", 4);
  // 'a' fails on each of these four passes. After its fifth failure in all, it is removed from the
  // queue.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.push_thumbs(), 0);
  EXPECT_TRUE(db->thumb_uploads(10).empty());

  db->queue_thumb_upload(key('b'));
  db->queue_thumb_upload(key('c'));
  cloud.fail_next(kThumb, 404, "not found", 1);
  // A 404 stops the pass and logs one line through the agent. Both b and c stay queued.
  EXPECT_EQ(s.push_thumbs(), 0);
  EXPECT_EQ(agent.lines.size(), 1u);
  // One second short of an hour, the back-off still holds, and no thumbnail request is made.
  clock += 3599;
  std::size_t asked = cloud.requests(kThumb).size();
  EXPECT_EQ(s.push_thumbs(), 0);
  EXPECT_EQ(cloud.requests(kThumb).size(), asked);
  clock += 1;
  // At a full hour, the pass resumes and sends both b and c.
  EXPECT_EQ(s.push_thumbs(), 2);

  db->queue_thumb_upload(key('d'));
  cloud.fail_next(kThumb, 402, "pay", 1);
  EXPECT_EQ(s.push_thumbs(), 0);
  EXPECT_EQ(db->thumb_uploads(10).size(), 1u);  // left as it was
  // With uploads turned off in settings, the pass sends nothing.
  cfg->update({{"thumbs_upload", false}});
  EXPECT_EQ(s.push_thumbs(), 0);
}

TEST_F(SyncLoop, ConnectionCheckExplainsRefusals) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {404, "HTTP 404 (the CORVIDA service could not be found at this address): nope"},
      {401, "HTTP 401 (this computer needs to sign in again): nope"},
      {500, "HTTP 500: nope"},
  };
  for (const auto& c : cases) {
    cloud.fail_next("/api/agent/ping", c.status, "nope");
    auto [ok, message] = sync->test();
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, c.want);
  }
  sync->push_once();  // a heartbeat: the next turn would send none
  auto [ok, message] = sync->test();
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Connected. Uploading now.");
  std::size_t pushes = cloud.pushes().size();
  sync->push_once();
  // An explicit push_once still sends right after another one.
  EXPECT_EQ(cloud.pushes().size(), pushes + 1);

  // The .invalid top-level name is reserved and never resolves, so the check fails at name lookup.
  cfg->update({{"cloud_url", "http://no-such-host.invalid"}});
  auto [ok2, m2] = sync->test();
  EXPECT_FALSE(ok2);
  EXPECT_NE(m2.find("(check the address spelling and the internet connection)"), std::string::npos)
      << m2;
}

TEST_F(SyncLoop, TheThreadRunsTurnsAndWakeCutsItsWaitsShort) {
  cloud.fail_next(kPush, 400, "bad", 1);  // the first turn then waits 30 seconds
  events(1);
  sync->start();
  // The first turn's 400 puts the loop into a 30-second wait. The wake below must cut that short,
  // or the 10-second wait for the second event would time out.
  ASSERT_TRUE(test::wait_for([&] { return sync->status() == "error"; }));
  events(1, "second");
  sync->wake();
  ASSERT_TRUE(test::wait_for([&] { return cloud.events().size() == 2; }, std::chrono::seconds(10)));
  ASSERT_TRUE(test::wait_for([&] { return sync->status() == "online"; }));
  EXPECT_TRUE(sync->last_ok());
  auto s = sync->status_json();
  EXPECT_EQ(s["status"], "online");
  EXPECT_EQ(s["last_error"], nullptr);
  sync.reset();  // joins the thread before the clock and log it uses go
}

}  // namespace
}  // namespace orrery
