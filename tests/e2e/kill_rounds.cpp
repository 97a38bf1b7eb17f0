/*
 * Starts the studio again and again on one home folder, kills its whole process tree at a moment
 * drawn from a seed, and checks that the disk holds only whole old or new states. Each round notes
 * the files as they are, starts the program, lets a RoundDriver thread send saves and jobs through
 * the page, kills, and then compares. The driver enters values in Sent before sending them, and
 * the fake service's route enters job ids in created before replying, so the checks know what may
 * rightly be on disk. Faults pass through Check into the Figures of the run.
 */
#include "tests/e2e/kill_rounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/data_files.h"
#include "core/file_io.h"
#include "core/json.h"
#include "core/part_files.h"
#include "core/utf8.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/image_routes.h"
#include "tests/fake_service/tiny_mp4.h"
#include "tests/fake_service/video_routes.h"

namespace vemto::kill {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const kCfg = "vemto_video_config.json";
const char* const kHist = "vemto_video_jobs.json";
const char* const kImageHist = "vemto_image_jobs.json";
const char* const kModels = "vemto_models_cache.json";
const char* const kVideoModel = "vemto/seedance-2.5";

// A missing file and one that cannot be read both give nullopt, so a caller that must tell them
// apart needs read_json_file instead.
std::optional<std::string> read_text(const std::string& path) {
  std::string s;
  if (!is_regular_file(path) || !read_whole_file(path, s)) return std::nullopt;
  return s;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Changes ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside A to Z, so
// Vietnamese file names pass through whole.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The bytes a whole file of that final name has, as the fake service gave them; nullopt
// for a name that is no picture or video.
std::optional<std::string> expected_bytes(const std::string& name) {
  const std::string n = lower(name);
  if (ends_with(n, ".mp4")) return fake::tiny_mp4();
  if (ends_with(n, ".png")) return fake::fake_picture(fake::PictureKind::Png);
  if (ends_with(n, ".jpg") || ends_with(n, ".jpeg") || ends_with(n, ".webp"))
    return std::string();  // the fake answered none of these: any such file is a fault
  return std::nullopt;
}

// Both marks are needed: ".a.mp4.tmp-1" is a temporary, while a visible "a.mp4.tmp-1" is not.
bool is_temporary_name(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

// ---- processes ------------------------------------------------------------------------

pid_t spawn(const std::string& program, const std::map<std::string, std::string>& env,
            const std::string& log_file) {
  return e2e::start_logged(program, {}, env, log_file);
}

// Every live descendant of this process. As a child subreaper it also gets the orphans
// of the program (its helpers whose parent died first), so none escapes a kill.
std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parent;
  std::set<pid_t> zombies;
  for (const std::string& n : names_in("/proc")) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + n + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are read from after the last one. "12 (a) b) S 1" gives state S and parent 1. A
    // process that ended since the listing leaves the text empty and is skipped.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = static_cast<pid_t>(std::stol(n));
    parent[pid] = static_cast<pid_t>(ppid);
    // A zombie is already dead and only waits to be reaped. Counting it as live would keep
    // kill_tree sending signals that do nothing.
    if (state == 'Z') zombies.insert(pid);
  }
  std::set<pid_t> tree{::getpid()};
  // The map is in pid order, and a child can have a lower pid than its parent, so one pass is not
  // enough. If 5 is a child of 9 and 9 is ours, the first pass adds 9, the second adds 5, and the
  // third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.count(pp) && !tree.count(pid)) grew = tree.insert(pid).second || grew;
  }
  tree.erase(::getpid());
  std::vector<pid_t> live;
  for (pid_t p : tree)
    if (!zombies.count(p)) live.push_back(p);
  return live;
}

// Takes the exit status of any child that has ended, adopted orphans included, without blocking. A
// status collected here is gone for later callers, so the launcher's own must be read before
// kill_tree runs.
void reap_all() {
  int st = 0;
  while (::waitpid(-1, &st, WNOHANG) > 0) {
  }
}

// SIGKILL to the whole tree at once (the launcher and every helper), then waits until
// none is left, so the checks see the disk as the killed program left it.
void kill_tree() {
  const auto until = Clock::now() + std::chrono::seconds(10);
  // The tree is listed afresh on each pass, because a process may start another between the
  // listing and its own kill. The 10 s limit keeps a process that will not die from hanging the
  // run.
  while (Clock::now() < until) {
    const auto live = descendants();
    if (live.empty()) break;
    for (pid_t p : live) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(milliseconds(5));
    reap_all();
  }
  reap_all();
}

// ---- what a round sends ---------------------------------------------------------------

// The values every save of a round may have written, per settings key, and the pairs of
// prompt and options that one save carries together.
struct Sent {
  std::mutex m;
  std::map<std::string, std::vector<json>> values;
  std::vector<std::pair<json, json>> prompt_opts;
  // Values are added and never replaced, since any save of the round may be the last one that
  // reached the disk. A partial with both prompt and opts also gives one pair; one with only the
  // image fields gives none.
  void add(const json& partial) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& [k, v] : partial.items()) values[k].push_back(v);
    if (partial.contains("prompt") && partial.contains("opts"))
      prompt_opts.emplace_back(partial["prompt"], partial["opts"]);
  }
};

// A prompt of a few KB that no other save of the run has.
std::string long_prompt(int round, int save) {
  // The number is repeated all through the text, so a prompt pieced together from two saves equals
  // neither. Round 2, save 5 repeats 2005, and text is added until at least 3000 bytes are
  // reached.
  std::string p = "Cảnh " + std::to_string(round) + "." + std::to_string(save) + ": ";
  while (p.size() < 3000)
    p += "ngọn hải đăng " + std::to_string(round * 1000 + save) + " trên vách đá, ";
  return p;
}

// Drives the page from its own thread while the main thread times the kill. It keeps a reference
// to the round's Sent, which must outlive it. The thread starts in the constructor's body, after
// every member is set up, because run() uses them at once.
class RoundDriver {
 public:
  RoundDriver(int port, int round, Sent& sent) : port_(port), round_(round), sent_(sent) {
    thread_ = std::thread([this] { run(); });
  }
  ~RoundDriver() { stop(); }

  // The flag is read only between steps, so this waits for the page call under way to return. A
  // second call does nothing, which lets the destructor repeat an explicit stop.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the bridge answered (true) or the time ran out.
  bool wait_ready(milliseconds d) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, d, [this] { return ready_; });
  }
  // Gives nullopt until the first burst has been sent. The lock keeps the flag and the time in
  // step with the driver's thread.
  std::optional<Clock::time_point> ready_at() {
    std::lock_guard<std::mutex> g(m_);
    if (!ready_) return std::nullopt;
    return ready_at_;
  }

 private:
  void run() {
    std::unique_ptr<e2e::Inspector> page;
    // Short tries of 300 ms, so that a stop is noticed soon even when the program never lists a
    // page.
    while (!stop_ && !page)
      page = e2e::Inspector::connect(port_, "http://127.0.0.1:", milliseconds(300));
    while (!stop_) {
      const auto r = page->wait_for(
          "!!(window.studio && window.studio.ready === true && "
          "location.href.startsWith('http://127.0.0.1:'))",
          true, milliseconds(300));
      if (r.ok && r.value == true) break;
    }
    if (stop_) return;

    // Everything is recorded before it is sent: a value the kill cut off on its way is
    // still one the file may hold.
    int save = 0;
    const json first = {{"prompt", long_prompt(round_, save++)}, {"opts", {{"kt", round_}}}};
    const json image_form = {{"mode", "text_to_image"},
                             {"prompt", "Ảnh " + std::to_string(round_)},
                             {"size", "1024x1024"}};
    const json video_form = {{"model", kVideoModel},
                             {"prompt", "Video " + std::to_string(round_)},
                             {"opts", json::object()}};
    sent_.add(first);
    // Submitting a form may also write its fields into the settings, so they are recorded under
    // the settings' own keys: the image form's prompt becomes image_prompt, while the video form's
    // stays prompt and forms a pair with its empty opts.
    sent_.add({{"image_model", "req/gpt-image-2"},
               {"image_prompt", image_form["prompt"]},
               {"image_size", image_form["size"]},
               {"active_tab", "image"}});
    sent_.add({{"model", kVideoModel},
               {"prompt", video_form["prompt"]},
               {"opts", video_form["opts"]},
               {"active_tab", "video"}});
    // The three calls start in one script and none is awaited, so a settings save, a picture and a
    // video are under way together. Each promise gets a catch, because the kill may cut off its
    // answer.
    const std::string burst =
        "(() => { const api = window.studio.api; const no = () => {};"
        " api.save_config(" +
        write_json(first) +
        ").catch(no);"
        " api.submit_image_gen(" +
        write_json(image_form) +
        ").catch(no);"
        " api.submit_video(" +
        write_json(video_form) +
        ").catch(no);"
        " return true; })()";
    page->evaluate(burst, milliseconds(2000));
    {
      // Ready means that the burst was sent, not that it was answered. With a delay of 0 ms the
      // kill can therefore still land in the middle of the first save and both jobs.
      std::lock_guard<std::mutex> g(m_);
      ready_ = true;
      ready_at_ = Clock::now();
    }
    cv_.notify_all();

    // Settings saved again and again until the kill, so it often lands inside a save.
    while (!stop_) {
      const json next = {{"prompt", long_prompt(round_, save++)}, {"opts", {{"kt", round_}}}};
      sent_.add(next);
      page->evaluate(
          "window.studio.api.save_config(" + write_json(next) + ").catch(() => {}), true",
          milliseconds(1000));
      std::this_thread::sleep_for(milliseconds(40));
    }
  }

  int port_, round_;
  Sent& sent_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  Clock::time_point ready_at_;
  std::thread thread_;
};

// ---- the checks -----------------------------------------------------------------------

struct Check {
  Figures& f;
  std::ostream& out;
  int round;
  std::uint64_t seed;
  int found = 0;
  // Counts the fault twice on purpose: found covers this round and decides whether the run goes
  // on, while f.faults adds up by kind over the whole run.
  void fault(const std::string& kind, const std::string& detail) {
    ++found;
    ++f.faults[kind];
    std::string line = "round " + std::to_string(round) + " (seed " + std::to_string(seed) +
                       "): " + kind + ": " + detail;
    f.fault_lines.push_back(line);
    out << "FAULT " << line << std::endl;
  }
};

bool contains(const std::vector<json>& v, const json& x) {
  for (const auto& e : v)
    if (e == x) return true;
  return false;
}

// The file as the studio's reader sees it; a fault when it does not read, or when its
// text is not the writer's whole output for the value it holds.
std::optional<json> read_data(Check& c, const std::string& path) {
  ++c.f.files_checked;
  const LoadedJson r = read_json_file(path);
  // Missing is no fault, since the kill may come before the file is first written. The result has
  // three forms: nullopt for missing, a null value when a fault was already recorded, and
  // otherwise the contents. Callers skip the first two, so one bad file is not reported again for
  // its contents.
  if (r.state == FileState::Missing) return std::nullopt;
  if (r.state != FileState::Ok) {
    const auto text = read_text(path).value_or("");
    c.fault("unreadable data file", name_of(path) + " (" + std::to_string(text.size()) + " bytes)");
    return json();
  }
  const auto text = read_text(path).value_or("");
  // Writing the value again and comparing the bytes finds damage that still parses, such as extra
  // blanks or lines left after the end.
  if (write_json(r.value, JsonStyle::File) != text)
    c.fault("data file not in the writer's form", name_of(path));
  return r.value;
}

// Works key by key, because the file may hold the merged result of several saves. No old key may
// be lost, and each key that is new or changed must hold a value that the round could have
// written.
void check_settings(Check& c, const std::optional<json>& before, const json& after, Sent& sent,
                    const std::string& out_dir) {
  if (!after.is_object()) {
    c.fault("settings not old or new", "not a map");
    return;
  }
  const json old = before && before->is_object() ? *before : json::object();
  if (after == old) return;
  std::lock_guard<std::mutex> g(sent.m);
  for (const auto& [k, v] : old.items())
    if (!after.contains(k)) c.fault("settings not old or new", "lost key " + k);
  for (const auto& [k, v] : after.items()) {
    if (old.contains(k) && old[k] == v) continue;
    // The first four keys are judged without the record: out_dir must be the run's folder, and the
    // others need only the right type or one of two values. Every other key must hold a recorded
    // value. The count comes first so that the lookup does not add an empty list.
    bool ok;
    if (k == "out_dir")
      ok = v == out_dir;
    else if (k == "save_key")
      ok = v.is_boolean();
    else if (k == "email")
      ok = v.is_string();
    else if (k == "active_tab")
      ok = v == "video" || v == "image";
    else
      ok = sent.values.count(k) && contains(sent.values[k], v);
    if (!ok)
      c.fault("settings not old or new",
              "key " + k + " = " + utf8_prefix(write_json(v), 80) + " was never saved");
  }
  // The prompt and the options always go together: a file with one save's prompt and
  // another's options would be a mix of two saves.
  const json p = after.value("prompt", json()), o = after.value("opts", json());
  // A missing key counts as null on both sides. In round 4 the video form sends "Video 4" with
  // empty opts and the long prompts go with kt 4, so "Video 4" together with kt 4 matches no pair
  // and is a fault.
  bool paired = p == old.value("prompt", json()) && o == old.value("opts", json());
  for (const auto& [sp, so] : sent.prompt_opts) paired = paired || (p == sp && o == so);
  if (!paired) c.fault("settings not old or new", "prompt and opts from different saves");
}

// The id is written as JSON, so the number 4 and the string "4" stay different. Entries without an
// id all give "?", so a second one counts as a repeat.
std::string id_text(const json& e) {
  return e.is_object() && e.contains("id") ? write_json(e["id"]) : std::string("?");
}

// A history after a kill is the history before it with new entries (made in this round)
// in front; the entries before keep their order and every field, except the fields
// `may_change` (a video job's tracker updates its entry in place).
void check_history(Check& c, const char* name, const json& before, const json& after,
                   const std::set<std::string>& new_ids, const std::set<std::string>& may_change,
                   bool new_names_file) {
  const std::string kind = std::string(name) + " not old or new";
  if (!after.is_array()) {
    c.fault(kind, "not a list");
    return;
  }
  const json old = before.is_array() ? before : json::array();
  if (after.size() < old.size()) {
    c.fault(kind,
            "lost entries: " + std::to_string(old.size()) + " -> " + std::to_string(after.size()));
    return;
  }
  // New entries stand in front, so the old ones have moved back by this many places. With 3
  // entries before and 5 after, added is 2: entries 0 and 1 must be new, and entry 2 is compared
  // with old entry 0. The size check above keeps the subtraction from wrapping.
  const std::size_t added = after.size() - old.size();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const json& e = after[i];
    const std::string id = id_text(e);
    if (!seen.insert(id).second) c.fault(kind, "entry " + id + " twice");
    if (i < added) {
      // The order of these tests matters: the id is taken as a string only after it is known to
      // exist and to be one.
      if (!e.is_object() || !e.contains("id") || !e["id"].is_string() ||
          !new_ids.count(e["id"].get<std::string>()))
        c.fault(kind, "new entry " + id + " was not made in this round");
      else if (new_names_file && !(e.contains("file_path") && e["file_path"].is_string()))
        c.fault(kind, "new entry " + id + " names no file");
      continue;
    }
    const json& was = old[i - added];
    if (!e.is_object() || !was.is_object() || e.value("id", json()) != was.value("id", json())) {
      c.fault(kind, "entry " + std::to_string(i) + " is " + id + ", was " + id_text(was));
      continue;
    }
    // Two passes are needed: this one finds fields that were lost or changed, the next one fields
    // that were not there before.
    for (const auto& [k, v] : was.items())
      if (!may_change.count(k) && (!e.contains(k) || e[k] != v))
        c.fault(kind, "entry " + id + " changed " + k);
    for (const auto& [k, v] : e.items())
      if (!was.contains(k) && !may_change.count(k)) c.fault(kind, "entry " + id + " gained " + k);
  }
}

// Every entry that names a file names a whole one: the file takes its name before its
// entry is written.
void check_named_files(Check& c, const char* name, const json& hist) {
  if (!hist.is_array()) return;
  for (const auto& e : hist) {
    if (!e.is_object() || !e.contains("file_path") || !e["file_path"].is_string()) continue;
    const std::string path = e["file_path"].get<std::string>();
    // Only names with a known ending have expected bytes. For any other name the file just has to
    // be readable.
    const auto want = expected_bytes(name_of(path));
    const auto got = read_text(path);
    if (!got)
      c.fault(std::string(name) + " names a missing file", path);
    else if (want && *got != *want)
      c.fault(std::string(name) + " names a partial file", path);
  }
}

}  // namespace

// Adds up the counts, not the kinds: two faults of one kind and one of another give 3.
int Figures::total_faults() const {
  int n = 0;
  for (const auto& [k, v] : faults) n += v;
  return n;
}

// All rounds share one home folder and one fake service, so each start must cope with what the
// last kill left. The calling process becomes a child subreaper, and every descendant it has is
// killed and reaped, so it must have no other child processes that it wants to keep.
Figures run_rounds(const Options& opt, std::ostream& out) {
  Figures f;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto started = Clock::now();

  fake::FakeService svc;
  // Created video jobs: half are finished at once (downloaded in the round), the others
  // are left queued for the next start's resume.
  std::mutex created_guard;
  // Filled by the service's handler while the main thread times the round, hence the lock around
  // each use.
  std::set<std::string> created;
  std::atomic<int> video_seq{0};
  std::atomic<bool> finish_at_once{true};
  svc.route("POST", "/v1/videos", [&](const fake::FakeRequest& req) {
    const json body = req.json_body();
    char id[32];
    // The sequence runs on across rounds and is never reset, so an id is not given twice and a
    // repeated one in the history is a real fault.
    std::snprintf(id, sizeof id, "kt_video_%05d", ++video_seq);
    fake::add_video_job(svc, id, json::array({{{"status", "completed"}, {"progress", 100}}}),
                        body.value("model", kVideoModel), true);
    {
      std::lock_guard<std::mutex> g(created_guard);
      created.insert(id);
    }
    // The job itself is set up as completed in either case; only this first reply differs. After
    // "queued" the program has to ask again to learn that the video is done, which leaves work for
    // a later start if the kill comes first.
    const bool now = finish_at_once.load();
    return fake::FakeReply::json(200, {{"id", id},
                                       {"object", "video"},
                                       {"model", body.value("model", kVideoModel)},
                                       {"status", now ? "completed" : "queued"},
                                       {"progress", now ? 100 : 0}});
  });

  e2e::ScratchHome home;
  const std::string data = home.data_folder();
  const std::string out_dir = home.root + "/Vemto Studio";
  fs::create_directories(data);
  fs::create_directories(out_dir);
  // Written before the first start, so that the program saves into the folder the checks look at
  // and round 1 already has old settings to compare with.
  save_json(join_path(data, kCfg), json{{"out_dir", out_dir}});

  for (int round = 1; round <= opt.rounds; ++round) {
    // A limit of zero means none. It is tested only between rounds, so a round that has begun is
    // always played to its end.
    if (opt.time_limit.count() > 0 && Clock::now() - started >= opt.time_limit) {
      out << "time limit reached after " << (round - 1) << " rounds" << std::endl;
      break;
    }
    // Each round has its own generator, so its draws do not depend on the rounds before it: seed 2
    // and round 5 always give 2000011. The draws must keep their order, or the same seed would
    // stand for other rounds. What repeats is the plan, not the exact moment inside the program.
    std::mt19937_64 rng(opt.seed * 1000003ULL + static_cast<std::uint64_t>(round));
    // About two rounds in three are killed after the bridge is ready, the others during startup.
    // The delay below includes both ends: a span of 200 gives 0 to 200 ms.
    const bool after_ready = rng() % 3 != 0;
    const auto span = after_ready ? opt.after_ready_max : opt.after_start_max;
    const milliseconds delay(static_cast<long long>(rng() % (span.count() + 1)));
    finish_at_once = rng() % 2 == 0;

    std::map<std::string, std::optional<std::string>> before_text;
    for (const char* n : {kCfg, kHist, kImageHist, kModels})
      before_text[n] = read_text(join_path(data, n));
    auto parsed = [&](const char* n) -> std::optional<json> {
      if (!before_text[n]) return std::nullopt;
      json v = parse_json(*before_text[n]);
      if (v.is_discarded()) return std::nullopt;
      return v;
    };
    const std::optional<json> cfg_before = parsed(kCfg);
    // A history that is missing or does not parse counts as empty, so every entry found later is
    // then treated as new.
    const json hist_before = parsed(kHist).value_or(json::array());
    const json image_before = parsed(kImageHist).value_or(json::array());
    // Names already there are noted, so that a set-aside file is reported only in the round that
    // caused it.
    std::set<std::string> set_aside_before;
    for (const auto& n : names_in(data))
      if (n.find(".unreadable-") != std::string::npos) set_aside_before.insert(n);
    // Leftovers of earlier kills. They are no fault in themselves; this start is expected to clear
    // them, and that is checked after the kill.
    std::set<std::string> parts_before;
    for (const auto& n : names_in(out_dir))
      if (is_part_file_name(n)) parts_before.insert(n);
    std::set<std::string> temporaries_before;  // by path: both folders hold them
    for (const auto& folder : {data, out_dir})
      for (const auto& n : names_in(folder))
        if (is_temporary_name(n)) temporaries_before.insert(join_path(folder, n));
    {
      // Emptied after the last kill and before the next start, so that it holds the ids of this
      // round only.
      std::lock_guard<std::mutex> g(created_guard);
      created.clear();
    }

    Sent sent;
    const int port = e2e::free_port();
    auto env = home.env(svc.url(), port);
    env["VEMTO_API_KEY"] = "kt-key";
    const auto spawned = Clock::now();
    const pid_t launcher = spawn(opt.program.empty() ? e2e::kStudioExe : opt.program, env,
                                 e2e::kArtifacts + "/kill_studio.log");
    std::optional<Clock::time_point> ready_at;
    bool no_start = false;
    std::string ended_by_itself;
    {
      RoundDriver driver(port, round, sent);
      if (after_ready) {
        if (driver.wait_ready(e2e::kWaits.page))
          std::this_thread::sleep_for(delay);
        else
          no_start = true;
      } else {
        std::this_thread::sleep_until(spawned + delay);
      }
      // A program that ended by itself before the kill crashed or gave up on its data.
      int status = 0;
      // Must come before kill_tree, which reaps the launcher and makes its status look like that
      // of any killed process. Without blocking, this call succeeds only when the launcher has
      // already ended by itself.
      if (::waitpid(launcher, &status, WNOHANG) == launcher)
        ended_by_itself = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + std::to_string(WTERMSIG(status));
      // The kill comes while the driver is still saving, so it can fall inside a write; stopping
      // the driver first would leave a quiet program. The ready time is read afterwards, because
      // in a startup round the bridge may have come up just before the kill.
      kill_tree();
      ready_at = driver.ready_at();
      driver.stop();
    }
    const auto killed = Clock::now();
    ++f.kills;
    if (ready_at) ++f.rounds_ready;

    Check c{f, out, round, opt.seed};
    if (!ended_by_itself.empty())
      c.fault("program ended before the kill", ended_by_itself + " (see kill_studio.log)");
    if (no_start) c.fault("no clean start", "the bridge never answered (see kill_studio.log)");

    // The data folder.
    for (const auto& n : names_in(data))
      if (n.find(".unreadable-") != std::string::npos && !set_aside_before.count(n))
        c.fault("set-aside file", n);
    const auto cfg = read_data(c, join_path(data, kCfg));
    // Compared as raw text with the copy taken before the start. Equal bytes mean that no save
    // landed, and there is nothing more to check.
    if (cfg && !cfg->is_null() && read_text(join_path(data, kCfg)) != before_text[kCfg])
      check_settings(c, cfg_before, *cfg, sent, out_dir);
    std::set<std::string> new_ids;
    {
      std::lock_guard<std::mutex> g(created_guard);
      new_ids = created;
    }
    const auto hist = read_data(c, join_path(data, kHist));
    if (hist && !hist->is_null()) {
      // The tracker may update these four fields in place. A new entry need not name a file yet,
      // since its video may still be waiting or downloading.
      check_history(c, "video history", hist_before, *hist, new_ids,
                    {"status", "progress", "file_path", "error"}, false);
      check_named_files(c, "video history", *hist);
    }
    const auto images = read_data(c, join_path(data, kImageHist));
    if (images && !images->is_null()) {
      // No record is kept of the picture ids, so whatever was not there before counts as new. An
      // old id that turns up among the new entries is still a fault, because it is taken out of
      // the set here.
      std::set<std::string> image_ids;  // any id the round did not have before
      for (const auto& e : *images)
        if (e.is_object() && e.contains("id") && e["id"].is_string())
          image_ids.insert(e["id"].get<std::string>());
      for (const auto& e : image_before)
        if (e.is_object() && e.contains("id") && e["id"].is_string())
          image_ids.erase(e["id"].get<std::string>());
      // A picture takes its name before its entry is written.
      check_history(c, "image history", image_before, *images, image_ids, {}, true);
      check_named_files(c, "image history", *images);
    }
    if (const auto models = read_data(c, join_path(data, kModels));
        models && !models->is_null() && !models->is_object())
      c.fault("models cache not old or new", "not a map");

    // The output folder: a final name holds a whole file; a part file left by an
    // earlier kill is gone once a later start had time to clear it.
    const bool had_time = ready_at && killed - *ready_at >= milliseconds(1000);
    for (const auto& n : names_in(out_dir)) {
      const std::string path = join_path(out_dir, n);
      ++f.files_checked;
      if (const auto want = expected_bytes(n)) {
        // A file that cannot be read is a fault too and is shown as 0 bytes.
        const auto got = read_text(path);
        if (!got || *got != *want)
          c.fault("partial file under a final name",
                  n + " (" + std::to_string(got ? got->size() : 0) + " bytes)");
      } else if (is_part_file_name(n) && had_time && parts_before.count(n)) {
        c.fault("part file not cleared by the next start", n);
      }
    }
    // A temporary an earlier kill cut off is gone once a later start had time to sweep.
    if (had_time)
      for (const auto& folder : {data, out_dir})
        for (const auto& n : names_in(folder))
          if (temporaries_before.count(join_path(folder, n)))
            c.fault("temporary not cleared by the next start", join_path(folder, n));

    if (opt.verbose || round % 25 == 0 || round == opt.rounds)
      out << "round " << round << ": kill " << (after_ready ? "after ready" : "after start") << " +"
          << delay.count() << " ms"
          << (ready_at
                  ? ", bridge after " +
                        std::to_string(
                            std::chrono::duration_cast<milliseconds>(*ready_at - spawned).count()) +
                        " ms"
                  : std::string(" (before the bridge)"))
          << ", round " << std::chrono::duration_cast<milliseconds>(Clock::now() - spawned).count()
          << " ms"
          << ", faults so far " << f.total_faults() << std::endl;
    // Leaves only the loop: the totals below are still counted and the home folder is still
    // removed, so the figures are complete up to the round with the fault.
    if (c.found > 0 && !opt.keep_going) break;
  }

  // Counted once at the end, because the folder keeps the files of all rounds. A name with
  // expected bytes that is not an .mp4 counts as a picture.
  for (const auto& n : names_in(out_dir)) {
    if (expected_bytes(n)) {
      if (ends_with(lower(n), ".mp4"))
        ++f.videos_landed;
      else
        ++f.pictures_landed;
    }
    if (is_temporary_name(n)) ++f.temporaries_left;
  }
  for (const auto& n : names_in(data))
    if (is_temporary_name(n)) ++f.temporaries_left;
  f.minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60.0;
  std::error_code ec;
  // With an error code, a file that cannot be deleted does not throw, and the figures still reach
  // the caller. The program's log lies in the artifacts folder and outlives this.
  fs::remove_all(home.root, ec);
  return f;
}

void print_figures(const Options& opt, const Figures& f, std::ostream& out) {
  out << "kill studio: kills " << f.kills << " (" << f.rounds_ready
      << " after the bridge answered), seed " << opt.seed << std::endl;
  out << "kill studio: files checked " << f.files_checked << ", videos landed " << f.videos_landed
      << ", pictures landed " << f.pictures_landed << ", hidden temporaries left "
      << f.temporaries_left << std::endl;
  out << "kill studio: faults found " << f.total_faults();
  for (const auto& [kind, n] : f.faults) out << "; " << kind << ": " << n;
  out << std::endl;
  char rate[64];
  // Guards against dividing by zero minutes; 90 kills in 4.5 minutes give 20.0. The rate is
  // formatted apart from the stream, whose own number format stays as the caller set it.
  std::snprintf(rate, sizeof rate, "%.1f", f.minutes > 0 ? f.kills / f.minutes : 0.0);
  out << "kill studio: rounds per minute " << rate << " (" << f.minutes << " min)" << std::endl;
}

}  // namespace vemto::kill
