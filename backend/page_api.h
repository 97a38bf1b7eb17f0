// The fixed table of operations the page may call: name -> member call with positional
// JSON arguments. The bridge, the tests and anything else that speaks to the backend as
// the page does go through here; names not in the table are refused.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vemto {

class StudioBackend;

// An unknown operation or arguments the operation cannot take. The bridge rejects the
// page's promise with it, as it does for any exception an operation lets out.
class PageCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Positional arguments as the page sent them (a JSON array); a missing one takes the
// operation's default.
class PageArgs {
 public:
  explicit PageArgs(const json& list) : list_(list) {}
  std::size_t size() const { return list_.size(); }
  bool has(std::size_t i) const { return i < list_.size(); }
  json get(std::size_t i, const json& fallback = nullptr) const {
    return has(i) ? list_[i] : fallback;
  }

 private:
  const json& list_;
};

// Where a call waits, which decides the bridge's worker lane it runs in: each lane has
// threads of its own, so a call never queues behind calls that wait on something else.
enum class CallLane {
  Snapshot,  // reads the backend's state for the page (its start-up and poll)
  Local,     // local state, files and programs only: answers soon
  Dialog,    // waits on the user in a native dialog
  Network,   // waits on the service within the call
};

struct PageOperation {
  std::string name;
  std::size_t max_args;  // more arguments than this are refused
  CallLane lane;
  std::function<json(StudioBackend&, const PageArgs&)> call;
};

// Every operation, in table order.
const std::vector<PageOperation>& page_operations();
bool is_page_operation(std::string_view name);
// The lane of an operation; Network, the one that may wait longest, for a name not in
// the table.
CallLane page_call_lane(std::string_view name);

// Runs one operation. `args` must be a JSON array (null counts as no arguments).
// Throws PageCallError for an unknown name or a wrong argument list; whatever the
// operation throws passes through unchanged.
json call_page_operation(StudioBackend& backend, std::string_view name, const json& args);

}  // namespace vemto
