// Routes of the catalogue: drives, folders, browsing, previews, deletions, search, copies' history
// and the activity feed.
#include "orrery/server.h"

namespace orrery {

void add_catalogue_routes(App& app) {
  (void)app;  // none yet: their paths answer 404 until they are added here
}

}  // namespace orrery
