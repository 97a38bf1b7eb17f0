// A request whose route is slow for a reason other than its client (a history check that
// waits for the history's lock or a slow disk, a page getter that waits) must not keep the
// server from taking new connections: the web view's other requests go on meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "media_server_client.h"
#include "shell/media_server.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using media_test::encode_path;
using media_test::get;
using media_test::request_text;

// Holds the slow step until the test lets it through, and tells when it has been reached.
struct Gate {
  std::mutex lock;
  std::condition_variable moved;
  bool reached = false;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> g(lock);
    reached = true;
    moved.notify_all();
    moved.wait(g, [&] { return open; });
  }
  // Bounded only so that a server that never gets there fails instead of hanging.
  bool wait_reached() {
    std::unique_lock<std::mutex> g(lock);
    return moved.wait_for(g, std::chrono::seconds(60), [&] { return reached; });
  }
  void let_through() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    moved.notify_all();
  }
};

TEST(MediaServerSlowRoutes, NewConnectionsAreTakenWhileARouteIsSlow) {
  const testing::TempDir temp("media_server_slow_routes");
  const fs::path root = fs::canonical(temp.path());
  const fs::path out = root / "out", kept = root / "kept";
  fs::create_directories(out);
  fs::create_directories(kept);
  std::ofstream(out / "still.png", std::ios::binary) << "picture";
  std::ofstream(kept / "clip.mp4", std::ios::binary) << "history";
  const std::string named = (kept / "clip.mp4").string();

  struct Case {
    std::string name;
    std::string slow_target;  // the request whose route waits at the gate
    std::string other_target;
    std::string other_body;
    std::function<int(std::shared_ptr<Gate>)> start;
  };
  const std::vector<Case> cases = {
      {"history check", "/video?file=" + encode_path(named), "/", "page",
       [out, named](std::shared_ptr<Gate> gate) {
         return start_media_server([out] { return out.string(); },
                                   [] { return std::string("page"); },
                                   [gate, named](const std::string& real) {
                                     if (real == named) gate->pass();
                                     return real == named;
                                   });
       }},
      {"page", "/", "/image?file=still.png", "picture",
       [out](std::shared_ptr<Gate> gate) {
         return start_media_server([out] { return out.string(); },
                                   [gate] {
                                     gate->pass();
                                     return std::string("page");
                                   });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->let_through(); }
    } open_at_end{gate};
    const int port = c.start(gate);
    const int slow = media_test::connect_loopback(port);
    media_test::send_all(slow, request_text(port, c.slow_target));
    ASSERT_TRUE(gate->wait_reached());

    // Within the client's read time-out, while the slow route still waits.
    try {
      EXPECT_EQ(get(port, c.other_target).body, c.other_body);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a new connection waited behind the slow route: " << e.what();
    }
    gate->let_through();
    EXPECT_NE(media_test::read_to_close(slow).find("200 OK"), std::string::npos);
    ::close(slow);
  }
}

}  // namespace
}  // namespace vemto
