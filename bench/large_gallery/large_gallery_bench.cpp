// vemto-studio idle over a 2,000- and a 20,000-entry history, as a new user would start
// it: the round trip of the page's poll (lists kept in the page) against one that carries
// the lists whole (get_init_state, as every poll once did), and the CPU of the studio and
// its web process over an idle stretch, from /proc/<pid>/stat, beside the same stretch with
// the page's poll stopped, and the wake-ups a second of each. Prints one line per figure.
// The driver's remote inspector stays attached throughout: once it has been, the web
// process runs a 67 ms timer (some 15 wake-ups a second that the program alone does not
// have), and dropping the connection does not stop it, so both stretches read a little
// high for that. Each stretch's start is written to stderr with the two processes' ids,
// for a profiler to attach to. The goal's figure is therefore read first from a studio the
// driver has not touched, as its user has it: once its window shows, the two processes
// are left until they have been quiet for a few seconds (the gallery drawn, the start-up
// work done), the idle stretch runs, and only then does the driver connect, to check that
// the page had shown every card.
//   bench_large_gallery [IDLE_SECONDS]   (default 60; needs an X display, or runs itself
//   on a private one)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figure.h"
#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/media_home.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"

namespace e2e = vemto::e2e;
namespace fs = std::filesystem;
using vemto::json;
using namespace std::chrono_literals;

namespace {

// Long enough for the start-up work and the first polls over the new lists to settle.
constexpr auto kSettle = 6s;

// utime + stime of one process, in clock ticks; 0 when it is gone.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Context switches of each of a process's threads, by thread id: about one a wake-up.
std::map<std::string, long long> wakeups(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    long long& n = out[std::to_string(pid) + "/" + task.path().filename().string()];
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atoll(line.substr(line.find(':') + 1).c_str());
  }
  return out;
}

// The wake-ups between two readings: those of threads that ended in between are lost,
// those of threads that started count from zero.
long long wakeups_between(const std::map<std::string, long long>& before,
                          const std::map<std::string, long long>& after) {
  long long n = 0;
  for (const auto& [tid, count] : after) {
    const auto was = before.find(tid);
    n += count - (was == before.end() ? 0 : was->second);
  }
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One idle stretch of the studio and its web process.
struct Stretch {
  double studio_cpu = 0, web_cpu = 0;      // share of one core, in percent
  double studio_wakes = 0, web_wakes = 0;  // a second
};

struct Figures {
  // The stretch before any driver connected, and whether the page then showed every card.
  Stretch alone;
  bool alone_shown = false;
  double poll_ms = 0, poll_max_ms = 0, whole_ms = 0;
  Stretch polling;
  // The same stretch with the page's poll stopped: what the two processes cost idle on
  // their own (the reference the poll's share is read against).
  Stretch quiet;
  std::string idle_writes;  // the document's elements written while idle
  // Animations that run while idle: each keeps the web process drawing frames, and each
  // frame then walks every card.
  std::string idle_animations;
};

// A history of `entries`: three videos to one picture, each with its small file.
void lay_out(const e2e::ScratchHome& home, const std::string& out, int entries) {
  fs::create_directories(out);
  const std::string png = e2e::png_bytes(8, 8, 0x204060, 0x6080A0);
  json videos = json::array(), images = json::array();
  for (int i = 0; i < entries; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2025-%02d-%02d %02d:%02d", 1 + i % 12, 1 + i % 28, i % 24,
                  i % 60);
    if (i % 4 == 3) {
      const std::string id = "vemto_img_" + std::to_string(i);
      const std::string path = out + "/" + id + ".png";
      e2e::write_bytes(path, png);
      images.push_back(
          e2e::image_entry(id, time, "Phong cảnh núi " + std::to_string(i), "1024x1024", path));
    } else {
      const std::string id = "video_" + std::to_string(i);
      const std::string path = out + "/" + id + ".mp4";
      e2e::write_bytes(path, std::string(2048, 'v'));
      videos.push_back(e2e::video_entry(
          id, "completed", 100, time, "Một chú mèo chạy trên bãi biển " + std::to_string(i), path));
    }
  }
  e2e::write_studio_data(home, out, videos, images);
}

long long web_ticks(const std::vector<pid_t>& webs) {
  long long t = 0;
  for (pid_t p : webs) t += cpu_ticks(p);
  return t;
}

std::map<std::string, long long> web_wakeups(const std::vector<pid_t>& webs) {
  std::map<std::string, long long> n;
  for (pid_t p : webs) n.merge(wakeups(p));
  return n;
}

const double kTicksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));

// Share of a core each process spent over one idle stretch, and its wake-ups a second.
Stretch idle_stretch(const char* what, int entries, pid_t studio, const std::vector<pid_t>& webs,
                     int seconds) {
  std::fprintf(stderr, "bench_large_gallery: %d entries, idle stretch %s: studio %d, web %d\n",
               entries, what, static_cast<int>(studio), webs.empty() ? 0 : webs[0]);
  const long long s0 = cpu_ticks(studio), w0 = web_ticks(webs);
  const auto sw0 = wakeups(studio), ww0 = web_wakeups(webs);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long s1 = cpu_ticks(studio), w1 = web_ticks(webs);
  const auto sw1 = wakeups(studio), ww1 = web_wakeups(webs);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Stretch r;
  r.studio_cpu = 100.0 * static_cast<double>(s1 - s0) / kTicksPerSecond / wall;
  r.web_cpu = 100.0 * static_cast<double>(w1 - w0) / kTicksPerSecond / wall;
  r.studio_wakes = static_cast<double>(wakeups_between(sw0, sw1)) / wall;
  r.web_wakes = static_cast<double>(wakeups_between(ww0, ww1)) / wall;
  return r;
}

// A studio no driver has connected to: the idle stretch, then the check of its page.
bool measure_alone(const e2e::ScratchHome& home, int entries, int idle_seconds,
                   const std::string& site, Figures& f) {
  const int inspector_port = e2e::free_port();
  e2e::StudioProcess proc(
      e2e::kStudioExe, {}, home.env(site, inspector_port),
      e2e::kArtifacts + "/bench_large_gallery_alone_" + std::to_string(entries) + ".log");
  const auto window = e2e::wait_for_window(e2e::kStudioWindowTitle, e2e::kWaits.window);
  if (!window) {
    std::fprintf(stderr, "bench_large_gallery: no studio window\n");
    return false;
  }
  const pid_t studio = proc.pid();
  std::vector<pid_t> webs;
  for (int i = 0; i < 100 && webs.empty(); ++i) {
    webs = e2e::child_processes(studio, "WebKitWebProces");
    if (webs.empty()) std::this_thread::sleep_for(100ms);
  }
  // Settled: three 2 s windows in a row under 5% of a core. The first drawing of the
  // gallery and the start-up work take whole seconds of a core.
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  for (int quiet = 0; quiet < 3 && std::chrono::steady_clock::now() < give_up;) {
    const long long a = cpu_ticks(studio) + web_ticks(webs);
    std::this_thread::sleep_for(2s);
    const long long b = cpu_ticks(studio) + web_ticks(webs);
    quiet = static_cast<double>(b - a) / kTicksPerSecond / 2.0 < 0.05 ? quiet + 1 : 0;
  }
  f.alone = idle_stretch("alone", entries, studio, webs, idle_seconds);
  // Only now: the page must have shown every card during the stretch.
  auto page = e2e::Inspector::connect(inspector_port, "http://127.0.0.1:", e2e::kWaits.page);
  if (page) {
    const auto cards =
        page->evaluate("document.querySelectorAll('#galleryView .media-card').length");
    f.alone_shown = cards.ok && cards.value == entries;
    page.reset();
  }
  e2e::request_close(window->id);
  proc.wait_exit(e2e::kWaits.exit);
  return true;
}

bool measure(int entries, int idle_seconds, const std::string& site, Figures& f) {
  e2e::ScratchHome home;
  lay_out(home, home.root + "/out", entries);
  if (!measure_alone(home, entries, idle_seconds, site, f)) return false;
  e2e::StudioSession session(home, site, "bench_large_gallery_" + std::to_string(entries));
  if (!session.failure().empty()) {
    std::fprintf(stderr, "bench_large_gallery: %s\n", session.failure().c_str());
    return false;
  }
  auto& page = session.page();
  const auto shown =
      page.wait_for("document.querySelectorAll('#galleryView .media-card').length", entries, 180s);
  if (!shown.ok || shown.value != entries) {
    std::fprintf(stderr, "bench_large_gallery: the gallery never showed %d cards\n", entries);
    return false;
  }
  std::this_thread::sleep_for(kSettle);

  const auto polls = page.evaluate_await(
      "(async () => { const out = [];"
      " for (let i = 0; i < 15; i++) { const t = performance.now();"
      " await window.studio.api.poll_state(); out.push(performance.now() - t); }"
      " const whole = [];"
      " for (let i = 0; i < 3; i++) { const t = performance.now();"
      " await window.studio.api.get_init_state(); whole.push(performance.now() - t); }"
      " return [out, whole]; })()",
      120s);
  if (!polls.ok) {
    std::fprintf(stderr, "bench_large_gallery: polls failed: %s\n", polls.error.c_str());
    return false;
  }
  std::vector<double> poll = polls.value[0].get<std::vector<double>>();
  f.poll_ms = median(poll);
  f.poll_max_ms = *std::max_element(poll.begin(), poll.end());
  f.whole_ms = median(polls.value[1].get<std::vector<double>>());

  const auto studios = e2e::child_processes(getpid(), "vemto-studio");
  if (studios.size() != 1) {
    std::fprintf(stderr, "bench_large_gallery: %zu studio processes\n", studios.size());
    return false;
  }
  const pid_t studio = studios[0];
  const auto webs = e2e::child_processes(studio, "WebKitWebProces");
  std::this_thread::sleep_for(3s);  // the round trips' own work out of the way
  // What the page writes into its document while idle: any write costs a style and layout
  // pass over every card.
  page.evaluate(
      "window.__idleWrites = {}; window.__idleObserver = new MutationObserver((rs) => {"
      " for (const r of rs) { const t = r.target.nodeType === 1 ? r.target : "
      "r.target.parentElement;"
      " const k = (t && (t.id || t.className)) || '?'; window.__idleWrites[k] = "
      "(window.__idleWrites[k] || 0) + 1; } });"
      " window.__idleObserver.observe(document.body, {subtree: true, childList: true,"
      " attributes: true, characterData: true}); true");
  f.polling = idle_stretch("with the poll", entries, studio, webs, idle_seconds);
  const auto writes = page.evaluate("window.__idleObserver.disconnect(); window.__idleWrites");
  f.idle_writes = writes.ok ? writes.value.dump() : "unknown";
  const auto animations = page.evaluate(
      "document.getAnimations().filter((a) => a.playState === 'running').map((a) =>"
      " (a.animationName || a.transitionProperty || '?') + ' on ' +"
      " ((a.effect && a.effect.target && (a.effect.target.id || a.effect.target.className)) ||"
      " '?'))");
  f.idle_animations = animations.ok ? animations.value.dump() : "unknown";
  const auto stopped = page.evaluate("clearInterval(pollTimer); pollTimer = -1; true");
  if (!stopped.ok) {
    std::fprintf(stderr, "bench_large_gallery: the poll could not be stopped: %s\n",
                 stopped.error.c_str());
    return false;
  }
  std::this_thread::sleep_for(3s);  // the last poll out of the way
  f.quiet = idle_stretch("with the poll stopped", entries, studio, webs, idle_seconds);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // No desktop: run on a private virtual display with its own keyring session.
  if (const int rc = vemto::e2e::rerun_on_private_display(argc, argv, "bench_large_gallery");
      rc >= 0)
    return rc;
  const int idle = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  vemto::fake::FakeService svc;  // the start-up work talks to it, not the network

  struct Size {
    int entries;
    double cpu_goal;  // percent of a core, both processes together
  };
  for (const Size s : {Size{2000, 1.0}, Size{20000, 5.0}}) {
    Figures f;
    if (!measure(s.entries, idle, svc.url(), f)) return 1;
    std::printf(
        "large gallery, %d entries: poll round trip median %.1f ms, longest %.1f ms (goal < 100 "
        "ms at 20000); lists sent whole (get_init_state) %.1f ms; ratio %.3f\n",
        s.entries, f.poll_ms, f.poll_max_ms, f.whole_ms, f.poll_ms / f.whole_ms);
    std::printf(
        "large gallery, %d entries: idle CPU over %d s, studio %.2f%% + web process %.2f%% = "
        "%.2f%% of a core (goal < %.0f%%); wake-ups a second, studio %.1f, web process %.1f\n",
        s.entries, idle, f.polling.studio_cpu, f.polling.web_cpu,
        f.polling.studio_cpu + f.polling.web_cpu, s.cpu_goal, f.polling.studio_wakes,
        f.polling.web_wakes);
    const double quiet = f.quiet.studio_cpu + f.quiet.web_cpu;
    std::printf(
        "large gallery, %d entries: the same stretch with the poll stopped (reference), studio "
        "%.2f%% + web process %.2f%% = %.2f%% of a core; the poll's own share %.2f%%\n",
        s.entries, f.quiet.studio_cpu, f.quiet.web_cpu, quiet,
        f.polling.studio_cpu + f.polling.web_cpu - quiet);
    std::printf("large gallery, %d entries: document writes while idle %s\n", s.entries,
                f.idle_writes.c_str());
    std::printf("large gallery, %d entries: animations running while idle %s\n", s.entries,
                f.idle_animations.c_str());
    const double alone = f.alone.studio_cpu + f.alone.web_cpu;
    std::printf(
        "large gallery, %d entries: idle CPU over %d s with no driver ever attached, studio "
        "%.2f%% + web process %.2f%% = %.2f%% of a core (goal < %.0f%%); every card shown: %s\n",
        s.entries, idle, f.alone.studio_cpu, f.alone.web_cpu, alone, s.cpu_goal,
        f.alone_shown ? "yes" : "no");
    const std::string at = std::to_string(s.entries) + " entries";
    const double idle_cpu = f.polling.studio_cpu + f.polling.web_cpu;
    vemto::bench::print_figure_line("large gallery: idle CPU of studio and web process, " + at,
                                    vemto::bench::figure_value(alone, "%"), "-", "-",
                                    "< " + vemto::bench::figure_value(s.cpu_goal, "%"),
                                    f.alone_shown && alone < s.cpu_goal ? "yes" : "no");
    vemto::bench::print_figure_line(
        "large gallery: the same with the driver attached (its timer included), " + at,
        vemto::bench::figure_value(idle_cpu, "%"), vemto::bench::figure_value(quiet, "%"),
        quiet > 0 ? vemto::bench::figure_value(idle_cpu / quiet, "") : "-", "-", "-");
    if (s.entries == 20000)
      vemto::bench::figure_limit("large gallery: poll round trip, " + at, f.poll_ms, "ms", true,
                                 100);
    else
      vemto::bench::figure_info("large gallery: poll round trip, " + at, f.poll_ms, "ms");
    std::fflush(stdout);
  }
  std::fflush(stderr);
  std::_Exit(0);
}
