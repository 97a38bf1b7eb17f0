// The JSON data files of the data folder: the only way the studio reads and writes them.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto {

// The value stored in the file, whatever its type, or `default_value` when the file is
// missing, is not a regular file, cannot be read, starts with a UTF-8 byte-order mark,
// is not valid UTF-8, is empty or is not exactly one JSON value (NaN/Infinity accepted).
json load_json(const std::string& path, const json& default_value);

// What a save did: `error` names the reason of a failed one (empty when saved).
struct SaveResult {
  std::string error;
  bool ok() const { return error.empty(); }
};

// Writes `data` in the data-file layout. The new text goes to a temporary file in the
// same folder, is flushed to disk and then renamed over the old file, and the folder is
// flushed, so the old content survives any failure (full disk, crash, power cut) whole.
// A failure leaves the old file and no temporary file, and is only answered, never
// thrown or logged: a missing folder (not created), no permission, a full disk, a value
// with no JSON form or one nested deeper than load_json reads. The file keeps the
// permission bits it had; a file we may not write is left alone. Two saves of one file
// from different threads never mix: each writes its own temporary file and the later
// rename wins.
SaveResult save_json(const std::string& path, const json& data);

// What load_json saw, for callers that must tell a missing file from a damaged one
// (a damaged file is set aside before a save would replace it).
enum class FileState { Missing, Ok, Unreadable };
struct LoadedJson {
  FileState state = FileState::Missing;
  json value;  // the stored value when state is Ok
};
LoadedJson read_json_file(const std::string& path);

// Renames a damaged data file to "<path>.unreadable-YYYYmmdd-HHMMSS" (local time, a
// counter added when that name is taken). Returns the new path, or "" on failure.
std::string set_aside_file(const std::string& path);

}  // namespace vemto
