// The local media server against nginx serving the same files in the same run:
// streaming a 1 GiB video to one client, the first byte of a range at the end of a
// 2 GiB file, and the server's memory while it streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

  bool start(const fs::path& root, const fs::path& work) {
    const std::string bin = find_nginx();
    if (bin.empty()) return false;
    port = free_port();
    fs::create_directories(work);
    const std::string w = work.string();
    std::ofstream(work / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << w << "/error.log;\npid " << w << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  client_body_temp_path " << w << "/body;\n  proxy_temp_path " << w << "/proxy;\n"
        << "  fastcgi_temp_path " << w << "/fastcgi;\n  uwsgi_temp_path " << w << "/uwsgi;\n"
        << "  scgi_temp_path " << w << "/scgi;\n"
        << "  types { video/mp4 mp4; }\n  default_type application/octet-stream;\n"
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

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Output piped into a reader that leaves early must not skip the removal of 3 GiB.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/bench_media_server.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl, media = root / "media";
  fs::create_directories(media);
  write_video(media / "stream.mp4", kGiB);
  sparse_file(media / "long.mp4", 2 * kGiB);

  vemto::bench::MediaServerChild server;
  if (!server.start(media, "<!doctype html>")) {
    std::printf("the media server did not start\n");
    return 1;
  }
  const int ours = server.port;
  Nginx nginx;
  const bool have_nginx = nginx.start(media, root / "nginx");
  if (!have_nginx) std::printf("nginx: not available, no reference figures\n");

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

  using vemto::bench::figure_info;
  using vemto::bench::figure_ratio;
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
