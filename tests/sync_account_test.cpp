// The cloud account against the stand-in service: what a sign-in stores and marks for sending,
// the summary with and without the network, and the reset request's empty answer.
#include <gtest/gtest.h>

#include "orrery/db/records.h"
#include "tests/sync_fixture.h"

namespace orrery {
namespace {

// Each test starts with the stored token cleared, one drive record and an empty outbox, so
// queued() counts only what a sign-in adds.
class SyncAccount : public test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    cfg->update(Json{{"cloud_token", ""}});
    DriveRecord d;
    d.id = "drv-1";
    d.volume_name = "Backup";
    d.kind = "external";
    db->upsert_drive(d);
    db->x("DELETE FROM outbox");
  }
  std::int64_t queued() { return (*db->one("SELECT count(*) AS n FROM outbox"))["n"]; }
  // The stand-in answers the next sign-in with `answer`.
  void next_login(const Json& answer) {
    // fail_next with status 200 scripts an ordinary answer, which lets a test supply any sign-in
    // body it likes.
    cloud.fail_next("/api/agent/login", 200, dump_json(answer));
  }
};

TEST_F(SyncAccount, SignInStoresAndMarksOnlyForANewStudio) {
  Json team = sync->sign_in(FakeCloud::EMAIL, FakeCloud::PASSWORD);
  EXPECT_EQ(team["id"], FakeCloud::TEAM_ID);
  EXPECT_EQ(cfg->text("cloud_team"), FakeCloud::TEAM_ID);
  EXPECT_EQ(cfg->text("cloud_email"), FakeCloud::EMAIL);
  EXPECT_TRUE(sync->enabled());
  EXPECT_EQ(sync->status(), "online");
  EXPECT_EQ(queued(), 1);  // the drive record, for the studio this computer had never sent to

  // The sign-in body is checked key by key in the order it was sent, not merely as a set of keys.
  Json sent = parse_json(cloud.requests("/api/agent/login").back().body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "machine_id", "machine_name",
                                            "platform", "app_version"}));
  EXPECT_EQ(sent["machine_name"], "Studio Mac");

  sync->sign_out();
  EXPECT_FALSE(sync->enabled());
  EXPECT_EQ(sync->team(), Json::object());
  // Signing out disables sync and drops the team, but the account summary still carries the email.
  EXPECT_EQ(sync->account(), (Json{{"signed_in", false},
                                   {"url", cloud.url()},
                                   {"needs_url", false},
                                   {"email", FakeCloud::EMAIL}}));
  // The outbox is emptied again so the count below shows that signing in to the same team queues
  // nothing.
  db->x("DELETE FROM outbox");
  sync->sign_in(FakeCloud::EMAIL, FakeCloud::PASSWORD);
  EXPECT_EQ(queued(), 0);  // the same studio again
}

TEST_F(SyncAccount, AnswersWithoutTeamIdOrToken) {
  // An answer without a team id still returns the team, but stores neither team nor email and
  // queues nothing.
  next_login({{"token", "t-1"}, {"team", {{"name", "No id"}}}});
  EXPECT_EQ(sync->sign_in("a@b.c", "pw"), (Json{{"name", "No id"}}));
  EXPECT_EQ(cfg->text("cloud_team"), "");
  EXPECT_EQ(cfg->text("cloud_email"), "");
  EXPECT_EQ(queued(), 0);

  sync->sign_out();
  // An answer without a token is refused with KindedError, and neither token nor team is stored.
  next_login({{"user", {{"email", "a@b.c"}}}, {"team", {{"id", "t-9"}}}});
  EXPECT_THROW(sync->sign_in("a@b.c", "pw"), KindedError);
  EXPECT_EQ(cfg->text("cloud_token"), "");
  EXPECT_EQ(cfg->text("cloud_team"), "");
}

TEST_F(SyncAccount, SummaryFromTheCacheWhenUnreachable) {
  sync->sign_in(FakeCloud::EMAIL, FakeCloud::PASSWORD);
  Json acc = sync->account();
  EXPECT_EQ(acc["signed_in"], true);
  EXPECT_EQ(acc["team"]["id"], FakeCloud::TEAM_ID);
  cloud.stop();
  acc = sync->account();
  EXPECT_EQ(acc["team"]["id"], FakeCloud::TEAM_ID);
  ASSERT_TRUE(sync->last_error());
  EXPECT_EQ(sync->last_error()->rfind("URLError: ", 0), 0u) << *sync->last_error();
  auto [ok, message] = sync->test();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("URLError: ", 0), 0u) << message;
}

TEST_F(SyncAccount, ConnectionCheckMessages) {
  // Without a sign-in, test() gives this message; a 404 from the ping adds a hint about the
  // address, while a 500 gives only the status and the body.
  EXPECT_EQ(sync->test(), std::make_pair(false, std::string("Sign in to CORVIDA first "
                                                            "(Settings \u2192 account).")));
  sync->sign_in(FakeCloud::EMAIL, FakeCloud::PASSWORD);
  cloud.fail_next("/api/agent/ping", 404, "no such route");
  EXPECT_EQ(sync->test().second,
            "HTTP 404 (the CORVIDA service could not be found at this address): no such route");
  cloud.fail_next("/api/agent/ping", 500, "oops");
  EXPECT_EQ(sync->test().second, "HTTP 500: oops");
}

TEST_F(SyncAccount, ForgotPasswordWithAnEmptyAnswer) {
  // An empty 200 body is read as an empty object, and the reset request carries no authorization
  // header.
  cloud.fail_next("/api/password/forgot", 200, "");
  EXPECT_EQ(sync->forgot_password("a@b.c"), Json::object());
  EXPECT_FALSE(cloud.requests("/api/password/forgot").back().header("authorization"));
}

}  // namespace
}  // namespace orrery
