// The media server run for minutes at many times the web view's rate, with every kind of
// client at once; afterwards it must still answer, with no descriptor left open and its
// threads back down to the few that wait for work.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/timing.h"
#include "media_server_client.h"
#include "shell/media_server.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using media_test::connect_loopback;
using media_test::get;
using media_test::HttpAnswer;
using media_test::read_to_close;
using media_test::request_text;
using media_test::send_all;

// The clients and the test's own sampling loop share one deadline made from this. A client checks
// it only between requests, so the test runs on until the last answer is finished.
constexpr auto kSoakTime = std::chrono::seconds(150);
constexpr int kClients = 12;
constexpr std::size_t kVideoSize = 4 << 20;
constexpr std::size_t kImageSize = 256 << 10;
// Workers the server keeps waiting when it has nothing to do, and then some.
constexpr int kSpareThreads = 10;

// Bytes repeat after 251 places, so a slice taken at a wrong offset differs unless it is off by a
// multiple of 251. Seeds 1 and 2 already part the video from the image at byte 0.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 11 + seed) % 251);
  return s;
}

// Listing /proc/self/fd opens a descriptor that is itself counted. Every call has that same extra
// one, so two counts can still be compared.
int entries_of(const char* dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// Waits until `count()` is at most `wanted`, for a bounded time; returns the last count.
template <typename F>
int settle(F count, int wanted) {
  int n = count();
  // At most 200 waits of 50 ms, about ten seconds. The server may still be closing its ends or
  // winding down threads when the last client has finished.
  for (int i = 0; i < 200 && n > wanted; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = count();
  }
  return n;
}

// The last enumerator counts the kinds: it sizes the tally and bounds the random choice. The names
// below must keep the same order.
enum Kind { kRange, kWholeVideo, kImage, kPage, kLeaveHalfway, kIdle, kHalfHead, kKinds };
const char* const kKindNames[] = {"range",         "whole video", "image",    "page",
                                  "leave halfway", "idle socket", "half head"};

struct Tally {
  std::atomic<long> done[kKinds]{};
  std::atomic<long> failed{0};
  std::mutex m;
  std::string first_failure;

  void fail(Kind k, const std::string& what) {
    // fetch_add returns the old count, so just one thread sees 0 and writes the message. The test
    // reads that message without the lock, after all clients are joined.
    if (failed.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> g(m);
      first_failure = std::string(kKindNames[k]) + ": " + what;
    }
  }
};

void one_client(int port, int seed, Clock::time_point end, const std::string& video,
                const std::string& image, Tally& tally) {
  // A seed per client gives each thread its own sequence of choices, repeatable from run to run,
  // though the threads still interleave differently.
  std::mt19937 rng(static_cast<unsigned>(seed));
  // Gives 0 to below - 1. `below` must be at least 1, because 0 would wrap round to a huge upper
  // bound.
  auto pick = [&rng](std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(rng);
  };
  while (Clock::now() < end) {
    const Kind kind = static_cast<Kind>(pick(kKinds));
    try {
      switch (kind) {
        case kRange: {
          // `first` is at most kVideoSize - 1, which leaves at least one byte to ask for. The
          // header's end is inclusive: first 100 and count 50 give bytes=100-149.
          const std::size_t first = pick(kVideoSize), count = 1 + pick(kVideoSize - first);
          const HttpAnswer a = get(
              port, "/video?file=clip.mp4",
              {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + count - 1)});
          if (a.status != 206 || a.body != video.substr(first, count))
            throw std::runtime_error("wrong range answer " + a.status_line);
          break;
        }
        case kWholeVideo: {
          const HttpAnswer a = get(port, "/video?file=clip.mp4");
          if (a.status != 200 || a.body != video) throw std::runtime_error(a.status_line);
          break;
        }
        case kImage: {
          const HttpAnswer a = get(port, "/image?file=still.png");
          if (a.status != 200 || a.body != image) throw std::runtime_error(a.status_line);
          break;
        }
        case kPage: {
          if (get(port, "/").body != "page") throw std::runtime_error("wrong page");
          break;
        }
        case kLeaveHalfway: {
          const int fd = connect_loopback(port);
          send_all(fd, request_text(port, "/video?file=clip.mp4"));
          // At most half the video's size, headers included, so the client goes away with much of
          // the answer unread.
          const std::size_t wanted = 1 + pick(kVideoSize / 2);
          char buf[65536];
          for (std::size_t got = 0; got < wanted;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (pick(2) == 0) {
            const linger l{1, 0};  // leave with a reset
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
          ::close(fd);
          break;
        }
        case kIdle:
        case kHalfHead: {
          const int fd = connect_loopback(port);
          // Without the blank line that ends a head this request is never complete, so the server
          // can only wait for its head time-out.
          if (kind == kHalfHead) send_all(fd, "GET /video?file=clip.mp4 HTTP/1.1\r\nHost: 12");
          // Either give up first or wait for the server to give up on us.
          std::string got;
          if (pick(2) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(200)));
          else
            got = read_to_close(fd);
          ::close(fd);
          // An error page would count as a failure too: a client that runs into the time-out must
          // be closed without a byte. After the sleeping branch `got` is empty and this passes.
          if (!got.empty()) throw std::runtime_error("answered an unfinished request");
          break;
        }
        // Never drawn, since pick(kKinds) stops one short of it.
        case kKinds:
          break;
      }
      tally.done[kind].fetch_add(1);
    } catch (const std::exception& e) {
      // Caught here because an exception leaving a thread's function would end the whole test
      // process.
      tally.fail(kind, e.what());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
  }
}

TEST(MediaServerSoak, MinutesOfMixedClients) {
  // A head time-out short enough that half heads turn over many times, long enough that a
  // well-behaved client preempted between connect and write on a loaded machine is never cut off.
  const Durations timings{.media_request_head_timeout = std::chrono::milliseconds(2000)};
  const testing::TempDir temp("media_server_soak");
  const fs::path dir = temp.path();
  const std::string video = pattern(kVideoSize, 1), image = pattern(kImageSize, 2);
  std::ofstream(dir / "clip.mp4", std::ios::binary) << video;
  std::ofstream(dir / "still.png", std::ios::binary) << image;

  const int port = start_media_server([dir] { return dir.string(); },
                                      [] { return std::string("page"); }, {}, timings);
  const auto fds = [] { return entries_of("/proc/self/fd"); };
  const auto threads = [] { return entries_of("/proc/self/task"); };
  // Counted with the server already started, so its listening socket belongs to the baseline and
  // is no leak at the end.
  const int fds_before = fds(), threads_before = threads();
  ASSERT_EQ(get(port, "/").body, "page");

  Tally tally;
  const auto end = Clock::now() + kSoakTime;
  std::vector<std::thread> clients;
  // std::thread copies its arguments, hence the reference wrappers. The strings and the tally must
  // outlive the join below.
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(one_client, port, i + 1, end, std::cref(video), std::cref(image),
                         std::ref(tally));
  // Sampled once a second, so a short burst can be missed; the figure is recorded and not checked.
  int peak_threads = 0;
  while (Clock::now() < end) {
    peak_threads = std::max(peak_threads, threads());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (auto& t : clients) t.join();

  EXPECT_EQ(tally.failed.load(), 0) << tally.first_failure;
  // A kind that never succeeded would leave its part of the server untested, even with no failure
  // counted.
  for (int k = 0; k < kKinds; ++k) {
    SCOPED_TRACE(kKindNames[k]);
    EXPECT_GT(tally.done[k].load(), 0);
    RecordProperty(std::string("done ") + kKindNames[k], std::to_string(tally.done[k].load()));
  }
  RecordProperty("peak threads", std::to_string(peak_threads));

  // Still answering, and back to where it started.
  EXPECT_EQ(get(port, "/").body, "page");
  EXPECT_EQ(get(port, "/video?file=clip.mp4", {"Range: bytes=-10"}).body,
            video.substr(kVideoSize - 10));
  // Descriptors must return to the exact count, while threads may stay up to kSpareThreads above
  // theirs.
  EXPECT_EQ(settle(fds, fds_before), fds_before);
  EXPECT_LE(settle(threads, threads_before + kSpareThreads), threads_before + kSpareThreads);
}

}  // namespace
}  // namespace vemto
