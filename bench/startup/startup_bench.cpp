// Start-up of vemto-studio against a minimal WebKitGTK window showing the same page from a
// loopback server, in the same run: the time from the start of the process to the page's
// first contentful paint, and the proportional memory (PSS) of the whole process tree a
// few seconds after it. Prints one line per figure.
//   bench_startup [RUNS]   (default 5; needs an X display, or runs itself on a private one)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.h"
#include "core/constants.h"
#include "shell/media_server.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace e2e = vemto::e2e;
using namespace std::chrono_literals;

namespace {

// Long enough for the page's first polls and the backend's start-up work to settle.
constexpr auto kSettle = 3s;

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

std::set<int> process_tree(int root) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state;
      int ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.count(pp) && !tree.count(pid)) grew = tree.insert(pid).second || grew;
  }
  return tree;
}

// The kB figure of the line starting with key in a /proc file, 0 when absent.
double proc_kib(const std::string& text, const std::string& key) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
    if (at == 0 || text[at - 1] == '\n') return std::atof(text.c_str() + at + key.size());
  return 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool detail_wanted() {
  const char* v = std::getenv("BENCH_STARTUP_DETAIL");
  return v && *v;
}

// The PSS of the tree, and its anonymous part in anon_mib. The file-backed part moves with
// whatever else on the machine maps the same libraries at that moment; the anonymous part
// is the program's own. With BENCH_STARTUP_DETAIL set, one line per process of the tree:
// its name, PSS split into anonymous and file pages, and its threads; and each process's
// smaps of the last run in the artifact folder, as smaps-<label>-<name>.txt.
double pss_mib(int root, const char* label, double& anon_mib) {
  double kib = 0, anon_kib = 0;
  for (int pid : process_tree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string rollup = slurp(dir + "/smaps_rollup");
    const double pss = proc_kib(rollup, "Pss:");
    kib += pss;
    anon_kib += proc_kib(rollup, "Pss_Anon:");
    if (!detail_wanted()) continue;
    std::string comm = slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Each mapping's pages, kept for comparing the two trees library by library.
    std::ofstream(e2e::kArtifacts + "/smaps-" + label + "-" + comm + ".txt")
        << slurp(dir + "/smaps");
    std::fprintf(stderr, "  %-8s %-16s pss %7.1f MiB (anon %6.1f, file %6.1f) threads %3.0f\n",
                 label, comm.c_str(), pss / 1024, proc_kib(rollup, "Pss_Anon:") / 1024,
                 proc_kib(rollup, "Pss_File:") / 1024,
                 proc_kib(slurp(dir + "/status"), "Threads:"));
    std::string names;
    if (DIR* d = opendir((dir + "/task").c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name = slurp(dir + "/task/" + e->d_name + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names += (names.empty() ? "" : ", ") + name;
      }
      closedir(d);
    }
    std::fprintf(stderr, "    threads: %s\n", names.c_str());
  }
  anon_mib = anon_kib / 1024.0;
  return kib / 1024.0;
}

// The libraries the studio maps beyond a bare window's, by group: where the PSS figure's
// difference lies. The design keeps them (the service client, the page bridge).
struct LibraryGroup {
  const char* name;
  std::vector<const char*> files;  // library names' beginnings
};
const std::vector<LibraryGroup> kGroups = {
    {"libcurl with its TLS and protocol libraries",
     {"libcurl", "libssl", "libcrypto", "libnghttp2", "libssh2", "librtmp", "libldap", "liblber",
      "libsasl2", "libgssapi", "libkrb5", "libk5crypto", "libkrb5support", "libbrotli", "libpsl",
      "libidn2", "libzstd"}},
    {"JavaScriptCore", {"libjavascriptcoregtk"}},
};

// The PSS of each group's libraries over the tree, in MiB.
std::vector<double> group_pss_mib(int root) {
  std::vector<double> kib(kGroups.size(), 0);
  for (int pid : process_tree(root)) {
    std::istringstream smaps(slurp("/proc/" + std::to_string(pid) + "/smaps"));
    int group = -1;  // the group of the mapping whose fields follow
    for (std::string line; std::getline(smaps, line);) {
      if (line.rfind("Pss:", 0) == 0) {
        if (group >= 0) kib[group] += std::atof(line.c_str() + 4);
        continue;
      }
      // A mapping's header: "start-end perms offset dev inode [path]"; fields are "Name: n".
      const auto colon = line.find(':');
      const auto blank = line.find(' ');
      if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) continue;
      group = -1;
      const auto slash = line.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string file = line.substr(slash + 1);
      for (std::size_t g = 0; g < kGroups.size() && group < 0; ++g)
        for (const char* prefix : kGroups[g].files)
          if (file.rfind(prefix, 0) == 0 && file.find(".so") != std::string::npos) {
            group = static_cast<int>(g);
            break;
          }
    }
  }
  for (double& v : kib) v /= 1024.0;
  return kib;
}

struct Sample {
  double first_paint_ms = 0;
  double pss = 0;
  double pss_anon = 0;
  std::vector<double> groups;  // group_pss_mib
};

// Starts one program, waits for the page's first contentful paint through the inspector,
// lets it settle and reads the memory of its process tree.
std::optional<Sample> measure(const e2e::ScratchHome& home, const std::string& exe,
                              const std::vector<std::string>& args, const std::string& url_prefix,
                              const std::string& site, const std::string& log, const char* label) {
  const int inspector_port = e2e::free_port();
  const double start = epoch_ms();
  e2e::StudioProcess proc(exe, args, home.env(site, inspector_port), log);
  auto page = e2e::Inspector::connect(inspector_port, url_prefix, 60s);
  if (!page) return std::nullopt;
  const auto paint = page->wait_for(
      "(function () { var p = performance.getEntriesByName('first-contentful-paint')[0];"
      " return p ? 'painted' : 'waiting'; })()",
      "painted", 60s);
  if (!paint.ok) return std::nullopt;
  const auto at = page->evaluate(
      "performance.timeOrigin + "
      "performance.getEntriesByName('first-contentful-paint')[0].startTime");
  if (!at.ok || !at.value.is_number()) return std::nullopt;
  Sample s;
  s.first_paint_ms = at.value.get<double>() - start;
  if (detail_wanted()) {
    // Where the time went: before the page's navigation began, and from there to the paint.
    const auto nav = page->evaluate(
        "(function () { var n = performance.getEntriesByType('navigation')[0] || {};"
        " var p = performance.getEntriesByName('first-contentful-paint')[0];"
        " return [performance.timeOrigin, n.responseEnd || 0, n.domContentLoadedEventEnd || 0,"
        " p.startTime]; })()");
    if (nav.ok && nav.value.is_array() && nav.value.size() == 4)
      std::fprintf(stderr,
                   "%s: navigation began %.0f ms after start; response %.0f, DOM ready %.0f, "
                   "first paint %.0f ms after it\n",
                   label, nav.value[0].get<double>() - start, nav.value[1].get<double>(),
                   nav.value[2].get<double>(), nav.value[3].get<double>());
  }
  std::this_thread::sleep_for(kSettle);
  s.pss = pss_mib(proc.pid(), label, s.pss_anon);
  s.groups = group_pss_mib(proc.pid());
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // No desktop: run on a private virtual display with its own keyring session.
  if (const int rc = vemto::e2e::rerun_on_private_display(argc, argv, "bench_startup"); rc >= 0)
    return rc;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  vemto::fake::FakeService svc;  // the studio's start-up work talks to it, not the network
  const std::string page = vemto::studio_html();
  const int ref_port =
      vemto::start_media_server([] { return std::string(); }, [page] { return page; });
  const std::string ref_url = "http://127.0.0.1:" + std::to_string(ref_port) + "/";

  // One home per program, kept across its runs as a user's is; the first run of each
  // (font and shader caches, a new data folder) is a warm-up and not counted.
  e2e::ScratchHome ref_home, studio_home;
  const std::string ref_store = ref_home.data + "/minimal-store";
  std::vector<double> studio_paint, ref_paint, studio_pss, ref_pss, studio_anon, ref_anon;
  std::vector<std::vector<double>> group_diff(kGroups.size());
  for (int i = 0; i <= runs; ++i) {
    // Alternate, so a slow moment of the machine hits both alike.
    const auto ref = measure(ref_home, MINIMAL_WINDOW_EXE, {ref_url, ref_store}, ref_url, svc.url(),
                             e2e::kArtifacts + "/bench_minimal.log", "minimal");
    const auto studio = measure(studio_home, e2e::kStudioExe, {}, "http://127.0.0.1:", svc.url(),
                                e2e::kArtifacts + "/bench_studio.log", "studio");
    if (!ref || !studio) {
      std::fprintf(stderr, "bench_startup: run %d gave no first paint (logs in %s)\n", i + 1,
                   e2e::kArtifacts.c_str());
      return 1;
    }
    if (i == 0) continue;
    ref_paint.push_back(ref->first_paint_ms);
    ref_pss.push_back(ref->pss);
    studio_paint.push_back(studio->first_paint_ms);
    studio_pss.push_back(studio->pss);
    ref_anon.push_back(ref->pss_anon);
    studio_anon.push_back(studio->pss_anon);
    for (std::size_t g = 0; g < kGroups.size(); ++g)
      group_diff[g].push_back(studio->groups[g] - ref->groups[g]);
  }
  std::error_code ec;
  std::filesystem::remove_all(ref_home.root, ec);
  std::filesystem::remove_all(studio_home.root, ec);

  const double sp = median(studio_paint), rp = median(ref_paint);
  const double sm = median(studio_pss), rm = median(ref_pss);
  std::printf(
      "startup first paint (median of %d): studio %.0f ms, minimal window %.0f ms, ratio %.2f "
      "(goal <= 1.0)\n",
      runs, sp, rp, sp / rp);
  std::printf(
      "startup memory, PSS of the process tree (median of %d): studio %.1f MiB, minimal window "
      "%.1f MiB, "
      "ratio %.2f (goal <= 1.0)\n",
      runs, sm, rm, sm / rm);
  const double sa = median(studio_anon), ra = median(ref_anon);
  std::printf(
      "startup memory, its anonymous part (median of %d): studio %.1f MiB, minimal window %.1f "
      "MiB, ratio %.2f\n",
      runs, sa, ra, sa / ra);
  // What the difference is made of, so that the figure's miss reads with its cause.
  std::string parts;
  double named = 0;
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    const double d = median(group_diff[g]);
    named += d;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %.1f MiB, ", kGroups[g].name, d);
    parts += buf;
  }
  std::printf(
      "startup memory, the difference of %.1f MiB (medians of %d): %sthe rest (the studio's own "
      "code and the page's data) %.1f MiB; the design keeps these libraries\n",
      sm - rm, runs, parts.c_str(), sm - rm - named);
  vemto::bench::figure_ratio("startup: first paint vs a bare WebKitGTK window", sp, rp, "ms", true,
                             1.0);
  vemto::bench::figure_ratio("startup: PSS of the process tree vs a bare WebKitGTK window", sm, rm,
                             "MiB", true, 1.0);
  std::fflush(stdout);
  std::_Exit(0);
}
