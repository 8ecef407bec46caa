// Routes of copies and card offloads: start, preview, retry, cancel, the folder picker and reveal.
#include "orrery/server.h"

namespace orrery {

void add_copy_routes(App& app) {
  (void)app;  // none yet: their paths answer 404 until they are added here
}

}  // namespace orrery
