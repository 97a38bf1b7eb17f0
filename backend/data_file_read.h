// Reading the data files at start without ever losing what the user had: a file that
// exists but cannot be used is set aside under a dated name before anything can
// overwrite it.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vemto {

enum class DataShape {
  Map,         // settings, catalogue cache: anything but a map gives {}
  ListOfMaps,  // histories: anything but a list gives []; entries that are not maps
               // are passed over
};

// The file's value in the expected shape. A damaged file (not JSON, a byte-order mark,
// cut short, another shape) is set aside and gives the empty value; a history with some
// entries that are not maps is set aside whole and rewritten with the good entries.
// Each such event appends one line for the log to `warnings`. A missing file gives the
// empty value quietly.
json read_data_file(const std::string& path, DataShape shape, std::vector<std::string>& warnings);

}  // namespace vemto
