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

struct PageOperation {
  std::string name;
  std::size_t max_args;  // more arguments than this are refused
  std::function<json(StudioBackend&, const PageArgs&)> call;
};

// Every operation, in table order.
const std::vector<PageOperation>& page_operations();
bool is_page_operation(std::string_view name);

// Runs one operation. `args` must be a JSON array (null counts as no arguments).
// Throws PageCallError for an unknown name or a wrong argument list; whatever the
// operation throws passes through unchanged.
json call_page_operation(StudioBackend& backend, std::string_view name, const json& args);

}  // namespace vemto
