// Whether a card is safe to format, and the copies' ASC MHL lists, against the whole program: a
// folder standing in for a camera card, others for backup drives, copies made by the real copy
// engine over the panel's routes, the catalogue brought up to date by the real indexer, and
// every hash list checked by xmllint against the standard's schemas.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "orrery/indexer/indexer.h"
#include "orrery/mhl/mhl.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/process.h"
#include "tests/panel_fixture.h"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;

constexpr double kShot = 1718000000;  // when the card's files were made

void set_mtime(const std::string& path, double t) {
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class Safety : public PanelTest {
 public:
  // A card with three files, three backup drives, the panel serving.
  void SetUp() override {
    put_on_card("DCIM/100CANON/IMG_0001.CR3", "raw one", kShot);
    put_on_card("DCIM/100CANON/IMG_0002.CR3", "raw two, longer", kShot + 60);
    put_on_card("DCIM/100CANON/MVI_0003.MP4", std::string(3000, 'v'), kShot + 120);
    for (const char* d : {"Backup A", "Backup B", "Backup C"}) plug(d);
    start_panel();
    agent->scan_volumes();
  }

  void put_on_card(const std::string& rel, const std::string& bytes, double mtime) {
    const std::string path = tmp_.write("Volumes/EOS_DIGITAL/" + rel, bytes);
    set_mtime(path, mtime);
  }
  std::string mount(const std::string& name) { return volumes_root + "/" + name; }
  std::string shoot(const std::string& drive) { return mount(drive) + "/Shoot"; }
  std::string card_id() { return id_of("EOS_DIGITAL"); }
  void take_out_card() { unplug("EOS_DIGITAL"); }
  void rescan() { agent->scan_volumes(); }

  // The card copied (its folder recreated) into each folder; answers the finished job.
  Json copy_card(const std::vector<std::string>& dests, const std::string& status = "done") {
    const Json started =
        post_json("/api/copy", {{"sources", {mount("EOS_DIGITAL")}}, {"dests", dests}});
    const Json job = finished_job(started.value("id", ""));
    EXPECT_EQ(job["status"], status) << dump_json(job);
    return job;
  }
  // The drive indexed again, as after files changed on it behind the program's back.
  void reindex(const std::string& name) {
    for (const DriveRecord& d : agent->volume_records_copy())
      if (d.volume_name == name) index_drive(*agent->db, d, *settings);
  }
  // The next job is told to stop while it reads the second file (one read each), and stops
  // before the third: two files copied, none verified.
  void cancel_at_second_file() {
    auto reads = std::make_shared<int>(0);
    engine().chunk_hook = [reads](CopyJob& job, const std::string&, std::int64_t) {
      if (++*reads == 2) job.cancel = true;
    };
  }
  Json safety(int status = 200) { return get_json("/api/card/" + card_id() + "/safety", status); }
  // {drive name: files} of an answer.
  static std::map<std::string, std::int64_t> held(const Json& answer) {
    std::map<std::string, std::int64_t> out;
    for (const Json& d : answer["drives"]) out[d["name"]] = d["files"];
    return out;
  }
};

struct Trap {
  const char* name;
  std::function<void(Safety&)> make;
  std::int64_t short_count;
  std::map<std::string, std::int64_t> held;
};

const std::string kCard = "EOS_DIGITAL/DCIM/100CANON/";

// Each trap starts from the same card and drives; only the full case may be called safe.
const Trap kTraps[] = {
    {"verified on two drives",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")});
     },
     0,
     {{"Backup A", 3}, {"Backup B", 3}}},
    {"one drive only", [](Safety& t) { t.copy_card({t.shoot("Backup A")}); }, 3, {{"Backup A", 3}}},
    {"two folders of one drive",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.mount("Backup A") + "/Again"});
     },
     3,
     {{"Backup A", 3}}},
    {"verification failed",
     [](Safety& t) {
       // A file of the same size and time but other bytes is taken as the copy, and fails.
       const std::string bad = t.shoot("Backup B") + "/" + kCard + "IMG_0001.CR3";
       fs::create_directories(fs::path(bad).parent_path());
       std::ofstream(bad) << "raw 0ne";
       set_mtime(bad, kShot);
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")}, "failed");
     },
     3,
     {}},
    {"copy deleted since",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")});
       fs::remove(t.shoot("Backup A") + "/" + kCard + "IMG_0002.CR3");
       t.reindex("Backup A");
     },
     1,
     {{"Backup A", 2}, {"Backup B", 3}}},
    {"copy resized since",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")});
       std::ofstream(t.shoot("Backup B") + "/" + kCard + "MVI_0003.MP4", std::ios::app) << "x";
       t.reindex("Backup B");
     },
     1,
     {{"Backup A", 3}, {"Backup B", 2}}},
    {"card refilled with the same names",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")});
       t.put_on_card("DCIM/100CANON/IMG_0001.CR3", "a new raw", kShot);              // size
       t.put_on_card("DCIM/100CANON/IMG_0002.CR3", "raw 2, longer!!", kShot + 600);  // time
     },
     2,
     {{"Backup A", 1}, {"Backup B", 1}}},
    {"cancelled half-way",
     [](Safety& t) {
       t.cancel_at_second_file();
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")}, "cancelled");
       EXPECT_EQ(std::distance(fs::directory_iterator(t.shoot("Backup B") + "/" + kCard),
                               fs::directory_iterator()),
                 2);
     },
     3,
     {}},
    {"another card of the same name",
     [](Safety& t) {
       t.copy_card({t.shoot("Backup A"), t.shoot("Backup B")});
       t.take_out_card();
       t.put_on_card("DCIM/100CANON/IMG_0001.CR3", "another shoot", kShot + 86400);
       t.put_on_card("DCIM/100CANON/IMG_0002.CR3", "another shoot too", kShot + 86460);
       t.put_on_card("DCIM/100CANON/MVI_0003.MP4", std::string(3000, 'w'), kShot + 86520);
       t.rescan();
     },
     3,
     {}},
};

class SafetyTraps : public Safety, public ::testing::WithParamInterface<Trap> {};

TEST_P(SafetyTraps, SafeOnlyWithEveryFileVerifiedOnEnoughDrives) {
  GetParam().make(*this);
  const Json s = safety();
  EXPECT_EQ(s["safe"], GetParam().short_count == 0) << dump_json(s);
  EXPECT_EQ(s["files"], 3);
  EXPECT_EQ(s["needed"], 2);
  EXPECT_EQ(s["short"], GetParam().short_count);
  EXPECT_EQ(s["short_paths"].size(), static_cast<std::size_t>(GetParam().short_count));
  EXPECT_EQ(held(s), GetParam().held) << dump_json(s);
}

INSTANTIATE_TEST_SUITE_P(Traps, SafetyTraps, ::testing::ValuesIn(kTraps),
                         [](const ::testing::TestParamInfo<Trap>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(Safety, CopiesNeededFollowTheSettingAndARetryMakesACancelledCopyGood) {
  cancel_at_second_file();
  const Json cancelled = copy_card({shoot("Backup A"), shoot("Backup B")}, "cancelled");
  engine().chunk_hook = nullptr;
  // The retry finds two copies already there and verifies them from the card: they count now.
  post_json("/api/retry/" + cancelled["id"].get<std::string>(), Json::object());
  ASSERT_TRUE(wait_for([&] { return engine().active_jobs().empty(); }, std::chrono::seconds(60)));
  Json s = safety();
  EXPECT_EQ(s["safe"], true) << dump_json(s);
  EXPECT_EQ(s["bytes"], 7 + 15 + 3000);
  EXPECT_EQ(s["short_paths"], Json::array());

  settings->update({{"safe_copies", 3}});
  s = safety();
  EXPECT_EQ(s["safe"], false);
  EXPECT_EQ(s["needed"], 3);
  EXPECT_EQ(s["short_paths"], Json({"DCIM/100CANON/IMG_0001.CR3", "DCIM/100CANON/IMG_0002.CR3",
                                    "DCIM/100CANON/MVI_0003.MP4"}));
  copy_card({shoot("Backup C")});
  EXPECT_EQ(safety()["safe"], true);

  // Only the first twenty files short are named, by path; a drive is never a card.
  for (int i = 30; i > 0; --i)
    put_on_card("DCIM/101CANON/IMG_" + std::to_string(1000 + i) + ".CR3", "x", kShot);
  s = safety();
  EXPECT_EQ(s["short"], 30);
  ASSERT_EQ(s["short_paths"].size(), 20u);
  EXPECT_EQ(s["short_paths"][0], "DCIM/101CANON/IMG_1001.CR3");
  EXPECT_EQ(s["short_paths"][19], "DCIM/101CANON/IMG_1020.CR3");

  EXPECT_EQ(get_json("/api/card/" + id_of("Backup A") + "/safety", 404),
            error("That card is not connected."));
  unplug("EOS_DIGITAL");
  const std::string gone = card_id();
  agent->scan_volumes();
  EXPECT_EQ(get_json("/api/card/" + gone + "/safety", 404), error("That card is not connected."));
}

// ---- ASC MHL

const std::string kData = ORRERY_TEST_DATA "/ascmhl/";

// xmllint's verdict on a file against a schema of the standard; "" when it validates.
std::string schema_problems(const std::string& file, const std::string& xsd) {
  ScopedEnv catalog("XML_CATALOG_FILES", kData + "catalog.xml");
  ProcessOptions options;
  options.timeout_seconds = 60;
  const ProcessResult r =
      run_process({"xmllint", "--nonet", "--noout", "--schema", kData + xsd, file}, options);
  return r.ok() ? "" : r.err + r.error;
}

std::string unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&#9;", "\t"}, {"&#10;", "\n"},  {"&#13;", "\r"}, {"&lt;", "<"},
      {"&gt;", ">"},  {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (std::size_t at; (at = s.find(from)) != std::string::npos;)
      s.replace(at, std::strlen(from), to);
  return s;
}

// path -> (size, xxh128) of a manifest's entries.
std::map<std::string, std::pair<std::int64_t, std::string>> entries(const std::string& xml) {
  std::map<std::string, std::pair<std::int64_t, std::string>> out;
  static const std::regex hash(
      R"re(<path size="(\d+)" lastmodificationdate="[^"]+">([^<]*)</path>\s*<xxh128 action="original" hashdate="[^"]+">([0-9a-f]{32})</xxh128>)re");
  for (std::sregex_iterator it(xml.begin(), xml.end(), hash), end; it != end; ++it)
    out[unescape((*it)[2])] = {std::stoll((*it)[1]), (*it)[3]};
  return out;
}

// The same for the files really below a folder (its history left out), hashed afresh.
std::map<std::string, std::pair<std::int64_t, std::string>> on_disk(const std::string& root) {
  std::map<std::string, std::pair<std::int64_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (!e.is_regular_file() || rel.rfind("ascmhl/", 0) == 0) continue;
    const std::string bytes = slurp(e.path().string());
    out[rel] = {static_cast<std::int64_t>(bytes.size()), xxh128_hex(bytes)};
  }
  return out;
}

std::vector<std::string> history(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root + "/ascmhl"))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Safety, HashListsOfVerifiedCopiesValidateAndAppendAGenerationPerJob) {
  // Names a hash list must carry exactly.
  put_on_card("DCIM/100CANON/Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.JPG", "accents", kShot);
  put_on_card("DCIM/100CANON/a&b <c> \"d\" 'e'.JPG", "markup", kShot);
  put_on_card("DCIM/100CANON/line\nbreak\ttab.JPG", "white space", kShot);
  const std::vector<std::string> dests = {shoot("Backup A"), shoot("Backup B")};

  // Off by default: nothing but the copies lands on the drives.
  const Json plain = copy_card({shoot("Backup C")});
  EXPECT_FALSE(fs::exists(shoot("Backup C") + "/ascmhl"));

  settings->update({{"write_mhl", true}});
  const Json first = copy_card(dests);
  const Json second = copy_card(dests);  // finds every copy there: still a generation of its own
  for (const std::string& root : dests) {
    SCOPED_TRACE(root);
    const std::vector<std::string> names = history(root);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "ascmhl_chain.xml");
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(0001_Shoot_\d{4}-\d\d-\d\d_\d{6}\.mhl)")))
        << names[0];
    EXPECT_EQ(names[1].substr(0, 11), "0002_Shoot_");

    const auto files = on_disk(root);
    ASSERT_EQ(files.size(), 6u);
    for (int g = 0; g < 2; ++g) {
      const std::string path = root + "/ascmhl/" + names[g];
      EXPECT_EQ(schema_problems(path, "ASCMHL.xsd"), "");
      EXPECT_EQ(entries(slurp(path)), files);
    }
    const std::string chain = root + "/ascmhl/ascmhl_chain.xml";
    EXPECT_EQ(schema_problems(chain, "ASCMHLDirectory.xsd"), "");
    const std::string text = slurp(chain);
    for (int g = 0; g < 2; ++g) {
      const std::string entry = "<hashlist sequencenr=\"" + std::to_string(g + 1) +
                                "\">\n    <path>" + names[g] + "</path>\n    <c4>" +
                                c4_id(slurp(root + "/ascmhl/" + names[g])) + "</c4>";
      EXPECT_NE(text.find(entry), std::string::npos) << text;
    }
  }

  // The export of a verified copy is the list of one destination, as the history holds it.
  auto r = get("/api/job/" + first["id"].get<std::string>() + "/mhl?dest=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/xml; charset=utf-8");
  const std::string exported = tmp_.write("exported.mhl", r->body);
  EXPECT_EQ(schema_problems(exported, "ASCMHL.xsd"), "");
  EXPECT_EQ(entries(r->body), on_disk(shoot("Backup B")));
  EXPECT_NE(r->body.find("<tool version=\"" ORRERY_APP_VERSION "\">CORVIDA</tool>"),
            std::string::npos);
  EXPECT_NE(r->body.find("<author>" + agent->operator_name + "</author>"), std::string::npos);
  // The retry's rows hold the digests its verification learned.
  r = get("/api/job/" + second["id"].get<std::string>() + "/mhl?dest=0");
  ASSERT_TRUE(r);
  EXPECT_EQ(entries(r->body), on_disk(shoot("Backup A")));

  const std::string id = plain["id"];
  EXPECT_EQ(get_json("/api/job/" + id + "/mhl?dest=1", 404),
            error("This copy has no destination 1."));
  EXPECT_EQ(get_json("/api/job/" + id + "/mhl?dest=x", 400),
            error("\"dest\" must be the number of a destination, from 0."));
  EXPECT_EQ(get_json("/api/job/job-nothing/mhl", 404), error("No such copy."));
  settings->update({{"verify_copies", false}});
  const std::string unverified = copy_card(dests)["id"];
  EXPECT_EQ(get_json("/api/job/" + unverified + "/mhl", 409),
            error("Only a copy that finished verified can be exported as ASC MHL."));
  EXPECT_EQ(history(shoot("Backup A")).size(), 3u);  // an unverified copy adds no generation
}

// A history another tool began is added to; one that cannot be read is left as it is, and the
// copy stays verified with a note that says so.
TEST_F(Safety, HistoriesAlreadyThereAreAddedToOrLeftAlone) {
  const std::string theirs =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n"
      "    <hashlist sequencenr=\"1\">\n"
      "        <path>0001_TEST01_2019-10-11_155603.mhl</path>\n"
      "        "
      "<c4>c44pdRyHLMvHsYbJnRpTrh5ohdWW6uVbm4mZx421aTN7y9MUKk74TqyshmTLgvnq2tcZex6khpxrYUq87Hczc"
      "mnyq3</c4>\n"
      "    </hashlist>\n"
      "</ascmhldirectory>\n";
  const std::string a = shoot("Backup A"), b = shoot("Backup B");
  tmp_.write("Volumes/Backup A/Shoot/ascmhl/ascmhl_chain.xml", theirs);
  tmp_.write("Volumes/Backup B/Shoot/ascmhl/ascmhl_chain.xml", "not a chain");
  settings->update({{"write_mhl", true}});

  const Json job = copy_card({a, b});
  EXPECT_TRUE(job["verified"].get<bool>());
  EXPECT_EQ(job["error"], "The ASC MHL history could not be written in " + b +
                              " (The ASC MHL chain file " + b +
                              "/ascmhl/ascmhl_chain.xml is not one this program can add to.).");
  EXPECT_EQ(history(b), std::vector<std::string>{"ascmhl_chain.xml"});
  EXPECT_EQ(slurp(b + "/ascmhl/ascmhl_chain.xml"), "not a chain");

  const std::vector<std::string> names = history(a);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 11), "0002_Shoot_");
  const std::string chain = slurp(a + "/ascmhl/ascmhl_chain.xml");
  EXPECT_EQ(schema_problems(a + "/ascmhl/ascmhl_chain.xml", "ASCMHLDirectory.xsd"), "");
  EXPECT_EQ(chain.substr(0, theirs.size() - 19), theirs.substr(0, theirs.size() - 19));
  EXPECT_NE(chain.find("<hashlist sequencenr=\"2\">\n    <path>" + names[0] + "</path>"),
            std::string::npos)
      << chain;
  EXPECT_EQ(safety()["safe"], true);
}

TEST(Mhl, C4IdsAreTheStandardOnes) {
  EXPECT_EQ(
      c4_id(""),
      "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1"
      "sFT");
}

}  // namespace
}  // namespace orrery::test
