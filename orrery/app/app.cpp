/*
 * Builds the set of makers the agent calls to construct its components: each maker receives the
 * agent and builds one component over the agent's database, configuration and services, with the
 * thumbnail maker also given a root folder.
 */
#include "orrery/app/app.h"

#include "orrery/copier/copier.h"
#include "orrery/scrub/scrub.h"
#include "orrery/sync/sync.h"
#include "orrery/thumbs/thumbs.h"
#include "orrery/watcher/watcher.h"

namespace orrery {

ComponentMakers all_components() {
  ComponentMakers makers;
  makers.watcher = [](Agent& a) {
    return std::make_shared<DriveWatcher>(*a.db, a.cfg, a.services());
  };
  makers.engine = [](Agent& a) { return std::make_shared<CopyEngine>(*a.db, a.cfg, a.services()); };
  makers.sync = [](Agent& a) {
    auto s = std::make_shared<CloudSync>(*a.db, a.cfg, &a.services());
    // The cloud component is given this computer's id and name before the agent receives it.
    s->set_identity(a.machine_id, a.machine_name);
    return s;
  };
  makers.thumbs = [](Agent& a, const std::string& root) {
    return std::make_shared<Thumbs>(*a.db, a.cfg, a.services(), root);
  };
  makers.scrub = [](Agent& a) { return std::make_shared<Scrub>(*a.db, a.cfg, a.services()); };
  return makers;
}

}  // namespace orrery
