// Stand-in for the wallet refresh until the wallet subsystem defines it: it only counts
// its calls, so the jobs that refresh the wallet can already be tested.
#include "backend/studio_backend.h"

namespace vemto {

json StudioBackend::fetch_wallet(bool quiet) {
  ++fetch_wallet_calls;
  if (quiet) ++fetch_wallet_quiet_calls;
  return nullptr;
}

}  // namespace vemto
