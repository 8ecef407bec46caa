// Routes of settings, the cloud account and studio-wide cloud reads.
#include "orrery/server/server.h"

namespace orrery {

void add_settings_routes(App& app) {
  (void)app;  // none yet: their paths answer 404 until they are added here
}

}  // namespace orrery
