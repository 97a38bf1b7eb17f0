// Stand-in for the wallet refresh until the wallet subsystem defines it: it only tells
// the probe, so the jobs that refresh the wallet can already be tested.
#include "backend/backend_probe.h"
#include "backend/studio_backend.h"

namespace vemto {

json StudioBackend::fetch_wallet(bool quiet) {
  if (probe) probe->wallet_refresh(quiet);
  return nullptr;
}

}  // namespace vemto
