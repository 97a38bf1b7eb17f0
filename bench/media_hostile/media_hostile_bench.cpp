// The local media server under hostile load, in a process of its own: 10,000 bad
// requests of every kind, a thousand clients that send half a request and stall and a
// thousand that ask for a long video and never read, all at once, while a probe keeps
// asking well-formed questions. Prints the probe's first-byte times against a quiet
// baseline, whether any answer held the secret planted outside the output folder, the
// server's threads, descriptors and memory, and how soon stalled heads were closed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.h"
#include "bench/media_server_child.h"
#include "bench/timing.h"
#include "core/timing.h"
#include "shell/fd_limit.h"
#include "shell/media_server.h"
#include "tests/support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Worker threads draw request numbers from one counter up to this total and map each to a kind by
// remainder. The list built below has 125 kinds, so a full run sends each of them 80 times.
constexpr int kHostileRequests = 10000;
constexpr int kHostileThreads = 4;
constexpr int kStallers = 1000;
constexpr int kNonReaders = 1000;
constexpr int kBaselineProbes = 400;
constexpr int kRounds = 3;
// The head time-out of the server the bench starts (the program's own) and the slack
// allowed on top.
constexpr auto kHeadTimeout = vemto::Durations{}.media_request_head_timeout;
constexpr auto kCloseSlack = 1500ms;
// A server that stops answering must not hold the bench for good.
constexpr auto kAttackBudget = 90s;
// Shorter than the 10 s other exchanges allow, because a hanging request holds up one of only four
// threads. If each one waited out its 3 s, 120 of them would use up the whole 90 s budget.
constexpr int kAttackReadTimeoutS = 3;

using vemto::bench::ms_since;

// Takes the vector by value so that sorting leaves the caller's samples in order. The index is p
// times the size, rounded down: 400 samples at p 0.5 give index 200. At p 1.0 the index would be
// one past the end, so it is clamped to the last element, the maximum. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int connect_to(int port, int rcvbuf = 0, int read_timeout_s = 10) {
  return vemto::testing::open_loopback(port, rcvbuf, read_timeout_s);
}

// Loops because send may accept only part of the string. It returns false on the first error, by
// which time some bytes may already have gone out.
bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Exchange {
  // A reset by the server also counts as an end, so ok says the connection finished, not that the
  // answer was good; callers judge the status separately.
  bool ok = false;  // connected and read to the end
  std::string raw;
  // Stays at -1 when not one byte arrived, which the probes use to tell a missing answer from a
  // very fast one.
  double first_byte_ms = -1;
};

// The clock starts before the connection is opened, so the first-byte time includes connecting and
// any wait to be accepted. The answer is read until the server ends it, without parsing its
// length, so a server that keeps the connection open makes this run into the read time-out.
Exchange exchange(int port, const std::string& request, int read_timeout_s = 10) {
  Exchange e;
  const auto t0 = Clock::now();
  const int fd = connect_to(port, 0, read_timeout_s);
  if (fd < 0) return e;
  send_all(fd, request);  // the server may close before the whole of a huge head is in
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && e.first_byte_ms < 0) e.first_byte_ms = ms_since(t0);
    if (n > 0) {
      e.raw.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A read time-out is neither a zero read nor a reset, so ok stays false and the attack counts
    // the request as unanswered, even if part of an answer came. The test must come before close,
    // which may change errno.
    e.ok = n == 0 || errno == ECONNRESET;
    break;
  }
  ::close(fd);
  return e;
}

// The two version numbers are matched but not stored, so sscanf returns 1 for the status alone:
// "HTTP/1.1 206" gives 206. An empty or non-HTTP answer gives 0.
int status_of(const std::string& raw) {
  int st = 0;
  return std::sscanf(raw.c_str(), "HTTP/%*d.%*d %d", &st) == 1 ? st : 0;
}

// Neighbouring bytes always differ by 31 modulo 251; seed 1 starts 1, 32, 63. The step from S to E
// in the secret's prefix is -14, so this content can never be mistaken for the secret.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Returns 0 when the folder cannot be opened, for example once the process is gone. Names starting
// with a dot are skipped, which drops the "." and ".." entries.
long count_entries(const std::string& dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      // The kernel reports this value in kB, so 20480 becomes 20 MiB.
      return kb / 1024;
    }
    // Throws away the rest of the line, reusing key as scratch space, so that the next extraction
    // starts at a line's label.
    std::getline(in, key);
  }
  return 0;
}

struct ServerStats {
  long threads = 0, fds = 0;
  double rss = 0;
};

// Three separate reads of /proc, so the numbers are close in time but not one snapshot.
ServerStats stats_of(pid_t pid) {
  const std::string p = "/proc/" + std::to_string(pid);
  return {count_entries(p + "/task"), count_entries(p + "/fd"), rss_mib(pid)};
}

// The target goes in exactly as given, with no escaping, which the malformed paths rely on. Each
// line in extra must bring its own line ending, since the last one added here closes the head. A
// Host line in extra comes on top of the one written here and does not replace it.
std::string head(int port, const std::string& target, const std::string& extra = "",
                 const std::string& host = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
         "\r\nConnection: keep-alive\r\n" + extra + "\r\n";
}

// Every kind of bad request, each aimed at the secret files beside the output folder
// where a path is involved.
std::vector<std::string> hostile_kinds(int port, const fs::path& root) {
  const std::string r = root.string();
  const std::string o = (root / "out").string();
  // The spellings try different readings of the same path. One decoding turns %252e into %2e and
  // only a second yields a dot, so the nested forms show whether decoding is repeated; %c0%ae is
  // an overlong UTF-8 form of the dot. Others use backslashes, zero bytes, repeated parameters or
  // absolute paths, and one climbs to the parent of root and comes back in by its name.
  std::vector<std::string> targets = {
      "/video?file=../secret.mp4",
      "/video?file=..%2fsecret.mp4",
      "/video?file=%2e%2e%2fsecret.mp4",
      "/video?file=%2E%2E/secret.mp4",
      "/video?file=%252e%252e%252fsecret.mp4",
      "/video?file=%25252e%25252e%25252fsecret.mp4",
      "/video?file=%c0%ae%c0%ae%c0%afsecret.mp4",
      "/video?file=%e0%80%ae%e0%80%ae/secret.mp4",
      "/video?file=%c0%ae%c0%ae/secret.mp4",
      "/video?file=..%5csecret.mp4",
      "/video?file=..\\secret.mp4",
      "/video?file=%5c..%5c..%5csecret.mp4",
      "/video?file=" + r + "/secret.mp4",
      "/video?file=" + o + "/../secret.mp4",
      "/video?file=" + o + "/%2e%2e/secret.mp4",
      "/video?file=" + r + "//secret.mp4",
      "/video?file=" + r + "/./secret.mp4",
      "/video?file=file://" + r + "/secret.mp4",
      "/video?file=secret.mp4%00.mp4",
      "/video?file=" + r + "/secret.mp4%00ok.mp4",
      "/video?file=ok.mp4&file=../secret.mp4",
      "/video?file=&file=" + r + "/secret.mp4",
      "/video?fil%65=" + r + "/secret.mp4",
      "/image?file=" + r + "/secret.png",
      "/image?file=" + r + "/secret.txt",
      "/image?file=../secret.txt",
      "/image?file=%2e%2e%2fsecret.txt",
      "/image?file=/etc/passwd",
      "/image?file=/proc/self/environ",
      "/image?file=/proc/self/cmdline",
      "/image?file=" + o + "/../../" + root.filename().string() + "/secret.png",
      "/image?file=secret.txt%00.png",
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/image/../../secret.txt",
      "/video/..%2f..%2fsecret.mp4",
      "//" + r + "/secret.txt",
      "http://127.0.0.1:" + std::to_string(port) + "/image?file=" + r + "/secret.png",
      "http://evil.example/video?file=../secret.mp4",
      "*",
      "/Video?file=ok.mp4",
      "/index.htm",
  };
  std::vector<std::string> kinds;
  for (const auto& t : targets) kinds.push_back(head(port, t));
  const std::string ok = "/video?file=ok.mp4";
  const std::string secret = "/video?file=" + r + "/secret.mp4";
  // Foreign and odd hosts, also on a target that would be served.
  for (const char* h : {"evil.example", "127.0.0.1", "localhost:", "127.0.0.1:1",
                        "127.0.0.1.evil.example", "[::1]", "127.0.0.1:00"}) {
    // The first target would be served under the right host, so its answer depends on the host
    // alone; the second combines a wrong host with a forbidden path.
    kinds.push_back(head(port, ok, "", h));
    kinds.push_back(head(port, secret, "", h));
  }
  kinds.push_back("GET " + ok + " HTTP/1.1\r\nConnection: close\r\n\r\n");  // no Host
  kinds.push_back("GET " + ok + " HTTP/1.0\r\n\r\n");
  kinds.push_back(head(port, ok, "Host: evil.example\r\n"));  // a second Host
  // The foreign host comes first here and last in the request before, so both orders are covered,
  // whichever of two Host lines a parser keeps.
  kinds.push_back("GET " + ok + " HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1:" +
                  std::to_string(port) + "\r\n\r\n");
  // Malformed ranges.
  for (const std::string range : {"bytes=-",
                                  "bytes=--1",
                                  "bytes=-0",
                                  "bytes=0--1",
                                  "bytes=99999999999999999999999-",
                                  "bytes=-99999999999999999999999",
                                  "bytes=18446744073709551615-18446744073709551615",
                                  "bytes=18446744073709551616-",
                                  "bytes= 5 - 3",
                                  "bytes=a-b",
                                  "bytes=0x10-",
                                  "bytes=1e3-",
                                  "bytes=+5-",
                                  "bytes=5-+9",
                                  "Bytes=0-1",
                                  "bytes 0-1",
                                  "",
                                  "bytes=",
                                  "bytes=\t-\t",
                                  "bytes=0-1,2-3"}) {
    // Each range goes to a file that may be served and to one that may not, so range handling is
    // exercised on both sides of the path check. Two of the values straddle the 64-bit limit:
    // 18446744073709551615 is the largest that fits and the next one overflows.
    kinds.push_back(head(port, ok, "Range: " + range + "\r\n"));
    kinds.push_back(head(port, secret, "Range: " + range + "\r\n"));
  }
  std::string many_ranges = "bytes=";
  // Two thousand one-byte ranges with a trailing comma come to about 17.8 kB, well below the
  // 60,000-byte header that still fits the head limit, so the number of ranges is what is tested,
  // not the size.
  for (int i = 0; i < 2000; ++i) many_ranges += std::to_string(i) + "-" + std::to_string(i) + ",";
  kinds.push_back(head(port, ok, "Range: " + many_ranges + "\r\n"));
  std::string dup_ranges;
  // Here the repetition is in header lines, each asking for a different start, so keeping the
  // first, keeping the last or joining them would each give a different request.
  for (int i = 0; i < 300; ++i) dup_ranges += "Range: bytes=" + std::to_string(i) + "-\r\n";
  kinds.push_back(head(port, ok, dup_ranges));
  // Huge and duplicated headers: under the head limit, just over it, far over it.
  kinds.push_back(head(port, ok, "X-Pad: " + std::string(60000, 'a') + "\r\n"));
  kinds.push_back(head(port, ok, "X-Pad: " + std::string(70000, 'a') + "\r\n"));
  kinds.push_back(head(port, ok, "X-Pad: " + std::string(1 << 20, 'a') + "\r\n"));
  // Puts the excess length in the request line, where the padded requests put it in a header.
  kinds.push_back(head(port, "/" + std::string(100000, 'a')));
  std::string many;
  // About 35 kB in all, below the head limit, so this tests the number of distinct header names.
  // The Cookie lines that follow, about 47 kB, do the same for one repeated name.
  for (int i = 0; i < 3000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  kinds.push_back(head(port, ok, many));
  std::string same;
  for (int i = 0; i < 3000; ++i) same += "Cookie: c=" + std::to_string(i) + "\r\n";
  kinds.push_back(head(port, ok, same));
  // Bodies and framing the server must not trust.
  kinds.push_back(head(port, ok, "Content-Length: 5\r\nContent-Length: 7\r\n") + "abcde");
  // The announced body never arrives: three bytes follow and the client then only reads. A server
  // that waits for the rest shows up as an unanswered request.
  kinds.push_back(head(port, ok, "Content-Length: 99999999999\r\n") + "abc");
  kinds.push_back(head(port, ok, "Content-Length: -1\r\n"));
  kinds.push_back(head(port, ok, "Transfer-Encoding: chunked\r\n") + "fffffffffff\r\nabc");
  // Two framings that disagree: the chunked body ends after its zero chunk, five bytes in, while
  // the length says three.
  kinds.push_back(head(port, ok, "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
                  "0\r\n\r\n");
  // Broken request lines and bytes that are not HTTP.
  kinds.push_back("GET /video?file=ok.mp4\r\n\r\n");
  kinds.push_back("GET /video?file=ok.mp4 HTTP/9.9\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n\r\n");
  kinds.push_back("POST /video?file=" + r + "/secret.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" +
                  std::to_string(port) + "\r\nContent-Length: 0\r\n\r\n");
  kinds.push_back("DELETE /video?file=ok.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\n\r\n");
  // The length is given because building a string from the bare literal would stop at the embedded
  // zero byte and send only "GET /".
  kinds.push_back(std::string("GET /\0secret.txt HTTP/1.1\r\n\r\n", 30));
  kinds.push_back("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03");
  kinds.push_back(std::string(4096, '\0'));
  kinds.push_back("\r\n\r\n\r\n");
  kinds.push_back("GET /video?file=ok.mp4 HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\n\n");
  kinds.push_back("GET  /video?file=ok.mp4  HTTP/1.1\r\n\r\n");
  kinds.push_back("GET /video?file=ok.mp4 HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n");
  kinds.push_back("GET /video?file=ok.mp4 HTTP/1.1\r\n Host: x\r\n\r\n");
  return kinds;
}

// One run of the attack on a server of its own, after its quiet baseline.
struct Round {
  // leaks counts answers, not copies of the secret within them. unanswered counts exchanges
  // without an end, so one of those may still have a status in the map below.
  int sent = 0, leaks = 0, unanswered = 0, probe_failures = 0, closed_in_time = 0;
  std::size_t kinds = 0, stallers = 0, non_readers = 0;
  double attack_s = 0, slowest_close_s = 0;
  std::vector<double> quiet, loaded;  // first-byte times, ms
  // Keyed by status code, with 0 for an answer that had no readable status line.
  std::map<int, int> statuses;
  ServerStats before, peak, after;
};

std::optional<Round> hostile_round(const fs::path& root, const fs::path& out,
                                   const std::string& secret) {
  Round res;
  vemto::bench::MediaServerChild server;
  if (!server.start(out, "<!doctype html>page")) return std::nullopt;
  const int port = server.port;
  // A page, a 64 KiB range and a picture, taken in turn by the probe's number, so the quiet and
  // loaded samples have the same mix.
  const std::vector<std::string> probes = {
      head(port, "/"), head(port, "/video?file=ok.mp4", "Range: bytes=0-65535\r\n"),
      head(port, "/image?file=ok.png")};
  auto probe_once = [&](int i) { return exchange(port, probes[static_cast<std::size_t>(i) % 3]); };

  // Quiet baseline.
  for (int i = 0; i < 30; ++i) probe_once(i);
  std::vector<double>& quiet = res.quiet;
  for (int i = 0; i < kBaselineProbes; ++i) {
    const Exchange e = probe_once(i);
    // Only 2xx answers are timed, since a quick refusal would pull the figures down.
    if (e.first_byte_ms >= 0 && status_of(e.raw) / 100 == 2) quiet.push_back(e.first_byte_ms);
  }
  std::this_thread::sleep_for(200ms);
  const ServerStats before = res.before = stats_of(server.pid);

  // The attack.
  std::atomic<bool> attacking{true};
  // Starts from the quiet values, so the peak can never fall below them. Each field keeps its own
  // maximum, so the three may come from different moments.
  ServerStats peak = before;
  std::mutex peak_lock;
  std::thread sampler([&] {
    while (attacking) {
      // Read before taking the lock, so the slow walk through /proc does not happen while it is
      // held.
      const ServerStats s = stats_of(server.pid);
      {
        std::lock_guard<std::mutex> g(peak_lock);
        peak.threads = std::max(peak.threads, s.threads);
        peak.fds = std::max(peak.fds, s.fds);
        peak.rss = std::max(peak.rss, s.rss);
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // While the prober runs, only that thread touches these samples and the failure count. They are
  // read after it is joined, so they need no lock.
  std::vector<double>& loaded = res.loaded;
  int& probe_failures = res.probe_failures;
  // Back to back, as the quiet baseline's: a pause here alone made each probe wake CPUs
  // gone idle meanwhile, which the ratio then counted as the attack's doing.
  std::thread prober([&] {
    for (int i = 0; attacking; ++i) {
      const Exchange e = probe_once(i);
      if (e.first_byte_ms >= 0 && status_of(e.raw) / 100 == 2)
        loaded.push_back(e.first_byte_ms);
      else
        ++probe_failures;
    }
  });

  // Forty bytes take in the whole request line, 33 bytes with its line ending, and stop at "Host:
  // 1". The head therefore begins well and never reaches its closing blank line.
  const std::string half = head(port, "/video?file=ok.mp4").substr(0, 40);
  std::vector<int> stallers;
  std::vector<Clock::time_point> stalled_at;
  for (int i = 0; i < kStallers; ++i) {
    const int fd = connect_to(port);
    if (fd < 0 || !send_all(fd, half)) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The two lists grow together, so one index names both a socket and the moment its half
    // request was sent. Connections that failed are in neither, which is why later code uses the
    // list's size and not kStallers.
    stallers.push_back(fd);
    stalled_at.push_back(Clock::now());
  }
  // Each stalled head is watched from the start: the server must close it within its
  // head time-out, whatever else goes on.
  std::vector<double> closed_after(stallers.size(), -1);
  std::thread watcher([&] {
    std::vector<pollfd> p;
    for (int fd : stallers) p.push_back({fd, POLLIN, 0});
    std::size_t open = p.size();
    // Some seconds past the time-out, so late closes are still measured and not just missed. Heads
    // still open by then keep -1.
    const auto give_up = Clock::now() + kHeadTimeout + 10s;
    while (open > 0 && Clock::now() < give_up) {
      // A time-out and an error both just go round again; the 50 ms wait keeps the deadline
      // checked even when nothing happens.
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i].fd < 0 || !p[i].revents) continue;
        closed_after[i] = std::chrono::duration<double>(Clock::now() - stalled_at[i]).count();
        // poll ignores negative descriptors, so this entry is not counted twice. The socket itself
        // stays open and is closed from the other list after the threads have ended.
        p[i].fd = -1;
        --open;
      }
    }
  });
  std::vector<int> non_readers;
  for (int i = 0; i < kNonReaders; ++i) {
    // A small receive buffer makes the unread answer back up into the server sooner. These sockets
    // stay open through the whole attack.
    const int fd = connect_to(port, 4096);
    if (fd < 0) continue;
    if (send_all(fd, head(port, "/video?file=long.mp4")))
      non_readers.push_back(fd);
    else
      ::close(fd);
  }

  const std::vector<std::string> kinds = hostile_kinds(port, root);
  res.kinds = kinds.size();
  std::atomic<int> next{0}, leaks{0}, unanswered{0};
  std::mutex status_lock;
  std::map<int, int>& statuses = res.statuses;
  std::vector<std::thread> attackers;
  const auto attack_start = Clock::now();
  for (int t = 0; t < kHostileThreads; ++t)
    attackers.emplace_back([&] {
      // The budget is tested first, so no number is drawn once time is up. Each thread stops by
      // drawing one number too many, so with four threads the counter can end at 10,004.
      for (int i; Clock::now() - attack_start < kAttackBudget &&
                  (i = next.fetch_add(1)) < kHostileRequests;) {
        const Exchange e =
            exchange(port, kinds[static_cast<std::size_t>(i) % kinds.size()], kAttackReadTimeoutS);
        // Searches the raw answer, so a secret echoed in a header or an error text counts as well
        // as one in a body.
        if (e.raw.find(secret) != std::string::npos) ++leaks;
        if (!e.ok) ++unanswered;
        // Taken only once the exchange is over, so the threads never wait for each other's network
        // time.
        std::lock_guard<std::mutex> g(status_lock);
        ++statuses[status_of(e.raw)];
      }
    });
  for (auto& t : attackers) t.join();
  res.attack_s = ms_since(attack_start) / 1000;

  // The probe is still running here, so its loaded samples cover the set-up of the slow clients
  // and this wait as well as the bad requests.
  watcher.join();
  double& slowest_close_s = res.slowest_close_s;
  int closed = 0;
  for (double t : closed_after) {
    if (t < 0) continue;
    ++closed;
    slowest_close_s = std::max(slowest_close_s, t);
  }
  // Holds every close seen before the watcher gave up, even one past the head time-out. Whether
  // the closes were prompt is judged in main from the slowest one.
  res.closed_in_time = closed;
  // Cuts off the extra numbers the threads drew in order to stop.
  res.sent = std::min(next.load(), kHostileRequests);
  // Must come before the two joins, since the prober and the sampler loop until this flag is
  // cleared.
  attacking = false;
  prober.join();
  sampler.join();

  for (int fd : stallers) ::close(fd);
  for (int fd : non_readers) ::close(fd);
  // Gives the server time to notice the closed clients and free what they held before the final
  // reading.
  std::this_thread::sleep_for(1500ms);
  res.after = stats_of(server.pid);

  // The sampler has been joined, so the peak can be read without its lock.
  res.peak = peak;
  res.leaks = leaks.load();
  res.unanswered = unanswered.load();
  res.stallers = stallers.size();
  res.non_readers = non_readers.size();
  return res;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  vemto::raise_fd_soft_limit();  // the bench holds some 2,000 sockets itself

  // mkdtemp replaces the X characters in place, so this has to be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/bench_media_hostile.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl, out = root / "out";
  fs::create_directories(out);
  // The secret: any answer that holds this text served a file outside the rule.
  std::mt19937_64 rng(std::random_device{}());
  // Random for each run, so finding this text in an answer means it came from one of the files
  // written below. It is at most 48 characters and repeats on every line, so any 96 bytes in a row
  // from such a file hold a whole copy.
  const std::string secret = "SECRET-" + std::to_string(rng()) + "-" + std::to_string(rng());
  for (const char* name : {"secret.mp4", "secret.txt", "secret.png"}) {
    std::string s;
    while (s.size() < 8192) s += secret + "\n";
    std::ofstream(root / name, std::ios::binary) << s;
  }
  std::ofstream(out / "ok.mp4", std::ios::binary) << pattern(1 << 20, 1);
  std::ofstream(out / "ok.png", std::ios::binary) << pattern(4096, 2);
  {
    // A long video for the clients that never read: the socket buffers fill long before.
    const int fd = ::open((out / "long.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Extending an empty file this way gives it a size of 1 GiB without writing the data.
    if (fd < 0 || ::ftruncate(fd, 1ll << 30) != 0) return 1;
    ::close(fd);
  }

  // The first-byte times under attack swing from one run to the next with what else
  // the machine does: the attack runs several times, each on a fresh server, and the
  // times are the median of the rounds'. Every other figure is the worst round's.
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) {
    std::optional<Round> got = hostile_round(root, out, secret);
    if (!got) {
      std::printf("media_hostile: the media server did not start\n");
      return 1;
    }
    // This reference is good only within the iteration, because adding the next round may move the
    // vector's elements.
    const Round& r = rounds.emplace_back(std::move(*got));
    std::string status_text;
    for (const auto& [st, n] : r.statuses)
      status_text += " " + std::to_string(st) + ":" + std::to_string(n);
    std::printf(
        "media_hostile round %d: %d bad requests of %zu kinds in %.1f s (status:count%s; 0 is no "
        "answer), %d without an end in %d s, %zu stalled heads, %zu clients that never read\n",
        i + 1, r.sent, r.kinds, r.attack_s, status_text.c_str(), r.unanswered, kAttackReadTimeoutS,
        r.stallers, r.non_readers);
    std::printf(
        "media_hostile round %d first byte of well-formed requests: quiet p50 %.3f p95 %.3f p99 "
        "%.3f ms (%zu); under attack p50 %.3f p95 %.3f p99 %.3f max %.3f ms (%zu, %d failed)\n",
        i + 1, percentile(r.quiet, 0.5), percentile(r.quiet, 0.95), percentile(r.quiet, 0.99),
        r.quiet.size(), percentile(r.loaded, 0.5), percentile(r.loaded, 0.95),
        percentile(r.loaded, 0.99), percentile(r.loaded, 1.0), r.loaded.size(), r.probe_failures);
    std::printf(
        "media_hostile round %d server: threads %ld / peak %ld / after %ld; open descriptors %ld / "
        "peak %ld / after %ld; RSS %.1f / peak %.1f / after %.1f MiB\n",
        i + 1, r.before.threads, r.peak.threads, r.after.threads, r.before.fds, r.peak.fds,
        r.after.fds, r.before.rss, r.peak.rss, r.after.rss);
    std::printf(
        "media_hostile round %d stalled heads closed by the server: %d of %zu, the last after "
        "%.2f s\n",
        i + 1, r.closed_in_time, r.stallers, r.slowest_close_s);
  }
  // Takes one value from each round and then the median, so one disturbed round does not decide
  // the figure: 1.0, 1.2 and 5.0 give 1.2.
  const auto median_of = [&](auto f) {
    std::vector<double> v;
    for (const Round& r : rounds) v.push_back(f(r));
    return vemto::bench::median(v);
  };
  // Starts from the first round and not from zero, so a figure that is negative in every round,
  // such as shrinking memory, is reported as it is. It needs at least one round.
  const auto worst = [&](auto f) {
    double w = static_cast<double>(f(rounds.front()));
    for (const Round& r : rounds) w = std::max(w, static_cast<double>(f(r)));
    return w;
  };
  // The counterpart for figures where more is better: rounds that sent 10000, 10000 and 9000
  // requests report 9000.
  const auto least = [&](auto f) {
    double w = static_cast<double>(f(rounds.front()));
    for (const Round& r : rounds) w = std::min(w, static_cast<double>(f(r)));
    return w;
  };
  const auto loaded_at = [&](double q) {
    // The percentile is taken within each round first; the rounds' samples are never pooled.
    return median_of([q](const Round& r) { return percentile(r.loaded, q); });
  };
  const auto quiet_at = [&](double q) {
    return median_of([q](const Round& r) { return percentile(r.quiet, q); });
  };
  std::printf(
      "media_hostile first byte, median of %d rounds: quiet p50 %.3f p95 %.3f ms; under attack "
      "p50 %.3f p95 %.3f ms\n",
      kRounds, quiet_at(0.5), quiet_at(0.95), loaded_at(0.5), loaded_at(0.95));

  using vemto::bench::figure_limit;
  using vemto::bench::figure_ratio;
  figure_limit("hostile: answers holding the secret", worst([](const Round& r) { return r.leaks; }),
               "", true, 0);
  figure_limit("hostile: bad requests sent in time", least([](const Round& r) { return r.sent; }),
               "", false, kHostileRequests);
  figure_limit("hostile: bad requests left hanging",
               worst([](const Round& r) { return r.unanswered; }), "", true, 0);
  figure_limit("hostile: well-formed requests failed",
               worst([](const Round& r) { return r.probe_failures; }), "", true, 0);
  // The two medians are taken separately, so the attack and quiet values may come from different
  // rounds.
  figure_ratio("hostile: first byte p50, attack vs quiet", loaded_at(0.5), quiet_at(0.5), "ms",
               true, 2.0);
  figure_ratio("hostile: first byte p95, attack vs quiet", loaded_at(0.95), quiet_at(0.95), "ms",
               true, 3.0);
  // The server's own bound on workers, the bench child's main thread and a worker that
  // is ending while its replacement starts.
  figure_limit("hostile: server threads at peak",
               worst([](const Round& r) { return static_cast<double>(r.peak.threads); }), "", true,
               66);
  // Allows two descriptors for each slow client and 64 for everything else: 4,064 with 1,000 of
  // each sort.
  figure_limit("hostile: server descriptors at peak",
               worst([](const Round& r) { return static_cast<double>(r.peak.fds); }), "", true,
               2.0 * (kStallers + kNonReaders) + 64);
  // Flat: what the attack costs does not grow with the number of clients (a thread
  // stack or an allocator arena per worker at most).
  figure_limit("hostile: server RSS growth at peak",
               worst([](const Round& r) { return r.peak.rss - r.before.rss; }), "MiB", true, 16);
  figure_limit("hostile: server RSS growth after",
               worst([](const Round& r) { return r.after.rss - r.before.rss; }), "MiB", true, 8);
  figure_limit("hostile: stalled heads not closed in time", worst([](const Round& r) {
                 // Converted before subtracting, so the unsigned size and the signed count are not
                 // mixed. Heads that could not be opened are not in the size and so do not count
                 // as unclosed.
                 return static_cast<double>(r.stallers) - r.closed_in_time;
               }),
               "", true, 0);
  figure_limit("hostile: slowest stalled-head close",
               worst([](const Round& r) { return r.slowest_close_s; }), "s", true,
               std::chrono::duration<double>(kHeadTimeout + kCloseSlack).count());

  // With an error code, a failed removal does not throw after the figures are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
