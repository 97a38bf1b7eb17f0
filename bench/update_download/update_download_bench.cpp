// The release download measured against `curl -o` of the same 1 GiB file from the fake
// service over loopback (throughput ratio, median of 3 each), and the process's peak
// memory growth during our download.
//
// The worker only follows https, and the fake speaks plain http: the bench hands the
// worker an https address and a downloader that sends the same request, options and
// stream to the fake's http address through the program's own HTTP client. The
// signature check passes, and the installation steps only record, so one run is the
// whole worker up to the hand-over.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "bench/figure.h"
#include "bench/process_memory.h"
#include "bench/timing.h"
#include "platform/process_runner.h"
#include "platform/process_starter.h"
#include "platform/signature_check.h"
#include "support/fake_secret_store.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/update_routes.h"
#include "update/release_check.h"
#include "update/update_seams.h"

// Runs three rounds, each timing a curl process and then the program's own update worker on the
// same address, and checks that the worker's file arrived whole before its time counts. A single
// Silent object stands in for starting processes, running commands and checking signatures; the
// path it is given to verify is how main finds the downloaded file. Each round deletes both files,
// so the next one starts from the same state. The medians and the largest memory growth are
// reported at the end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kGiB = 1ull << 30;

using vemto::bench::median;
using vemto::bench::reset_peak;
using vemto::bench::seconds_since;
using vemto::bench::status_kib;

double run_curl(const std::string& url, const std::string& out) {
  // With -f an HTTP error becomes a failing exit code instead of a saved error page.
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, url};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn; the list has to end in a null.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  // Read after the wait, so curl's start and exit are part of its time.
  const double s = seconds_since(t);
  // A curl ended by a signal or with a non-zero code gives -1, which main treats as failure.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? s : -1;
}

class Silent final : public vemto::ProcessStarter,
                     public vemto::ProcessRunner,
                     public vemto::SignatureCheck {
 public:
  // Fits the only download that main offers, the Windows installer.
  std::string platform() const override { return "win32"; }
  vemto::StartResult start(const std::vector<std::string>&) override {
    return {std::make_shared<Child>(), ""};
  }
  std::string open_default(const std::string&) override { return ""; }
  bool show_selected(const std::string&) override { return false; }
  vemto::RunResult run(const std::vector<std::string>&) override { return {0, "", ""}; }
  std::string verify(const std::string& path) override {
    // Kept for main, which checks the size of this file and then removes its folder.
    last_file = path;
    return "";
  }
  std::string last_file;

 private:
  struct Child final : vemto::ChildProcess {
    // Reports a finished child at once, so there is no real process to wait for.
    bool has_ended() const override { return true; }
  };
};

}  // namespace

int main() {
  using namespace vemto;
  // The pid keeps runs at the same time out of each other's folders.
  const fs::path dir =
      fs::temp_directory_path() / ("vemto-bench-update-" + std::to_string(getpid()));
  fs::create_directories(dir / "tmp");

  fake::FakeService svc;
  const std::string file_path = fake::release_file_path("bench.exe", kGiB);

  BackendOptions o;
  o.secrets = std::make_shared<FakeSecretStore>();
  o.site = svc.url();
  o.cfg_file = (dir / "cfg.json").string();
  o.hist_file = (dir / "jobs.json").string();
  o.image_hist_file = (dir / "images.json").string();
  o.models_cache_file = (dir / "models.json").string();
  o.default_out_dir = (dir / "out").string();
  // No background threads: the rounds below call the worker directly.
  o.start_threads = false;
  auto b = std::make_unique<StudioBackend>(o);

  auto sys = std::make_shared<Silent>();
  b->processes = sys;
  auto seams = std::make_shared<UpdateSeams>();
  seams->runner = sys;
  seams->signature = sys;
  seams->temp_dir = (dir / "tmp").string();
  // Pauses cost no time, and a request to exit does nothing; otherwise the first hand-over could
  // end the bench before its other rounds.
  seams->sleep = [](Millis) {};
  seams->exit_now = [](int) {};
  auto client = std::make_shared<HttpClient>();
  const std::string base = svc.url();
  // Captures by value, so the client and the address live as long as the function does.
  seams->fetch = [client, base](const HttpRequest& req, const HttpStream& stream) {
    HttpRequest local = req;
    local.url = base + req.url.substr(std::string("https://release.bench").size());
    return client->send(local, stream);
  };
  b->update_seams = seams;
  b->update_info.set(make_update_info(
      {{"version", "99.0"},
       {"downloads", {{"windows_installer", "https://release.bench" + file_path}}}},
      "2.5.0", true));

  const std::string curl_out = (dir / "curl.bin").string();
  std::vector<double> t_curl, t_ours;
  long growth_kib = 0;
  for (int run = 0; run < 3; ++run) {
    const double c = run_curl(svc.url() + file_path, curl_out);
    if (c < 0) {
      std::printf("update_download: curl failed\n");
      return 1;
    }
    t_curl.push_back(c);
    fs::remove(curl_out);

    // The order matters: the current size is read first, then the peak is reset, so VmHWM
    // afterwards tells only of this download. From 40960 KiB to a peak of 51200 KiB is a growth of
    // 10 MiB.
    const long before = status_kib("VmRSS");
    reset_peak();
    const auto t = Clock::now();
    // Set again for every round, since the worker is entered directly here.
    b->_updating = true;
    b->_run_download_and_install();
    t_ours.push_back(seconds_since(t));
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    std::error_code ec;
    // The size is compared as well as the status. For a missing file the error_code form returns
    // the largest value rather than throwing, so that case ends here too.
    if (b->update_download.get()["status"] != "installing" ||
        fs::file_size(sys->last_file, ec) != kGiB) {
      std::printf("update_download: the release did not arrive whole: %s\n",
                  b->update_download.get().dump().c_str());
      return 1;
    }
    fs::remove_all(fs::path(sys->last_file).parent_path());
  }
  // 2^30 / 2^20 is 1024 MiB, so a median of 2 seconds means 512 MiB/s.
  const double mib = static_cast<double>(kGiB) / (1 << 20);
  const double ours_rate = mib / median(t_ours), curl_rate = mib / median(t_curl);
  std::printf(
      "update_download 1 GiB throughput ratio (ours/curl -o): %.2f (ours %.0f MiB/s, curl %.0f "
      "MiB/s; goal >= 0.90)\n",
      ours_rate / curl_rate, ours_rate, curl_rate);
  std::printf("update_download peak memory growth during the download: %.1f MiB (goal < 16)\n",
              growth_kib / 1024.0);
  vemto::bench::figure_ratio("update_download: 1 GiB throughput vs curl", ours_rate, curl_rate,
                             "MiB/s", false, 0.9);
  vemto::bench::figure_limit("update_download: memory growth", growth_kib / 1024.0, "MiB", true,
                             16);
  b.release();  // the backend is never destroyed, as in the program
  fs::remove_all(dir);
  return 0;
}
