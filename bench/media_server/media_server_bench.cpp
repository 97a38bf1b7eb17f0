// The local media server against nginx serving the same files in the same run:
// streaming a 1 GiB video to one client, the first byte of a range at the end of a
// 2 GiB file, the server's memory while it streams, and short answers to many clients
// that open a new connection for every request, as the web view does: requests a
// second and the server's CPU time per request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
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
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.h"
#include "bench/media_server_child.h"
#include "bench/timing.h"
#include "shell/media_server.h"
#include "shell/peer_owner.h"
#include "tests/support/loopback_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kStreamRuns = 9;
constexpr int kRangeRuns = 300;
// Many clients, a new connection for every request: how many at once, how long each
// round runs on each server, and how many rounds (the servers take turns).
constexpr int kClients = 100;
constexpr double kRoundSeconds = 2.0;
constexpr int kClientRounds = 3;

using vemto::bench::median;
using vemto::bench::seconds_since;

int connect_to(int port) {
  return vemto::testing::open_loopback(port);
}

struct Fetch {
  std::uint64_t bytes = 0;  // head and body
  double first_byte_s = 0;
  double total_s = 0;
};

// One request, read to the end of the connection.
Fetch fetch(int port, const std::string& request) {
  static thread_local std::vector<char> buf(1 << 18);
  Fetch f;
  const auto t0 = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    throw std::runtime_error("send failed");
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (f.bytes == 0) f.first_byte_s = seconds_since(t0);
    f.bytes += static_cast<std::uint64_t>(n);
  }
  f.total_s = seconds_since(t0);
  ::close(fd);
  return f;
}

// As the web view asks; nginx would keep the connection open, so it is asked to close.
std::string request(int port, const std::string& target, const std::string& extra = "",
                    const char* connection = "keep-alive") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: " + connection + "\r\n" + extra + "\r\n";
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string find_nginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// nginx as a plain child on loopback, in the foreground, one process, files from `root`.
struct Nginx {
  pid_t pid = -1;
  int port = 0;

  // `tuned`: sendfile and the corked head, for the stream; otherwise nginx's own
  // defaults.
  bool start(const fs::path& root, const fs::path& work, bool tuned = true) {
    const std::string bin = find_nginx();
    if (bin.empty()) return false;
    port = free_port();
    fs::create_directories(work);
    const std::string w = work.string();
    std::ofstream(work / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << w << "/error.log;\npid " << w << "/nginx.pid;\n"
        << "events {}\n"
        << "http {\n  access_log off;\n"
        << (tuned ? "  sendfile on;\n  tcp_nopush on;\n" : "") << "  client_body_temp_path " << w
        << "/body;\n  proxy_temp_path " << w << "/proxy;\n"
        << "  fastcgi_temp_path " << w << "/fastcgi;\n  uwsgi_temp_path " << w << "/uwsgi;\n"
        << "  scgi_temp_path " << w << "/scgi;\n"
        << "  types { video/mp4 mp4; image/png png; }\n  default_type application/octet-stream;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << root.string() << "; }\n}\n";
    const std::string conf = (work / "nginx.conf").string(), err = w + "/error.log";
    std::vector<std::string> args = {bin, "-p", w, "-e", err, "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 500; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb / 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// User and system CPU time a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void write_video(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  for (std::uint64_t done = 0; done < size; done += chunk.size())
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
      throw std::runtime_error("cannot write the test video");
  ::close(fd);
}

void sparse_file(const fs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    throw std::runtime_error("cannot make the sparse file");
  ::close(fd);
}

// What many clients that open a new connection for every request got.
struct Load {
  std::uint64_t answered = 0;  // whole answers of the expected status and body size
  std::uint64_t failed = 0;    // refused, reset, cut short or of another size
  double seconds = 0;
};

// `clients` connections at once, each asking `request` once and reading the answer to
// the server's close, then replaced by a new one, for `seconds`; the ones open then are
// finished. One thread and epoll play them all, so the clients cost the same whichever
// server answers.
Load many_clients(int port, const std::string& request, std::uint64_t body_bytes, int clients,
                  double seconds) {
  struct Client {
    int fd = -1;
    bool sent = false;
    std::string head;  // the answer up to the end of its head
    std::uint64_t bytes = 0;
  };
  Load load;
  std::vector<Client> slots(static_cast<std::size_t>(clients));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) throw std::runtime_error("epoll_create1 failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int open_count = 0;
  auto start = [&](std::size_t i) {
    Client& c = slots[i];
    c = Client{};
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) throw std::runtime_error("socket failed");
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS)
      throw std::runtime_error("connect failed");
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open_count;
  };
  const auto judge = [&](const Client& c) {
    const std::size_t end = c.head.find("\r\n\r\n");
    int status = 0;
    std::sscanf(c.head.c_str(), "HTTP/%*d.%*d %d", &status);
    return end != std::string::npos && status / 100 == 2 && c.bytes == end + 4 + body_bytes;
  };
  const auto finish = [&](std::size_t i, bool whole) {
    Client& c = slots[i];
    ::close(c.fd);
    c.fd = -1;
    --open_count;
    ++(whole && judge(c) ? load.answered : load.failed);
  };
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  // Nothing may keep the figures from coming: a server that stops answering ends the run.
  const auto give_up = until + std::chrono::seconds(5);
  for (std::size_t i = 0; i < slots.size(); ++i) start(i);
  std::vector<epoll_event> events(slots.size());
  char buf[65536];
  while (open_count > 0 && Clock::now() < give_up) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    const bool more = Clock::now() < until;
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[static_cast<std::size_t>(k)].data.u64;
      Client& c = slots[i];
      if (!c.sent) {
        const ssize_t w = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (w != static_cast<ssize_t>(request.size())) {
          finish(i, false);
          if (more) start(i);
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      for (;;) {
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          if (c.head.find("\r\n\r\n") == std::string::npos && c.head.size() < 4096)
            c.head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(r, 4096)));
          c.bytes += static_cast<std::uint64_t>(r);
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        finish(i, r == 0);
        if (more) start(i);
        break;
      }
    }
  }
  for (Client& c : slots)
    if (c.fd >= 0) {
      ::close(c.fd);
      ++load.failed;
    }
  load.seconds = seconds_since(t0);
  ::close(ep);
  return load;
}

// One server's share of the many-clients runs.
struct Served {
  std::uint64_t answered = 0, failed = 0;
  double seconds = 0, cpu = 0;
  std::vector<double> rates;  // requests a second, one a round
  double cpu_us_per_request() const { return answered ? cpu * 1e6 / answered : 0; }
};

void many_clients_round(Served& s, pid_t pid, int port, const std::string& request,
                        std::uint64_t body_bytes, int clients, double seconds) {
  const double c0 = cpu_seconds(pid);
  const Load l = many_clients(port, request, body_bytes, clients, seconds);
  s.cpu += cpu_seconds(pid) - c0;
  s.answered += l.answered;
  s.failed += l.failed;
  s.seconds += l.seconds;
  s.rates.push_back(static_cast<double>(l.answered) / l.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Only the many-clients figures: a quicker run while working on them.
  const bool only_many = argc > 1 && std::string(argv[1]) == "--many-clients";
  using vemto::bench::figure_info;
  using vemto::bench::figure_limit;
  using vemto::bench::figure_ratio;
  // Output piped into a reader that leaves early must not skip the removal of 3 GiB.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/bench_media_server.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl, media = root / "media";
  fs::create_directories(media);
  write_video(media / "stream.mp4", kGiB);
  sparse_file(media / "long.mp4", 2 * kGiB);
  constexpr std::uint64_t kPictureBytes = 4096;
  std::ofstream(media / "pic.png", std::ios::binary) << std::string(kPictureBytes, 'p');

  vemto::bench::MediaServerChild server;
  if (!server.start(media, "<!doctype html>")) {
    std::printf("the media server did not start\n");
    return 1;
  }
  const int ours = server.port;
  Nginx nginx;
  const bool have_nginx = nginx.start(media, root / "nginx");
  if (!have_nginx) std::printf("nginx: not available, no reference figures\n");

  // Short answers to many clients at once, each a new connection: nginx on its own
  // defaults here. Both are servers of their own, gone before the one-client runs: the
  // tens of thousands of connections they leave waiting out their close on their ports
  // slowed every later connect to them, and only one of each pair had them.
  Nginx plain;
  if (have_nginx && !plain.start(media, root / "nginx-plain", false))
    std::printf("nginx on its defaults did not start: no reference for many clients\n");
  vemto::bench::MediaServerChild crowd;
  if (!crowd.start(media, "<!doctype html>")) {
    std::printf("the media server did not start\n");
    return 1;
  }
  struct ShortCase {
    const char* name;
    std::string ours, ref;
    std::uint64_t body;
  };
  const std::vector<ShortCase> short_cases = {
      {"range of 1 KiB",
       request(crowd.port, "/video?file=" + (media / "stream.mp4").string(),
               "Range: bytes=0-1023\r\n"),
       request(plain.port, "/stream.mp4", "Range: bytes=0-1023\r\n", "close"), 1024},
      {"4 KiB picture", request(crowd.port, "/image?file=" + (media / "pic.png").string()),
       request(plain.port, "/pic.png", "", "close"), kPictureBytes},
  };
  for (const ShortCase& sc : short_cases) {
    // A short first round each, not counted: both have their threads and caches warm.
    many_clients(crowd.port, sc.ours, sc.body, kClients, 0.3);
    if (plain.pid > 0) many_clients(plain.port, sc.ref, sc.body, kClients, 0.3);
    Served a, b;
    for (int round = 0; round < kClientRounds; ++round) {
      many_clients_round(a, crowd.pid, crowd.port, sc.ours, sc.body, kClients, kRoundSeconds);
      if (plain.pid > 0)
        many_clients_round(b, plain.pid, plain.port, sc.ref, sc.body, kClients, kRoundSeconds);
    }
    std::printf(
        "%s, %d clients, a new connection each: %.0f requests/s (%llu failed), %.1f us CPU per "
        "request",
        sc.name, kClients, median(a.rates), static_cast<unsigned long long>(a.failed),
        a.cpu_us_per_request());
    if (plain.pid <= 0) {
      std::printf("\n");
      continue;
    }
    std::printf("; nginx %.0f requests/s (%llu failed), %.1f us (goals: >= and <= nginx)\n",
                median(b.rates), static_cast<unsigned long long>(b.failed), b.cpu_us_per_request());
    const std::string name = std::string("media: ") + sc.name + ", " + std::to_string(kClients) +
                             " clients, new connections, ";
    figure_ratio(name + "requests/s vs nginx", median(a.rates), median(b.rates), "req/s", false,
                 1.0);
    figure_ratio(name + "CPU per request vs nginx", a.cpu_us_per_request(), b.cpu_us_per_request(),
                 "us", true, 1.0);
    if (a.failed > 0) figure_limit(name + "failed", static_cast<double>(a.failed), "", true, 0);
  }
  plain.stop();
  crowd.stop();

  if (only_many) {
    nginx.stop();
    server.stop();
    fs::remove_all(root);
    return 0;
  }

  const std::string our_stream = request(ours, "/video?file=" + (media / "stream.mp4").string());
  const std::string ref_stream = request(nginx.port, "/stream.mp4", "", "close");

  // Both read the file once first, so neither pays for the disk.
  fetch(ours, our_stream);
  if (have_nginx) fetch(nginx.port, ref_stream);

  std::atomic<bool> sampling{true};
  std::atomic<double> peak{0};
  const double rss_before = rss_mib(server.pid);
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_mib(server.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The runs alternate between the two servers, so both meet the same disturbances.
  std::vector<double> our_rate, ref_rate;
  double our_cpu = 0, ref_cpu = 0;
  for (int i = 0; i < kStreamRuns; ++i) {
    double c0 = cpu_seconds(server.pid);
    const Fetch a = fetch(ours, our_stream);
    our_cpu += cpu_seconds(server.pid) - c0;
    if (a.bytes < kGiB) std::printf("warning: short answer from the media server\n");
    our_rate.push_back(static_cast<double>(a.bytes) / a.total_s / 1e9);
    if (have_nginx) {
      c0 = cpu_seconds(nginx.pid);
      const Fetch b = fetch(nginx.port, ref_stream);
      ref_cpu += cpu_seconds(nginx.pid) - c0;
      ref_rate.push_back(static_cast<double>(b.bytes) / b.total_s / 1e9);
    }
  }
  sampling = false;
  sampler.join();
  const double rss_after = rss_mib(server.pid);

  if (have_nginx) {
    std::printf(
        "stream 1 GiB to one client: median %.2f GB/s, nginx %.2f GB/s, ratio %.3f (goal >= 1.0)\n",
        median(our_rate), median(ref_rate), median(our_rate) / median(ref_rate));
    std::printf(
        "server CPU per GiB streamed: %.0f ms, nginx %.0f ms, ratio ours/nginx %.3f (goal <= "
        "1.0)\n",
        our_cpu * 1e3 / kStreamRuns, ref_cpu * 1e3 / kStreamRuns, our_cpu / ref_cpu);
    figure_ratio("media: stream 1 GiB, throughput vs nginx", median(our_rate), median(ref_rate),
                 "GB/s", false, 1.0);
    figure_ratio("media: server CPU per GiB vs nginx", our_cpu * 1e3 / kStreamRuns,
                 ref_cpu * 1e3 / kStreamRuns, "ms", true, 1.0);
  } else {
    std::printf("stream 1 GiB to one client: median %.2f GB/s\n", median(our_rate));
  }
  std::printf(
      "server memory while streaming %d GiB: RSS before %.1f MiB, peak %.1f MiB, after %.1f MiB\n",
      kStreamRuns, rss_before, peak.load(), rss_after);
  figure_info("media: server RSS growth while streaming", peak.load() - rss_before, "MiB");

  const std::string tail = "Range: bytes=" + std::to_string(2 * kGiB - 4096) + "-\r\n";
  const std::string our_range = request(ours, "/video?file=" + (media / "long.mp4").string(), tail);
  const std::string ref_range = request(nginx.port, "/long.mp4", tail, "close");
  std::vector<double> our_ttfb, ref_ttfb;
  for (int i = 0; i < kRangeRuns; ++i) {
    our_ttfb.push_back(fetch(ours, our_range).first_byte_s * 1e3);
    if (have_nginx) ref_ttfb.push_back(fetch(nginx.port, ref_range).first_byte_s * 1e3);
  }
  if (have_nginx) {
    std::printf(
        "first byte of a range at the end of 2 GiB: median %.3f ms, nginx %.3f ms (goal <= "
        "nginx)\n",
        median(our_ttfb), median(ref_ttfb));
    figure_ratio("media: first byte of a range at the end of 2 GiB vs nginx", median(our_ttfb),
                 median(ref_ttfb), "ms", true, 1.0);
  } else
    std::printf("first byte of a range at the end of 2 GiB: median %.3f ms (goal < 2 ms)\n",
                median(our_ttfb));

  // What the check that a connection comes from this user's own process costs: one
  // lookup in the kernel's socket table per accepted connection.
  {
    const int fd = connect_to(ours);
    constexpr int kLookups = 2000;
    const auto t0 = Clock::now();
    int mine = 0;
    for (int i = 0; i < kLookups; ++i) mine += vemto::loopback_peer_uid(fd) == ::getuid();
    const double us = seconds_since(t0) * 1e6 / kLookups;
    ::close(fd);
    std::printf("peer owner check: %.1f us per connection (%d of %d answered)\n", us, mine,
                kLookups);
    figure_info("media: peer owner check per connection", us, "us");
  }

  nginx.stop();
  server.stop();
  fs::remove_all(root);
  return 0;
}
