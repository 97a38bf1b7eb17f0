// The system's credential store, behind a small seam so the backend can be tested with a
// fake. Values are never logged, and never written anywhere but the store itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/timing.h"

namespace vemto {

// Entry names of the studio's two secrets, fixed once for the program.
inline constexpr std::string_view SECRET_API_KEY = "api_key";
inline constexpr std::string_view SECRET_SESSION_COOKIE = "session_cookie";

// The answer of a read: a value, no entry, or a store that could not be asked. "Missing"
// and "unusable" must stay apart: only a store that answered may be trusted to be empty.
struct SecretRead {
  enum class Status { found, missing, unusable };
  Status status = Status::unusable;
  std::string value;  // set only when found

  bool found() const { return status == Status::found; }
  bool missing() const { return status == Status::missing; }
  bool unusable() const { return status == Status::unusable; }
};

// Every method may be called from any thread, and may block until the store answers or
// its time limit passes (a desktop may ask the user to unlock it), so keep calls off the
// main thread and out of page calls.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretRead get(std::string_view name) = 0;
  // True once the store holds `value` under `name`, replacing any earlier value.
  virtual bool set(std::string_view name, std::string_view value) = 0;
  // True when no entry of that name is left, including when there was none.
  virtual bool remove(std::string_view name) = 0;
  // Whether the store can be reached at all (a cheap probe, not a promise for later calls).
  virtual bool available() = 0;
};

// The store of the running desktop session: the Secret Service on Linux (libsecret), items
// kept in the user's default keyring. A set() is refused when that keyring is missing
// (gnome-keyring would otherwise keep the item in memory only, lost when it stops), so a
// true answer always means the value outlives the run. Each call gives up after
// `d.secret_store_wait` (plus `d.secret_store_grace` for the cancel to take); with no
// session bus at all it fails at once.
std::shared_ptr<SecretStore> make_system_secret_store(const Durations& d = Durations{});

}  // namespace vemto
