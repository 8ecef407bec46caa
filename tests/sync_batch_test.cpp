// Upload batching against the stand-in over real HTTP: the budget, the outbox and folder passes,
// split folders, part removals, the heartbeat, single mode and setting items aside.
#include <gtest/gtest.h>

#include <cstdio>

#include "orrery/sync/sync.h"
#include "tests/sync_fixture.h"

namespace orrery {
namespace {

using Budget = CloudSync::Budget;

TEST(SyncBudget, ScaleGivesStatementsAndBytes) {
  struct Case {
    double scale;
    int statements;
    std::int64_t bytes;
  } cases[] = {{1.0, 29, 300000},  {0.5, 14, 150000}, {0.125, 3, 37500},
               {0.0625, 2, 20000}, {0.04, 2, 20000},  {0.357, 10, 107100}};
  for (const auto& c : cases) {
    Budget b = Budget::for_scale(c.scale);
    EXPECT_EQ(b.statements, c.statements) << c.scale;
    EXPECT_EQ(b.bytes, c.bytes) << c.scale;
  }
}

TEST(SyncBudget, EachStartedGroupCostsAStatement) {
  struct Case {
    const char* key;
    std::int64_t have, n, cost;
  } cases[] = {{"events", 0, 1, 1},       {"events", 1, 13, 0},      {"events", 14, 1, 1},
               {"drive_info", 5, 1, 1},   {"folders", 12, 3, 1},     {"folders", 0, 28, 2},
               {"folders_del", 32, 1, 0}, {"folders_del", 33, 1, 1}, {"jobs", 3, 2, 1},
               {"drives_del", 0, 3, 1},   {"unknown_kind", 2, 1, 1}};
  for (const auto& c : cases) {
    Budget b = Budget::for_scale(1.0);
    if (c.have) b.counts[c.key] = c.have;
    EXPECT_EQ(b.cost(c.key, c.n), c.cost) << c.key << " " << c.have << "+" << c.n;
  }
}

TEST(SyncBudget, TakeAcceptsAnExactFitAndRefusesWithoutChange) {
  Budget b = Budget::for_scale(0.04);  // 2 statements, 20000 bytes
  EXPECT_TRUE(b.take("events", 1, 19000));
  EXPECT_FALSE(b.take("drives", 1, 1001));  // one byte too many
  EXPECT_EQ(b.bytes, 1000);
  EXPECT_EQ(b.statements, 1);
  EXPECT_EQ(b.counts.count("drives"), 0u);
  EXPECT_TRUE(b.take("drives", 1, 1000));  // exactly what is left
  EXPECT_EQ(b.bytes, 0);
  EXPECT_FALSE(b.take("jobs", 1, 0));    // no statement left
  EXPECT_TRUE(b.take("events", 13, 0));  // still inside the started group
}

class SyncBatch : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    sync->set_clock([this] { return clock; });
    sync->set_log([this](std::string_view l) { lines.emplace_back(l); });
  }

  // `n` files of `name_len`-character names in one folder; each listing line is name_len + 13.
  void files(const std::string& drive, const std::string& folder, int n, int name_len = 20) {
    auto tx = db->write();
    for (int i = 0; i < n; ++i) {
      char num[16];
      std::snprintf(num, sizeof num, "%06d", i);
      std::string name = std::string(static_cast<std::size_t>(name_len - 6), 'f') + num;
      db->put_file(drive, folder.empty() ? name : folder + "/" + name, 1000, 1600000000.0);
    }
  }
  void event(const std::string& message) { db->event("mount", message); }
  std::int64_t count(const char* table) {
    return db->one(std::string("SELECT COUNT(*) AS n FROM ") + table)->at("n").get<std::int64_t>();
  }
  static std::vector<std::string> keys(const Json& env) {
    std::vector<std::string> out;
    for (auto it = env.begin(); it != env.end(); ++it) out.push_back(it.key());
    return out;
  }

  double clock = 1.7e9;
  std::vector<std::string> lines;
};

TEST_F(SyncBatch, OutboxPassKeepsKindOrderAndGoesOnPastARefusedKind) {
  for (int i = 0; i < 20; ++i) event("event " + std::to_string(i));
  db->enqueue("drives", "big", Json{{"id", "big"}, {"notes", std::string(25000, 'x')}});
  db->enqueue("copy_jobs", "j1", Json{{"id", "j1"}});
  db->enqueue("drives_del", "old", Json{{"id", "old"}});
  db->enqueue("other_kind", "k", Json{{"id", "k"}});

  sync->scale = 0.04;  // 20000 bytes: the big drive record cannot fit
  auto env = sync->build_payload(false);
  // 2 statements: drives_del takes one, jobs the other; no event fits any more.
  EXPECT_EQ(keys(env.body), (std::vector<std::string>{"machine", "drives_del", "jobs"}));

  sync->scale = 1.0;
  env = sync->build_payload(false);
  EXPECT_EQ(keys(env.body),
            (std::vector<std::string>{"machine", "drives_del", "drives", "jobs", "events"}));
  EXPECT_EQ(env.body["events"].size(), 20u);
  EXPECT_EQ(env.done_outbox.size(), 23u);  // the item of another kind is not read
  EXPECT_EQ(env.body["machine"]["id"], "machine-1");
}

TEST_F(SyncBatch, FolderPassTakesWholeFoldersSplitsOnlyWhenAlone) {
  // Listing lines of 36 characters: a 500-file row is 500*36-1+120 = 18119 bytes.
  files("d1", "A", 10);    // small
  files("d1", "B", 1500);  // three full rows, 49857 bytes
  sync->scale = 0.125;     // 3 statements, 37500 bytes

  auto env = sync->build_payload();
  ASSERT_EQ(env.done_folders.size(), 1u);  // A whole; B waits, as rows are already in
  EXPECT_EQ(env.done_folders[0].folder, "A");
  EXPECT_TRUE(sync->push_once());  // sends the same: A goes, its mark is cleared
  EXPECT_EQ(count("cloud_dirty"), 1);

  // B alone is too big: it goes in parts, two rows, then the last.
  std::vector<std::int64_t> sent;
  for (int turn = 0; turn < 2; ++turn) {
    auto part = sync->build_payload();
    ASSERT_EQ(part.done_folders.size(), 1u);
    sent.push_back(static_cast<std::int64_t>(part.body["folders"].size()));
    ASSERT_TRUE(sync->push_once());
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(count("cloud_dirty"), 0);
  EXPECT_EQ(db->cloud_parts("d1", "B"), 3);
  EXPECT_EQ(cloud.folders("d1").size(), 4u);
  EXPECT_EQ(cloud.files("d1").size(), 1510u);
}

TEST_F(SyncBatch, ARowBiggerThanTheBudgetGoesAloneOrWaits) {
  files("d1", "big", 500, 60);  // one row of 37999 + 120 bytes, over 20000
  sync->scale = 0.04;
  auto env = sync->build_payload();
  ASSERT_EQ(env.body["folders"].size(), 1u);
  EXPECT_TRUE(env.done_folders[0].complete);

  event("first");
  env = sync->build_payload();
  EXPECT_FALSE(env.body.contains("folders"));  // an outbox item was taken: it waits
  EXPECT_EQ(env.done_outbox.size(), 1u);
}

TEST_F(SyncBatch, ShrunkAndEmptiedFoldersRemoveTheirParts) {
  struct Case {
    int files;
    std::int64_t cloud_parts;  // what the cloud held (0: no entry)
    bool del;
    std::int64_t from_part;
    std::size_t rows;
    std::int64_t parts_after;
  } cases[] = {
      {501, 3, true, 2, 2, 2},  // 3 rows to 2
      {10, 3, true, 1, 1, 1},   // 3 rows to 1
      {0, 2, true, 0, 0, 0},    // all gone: no rows, entry forgotten
      {0, 0, false, 0, 0, 0},   // all gone, never sent: an empty list still counts
      {10, 1, false, 0, 1, 1},  // unchanged count
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string drive = "d" + std::to_string(n++);
    files(drive, "F", c.files);
    if (c.files == 0) db->mark_dirty(drive, "F");
    if (c.cloud_parts)
      db->x("INSERT INTO cloud_folders VALUES (?, 'F', ?)", {drive, c.cloud_parts});
    auto env = sync->build_payload();
    ASSERT_TRUE(env.body.contains("folders")) << drive;
    EXPECT_EQ(env.body["folders"].size(), c.rows) << drive;
    ASSERT_EQ(env.body.contains("folders_del"), c.del) << drive;
    if (c.del) {
      EXPECT_EQ(env.body["folders_del"][0]["from_part"], c.from_part) << drive;
      EXPECT_EQ(keys(env.body).back(), "folders");  // removals before rows
    }
    EXPECT_TRUE(sync->push_once()) << drive;
    EXPECT_EQ(db->cloud_parts(drive, "F"), c.parts_after) << drive;
    EXPECT_EQ(count("cloud_dirty"), 0) << drive;
    EXPECT_EQ(count("cloud_folders"), db->cloud_parts(drive, "F") ? 1 : 0) << drive;
    db->x("DELETE FROM cloud_folders");
  }
}

TEST_F(SyncBatch, AFolderThatChangesOnItsWayIsSentAgain) {
  files("d1", "A", 3);
  files("d1", "B", 3);
  // While the push is in flight, a file arrives in A and one in B is replaced by a bigger one.
  cloud.set_push_hook([&] {
    cloud.set_push_hook(nullptr);
    db->put_file("d1", "A/late.jpg", 5, 1600000001.0);
    db->put_file("d1", "B/ffffffffffffff000001", 2000, 1600000000.0);
  });
  EXPECT_TRUE(sync->push_once());
  EXPECT_EQ(db->cloud_parts("d1", "A"), 1);  // the rows that went up are recorded
  EXPECT_EQ(count("cloud_dirty"), 2);        // and both are marked for another send
  EXPECT_TRUE(sync->push_once());
  EXPECT_EQ(count("cloud_dirty"), 0);
  EXPECT_EQ(cloud.files("d1").size(), 7u);
  EXPECT_EQ(cloud.files("d1")["B/ffffffffffffff000001"][0], 2000);
}

TEST_F(SyncBatch, APartialEntryBeyondTheRowsStartsAgainAtRowZero) {
  files("d1", "A", 10);
  sync->_partial[{"d1", "A"}] = 3;
  auto env = sync->build_payload();
  ASSERT_EQ(env.body["folders"].size(), 1u);
  EXPECT_EQ(env.body["folders"][0]["part"], 0);
}

TEST_F(SyncBatch, HeartbeatGoesWhenNothingElseHasForFiveMinutes) {
  EXPECT_FALSE(sync->push_once());  // nothing since start: a heartbeat
  ASSERT_EQ(cloud.pushes().size(), 1u);
  EXPECT_EQ(keys(cloud.pushes()[0]), (std::vector<std::string>{"machine"}));
  clock += 299;
  EXPECT_FALSE(sync->push_once());
  EXPECT_EQ(cloud.pushes().size(), 1u);
  clock += 1;
  sync->push_once();
  EXPECT_EQ(cloud.pushes().size(), 2u);
  sync->reset_beat();
  sync->push_once();
  EXPECT_EQ(cloud.pushes().size(), 3u);
}

TEST_F(SyncBatch, LiveTurnsSendTheOutboxFirstAndNoFoldersWhileBusy) {
  bool copying = true;
  sync->set_busy_probe([&] { return copying; });
  files("d1", "A", 5);
  event("e");
  EXPECT_TRUE(sync->push_once());
  EXPECT_FALSE(cloud.pushes().back().contains("folders"));
  EXPECT_FALSE(sync->push_once());  // nothing but folders waits: nothing goes while busy
  EXPECT_EQ(count("cloud_dirty"), 1);
  copying = false;
  EXPECT_TRUE(sync->push_once());  // the copy is over: folders go
  EXPECT_TRUE(cloud.pushes().back().contains("folders"));
  EXPECT_EQ(count("cloud_dirty"), 0);
}

TEST_F(SyncBatch, SingleModeSetsAsideTheThirdServerErrorOnly) {
  event("refused");
  event("fine");
  sync->single = true;
  cloud.fail_next("/api/agent/push", 413, "too large?", 1);
  EXPECT_THROW(sync->push_once(), HttpError);  // below 500: not counted
  for (int i = 0; i < 2; ++i) {
    cloud.fail_next("/api/agent/push", 500, "boom");
    try {
      sync->push_once();
      ADD_FAILURE() << "the refusal passed";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 500);
      EXPECT_EQ(e.body(), "boom");
    }
  }
  EXPECT_EQ(sync->stuck(), 0);
  cloud.fail_next("/api/agent/push", 500, "boom");
  EXPECT_TRUE(sync->push_once());
  EXPECT_EQ(sync->stuck(), 1);
  EXPECT_EQ(count("outbox"), 1);
  auto stuck = db->q("SELECT kind, b, info, reason FROM cloud_stuck");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0]["b"], "events");
  EXPECT_EQ(stuck[0]["reason"], "HTTP 500: boom");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("cloud keeps refusing outbox events ", 0), 0u) << lines[0];

  EXPECT_TRUE(sync->push_once());  // the next item goes, one per envelope
  EXPECT_EQ(cloud.events().size(), 1u);
  EXPECT_EQ(cloud.events()[0]["message"], "fine");
  EXPECT_FALSE(sync->push_once());  // nothing left: single mode ends
  EXPECT_FALSE(sync->single);

  event("later");
  sync->retry_stuck();
  EXPECT_EQ(sync->stuck(), 0);
  EXPECT_EQ(count("cloud_stuck"), 0);
  auto items = db->q("SELECT payload FROM outbox ORDER BY id");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[1]["payload"].get<std::string>().find("refused"), std::string::npos);
}

TEST_F(SyncBatch, SingleModeSendsFoldersRowByRowAndSetsThemAside) {
  files("d1", "A", 1001);  // 3 rows
  sync->single = true;
  for (int part = 0; part < 2; ++part) {
    EXPECT_TRUE(sync->push_once());
    EXPECT_EQ(cloud.pushes().back()["folders"].size(), 1u);
    EXPECT_EQ(cloud.pushes().back()["folders"][0]["part"], part);
  }
  EXPECT_EQ(count("cloud_dirty"), 1);
  cloud.fail_next("/api/agent/push", 503, "no", 3);
  EXPECT_THROW(sync->push_once(), HttpError);
  EXPECT_THROW(sync->push_once(), HttpError);
  EXPECT_TRUE(sync->push_once());
  EXPECT_EQ(count("cloud_dirty"), 0);
  auto stuck = db->q("SELECT a, b, info FROM cloud_stuck");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0]["info"], "3 part(s)");
  EXPECT_TRUE(sync->_partial.empty());

  sync->retry_stuck();
  EXPECT_EQ(count("cloud_dirty"), 1);
  sync->single = false;
  EXPECT_TRUE(sync->push_once());  // whole again, from row 0
  EXPECT_EQ(db->cloud_parts("d1", "A"), 3);
}

}  // namespace
}  // namespace orrery
