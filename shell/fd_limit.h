// The process's limit on open descriptors.
#pragma once

namespace vemto {

// Raises the soft limit on open descriptors to the hard limit, once, at start: the
// desktop's usual 1,024 is easily reached by a web view, its media connections and the
// HTTP client together. Returns the soft limit in force afterwards (-1 for no limit).
// Programs the studio starts inherit the raised limit.
long raise_fd_soft_limit();

}  // namespace vemto
