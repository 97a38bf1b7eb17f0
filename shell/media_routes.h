// Which request path gives which answer: the page, a video with its byte range,
// an image, a card's thumbnail of one, or an error page.
#pragma once

#include <memory>
#include <string>

#include "image/thumbnail_cache.h"
#include "shell/media_answer.h"
#include "shell/media_head.h"
#include "shell/media_server.h"

namespace vemto {

// What the answers are made from.
struct MediaRoutes {
  MediaDirGetter dir_getter;    // none: the default output folder
  MediaHtmlGetter html_getter;  // none: an empty page
  MediaHistoryTest history_names;
  std::string own_host;  // "127.0.0.1:" + port: the only Host answered
  // none: "/thumb" answers the whole picture
  std::shared_ptr<ThumbnailCache> thumbs = nullptr;
};

// What a connection runs, on its worker's thread, before it may keep the worker long (a
// thumbnail being made, a head of many reads): the server's worker then lets other
// connections be taken meanwhile. None outside a worker. Running it again does nothing.
using LongWaitHook = ThumbnailWaitHook;
extern thread_local LongWaitHook before_long_wait;
void run_before_long_wait();

// Fills `a` with the answer to `req`; false when the request ends with none (a
// servable file that cannot be opened).
bool route_request(const MediaRoutes& routes, const MediaRequestHead& req, MediaAnswer& a);

}  // namespace vemto
