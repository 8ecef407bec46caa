// The stand-in service's studios, people and tokens, and its four studio-wide reads (live,
// search, folder, deletions) in the shapes the real service answers, filled from what computers
// pushed. Passwords are kept as salted PBKDF2-SHA-256 and tokens only as SHA-256 digests, as the
// real service keeps them, so a test that reads the stand-in's state finds no secret in it.
// Safe for use from any thread: one lock of its own, never held while calling out.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "orrery/util/json.h"

namespace orrery {

class FakeAccounts {
 public:
  // An answer: status and JSON body.
  using Answer = std::pair<int, Json>;
  // The bearer of a valid token.
  struct Who {
    std::string email;
    std::string team;
    std::string role;
  };

  // A studio; returns its invite code (given, or made up).
  std::string add_team(const std::string& id, const std::string& name, std::string code = "");
  void add_user(const std::string& email, const std::string& password, const std::string& team,
                const std::string& role = "member");
  // A new token for an existing user (`token` given: that one); throws for an unknown user.
  std::string issue_token(const std::string& email, std::string token = "");
  void revoke_tokens();
  bool has_user(const std::string& email);

  // The bearer of the "authorization" header's token, if valid.
  std::optional<Who> bearer(const std::string& authorization);

  // The account endpoints, given the parsed request body.
  Answer login(const Json& body);
  Answer signup(const Json& body);
  Answer join(const Json& body);
  Answer forgot(const Json& body);
  Answer ping(const Who& who);

  // Notes the pushing computer (its machine block) and which drives it has mounted now.
  void note_push(const Json& envelope);

  // The studio-wide reads over what the stand-in holds: drive records, drive_info and jobs by
  // id, events and deletions in arrival order, folder rows sorted by drive, path, part.
  struct Store {
    const Json& drives;
    const Json& drive_info;
    const Json& jobs;
    const Json& events;
    const Json& deletions;
    const Json& folders;
  };
  Answer live(const Who& who, const Store& s);
  Answer search(const Store& s, const std::string& q, const std::string& drive);
  Answer folder(const Store& s, const std::string& drive, std::string path);
  Answer deletions(const Store& s, const std::string& drive);

 private:
  struct User {
    std::string salt;
    std::string hash;
    std::string team;
    std::string role;
    std::string name;
  };
  struct Team {
    std::string name;
    std::string invite;
    std::string created_at;
  };
  struct Machine {
    std::string name;
    std::string app_version;
    std::string last_seen;
  };

  Json team_record(const std::string& id, const std::string& role) const;  // under mu_
  Json drive_record(const Json& d, const Json& info) const;                // under mu_
  Json machine_ref(const std::string& id) const;                           // under mu_
  bool online(const std::string& machine_id) const;                        // under mu_

  mutable std::mutex mu_;
  std::map<std::string, User> users_;              // by e-mail
  std::map<std::string, Team> teams_;              // by id
  std::map<std::string, std::string> tokens_;      // SHA-256 of the token -> e-mail
  std::map<std::string, Machine> machines_;        // by machine id
  std::map<std::string, std::string> mounted_on_;  // drive id -> machine id
  int next_team_ = 2;
};

}  // namespace orrery
