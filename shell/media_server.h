// The loopback HTTP server that gives the web view the studio page and the
// local media files (videos with single byte ranges, images whole).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/timing.h"

namespace vemto {

class ThumbnailCache;

// The current output folder, read at every media request.
using MediaDirGetter = std::function<std::string()>;
// The page document served at "/" and "/index.html".
using MediaHtmlGetter = std::function<std::string()>;
// True when a job history entry names the file whose resolved real path is
// given.
using MediaHistoryTest = std::function<bool(const std::string& real_path)>;

// Starts the server on 127.0.0.1 with a port the system picks, on background
// threads (a small pool woken by epoll) that live as long as the process, and
// returns the port. Without a folder getter the default output folder is used,
// without a page getter the page is empty, and without a history test no
// history names anything. The server runs by the media time-outs of `timings`
// (copied). "/thumb" answers from `thumbs`, or without it with the whole picture.
// Throws when the server cannot be bound.
int start_media_server(MediaDirGetter dir_getter, MediaHtmlGetter html_getter,
                       MediaHistoryTest history_names = {}, const Durations& timings = {},
                       std::shared_ptr<ThumbnailCache> thumbs = nullptr);

}  // namespace vemto
