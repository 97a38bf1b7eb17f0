// The system pieces the self-update goes through, so tests can run the Windows and
// macOS steps here with stand-ins. Every empty member means this system's own; the
// platform and the starts without waiting come from the backend's `processes`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/timing.h"
#include "platform/http_client.h"

namespace vemto {

class ProcessRunner;
class SignatureCheck;

// One streamed GET of a release, outside the shared client (no cookies).
using UpdateFetch = std::function<HttpResponse(const HttpRequest&, const HttpStream&)>;

struct UpdateSeams {
  std::shared_ptr<ProcessRunner> runner;  // hdiutil and rsync, waited for
  std::shared_ptr<SignatureCheck> signature;
  UpdateFetch fetch;
  std::function<double()> clock;      // seconds on a steady clock (progress)
  std::function<void(Millis)> sleep;  // the pauses before installing and ending
  std::function<void(int)> exit_now;  // ends the process at once; std::_Exit
  std::string temp_dir;               // empty: the system's temporary folder
  std::string applications_dir = "/Applications";
};

}  // namespace vemto
