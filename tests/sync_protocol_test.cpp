// The cloud requests against the stand-in service over real HTTP and HTTPS: address and token
// rules, headers and bodies, error answers, network failures and certificate checks.
#include <gtest/gtest.h>

#include <thread>

#include "orrery/sync/sync.h"
#include "tests/sync_fixture.h"

namespace orrery {
namespace {

class SyncProtocol : public test::SyncFixture {
 protected:
  // The CA bundle is set through a static call and shared across tests, so it is cleared after
  // each one.
  void TearDown() override { CloudSync::set_ca_bundle(""); }

  // Settings are shared through cfg, and the next request reads the updated values without
  // rebuilding the client.
  void set(const char* key, const std::string& value) { cfg->update(Json{{key, value}}); }

  // Runs `call`, which must fail, and returns the error.
  template <class E = KindedError, class F>
  E failure(F&& call) {
    // The call is expected to throw E, which is returned for the test to inspect. A normal return
    // records a failure.
    try {
      call();
    } catch (const E& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    // Throwing here means the helper never returns without a value to inspect.
    throw std::logic_error("no error");
  }
};

TEST_F(SyncProtocol, AddressAndTokenAreTrimmed) {
  struct Case {
    std::string url, token, base;
    bool enabled;
  } cases[] = {
      {"  https://cloud.example/  ", " tok \n", "https://cloud.example", true},
      {"https://cloud.example///", "tok", "https://cloud.example", true},
      {"/", "tok", "", false},
      {" // ", "tok", "", false},
      {"", "tok", "", false},
      {"https://cloud.example", "   ", "https://cloud.example", false},
  };
  // Spaces and trailing slashes are trimmed. An address that trims to nothing, or a blank token,
  // leaves the client disabled. The base address is still reported when only the token is blank.
  for (const auto& c : cases) {
    set("cloud_url", c.url);
    set("cloud_token", c.token);
    EXPECT_EQ(sync->base(), c.base) << c.url;
    EXPECT_EQ(sync->enabled(), c.enabled) << c.url;
    EXPECT_EQ(sync->status_json()["enabled"], c.enabled);
  }
  // The last case's blank token reads back as empty.
  EXPECT_EQ(sync->token(), "");
  // The loop's first turn says "local only"; until then the status is "off".
  EXPECT_EQ(sync->status_json()["status"], "off");
  EXPECT_TRUE(sync->has_loop());

  // With only "/" there is no address: refused before any network use.
  set("cloud_url", "/");
  auto e = failure<UserError>([&] { sync->_req("GET", "/api/agent/ping"); });
  EXPECT_STREQ(e.what(),
               "No CORVIDA address yet. Enter the service address in Settings (or deploy the "
               "service with cloudflare/setup).");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SyncProtocol, HeadersAndBodies) {
  set("cloud_url", " " + cloud.url() + "// ");
  EXPECT_EQ(sync->_req("POST", "/api/agent/dedupe", Json::object()), Json({{"removed", 0}}));
  auto ping = sync->_req("GET", "/api/agent/ping");
  EXPECT_EQ(ping["team"]["id"], FakeCloud::TEAM_ID);
  // The account calls pass an explicit empty token: no authorization even while signed in.
  sync->_req("POST", "/api/password/forgot", Json{{"email", "a@b.test"}}, std::string());
  // Text that is not valid UTF-8 goes out cleaned, everything else as ASCII escapes.
  Json body = {{"machine", sync->machine_block()},
               {"name", "caf\xc3\xa9 \xff"},
               {"n", {1, 2.5, nullptr, "\xe2\x82"}}};
  sync->_req("POST", "/api/agent/push", body);

  // All four requests carry the same user agent and JSON content type, even the GET with no body.
  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("user-agent"), "Orrery/3.3.0");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agent/dedupe");
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + FakeCloud::TOKEN);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  // The explicit empty token sends no authorization header at all.
  EXPECT_EQ(reqs[2].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[2].body, R"({"email": "a@b.test"})");
  // The serialization uses ", " and ": " separators. The machine block comes from set_identity
  // plus the app version.
  EXPECT_EQ(reqs[3].body,
            R"({"machine": {"id": "machine-1", "name": "Studio Mac", "app_version": "3.3.0"}, )"
            R"("name": "caf\u00e9 \ufffd", "n": [1, 2.5, null, "\ufffd"]})");

  // Another explicit token is used instead of the stored one.
  cloud.clear_requests();
  EXPECT_THROW(sync->_req("GET", "/api/agent/ping", std::nullopt, std::string("other")), HttpError);
  EXPECT_EQ(cloud.requests()[0].header("authorization"), "Bearer other");
}

TEST_F(SyncProtocol, AnswersEmptyOrNotJson) {
  cloud.fail_next("/api/password/forgot", 200, "");
  // An empty 200 body decodes to null rather than failing.
  EXPECT_TRUE(sync->_req("POST", "/api/password/forgot", Json{{"email", "x"}}).is_null());
  cloud.fail_next("/api/agent/live", 200, "<html>not json</html>");
  // A 200 body that is not JSON fails with kind JSONDecodeError.
  auto e = failure([&] { sync->_req("GET", "/api/agent/live"); });
  EXPECT_EQ(e.kind, "JSONDecodeError");
}

TEST_F(SyncProtocol, ErrorStatusKeepsTheWholeAnswer) {
  std::string body =
      "error code: 1102 \xe2\x80\x94 Worker exceeded resource limits " + std::string(2000, 'x');
  cloud.fail_next("/api/agent/push", 503, body);
  // The exception is kept and rethrown twice, which shows its body can be read more than once.
  std::exception_ptr caught;
  try {
    sync->_req("POST", "/api/agent/push", Json{{"machine", sync->machine_block()}});
  } catch (...) {
    caught = std::current_exception();
  }
  ASSERT_TRUE(caught);
  // Two handlers in turn read the same body.
  for (int reader = 0; reader < 2; ++reader) {
    try {
      std::rethrow_exception(caught);
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 503);
      EXPECT_EQ(e.reason, "Service Unavailable");
      // what() holds only the status and reason; the full 2000-plus-character body is available
      // through body().
      EXPECT_STREQ(e.what(), "HTTP Error 503: Service Unavailable");
      EXPECT_EQ(describe_error(e), "HTTPError: HTTP Error 503: Service Unavailable");
      EXPECT_EQ(e.body(), body);
      EXPECT_EQ(e.header("Content-Type"), "text/plain");
    }
  }
  // body_head counts characters, not bytes. The 17 characters before the three-byte dash, the
  // dash, a space and "W" make 20.
  EXPECT_EQ(body_head(body, 20), "error code: 1102 \xe2\x80\x94 W");
  // Bytes that are not valid UTF-8 are skipped, so the three characters kept are a, b and c.
  EXPECT_EQ(body_head("ab\xff\xfe"
                      "cd",
                      3),
            "abc");

  // A wrong token: 401 with the service's JSON error.
  set("cloud_token", "not-a-token");
  auto e = failure<HttpError>([&] { sync->_req("GET", "/api/agent/ping"); });
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(parse_json(e.body())["error"], "Not signed in.");
  // Wrong password on the account call.
  e = failure<HttpError>([&] {
    sync->_req("POST", "/api/agent/login", Json{{"email", FakeCloud::EMAIL}, {"password", "wrong"}},
               std::string());
  });
  EXPECT_EQ(parse_json(e.body())["error"], "Wrong email or password.");
}

TEST_F(SyncProtocol, RawBytesAndThumbnails) {
  // The explicit length keeps the embedded zero bytes, which a C-string constructor would cut off.
  std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\0\xff\xd9", 14);
  std::string key(40, 'a');
  EXPECT_EQ(parse_json(sync->_bytes("POST", "/api/agent/thumb?k=" + key, jpeg))["ok"], true);
  auto posted = cloud.requests("/api/agent/thumb").at(0);
  EXPECT_EQ(posted.target, "/api/agent/thumb?k=" + key);
  // Raw uploads go as image/jpeg with the usual token and user agent.
  EXPECT_EQ(posted.header("content-type"), "image/jpeg");
  EXPECT_EQ(posted.header("authorization"), std::string("Bearer ") + FakeCloud::TOKEN);
  EXPECT_EQ(posted.header("user-agent"), "Orrery/3.3.0");
  EXPECT_EQ(cloud.thumb(key), jpeg);

  EXPECT_EQ(sync->fetch_thumb(key), jpeg);
  auto got = cloud.requests("/api/agent/thumb").at(1);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.header("content-type"), std::nullopt);
  // fetch_thumb turns a 404, and below a 500, into nullopt, while _bytes throws an HttpError for
  // the same 404.
  EXPECT_EQ(sync->fetch_thumb(std::string(40, 'b')), std::nullopt);  // 404
  cloud.fail_next("/api/agent/thumb", 500, "boom");
  EXPECT_EQ(sync->fetch_thumb(key), std::nullopt);
  auto e = failure<HttpError>([&] { sync->_bytes("GET", "/api/agent/thumb?k=none"); });
  EXPECT_EQ(e.status, 404);

  // Not signed in: no request at all.
  cloud.clear_requests();
  set("cloud_token", "");
  // Without a token, fetch_thumb returns nullopt without sending anything.
  EXPECT_EQ(sync->fetch_thumb(key), std::nullopt);
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SyncProtocol, NetworkFailuresCarryTheSystemsTextButNeverTheToken) {
  const std::string secret = "tok-SECRET-4711";
  set("cloud_token", secret);

  set("cloud_url", "http://no-such-host.invalid");
  // Lookup failure is a URLError carrying the resolver's text, and the token is absent from it.
  auto e = failure([&] { sync->_req("GET", "/api/agent/ping"); });
  EXPECT_EQ(e.kind, "URLError");
  EXPECT_NE(std::string(e.what()).find("Name or service not known"), std::string::npos) << e.what();
  EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);

  FakeCloud gone;
  gone.start();
  std::string url = gone.url();
  gone.stop();
  set("cloud_url", url);
  e = failure([&] { sync->_bytes("POST", "/api/agent/thumb?k=x", "data"); });
  EXPECT_EQ(e.kind, "URLError");
  EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  EXPECT_EQ(describe_error(e).find(secret), std::string::npos);

  set("cloud_url", "file:///etc");
  // A file: address is rejected with kind ValueError.
  e = failure([&] { sync->_req("GET", "/passwd"); });
  EXPECT_EQ(e.kind, "ValueError");
}

// What the service sends back may quote the token (an echoing proxy, a debug page); no error
// text, header or body handed on carries it.
TEST_F(SyncProtocol, TheTokenIsScrubbedFromEveryAnswerThatFails) {
  const std::string secret = "tok-SECRET-4711";
  set("cloud_token", secret);
  // The token is echoed in both the body and a response header of a 500.
  cloud.fail_next("/api/agent/ping", 500, "{\"error\": \"bad token " + secret + "\"}", 1,
                  {{"X-Echo", "Bearer " + secret}});
  auto e = failure<HttpError>([&] { sync->_req("GET", "/api/agent/ping"); });
  EXPECT_EQ(e.body().find(secret), std::string::npos) << e.body();
  EXPECT_NE(e.body().find("bad token ***"), std::string::npos) << e.body();
  EXPECT_EQ(e.header("X-Echo"), "Bearer ***");

  cloud.fail_next("/api/agent/thumb", 403, "no " + secret);
  auto raw = failure<HttpError>([&] { sync->_bytes("GET", "/api/agent/thumb?k=x"); });
  // Raw-byte calls scrub the token from the body the same way.
  EXPECT_EQ(raw.body(), "no ***");

  cloud.fail_next("/api/agent/live", 200, "not json " + secret);
  auto decode = failure([&] { sync->_req("GET", "/api/agent/live"); });
  EXPECT_EQ(decode.kind, "JSONDecodeError");
  // Even a 200 that fails to decode leaves no token in the error text.
  EXPECT_EQ(std::string(decode.what()).find(secret), std::string::npos) << decode.what();
}

// A service on https that sends the client on to plain http would put the token on the wire in
// the clear: the redirect is not followed.
TEST_F(SyncProtocol, AnHttpsServiceIsNeverFollowedToPlainHttp) {
  std::string cert = tmp.sub("cloud.pem"), key = tmp.sub("cloud.key");
  FakeCloud::make_certificate(cert, key);
  FakeCloud secure({.cert_file = cert, .key_file = key});
  secure.start();
  CloudSync::set_ca_bundle(cert);
  set("cloud_url", secure.url());
  secure.fail_next("/api/agent/ping", 302, "", 1, {{"Location", cloud.url() + "/api/agent/ping"}});
  cloud.clear_requests();
  auto e = failure([&] { sync->_req("GET", "/api/agent/ping"); });
  EXPECT_NE(std::string(e.what()).find("not https"), std::string::npos) << e.what();
  EXPECT_TRUE(cloud.requests().empty());  // the plain one never saw the token

  // From https to https the redirect is followed as before (without the token, to another
  // host and port).
  FakeCloud other({.cert_file = cert, .key_file = key});
  other.start();
  secure.fail_next("/api/agent/ping", 302, "", 1, {{"Location", other.url() + "/api/agent/ping"}});
  // The other https host receives the request without authorization, so it answers 401.
  EXPECT_EQ(failure<HttpError>([&] { sync->_req("GET", "/api/agent/ping"); }).status, 401);
  ASSERT_EQ(other.requests("/api/agent/ping").size(), 1u);
  EXPECT_EQ(other.requests("/api/agent/ping")[0].header("authorization"), std::nullopt);
  CloudSync::set_ca_bundle("");
}

TEST_F(SyncProtocol, CertificatesAreVerifiedAgainstTheBundle) {
  std::string cert = tmp.sub("cloud.pem"), key = tmp.sub("cloud.key");
  FakeCloud::make_certificate(cert, key);
  std::string other = tmp.sub("other.pem");
  FakeCloud::make_certificate(other, tmp.sub("other.key"));
  std::string wrong_name = tmp.sub("named.pem"), wrong_key = tmp.sub("named.key");
  FakeCloud::make_certificate(wrong_name, wrong_key, "DNS:elsewhere.test");

  FakeCloud secure({.cert_file = cert, .key_file = key});
  secure.start();
  FakeCloud misnamed({.cert_file = wrong_name, .key_file = wrong_key});
  misnamed.start();
  ASSERT_EQ(secure.url().rfind("https://127.0.0.1:", 0), 0u);

  struct Case {
    std::string url, bundle;
    bool ok;
  } cases[] = {
      {secure.url(), cert, true},
      {"https://localhost:" + std::to_string(secure.port()), cert, true},
      {secure.url(), other, false},                   // signed by someone else
      {secure.url(), tmp.sub("missing.pem"), false},  // the system's store knows it not
      {misnamed.url(), wrong_name, false},            // trusted, but for another name
  };
  for (const auto& c : cases) {
    CloudSync::set_ca_bundle(c.bundle);
    set("cloud_url", c.url);
    if (c.ok) {
      EXPECT_EQ(sync->_req("GET", "/api/agent/ping")["ok"], true) << c.url;
      continue;
    }
    auto e = failure([&] { sync->_req("GET", "/api/agent/ping"); });
    EXPECT_EQ(e.kind, "URLError");
    std::string text = e.what();
    EXPECT_TRUE(text.find("certificate") != std::string::npos ||
                text.find("host name") != std::string::npos)
        << text;
  }
  // A bundle path that does not exist is not kept; ca_bundle() reports empty, and verification
  // falls back to the system store.
  CloudSync::set_ca_bundle(tmp.sub("missing.pem"));
  EXPECT_EQ(CloudSync::ca_bundle(), "");
  CloudSync::set_ca_bundle(cert);
  EXPECT_EQ(CloudSync::ca_bundle(), cert);
}

TEST_F(SyncProtocol, CallsFromManyThreadsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // Odd threads ping. Even threads upload and read back a thumbnail under a key unique to thread
    // and round, like "2-3". Four threads of five rounds give 20 successes.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2) {
          if (sync->_req("GET", "/api/agent/ping")["ok"] == true) ++ok;
        } else {
          std::string key = std::to_string(t) + "-" + std::to_string(i);
          sync->_bytes("POST", "/api/agent/thumb?k=" + key, key);
          if (sync->fetch_thumb(key) == key) ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 20);
}

}  // namespace
}  // namespace orrery
