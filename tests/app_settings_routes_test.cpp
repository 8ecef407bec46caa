// The settings, account and studio-wide routes over real HTTP, with the whole program behind
// them and the stand-in cloud service on another loopback port: signing up, in and out, joining
// with a code, the address kept before the action, the service's refusals turned into messages,
// the studio-wide reads passed through, and the token never leaving through the panel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orrery/platform/platform.h"
#include "orrery/sync/sync.h"
#include "orrery/util/fs.h"
#include "tests/panel_fixture.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {
namespace {

class SettingsRoutes : public PanelTest {
 protected:
  SettingsRoutes() { cloud.start(); }
  void TearDown() override { CloudSync::set_ca_bundle(""); }

  // The panel with the stand-in as its cloud address, signed out.
  void start_with_cloud() {
    settings->update({{"cloud_url", cloud.url()}});
    start_panel();
  }
  CloudSync& cloud_sync() { return dynamic_cast<CloudSync&>(*agent->sync); }

  int config_mode() {
    struct stat st {};
    EXPECT_EQ(::stat(settings->path().c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string config_file() { return slurp(settings->path()); }
  // The token must be in the settings file and nowhere the panel or the log could show it.
  void expect_token_hidden() {
    const std::string token = settings->text("cloud_token");
    ASSERT_FALSE(token.empty());
    EXPECT_NE(config_file().find(token), std::string::npos);
    EXPECT_EQ(config_mode(), 0600);
    for (const char* path : {"/api/settings", "/api/account", "/api/status"}) {
      auto r = get(path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body.find(token), std::string::npos) << path;
    }
    EXPECT_FALSE(get_json("/api/settings").contains("cloud_token"));
    EXPECT_EQ(log_text().find(token), std::string::npos);
  }

  FakeCloud cloud;
};

TEST_F(SettingsRoutes, SignUpOutInAndJoin) {
  start_with_cloud();
  plug("Disk A");
  agent->scan_volumes();
  agent->db->q("DELETE FROM outbox");
  EXPECT_EQ(
      get_json("/api/account"),
      (Json{{"signed_in", false}, {"url", cloud.url()}, {"needs_url", false}, {"email", ""}}));

  Json up = post_json("/api/account/signup", {{"studio", " Fox & Finch "},
                                              {"name", "Ada"},
                                              {"email", " ada@fox.test "},
                                              {"password", " pass word "}});
  EXPECT_EQ(up["ok"], true);
  EXPECT_EQ(up["team"]["name"], "Fox & Finch");
  EXPECT_EQ(up["team"]["role"], "owner");
  const std::string team = up["team"]["id"];
  const std::string invite = up["team"]["invite_code"];
  EXPECT_EQ(settings->text("cloud_team"), team);
  EXPECT_EQ(settings->text("cloud_email"), "ada@fox.test");
  expect_token_hidden();
  // The sign-in after the sign-up carried this computer, and no token of ours.
  auto login = cloud.requests("/api/agent/login").back();
  Json sent = parse_json(login.body);
  EXPECT_EQ(sent["password"], " pass word ");  // passwords are passed as typed
  EXPECT_EQ(sent["machine_id"], agent->machine_id);
  EXPECT_FALSE(login.header("authorization"));
  // A first studio: the whole catalogue is to be sent.
  EXPECT_GT(count("SELECT count(*) FROM outbox WHERE tbl = 'drives'"), 0);

  Json acc = get_json("/api/account");
  EXPECT_EQ(acc["signed_in"], true);
  EXPECT_EQ(acc["email"], "ada@fox.test");
  EXPECT_EQ(acc["team"]["id"], team);
  EXPECT_EQ(post_json("/api/cloud/test", Json::object()),
            (Json{{"ok", true}, {"message", "Connected. Uploading now."}}));

  EXPECT_EQ(post("/api/account/signout", "")->status, 200);
  EXPECT_EQ(config_mode(), 0600);
  EXPECT_EQ(settings->text("cloud_token"), "");
  EXPECT_EQ(get_json("/api/account"), (Json{{"signed_in", false},
                                            {"url", cloud.url()},
                                            {"needs_url", false},
                                            {"email", "ada@fox.test"}}));
  EXPECT_EQ(post_json("/api/cloud/test", Json::object())["ok"], false);

  // Wrong, then right password; the same studio again sends nothing again.
  agent->db->q("DELETE FROM outbox");
  EXPECT_EQ(
      post_json("/api/account/signin", {{"email", "ada@fox.test"}, {"password", "nope nope"}}, 400),
      error("Wrong email or password."));
  EXPECT_EQ(settings->text("cloud_token"), "");
  EXPECT_EQ(post_json("/api/account/signin",
                      {{"email", "ada@fox.test"}, {"password", " pass word "}})["team"]["id"],
            team);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  expect_token_hidden();

  // Another person joins with the code (spaces around it) and becomes a member.
  post("/api/account/signout", "{}");
  Json joined = post_json("/api/account/join", {{"code", "  " + invite + " "},
                                                {"name", "Bo"},
                                                {"email", "bo@fox.test"},
                                                {"password", "another one"}});
  EXPECT_EQ(joined["team"]["id"], team);
  EXPECT_EQ(joined["team"]["role"], "member");
  EXPECT_EQ(
      post_json("/api/account/join",
                {{"code", "NOPE"}, {"email", "cy@fox.test"}, {"password", "another one"}}, 400),
      error("That invite code isn't valid. Ask the studio's owner for the current one."));

  // The reset request's answer comes back as the service gave it.
  Json forgot = post_json("/api/account/forgot", {{"email", "ada@fox.test"}});
  EXPECT_EQ(forgot["ok"], true);
  EXPECT_EQ(forgot["mail"], false);
}

TEST_F(SettingsRoutes, ServiceRefusalsAndFailures) {
  start_with_cloud();
  // 401 without a body: the status alone.
  cloud.fail_next("/api/agent/login", 401, "");
  EXPECT_EQ(post_json("/api/account/signin", {{"email", "a@b.c"}, {"password", "x"}}, 400),
            error("HTTP 401"));
  // An error body that is not an object, or whose error is empty: the status too.
  cloud.fail_next("/api/agent/login", 403, R"({"error": ""})");
  EXPECT_EQ(post_json("/api/account/signin", Json::object(), 400), error("HTTP 403"));
  cloud.fail_next("/api/signup", 409, R"(["taken"])");
  EXPECT_EQ(post_json("/api/account/signup", Json::object(), 400), error("HTTP 409"));
  // A sign-in answer without a token stores nothing.
  cloud.fail_next("/api/agent/login", 200, R"({"user": {"email": "a@b.c"}, "team": {"id": "t"}})");
  Json r = post_json("/api/account/signin", Json::object(), 502);
  EXPECT_EQ(r["error"], "KeyError: The CORVIDA service answered the sign-in without a token.");
  EXPECT_EQ(settings->text("cloud_team"), "");
  // Unknown actions.
  EXPECT_EQ(post_json("/api/account/other", Json::object(), 404), error("Unknown"));
  // Nothing is left in the server's log from failed actions.
  EXPECT_EQ(log_text().find("request failed"), std::string::npos);
}

TEST_F(SettingsRoutes, AddressIsKeptBeforeTheAction) {
  start_panel();
  // No address: the account reports it, and an action says so behind its kind.
  EXPECT_EQ(get_json("/api/account")["needs_url"], true);
  Json r = post_json("/api/account/signin", {{"email", "a@b.c"}, {"password", "x"}}, 502);
  EXPECT_NE(r["error"].get<std::string>().find("No CORVIDA address yet."), std::string::npos);

  // An unknown action after a new address: stored all the same.
  EXPECT_EQ(post_json("/api/account/other", {{"url", "  http://studio.example/// "}}, 404),
            error("Unknown"));
  EXPECT_EQ(settings->text("cloud_url"), "http://studio.example");

  // No scheme and a trailing slash: https:// in front, the slash gone, then the sign-in runs
  // against it (a stand-in serving TLS with a certificate of its own).
  const std::string cert = tmp_.sub("cert.pem"), key = tmp_.sub("key.pem");
  FakeCloud::make_certificate(cert, key);
  CloudSync::set_ca_bundle(cert);
  FakeCloud tls(FakeCloud::Options{"127.0.0.1", 0, cert, key});
  tls.start();
  const std::string bare = "127.0.0.1:" + std::to_string(tls.port());
  Json in = post_json(
      "/api/account/signin",
      {{"url", bare + "/"}, {"email", FakeCloud::EMAIL}, {"password", FakeCloud::PASSWORD}});
  EXPECT_EQ(in["team"]["id"], FakeCloud::TEAM_ID);
  EXPECT_EQ(settings->text("cloud_url"), "https://" + bare);

  // A failed action leaves the new address in place.
  tls.fail_next("/api/agent/login", 500, R"({"error": "Try later."})");
  post_json("/api/account/signin", {{"url", "https://" + bare + "/x"}}, 400);
  EXPECT_EQ(settings->text("cloud_url"), "https://" + bare + "/x");
}

TEST_F(SettingsRoutes, UnresolvableHostReadsPlainly) {
  start_panel();
  Json r = post_json("/api/account/signin",
                     {{"url", "http://no-such-host.invalid"}, {"email", "a@b.c"}}, 502);
  // Where the machine has no resolver at all, the lookup fails in another wording.
  if (r["error"] != "Can't reach CORVIDA \u2014 check the internet connection.") {
    EXPECT_NE(r["error"].get<std::string>().find("no-such-host"), std::string::npos) << r;
  }
}

TEST_F(SettingsRoutes, StudioWideReads) {
  start_with_cloud();
  EXPECT_EQ(get_json("/api/cloud/live", 409), error("Cloud not set up"));
  EXPECT_EQ(get_json("/api/cloud/test", 404), error("Unknown"));
  EXPECT_EQ(get_json("/api/cloud/drives", 404), error("Unknown"));
  settings->update({{"cloud_token", FakeCloud::TOKEN}});

  // The query, re-encoded in its order with repeated names kept.
  cloud.fail_next("/api/agent/search", 200, R"({"results": [], "next": null})");
  EXPECT_EQ(get_json("/api/cloud/search?a=1&b=x%20y&b=z"),
            (Json{{"results", Json::array()}, {"next", nullptr}}));
  EXPECT_EQ(cloud.requests("/api/agent/search").back().target, "/api/agent/search?a=1&b=x+y&b=z");
  cloud.fail_next("/api/agent/folder", 200, "");
  EXPECT_EQ(get_json("/api/cloud/folder?path=DCIM/100%2B1&d=drv-1"), nullptr);
  EXPECT_EQ(cloud.requests("/api/agent/folder").back().target,
            "/api/agent/folder?path=DCIM%2F100%2B1&d=drv-1");
  get_json("/api/cloud/live");
  EXPECT_EQ(cloud.requests("/api/agent/live").back().target, "/api/agent/live");

  // Failures, said plainly.
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {404, "", "The cloud needs updating: run cloudflare/setup once more on the main Mac."},
           {500, "",
            "The cloud was too busy for that request (free plan limit). Try again in a "
            "moment."},
           {503, "busy", "HTTP Error 503: Service Unavailable"}}) {
    cloud.fail_next("/api/agent/deletions", c.status, c.body);
    EXPECT_EQ(get_json("/api/cloud/deletions", 502), error(c.message)) << c.status;
  }
  // A revoked token: the service's 401 passes as the failure's own text, without the token.
  cloud.revoke_tokens();
  Json r = get_json("/api/cloud/live", 502);
  EXPECT_EQ(r, error("HTTP Error 401: Unauthorized"));
}

TEST_F(SettingsRoutes, OnlyChangeableSettingsChange) {
  start_panel();
  const Json before = settings->snapshot();
  EXPECT_EQ(post_json("/api/settings", {{"port", 1},
                                        {"verify_copies", false},
                                        {"scrub_on_plug", false},
                                        {"cloud_token", "stolen"},
                                        {"removed_drives", Json::array()},
                                        {"cloud_url", "  http://a.test/ "}}),
            (Json{{"ok", true}}));
  Json after = settings->snapshot();
  EXPECT_EQ(after["port"], before["port"]);
  EXPECT_EQ(after["cloud_token"], "");
  EXPECT_EQ(after["verify_copies"], false);
  EXPECT_EQ(after["scrub_on_plug"], false);
  EXPECT_EQ(after["cloud_url"], "http://a.test/");  // trailing slashes stay in the setting
  EXPECT_EQ(config_mode(), 0600);
  EXPECT_EQ(post_json("/api/settings", Json::object()), (Json{{"ok", true}}));
  EXPECT_EQ(post("/api/settings", "[1]")->status, 400);

  // A new folder to catalogue is watched and queued at once.
  const std::string folder = tmp_.mkdir("user/Pictures");
  post_json("/api/settings", {{"internal_paths", {folder}}});
  EXPECT_EQ(get_json("/api/status")["internal"]["paths"], Json({folder}));
}

// A value of the wrong type is stored as given, and each of its readers goes on with the default,
// saying so once in the log.
TEST_F(SettingsRoutes, WrongTypesFallBackToTheDefaults) {
  start_panel();
  const Json defs = defaults();
  struct Case {
    const char* key;
    Json wrong;
    std::function<Json()> read;
  };
  const std::vector<Case> cases = {
      {"cloud_url", 42, [&] { return Json(cloud_sync().base()); }},
      {"card_types", "CV", [&] { return get_json("/api/status")["card_types"]; }},
      {"thumbs_upload", "yes", [&] { return Json(settings->flag("thumbs_upload", true)); }},
      {"verify_copies", 0, [&] { return Json(settings->flag("verify_copies", true)); }},
      {"write_mhl", "yes", [&] { return Json(settings->flag("write_mhl", false)); }},
      {"safe_copies", "two", [&] { return Json(settings->integer("safe_copies", 2)); }},
      {"ignore_volumes", Json{{"a", 1}}, [&] { return Json(settings->texts("ignore_volumes")); }},
      {"internal_paths", "/tmp", [&] { return get_json("/api/status")["internal"]["paths"]; }},
      {"thumbs_enabled", Json::array(),
       [&] { return Json(settings->flag("thumbs_enabled", true)); }},
      {"offload_root_folder", false,
       [&] {
         std::string t = engine().offload_target("/m", "2024-05-01", "Ann", "CV");
         return Json(t.substr(3, t.find('/', 3) - 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    post_json("/api/settings", {{c.key, c.wrong}});
    EXPECT_EQ(settings->get(c.key), c.wrong);  // stored as given
    Json expected = std::string(c.key) == "cloud_url" ? Json(cloud_url_default()) : defs[c.key];
    EXPECT_EQ(c.read(), expected);
    EXPECT_EQ(c.read(), expected);
    const std::string line = std::string("settings: '") + c.key + "' is ";
    std::size_t n = 0;
    for (auto at = log_text().find(line); at != std::string::npos;
         at = log_text().find(line, at + 1))
      ++n;
    EXPECT_EQ(n, 1u);
  }
  // The panel and the scan go on.
  EXPECT_EQ(get("/api/status")->status, 200);
  agent->scan_volumes();
}

// The data folder opens in the file manager (here through the same tools as reveal); on a Mac,
// `open` shows it, and the privacy route opens System Settings and shows the program in Finder.
TEST_F(SettingsRoutes, OpenRoutesStartTheSystemsTools) {
  start_panel();
  FakeTools tools;
  tools.add("gdbus", "exit 1");
  tools.add("xdg-open", "log_call \"$0\" \"$@\"");
  tools.add("open", "log_call \"$0\" \"$@\"");
  auto called = [&](const std::string& line) {
    return wait_for([&] { return tools.calls().find(line + "\n") != std::string::npos; });
  };
  EXPECT_EQ(post_json("/api/open-data-folder", Json::object()),
            (Json{{"ok", true}, {"path", app_dir()}}));
  EXPECT_TRUE(called("xdg-open " + real_path(app_dir()))) << tools.calls();
  EXPECT_EQ(post_json("/api/open-privacy", Json::object()),
            (Json{{"ok", true}, {"path", allow_path()}}));

  ScopedPlatform mac(make_macos_platform(5));
  EXPECT_EQ(post_json("/api/open-privacy", Json::object()),
            (Json{{"ok", true}, {"path", allow_path()}}));
  EXPECT_TRUE(
      called("open x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"))
      << tools.calls();
  EXPECT_TRUE(called("open -R " + allow_path())) << tools.calls();
  EXPECT_EQ(post_json("/api/open-data-folder", Json::object())["path"], app_dir());
  EXPECT_TRUE(called("open " + app_dir())) << tools.calls();
  EXPECT_EQ(tools.calls().find("open x-apple"), tools.calls().rfind("open x-apple"));
}

}  // namespace
}  // namespace orrery::test
