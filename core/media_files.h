// Which file a media request may be answered with.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vemto {

// True when a job history entry names the file whose resolved real path is given. The
// media server's header names the same type; the two must stay one type.
using MediaHistoryTest = std::function<bool(const std::string& real_path)>;

// The path's resolved real form (absolute, no dot segments, links followed), or empty
// text when it cannot be resolved (missing, or a NUL byte inside).
std::string real_path_of(const std::string& path);

// True when the path names an existing regular file (links followed).
bool is_existing_file(const std::string& path);

// True when one of `named` resolves to `real_path` (itself a resolved path).
bool names_real_path(const std::vector<std::string>& named, const std::string& real_path);

// The file that a "/video" (video true) or "/image" request for `file_text` is answered
// with: the absolute path itself when it names a servable file (inside the output
// folder, or named by the histories; ".mp4" only for videos), otherwise the file of
// the same last component in the output folder. Empty text when there is none to try.
// The result still has to be tested for existence.
std::string media_candidate(const std::string& file_text, const std::string& out_dir, bool video,
                            const MediaHistoryTest& history_names);

// The file that answers a media request, opened. The rule is media_candidate's, applied to
// what was opened rather than to the name, so a file swapped for a link in between is
// never what gets served.
struct OpenedMedia {
  enum Outcome {
    Opened,      // `fd` is the file (a regular one), `st` its status
    NotFound,    // no servable file: 404
    Unreadable,  // a servable file that cannot be opened: the answer ends silently
  };
  Outcome outcome = NotFound;
  int fd = -1;  // the caller closes it
  struct stat st {};
};
OpenedMedia open_media_file(std::string_view file_text, const std::string& out_dir, bool video,
                            const MediaHistoryTest& history_names);

}  // namespace vemto
