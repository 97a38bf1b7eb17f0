// poll_state over a large gallery after a change and with nothing changed, against `find`
// listing and stat-ing the same folder in the same run, over several rounds. Prints one
// line per figure.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "bench/figure.h"
#include "bench/timing.h"
#include "core/startup.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;
using namespace vemto;

namespace {

// Builds a scratch gallery of small files with matching history lists, then times the backend's
// polls against a `find` child process over the same folder. One StudioBackend serves every round,
// so whatever it keeps from one poll carries into the next; the order inside a pair (touch,
// changed poll, untimed poll, unchanged polls, find) is what gives each figure its meaning. Each
// round is reduced to four medians, and the printed ratios come from the round in the middle for
// that ratio. The stub store below reports every secret as missing and accepts writes without
// keeping them, so no real keyring is involved.
class NoSecrets final : public SecretStore {
 public:
  SecretRead get(std::string_view) override { return {SecretRead::Status::missing, {}}; }
  bool set(std::string_view, std::string_view) override { return true; }
  bool remove(std::string_view) override { return true; }
  bool available() override { return true; }
};

// The stream is a temporary, so the file is flushed and closed when the statement ends.
void put(const fs::path& p, std::size_t bytes) {
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'v');
}

using vemto::bench::median;
using vemto::bench::millis;

// Five rounds of 15 pairs make 75 timings of each kind. An odd number of rounds leaves one true
// middle round.
constexpr int kRounds = 5, kPairs = 15;

}  // namespace

int main() {
  char tmpl[] = "/tmp/vemto_bench_poll_XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
  // array.
  fs::path root = mkdtemp(tmpl);
  startup_with_folders((root / "app").string(), (root / "prog").string(), (root / "prog").string());
  fs::path out = root / "out";
  fs::create_directories(out);

  json hist = json::array(), image_hist = json::array();
  for (int i = 0; i < 2000; ++i) {
    std::string id = "video_" + std::to_string(i);
    put(out / (id + ".mp4"), 2048);
    hist.push_back(json{{"id", id},
                        {"type", "video"},
                        {"model", "vemto/seedance-2.5"},
                        {"seconds", "5"},
                        {"aspect_ratio", "16:9"},
                        {"status", "completed"},
                        {"progress", 100},
                        {"time", "2025-01-01 10:00"},
                        {"prompt", "Một chú mèo chạy trên bãi biển lúc hoàng hôn"},
                        {"file_path", (out / (id + ".mp4")).string()}});
  }
  for (int i = 0; i < 1000; ++i) {
    std::string id = "vemto_img_" + std::to_string(i);
    put(out / (id + ".png"), 1024);
    image_hist.push_back(json{{"id", id},
                              {"type", "image"},
                              {"model", "req/gpt-image-2"},
                              {"size", "1024x1024"},
                              {"mode", "text_to_image"},
                              {"prompt", "Phong cảnh núi"},
                              {"file_path", (out / (id + ".png")).string()},
                              {"file_name", id + ".png"},
                              {"file_size_kb", 1.0},
                              {"time", "2025-01-01 10:00"},
                              {"image_url", ""}});
  }
  // Files that no history record names: odd numbers give loose_clip_N.mp4 and even ones
  // loose_pic_N.jpg, 2500 of each. With the 3000 recorded files the folder holds 8000.
  for (int i = 0; i < 5000; ++i)
    put(out / ((i % 2 ? "loose_clip_" : "loose_pic_") + std::to_string(i) +
               (i % 2 ? ".mp4" : ".jpg")),
        512);

  BackendOptions o;
  o.secrets = std::make_shared<NoSecrets>();
  o.site = "http://127.0.0.1:9";
  o.cfg_file = (root / "app" / "cfg.json").string();
  o.hist_file = (root / "app" / "hist.json").string();
  o.image_hist_file = (root / "app" / "img.json").string();
  o.models_cache_file = (root / "app" / "cache.json").string();
  o.default_out_dir = out.string();
  o.start_threads = false;
  StudioBackend b(o);
  b.port = 40000;
  b.hist.change([&](json& list) { list = hist; });
  b.image_hist.change([&](json& list) { list = image_hist; });
  for (int i = 0; i < 300; ++i) b.log("dòng nhật ký " + std::to_string(i));

  // Printing size and modification time makes find stat each entry rather than only list names.
  // The doubled backslash leaves \n for find itself to expand.
  std::string find_cmd = "find '" + out.string() + "' -maxdepth 1 -printf '%s %T@\\n'";
  auto run_find = [&] {
    FILE* p = popen(find_cmd.c_str(), "r");
    char buf[65536];
    // Reads the output to its end, so find never stalls on a full pipe and the timing covers its
    // whole run.
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    pclose(p);
  };

  std::size_t entries = 0;
  b.poll_state();  // warm the folder's cache for both, and set the folder watches
  run_find();
  // A file that changes before each "changed" poll, so that poll enriches afresh.
  const fs::path touched = out / "loose_clip_1.mp4";
  // One run on a quiet machine once read 4.1 times find where others read 1.5: the
  // figure is the middle one of several rounds, each the medians of its own pairs, so a
  // slow stretch of the machine moves one round, not the figure.
  struct Round {
    double changed, unchanged, parts, find;
  };
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<double> changed_ms, unchanged_ms, parts_ms, find_ms;
    for (int i = 0; i < kPairs; ++i) {
      // The added byte changes the file's size as well as its time, and the temporary stream
      // closes before the timed poll starts. The file exists already, since 1 is odd in the loop
      // that made the loose files.
      std::ofstream(touched, std::ios::binary | std::ios::app) << 'x';
      // The time includes counting the records and destroying the returned JSON.
      changed_ms.push_back(millis([&] {
        json s = b.poll_state();
        entries = s["video_history"].size() + s["image_history"].size();
      }));
      b.poll_state();  // the first poll after a change enriches; from the next on none does
      unchanged_ms.push_back(millis([&] { json s = b.poll_state(); }));
      parts_ms.push_back(millis([&] { auto parts = b.poll_state_parts(); }));
      find_ms.push_back(millis(run_find));
    }
    rounds.push_back({median(changed_ms), median(unchanged_ms), median(parts_ms), median(find_ms)});
  }
  // The round whose ratio of `of` to find is the middle one.
  auto middle = [&](double Round::*of) {
    // Sorts a copy, because spread prints the rounds in the order they ran. With five rounds,
    // index 5 / 2 = 2 is the third smallest ratio.
    std::vector<Round> by = rounds;
    std::sort(by.begin(), by.end(),
              [&](const Round& x, const Round& y) { return x.*of / x.find < y.*of / y.find; });
    return by[by.size() / 2];
  };
  auto spread = [&](double Round::*of) {
    std::string out;
    for (const Round& r : rounds) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s%.2f", out.empty() ? "" : " ", r.*of / r.find);
      out += buf;
    }
    return out;
  };
  // Each figure picks its own middle round, so the find time it is divided by may differ between
  // figures. The find line printed first belongs to the round chosen for the changed poll.
  const Round changed = middle(&Round::changed), parts = middle(&Round::parts),
              unchanged = middle(&Round::unchanged);
  std::printf("find -printf over the output folder: median %.2f ms (in the middle round)\n",
              changed.find);
  std::printf(
      "poll_state after a change: %zu gallery records, median %.2f ms; ratio %.2f (goal <= "
      "4.00), the middle of %d rounds of %d (rounds: %s)\n",
      entries, changed.changed, changed.changed / changed.find, kRounds, kPairs,
      spread(&Round::changed).c_str());
  std::printf(
      "poll_state with nothing changed, lists kept by the bridge: median %.2f ms; ratio %.2f "
      "(goal <= 0.50; rounds: %s)\n",
      parts.parts, parts.parts / parts.find, spread(&Round::parts).c_str());
  std::printf(
      "poll_state with nothing changed, lists copied whole: median %.2f ms; ratio %.2f (rounds: "
      "%s)\n",
      unchanged.unchanged, unchanged.unchanged / unchanged.find, spread(&Round::unchanged).c_str());
  // Only the two ratios with a goal are passed on as figures; the whole-copy ratio is just
  // printed.
  vemto::bench::figure_ratio("poll_state: after a change vs find -printf", changed.changed,
                             changed.find, "ms", true, 4.0);
  vemto::bench::figure_ratio("poll_state: nothing changed vs find -printf", parts.parts, parts.find,
                             "ms", true, 0.5);
  // With an error code passed in, a failed removal does not throw, and the result is ignored
  // because the figures are already printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
