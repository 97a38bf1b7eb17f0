// The video download and the trackers, measured against references in the same run:
//  - a 1 GiB MP4 from the fake service through _download_video against `curl -o` of
//    the same address (throughput ratio, median of 3 each), and the process's peak
//    memory growth during our download. Our download ends with its file on the disk
//    (fsync before the rename) and `curl -o` does not, so a second ratio, for the record,
//    takes curl's time plus an fsync of its file as the reference;
//  - 200 jobs tracked at once: CPU time per second of wall time while they wait.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/studio_backend.h"
#include "bench/figure.h"
#include "bench/process_memory.h"
#include "bench/timing.h"
#include "core/constants.h"
#include "core/timing.h"
#include "support/counting_probe.h"
#include "support/fake_secret_store.h"
#include "tests/fake_service/fake_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kGiB = 1ull << 30;

using vemto::bench::median;
using vemto::bench::reset_peak;
using vemto::bench::seconds_since;
using vemto::bench::status_kib;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double run_curl(const std::string& url, const std::string& out) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  const double s = seconds_since(t);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

// Seconds to put a written file on the disk, or -1.
double fsync_seconds(const std::string& path) {
  const auto t = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok ? seconds_since(t) : -1;
}

}  // namespace

int main() {
  using namespace vemto;
  MAX_BODY_MB = 20;
  const fs::path dir =
      fs::temp_directory_path() / ("vemto-bench-video-" + std::to_string(getpid()));
  fs::create_directories(dir);

  fake::FakeService svc;
  fake::FakeReply big;
  big.generated_size = kGiB;
  big.headers = {{"Content-Type", "video/mp4"}};
  svc.answer("GET", "/v1/videos/bench/content", big);

  BackendOptions o;
  o.secrets = std::make_shared<FakeSecretStore>();
  o.site = svc.url();
  o.cfg_file = (dir / "cfg.json").string();
  o.hist_file = (dir / "jobs.json").string();
  o.image_hist_file = (dir / "images.json").string();
  o.models_cache_file = (dir / "models.json").string();
  o.default_out_dir = (dir / "out").string();
  o.env_api_key = std::string("sk-bench");
  o.start_threads = false;
  auto probe = std::make_shared<CountingProbe>();
  o.probe = probe;
  auto b = std::make_unique<StudioBackend>(o);
  b->hist.change([](json& list) {
    list.push_back(json{{"id", "bench"}, {"model", "m"}, {"status", "completed"}});
  });

  const std::string url = svc.url() + "/v1/videos/bench/content?model=m";
  const std::string curl_out = (dir / "curl.bin").string();
  const std::string ours = b->video_path_for("bench");
  std::vector<double> t_curl, t_curl_synced, t_ours;
  long growth_kib = 0;
  for (int run = 0; run < 3; ++run) {
    const double c = run_curl(url, curl_out);
    if (c < 0) {
      std::printf("video_download: curl failed\n");
      return 1;
    }
    const double sync = fsync_seconds(curl_out);
    if (sync < 0) {
      std::printf("video_download: fsync of curl's file failed\n");
      return 1;
    }
    t_curl.push_back(c);
    t_curl_synced.push_back(c + sync);
    fs::remove(curl_out);

    const long before = status_kib("VmRSS");
    reset_peak();
    const auto t = Clock::now();
    b->_download_video("bench", "m");
    t_ours.push_back(seconds_since(t));
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    std::error_code ec;
    if (fs::file_size(ours, ec) != kGiB) {
      std::printf("video_download: the download did not arrive whole\n");
      return 1;
    }
    fs::remove(ours);
  }
  const double mib = static_cast<double>(kGiB) / (1 << 20);
  const double ours_rate = mib / median(t_ours), curl_rate = mib / median(t_curl);
  const double synced_rate = mib / median(t_curl_synced);
  std::printf(
      "video_download 1 GiB throughput ratio (ours/curl -o): %.2f (ours %.0f MiB/s, curl %.0f "
      "MiB/s; goal >= 0.90)\n",
      ours_rate / curl_rate, ours_rate, curl_rate);
  std::printf(
      "video_download 1 GiB throughput ratio (ours/curl -o + fsync): %.2f (curl + fsync %.0f "
      "MiB/s)\n",
      ours_rate / synced_rate, synced_rate);
  std::printf("video_download peak memory growth during the download: %.1f MiB (goal < 16)\n",
              growth_kib / 1024.0);
  vemto::bench::figure_ratio("video_download: 1 GiB throughput vs curl", ours_rate, curl_rate,
                             "MiB/s", false, 0.9);
  vemto::bench::figure_info("video_download: 1 GiB throughput vs curl + fsync", ours_rate, "MiB/s",
                            synced_rate);
  vemto::bench::figure_limit("video_download: memory growth", growth_kib / 1024.0, "MiB", true, 16);

  // 200 trackers at the real interval, measured while every one of them waits.
  b->durations().track_interval = Millis(8000);
  for (int i = 0; i < 200; ++i) b->_start_track("wait-" + std::to_string(i), "m", "queued", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = cpu_seconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const double share = (cpu_seconds() - cpu0) / seconds_since(w0);
  std::printf("trackers_200 waiting CPU: %.3f %% of one core (goal < 1 %%)\n", share * 100);
  vemto::bench::figure_limit("video_download: 200 waiting trackers, CPU", share * 100,
                             "% of a core", true, 1);

  b->stop_job_tracking();
  while (probe->threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  b.reset();
  fs::remove_all(dir);
  return 0;
}
