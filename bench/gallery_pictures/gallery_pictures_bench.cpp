// vemto-studio's gallery over real pictures, as its user has it: the web process's resident
// memory (VmRSS of WebKitWebProcess, from /proc) and the page's frame gaps (the deltas of a
// requestAnimationFrame loop the page keeps while the driver scrolls, read once the scroll
// has ended).
//  - 1,000 picture entries of 2048x2048 JPEG files in the output folder, scrolled through
//    from top to bottom a page at a time (the shelf's scroller moved by seven eighths of
//    its height, as Page Down does); after each step the driver waits until every picture
//    in view has loaded, two frames more and a user's glance (kGlance), then reads the
//    memory. The reference is an empty gallery started the same way.
//  - One 20000x20000 picture arriving in the output folder of a running studio, as a
//    finished generation's does, above a gallery of video cards; the page's poll brings its
//    card, which is scrolled into view, and the memory is read every 100 ms until the
//    picture has loaded and some seconds after. (A picture in the history from the start
//    is loaded with the page even far out of view, before a driver could watch.)
// Each case runs on a new home ("first start": the cards ask for thumbnails not yet made)
// and, where that made thumbnails, again on the same home ("next start").
// The pictures are made once and kept under the build folder (GALLERY_PICTURES_DIR).
//   bench_gallery_pictures [scroll|huge]   (default both; needs an X display, or runs
//   itself on a private one)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "bench/figure.h"
#include "bench/timing.h"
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

constexpr int kPictures = 1000, kSide = 2048, kHugeSide = 20000;
// The video cards the gallery holds when the huge picture arrives.
constexpr int kCover = 60;
// How long a user's eye rests on a view before the next step.
constexpr int kGlance = 100;  // ms
// A picture in view that has not loaded by then counts as not loaded.
constexpr int kLoadMs = 10000;
const fs::path kCache = GALLERY_PICTURES_DIR;
// The tests' environment keeps the web view from compositing; here the studio draws the
// way it chooses on this machine, as it does for its user.
const std::map<std::string, std::string> kAsTheUserHasIt = {
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}};

// ---------------------------------------------------------------------------
// The pictures
// ---------------------------------------------------------------------------

std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  return v ^ (v >> 16);
}

// A colour wash with a grain of 4x4-pixel cells, so that the file is about the size a
// photograph of its pixels would be, not the few kilobytes of a plain wash.
bool write_jpeg(const fs::path& path, int side, std::uint32_t seed) {
  const fs::path part = path.string() + ".part";
  FILE* out = std::fopen(part.c_str(), "wb");
  if (!out) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, out);
  c.image_width = static_cast<JDIMENSION>(side);
  c.image_height = static_cast<JDIMENSION>(side);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(side) * 3);
  const int r0 = static_cast<int>(mix(seed) & 0xFF), g0 = static_cast<int>(mix(seed + 1) & 0xFF),
            b0 = static_cast<int>(mix(seed + 2) & 0xFF);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int grain =
          static_cast<int>(mix(seed * 0x9E3779B9U ^ (static_cast<std::uint32_t>(y >> 2) << 16) ^
                               static_cast<std::uint32_t>(x >> 2)) &
                           31) -
          16;
      const int wash = (x + y) * 255 / (2 * side);
      unsigned char* p = &row[static_cast<std::size_t>(x) * 3];
      p[0] = static_cast<unsigned char>(std::clamp((r0 + wash) / 2 + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp((g0 + 255 - wash) / 2 + grain, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(b0 / 2 + grain, 0, 255));
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (std::fclose(out) != 0 || !written) return false;
  std::error_code ec;
  fs::rename(part, path, ec);
  return !ec;
}

// True when path holds a JPEG of side x side (only its header is read).
bool picture_ok(const fs::path& path, int side) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, in);
  // A file that is not a JPEG at all would end the program in libjpeg's error handler:
  // look at its first bytes first.
  unsigned char magic[3] = {};
  const bool jpeg =
      std::fread(magic, 1, 3, in) == 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
  std::rewind(in);
  const bool ok = jpeg && jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK &&
                  d.image_width == static_cast<JDIMENSION>(side) &&
                  d.image_height == static_cast<JDIMENSION>(side);
  jpeg_destroy_decompress(&d);
  std::fclose(in);
  return ok;
}

// The pictures' files in dir, made where missing, two at a time.
std::vector<fs::path> pictures(const fs::path& dir, int count, int side) {
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "vemto_img_%04d.jpg", i);
    files.push_back(dir / name);
  }
  std::atomic<int> next{0}, failed{0}, made{0};
  auto work = [&] {
    for (int i; (i = next++) < count;) {
      if (picture_ok(files[i], side)) continue;
      if (write_jpeg(files[i], side, static_cast<std::uint32_t>(i * 7 + side)))
        ++made;
      else
        ++failed;
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::thread other(work);
  work();
  other.join();
  if (made > 0)
    std::fprintf(stderr, "bench_gallery_pictures: made %d pictures of %dx%d in %.1f s\n",
                 made.load(), side, side, vemto::bench::seconds_since(t0));
  if (failed > 0) {
    std::fprintf(stderr, "bench_gallery_pictures: %d pictures could not be written in %s\n",
                 failed.load(), dir.c_str());
    return {};
  }
  return files;
}

// ---------------------------------------------------------------------------
// The web process
// ---------------------------------------------------------------------------

// A field of /proc/<pid>/status in KiB; -1 where it is not there.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

struct WebProcesses {
  std::vector<pid_t> pids;
  double mib(const char* field) const {
    long kib = 0;
    for (pid_t p : pids) kib += std::max(0L, status_kib(p, field));
    return static_cast<double>(kib) / 1024.0;
  }
  double rss() const { return mib("VmRSS"); }
  // Lets VmHWM start again from the present size, so that it holds the peak of what
  // follows, between readings too.
  void reset_peak() const {
    for (pid_t p : pids) std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
  }
  double peak() const { return mib("VmHWM"); }
};

WebProcesses web_processes(pid_t studio) {
  WebProcesses w;
  for (int i = 0; i < 100 && w.pids.empty(); ++i) {
    w.pids = e2e::child_processes(studio, "WebKitWebProces");
    if (w.pids.empty()) std::this_thread::sleep_for(100ms);
  }
  return w;
}

// The memory once it has stopped moving: two readings 1 s apart within 1 MiB, or the last
// after 20 s.
double settled_rss(const WebProcesses& web) {
  double last = web.rss();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    const double now = web.rss();
    if (std::abs(now - last) < 1.0) return now;
    last = now;
  }
  return last;
}

// ---------------------------------------------------------------------------
// The page
// ---------------------------------------------------------------------------

// The frames' ends (requestAnimationFrame's times) and the moments the driver scrolled;
// beside them, for telling what a long gap held, the page's own work with its times: the
// poll's calls, the gallery's and log's redraws, the boxes' pictures let go or taken back,
// the cards' pictures loaded, and each long gap's bounds.
const char* kStartFrames =
    "(() => { const f = window.__frames = { on: true, ends: [], scrolls: [], long: [], ev: [] };"
    " const note = (kind, t0, detail) => { if (f.on) f.ev.push([t0, performance.now() - t0, kind,"
    " detail === undefined ? '' : String(detail)]); };"
    " const timed = (name, kind) => { const fn = window[name]; if (typeof fn !== 'function')"
    " return; window[name] = function (...a) { const t0 = performance.now();"
    " try { return fn.apply(this, a); } finally { note(kind, t0, a.length && typeof a[0] ==="
    " 'boolean' ? a[0] : (a.length > 1 ? a[1] : '')); } }; };"
    " timed('renderUnifiedGallery', 'gallery'); timed('renderLogs', 'logs');"
    " timed('keepPictures', 'box'); timed('applyDownloadState', 'download');"
    " timed('applyWallet', 'wallet'); timed('applyUpdateInfo', 'update');"
    " const s = window.studio; if (s && s.api && !s.__wrapped) { const api = {};"
    " for (const op of Object.keys(s.api)) api[op] = (...a) => { const t0 = performance.now();"
    " const p = s.api[op](...a); p.then((v) => note('call ' + op, t0, JSON.stringify(v).length),"
    " () => note('call ' + op, t0, 'failed')); return p; };"
    " window.studio = { api, ready: true, __wrapped: true }; }"
    " document.addEventListener('load', (e) => { if (e.target.classList &&"
    " e.target.classList.contains('card-thumb')) note('load', performance.now(),"
    " e.target.naturalWidth); }, true);"
    " performance.setResourceTimingBufferSize(100000);"
    " const tick = (t) => { if (!f.on) return; const last = f.ends[f.ends.length - 1];"
    " if (last !== undefined && t - last > 50) f.long.push([last, t, performance.now()]);"
    " f.ends.push(t); requestAnimationFrame(tick); };"
    " requestAnimationFrame(tick); return performance.now(); })()";
const char* kStopFrames =
    "(() => { window.__frames.on = false; return [window.__frames.ends, window.__frames.scrolls]; "
    "})()";
// What the page did around each long gap: its own work, and the resources whose answer
// ended then (a picture's load ends its decoding).
const char* kGapEvents =
    "(() => { const f = window.__frames; const res = performance.getEntriesByType('resource');"
    " return f.long.map(([a, b, now]) => { const lo = a - 150, hi = b + 20;"
    " const ev = f.ev.filter((e) => e[0] + e[1] >= lo && e[0] <= hi)"
    "  .concat(f.scrolls.filter((t) => t >= lo && t <= hi).map((t) => [t, 0, 'scroll', '']))"
    "  .sort((x, y) => x[0] - y[0])"
    "  .map((e) => (e[0] - a).toFixed(1) + '+' + e[1].toFixed(1) + ' ' + e[2] + ' ' + e[3]);"
    " const ends = res.filter((r) => r.responseEnd >= lo && r.responseEnd <= hi);"
    " const thumbs = ends.filter((r) => r.name.includes('/thumb?'));"
    " return [a, b - a, now - b, ev, thumbs.length, ends.length - thumbs.length,"
    "  thumbs.length ? (Math.min(...thumbs.map((r) => r.responseEnd)) - a).toFixed(1) : '',"
    "  thumbs.length ? (Math.max(...thumbs.map((r) => r.responseEnd)) - a).toFixed(1) : '',"
    "  thumbs.length ? (Math.min(...thumbs.map((r) => r.startTime)) - a).toFixed(1) : '']; }); "
    "})()";

// One step down the shelf, and the wait for the pictures it brought into view. Gives the
// scroll position, its end, and the pictures in view and how many of them loaded.
std::string step_script() {
  return "(async () => {"
         " const v = document.querySelector('#shelf .shelf-body');"
         " const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
         " window.__frames.scrolls.push(performance.now());"
         " v.scrollTop = v.scrollTop + Math.round(v.clientHeight * 7 / 8);"
         " await frame();"
         " const view = v.getBoundingClientRect(); const shown = [];"
         // only boxes in view are looked into: a card of a box out of view is not laid out
         " for (const box of v.querySelectorAll('.media-rows')) {"
         "  const b = box.getBoundingClientRect();"
         "  if (b.bottom <= view.top || b.top >= view.bottom) continue;"
         "  for (const img of box.querySelectorAll('img.card-thumb')) {"
         "   const r = img.getBoundingClientRect();"
         "   if (r.bottom > view.top && r.top < view.bottom) shown.push(img); } }"
         " const loaded = () => shown.filter((i) => i.complete && i.naturalWidth > 0).length;"
         " const t0 = performance.now();"
         " while (loaded() < shown.length && performance.now() - t0 < " +
         std::to_string(kLoadMs) +
         ") await frame();"
         " await frame(); await frame();"
         " await new Promise((r) => setTimeout(r, " +
         std::to_string(kGlance) +
         "));"
         " return [v.scrollTop, v.scrollHeight - v.clientHeight, shown.length, loaded()]; })()";
}

struct Gaps {
  double longest = 0, median = 0;
  int frames = 0, over_goal = 0;
  int over_at_scroll = 0;  // of those over the goal, the ones a scroll step fell in
};

Gaps read_gaps(e2e::Inspector& page, double goal_ms) {
  Gaps g;
  const auto r = page.evaluate(kStopFrames);
  if (!r.ok || !r.value.is_array() || r.value.size() != 2) return g;
  const auto ends = r.value[0].get<std::vector<double>>();
  const auto scrolls = r.value[1].get<std::vector<double>>();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < ends.size(); ++i) {
    const double d = ends[i] - ends[i - 1];
    gaps.push_back(d);
    g.longest = std::max(g.longest, d);
    if (d <= goal_ms) continue;
    ++g.over_goal;
    const auto at = std::lower_bound(scrolls.begin(), scrolls.end(), ends[i - 1]);
    if (at != scrolls.end() && *at <= ends[i]) ++g.over_at_scroll;
  }
  g.frames = static_cast<int>(gaps.size());
  g.median = vemto::bench::median(gaps);
  return g;
}

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One line per long gap: where it fell (page time, and monotonic seconds), how long it
// was, how late its frame callback ran, then the page's work and the picture answers
// that ended around it.
void print_gap_events(e2e::Inspector& page, const char* log, double mono_offset) {
  const auto r = page.evaluate(kGapEvents);
  if (!r.ok || !r.value.is_array()) return;
  for (const auto& g : r.value) {
    std::string ev;
    for (const auto& e : g[3]) ev += " | " + e.get<std::string>();
    std::printf(
        "gallery pictures, %s: gap at %.1f ms (monotonic %.3f s) of %.1f ms, callback %.1f ms "
        "late; %d thumbnails and %d other answers ended around it (first %s, last %s ms, asked "
        "for from %s ms)%s\n",
        log, g[0].get<double>(), (g[0].get<double>() + mono_offset) / 1e3, g[1].get<double>(),
        g[2].get<double>(), g[4].get<int>(), g[5].get<int>(), g[6].get<std::string>().c_str(),
        g[7].get<std::string>().c_str(), g[8].get<std::string>().c_str(), ev.c_str());
  }
}

std::string cards_shown(int n) {
  return "document.querySelectorAll('#galleryView .media-card').length === " + std::to_string(n);
}

// ---------------------------------------------------------------------------
// The runs
// ---------------------------------------------------------------------------

struct Empty {
  double rss = -1, anon = 0, files = 0;  // MiB
};

Empty empty_gallery(const std::string& site) {
  e2e::ScratchHome home;
  e2e::write_studio_data(home, home.root + "/out", json::array(), json::array());
  fs::create_directories(home.root + "/out");
  e2e::StudioSession session(home, site, "bench_gallery_pictures_empty", kAsTheUserHasIt);
  if (!session.failure().empty()) {
    std::fprintf(stderr, "bench_gallery_pictures: %s\n", session.failure().c_str());
    return {};
  }
  const auto web = web_processes(session.process().pid());
  Empty e;
  e.rss = settled_rss(web);
  e.anon = web.mib("RssAnon");
  e.files = web.mib("RssFile");
  return e;
}

// The thumbnails the studio made for its cards so far, where it keeps them.
int thumbnails_made(const e2e::ScratchHome& home) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home.data_folder() + "/webview/cache/thumbnails", ec))
    n += e.is_regular_file() && e.path().filename().string().find('.') == std::string::npos;
  return n;
}

// The cards' pictures as the page has them: how many are larger than a card could show
// (the whole picture came), and the width of the first.
const char* kCardPictures =
    "(() => { const all = [...document.querySelectorAll('img.card-thumb')];"
    " return [all.filter((i) => i.naturalWidth > 1024).length,"
    " all.length ? all[0].naturalWidth : 0]; })()";

struct ScrollFigures {
  double before = 0, peak = 0, after = 0;  // MiB
  int steps = 0, shown = 0, loaded = 0;
  double scroll_end = 0, seconds = 0;
  int whole = -1, width = 0;  // cards that got the whole picture; the first one's width
  Gaps gaps;
  std::string kinds;  // the end's memory by kind
};

// One start of the studio on home, its shelf scrolled from top to bottom.
bool scroll_through(const std::string& site, const e2e::ScratchHome& home, const char* log,
                    ScrollFigures& f) {
  e2e::StudioSession session(home, site, log, kAsTheUserHasIt);
  if (!session.failure().empty()) {
    std::fprintf(stderr, "bench_gallery_pictures: %s\n", session.failure().c_str());
    return false;
  }
  auto& page = session.page();
  if (page.wait_for(cards_shown(kPictures), true, 120s).value != true) {
    std::fprintf(stderr, "bench_gallery_pictures: the gallery never showed %d cards\n", kPictures);
    return false;
  }
  const auto web = web_processes(session.process().pid());
  // The first view's pictures loaded and the memory settled.
  page.evaluate_await(
      "(async () => { for (let i = 0; i < 600; i++) { const s = [...document.querySelectorAll("
      "'img.card-thumb')].filter((i) => i.getBoundingClientRect().top < innerHeight);"
      " if (s.every((i) => i.complete && i.naturalWidth > 0)) return true;"
      " await new Promise((r) => setTimeout(r, 100)); } return false; })()",
      90s);
  f.before = settled_rss(web);
  // The page's clock against the monotonic one (as perf's -k CLOCK_MONOTONIC has it).
  const double mono_before = monotonic_ms();
  const auto started = page.evaluate(kStartFrames);
  const double mono_offset =
      (mono_before + monotonic_ms()) / 2 - (started.ok ? started.value.get<double>() : 0);
  std::fprintf(stderr, "bench_gallery_pictures: %s: web process %d\n", log,
               web.pids.empty() ? -1 : static_cast<int>(web.pids[0]));
  web.reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string step = step_script();
  for (double last = -1;;) {
    const auto r = page.evaluate_await(step, std::chrono::milliseconds(kLoadMs + 20000));
    if (!r.ok) {
      std::fprintf(stderr, "bench_gallery_pictures: a step failed: %s\n", r.error.c_str());
      return false;
    }
    const double top = r.value[0].get<double>();
    f.peak = std::max(f.peak, web.rss());
    ++f.steps;
    f.shown += r.value[2].get<int>();
    f.loaded += r.value[3].get<int>();
    f.scroll_end = r.value[1].get<double>();
    if (top <= last) break;  // the end of the shelf
    last = top;
  }
  f.seconds = vemto::bench::seconds_since(t0);
  f.gaps = read_gaps(page, 50);
  print_gap_events(page, log, mono_offset);
  f.peak = std::max(f.peak, web.peak());
  f.after = settled_rss(web);
  char kinds[160];
  std::snprintf(kinds, sizeof kinds, "anonymous %.0f MiB, files %.0f MiB, shared %.0f MiB",
                web.mib("RssAnon"), web.mib("RssFile"), web.mib("RssShmem"));
  f.kinds = kinds;
  const auto pics = page.evaluate(kCardPictures);
  if (pics.ok && pics.value.is_array()) {
    f.whole = pics.value[0].get<int>();
    f.width = pics.value[1].get<int>();
  }
  return true;
}

struct HugeFigures {
  double before = 0, peak = 0, after = 0;  // MiB
  bool loaded = false;
  int natural_width = 0;
  double load_seconds = 0;
  Gaps gaps;
};

// One start of the studio on home over its video cards; once the gallery has settled, the
// picture at `from` is moved into the output folder as `to`, whole, as a finished
// generation's is: the page's next poll brings its card, which is scrolled into view.
bool picture_arrives(const std::string& site, const e2e::ScratchHome& home, const char* log,
                     const fs::path& from, const fs::path& to, HugeFigures& f) {
  e2e::StudioSession session(home, site, log, kAsTheUserHasIt);
  if (!session.failure().empty()) {
    std::fprintf(stderr, "bench_gallery_pictures: %s\n", session.failure().c_str());
    return false;
  }
  auto& page = session.page();
  if (page.wait_for(cards_shown(kCover), true, 60s).value != true) {
    std::fprintf(stderr, "bench_gallery_pictures: the gallery never showed its cards\n");
    return false;
  }
  const auto web = web_processes(session.process().pid());
  f.before = settled_rss(web);
  page.evaluate(kStartFrames);
  web.reset_peak();
  std::this_thread::sleep_for(1s);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) {
    std::fprintf(stderr, "bench_gallery_pictures: %s: %s\n", to.c_str(), ec.message().c_str());
    return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const char* is_loaded =
      "(() => { const i = document.querySelector('img.card-thumb'); if (!i) return -1;"
      " if (!window.__huge) { window.__huge = true;"
      " i.closest('.media-card').scrollIntoView({block: 'nearest'}); }"
      " return i.complete && i.naturalWidth > 0 ? i.naturalWidth : 0; })()";
  std::chrono::steady_clock::time_point loaded_at{};
  // Until some seconds after it loaded (its drawing comes after), or a minute.
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(100ms);
    f.peak = std::max(f.peak, web.rss());
    if (!f.loaded && i % 5 == 4) {
      const auto r = page.evaluate(is_loaded);
      if (r.ok && r.value.is_number() && r.value.get<int>() > 0) {
        f.loaded = true;
        f.natural_width = r.value.get<int>();
        loaded_at = std::chrono::steady_clock::now();
        f.load_seconds = vemto::bench::seconds_since(t0);
      }
    }
    if (f.loaded && std::chrono::steady_clock::now() - loaded_at > 5s) break;
  }
  f.gaps = read_gaps(page, 100);
  f.peak = std::max(f.peak, web.peak());
  f.after = settled_rss(web);
  return true;
}

namespace b = vemto::bench;

// The scroll through 1,000 pictures on a new home (no thumbnail made yet), and where that
// made thumbnails, once more on the same home.
bool scroll_figures(const std::string& site) {
  const Empty e = empty_gallery(site);
  if (e.rss < 0) return false;
  const double empty = e.rss;
  const auto files = pictures(kCache / "2048", kPictures, kSide);
  if (files.empty()) return false;
  e2e::ScratchHome home;
  json images = json::array();
  for (int i = 0; i < kPictures; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2025-%02d-%02d %02d:%02d", 12 - i / 100, 28 - i % 28,
                  23 - i % 24, 59 - i % 60);
    images.push_back(e2e::image_entry("vemto_img_" + std::to_string(i), time,
                                      "Phong cảnh núi " + std::to_string(i), "2048x2048",
                                      files[i].string()));
  }
  e2e::write_studio_data(home, (kCache / "2048").string(), json::array(), images);
  struct Run {
    const char* what;
    const char* log;
    bool again;
  };
  for (const Run run : {Run{"first start", "bench_gallery_pictures_scroll", false},
                        Run{"next start", "bench_gallery_pictures_scroll_again", true}}) {
    const int made = thumbnails_made(home);
    if (run.again && made == 0) {
      std::printf("gallery pictures: no thumbnails were made, so no next start\n");
      break;
    }
    ScrollFigures s;
    if (!scroll_through(site, home, run.log, s)) return false;
    std::printf(
        "gallery pictures, %s (%d thumbnails made before): web process resident memory, empty "
        "gallery %.0f MiB (anonymous %.0f MiB, files %.0f MiB); %d pictures of %dx%d, before the "
        "scroll %.0f MiB, highest during it %.0f MiB (+%.0f over the empty gallery, goal <= "
        "+150), after it %.0f MiB (%s)\n",
        run.what, made, empty, e.anon, e.files, kPictures, kSide, kSide, s.before, s.peak,
        s.peak - empty, s.after, s.kinds.c_str());
    std::printf(
        "gallery pictures, %s: scrolled %.0f px in %d steps of 7/8 of the view in %.1f s, %d of "
        "%d pictures in view loaded, %d cards got the whole picture (the first card's is %d "
        "pixels wide); %d frames, median gap %.1f ms, longest %.1f ms (goal <= 50), %d over 50 "
        "ms, %d of them in the frame of a scroll step\n",
        run.what, s.scroll_end, s.steps, s.seconds, s.loaded, s.shown, s.whole, s.width,
        s.gaps.frames, s.gaps.median, s.gaps.longest, s.gaps.over_goal, s.gaps.over_at_scroll);
    const std::string at = std::string(", ") + run.what;
    b::figure_limit(
        "gallery pictures: web process growth over the empty gallery, 1000 pictures "
        "of 2048x2048 scrolled through" +
            at,
        s.peak - empty, "MiB", true, 150);
    b::figure_limit("gallery pictures: longest frame gap scrolling through 1000 pictures" + at,
                    s.gaps.longest, "ms", true, 50);
  }
  return true;
}

// The huge picture arriving in a new home, and where that made its thumbnail, arriving
// again (the same file, moved out and back) in the next start.
bool huge_figures(const std::string& site) {
  const auto files = pictures(kCache / "20000", 1, kHugeSide);
  if (files.empty()) return false;
  e2e::ScratchHome home;
  const std::string out = home.root + "/out";
  json video_list = json::array();
  for (int i = 0; i < kCover; ++i) {
    const std::string id = "video_" + std::to_string(i);
    const std::string path = out + "/" + id + ".mp4";
    e2e::write_bytes(path, std::string(2048, 'v'));
    char time[32];
    std::snprintf(time, sizeof time, "2025-12-%02d %02d:%02d", 28 - i % 28, 23 - i % 24, i % 60);
    video_list.push_back(e2e::video_entry(
        id, "completed", 100, time, "Một chú mèo chạy trên bãi biển " + std::to_string(i), path));
  }
  e2e::write_studio_data(home, out, video_list, json::array());
  // Beside the output folder, on its file system: moved in whole.
  const fs::path held = home.root + "/vemto_img_huge.jpg", shown = out + "/vemto_img_huge.jpg";
  std::error_code ec;
  fs::copy_file(files[0], held, ec);
  if (ec) {
    std::fprintf(stderr, "bench_gallery_pictures: %s: %s\n", held.c_str(), ec.message().c_str());
    return false;
  }
  const double mib = static_cast<double>(fs::file_size(held)) / 1048576.0;
  struct Run {
    const char* what;
    const char* log;
    bool again;
  };
  for (const Run run : {Run{"first start", "bench_gallery_pictures_huge", false},
                        Run{"next start", "bench_gallery_pictures_huge_again", true}}) {
    const int made = thumbnails_made(home);
    if (run.again) {
      if (made == 0) {
        std::printf(
            "gallery pictures: no thumbnail was made of the huge picture, so no next "
            "start\n");
        break;
      }
      fs::rename(shown, held, ec);  // the same file, so its thumbnail is the one made
      if (ec) return false;
    }
    HugeFigures h;
    if (!picture_arrives(site, home, run.log, held, shown, h)) return false;
    std::printf(
        "gallery pictures, %s (%d thumbnails made before): one %dx%d picture (%.0f MiB file) "
        "arriving in view: web process %.0f MiB before, highest %.0f MiB (+%.0f, goal <= +100), "
        "%.0f MiB some seconds after; loaded %s after %.1f s, %d pixels wide as the page has "
        "it\n",
        run.what, made, kHugeSide, kHugeSide, mib, h.before, h.peak, h.peak - h.before, h.after,
        h.loaded ? "yes" : "no", h.load_seconds, h.natural_width);
    std::printf(
        "gallery pictures, %s: with it arriving in view, %d frames, median gap %.1f ms, longest "
        "%.1f ms (goal <= 100), %d over 100 ms\n",
        run.what, h.gaps.frames, h.gaps.median, h.gaps.longest, h.gaps.over_goal);
    const std::string at = std::string(", ") + run.what;
    b::figure_limit("gallery pictures: web process growth with a 20000x20000 picture in view" + at,
                    h.loaded ? h.peak - h.before : 1e9, "MiB", true, 100);
    b::figure_limit(
        "gallery pictures: longest frame gap with a 20000x20000 picture arriving in view" + at,
        h.loaded ? h.gaps.longest : 1e9, "ms", true, 100);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = e2e::rerun_on_private_display(argc, argv, "bench_gallery_pictures"); rc >= 0)
    return rc;
  vemto::fake::FakeService svc;  // the start-up work talks to it, not the network
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "huge" && !scroll_figures(svc.url())) return 1;
  if (only != "scroll" && !huge_figures(svc.url())) return 1;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
