// The one backend object of the studio: all run-time state, and the operations the page
// calls. Each subsystem defines its own methods in its own folder (video/submit.cpp
// defines submit_video, and so on); this header is shared, so add to it only in the
// section of your subsystem.
//
// Locking. Every mutex of the backend, what it guards, and what may be taken while it is
// held ("A -> B": B may be taken under A; no other nesting exists):
//  - `_lock` (plain, never re-entered) guards `logs`, both histories (`hist`,
//    `image_hist`: their lists, change counts and save states) and the lines held for a
//    failed history save. A history change writes and flushes its file under it, so the
//    save is done before the page call answers (History::change). Nothing else is taken
//    under it: nobody logs, enriches, waits or does network work while holding it.
//  - The enrichment caches' per-list guard (backend/enrich.cpp) -> the folder watch's
//    guard (backend/folder_watch.h), and -> `_lock` for one copy of the history. It is
//    held while the output folder is looked at, so one enrichment of a list runs at a time.
//  - The poll caches' guard (backend/snapshots.cpp) -> `_lock`, to compare or copy the
//    newest log lines.
//  - `catalogue_guard` guards `video_models`, `image_models` and `models_version`, read
//    together through catalogues(); -> the models cache file's write.
//  - `settings_guard` covers `cfg` and keeps saves from overlapping from the merge to the
//    settings file's write; -> the Guarded fields it merges (`api_key`, `out_dir`,
//    `user_email`, `session_cookie`), the output folder's creation and the settings file's
//    write. The credential store is never called under it.
//  - `secrets_writer_.guard` counts the saves due for the credential store and names the
//    one writer at work (write_secrets); nothing is taken under it, and the writer takes
//    `settings_guard` (for the values of one finished merge) only after letting it go.
//  - `trackers.trackers_guard` makes every access to the trackers one step; nothing is
//    taken under it, and it is taken under no other guard.
//  - `topup_window_guard` makes the top-up window's check-and-start one step; -> the
//    `topup_proc` field's guard, and the start of the window's process.
//  - Each Guarded<> field's own guard, the image jobs' name reservations
//    (image/image_jobs.cpp), each Event's guard and the HTTP client's guards are leaves:
//    nothing is taken under them.
// None of them is held while waiting on the network or on the credential store.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/guarded.h"
#include "backend/history.h"
#include "backend/window_host.h"
#include "core/data_files.h"
#include "core/json.h"
#include "core/timing.h"

namespace vemto {

class HttpClient;
class HttpHeaders;
class SecretStore;
class ChildProcess;  // the top-up window's process, defined by the process starter
class ProcessStarter;
class BackendProbe;
struct UpdateSeams;   // the system pieces of the self-update (update/update_seams.h)
struct EnrichCaches;  // the gallery lists' last enrichments (backend/enrich.cpp)
std::shared_ptr<EnrichCaches> new_enrich_caches();
struct PollCaches;  // the poll's log lines and catalogues as last sent (backend/snapshots.cpp)
std::shared_ptr<PollCaches> new_poll_caches();

// Where one backend keeps its data files and talks to the service. Everything has a
// default from the module constants; tests point a backend at a temporary folder and the
// fake service.
struct BackendOptions {
  std::shared_ptr<SecretStore> secrets;    // null: the desktop's credential store
  std::shared_ptr<HttpClient> http;        // null: a new client
  std::string site;                        // empty: SITE
  std::string cfg_file;                    // empty: CFG_FILE
  std::string hist_file;                   // empty: HIST_FILE
  std::string image_hist_file;             // empty: IMG_HIST_FILE
  std::string models_cache_file;           // empty: MODELS_CACHE_FILE
  std::string default_out_dir;             // empty: _default_video_dir()
  std::optional<std::string> env_api_key;  // nullopt: the VEMTO_API_KEY variable
  std::shared_ptr<BackendProbe> probe;     // null: nothing watches (tests set one)
  bool start_threads = true;               // false: no start-up background work (tests)
  // Every wait of this backend, and of the credential store and process starter it makes
  // for itself. The program passes program_durations(); tests shorten what they wait on.
  Durations durations;
  TrackWaitObserver track_wait_observer;     // empty: nobody hears of trackers' waits
  std::function<std::time_t()> image_clock;  // names pictures; empty: the system's clock
};

struct DataFiles {
  std::string cfg;
  std::string hist;
  std::string image_hist;
  std::string models_cache;
};

// The three catalogue values as one consistent reading.
struct Catalogues {
  std::shared_ptr<const json> video_models;
  std::shared_ptr<const json> image_models;
  std::int64_t models_version = 0;
};

// The trackers of the video jobs being followed, one per job id (video/track.cpp). Each
// call is one step under `trackers_guard`, which is taken under no other guard and takes
// none.
class Trackers {
 public:
  explicit Trackers(TrackWaitObserver observer) : wait_observer(std::move(observer)) {}
  // False when a tracker of `vid` runs already.
  bool add(const std::string& vid, std::shared_ptr<Event> stop_ev) {
    std::lock_guard<std::mutex> g(trackers_guard);
    return active_trackers.emplace(vid, std::move(stop_ev)).second;
  }
  void remove(const std::string& vid) {
    std::lock_guard<std::mutex> g(trackers_guard);
    active_trackers.erase(vid);
  }
  bool has(const std::string& vid) const {
    std::lock_guard<std::mutex> g(trackers_guard);
    return active_trackers.count(vid) > 0;
  }
  std::set<std::string> ids() const {
    std::lock_guard<std::mutex> g(trackers_guard);
    std::set<std::string> out;
    for (const auto& [id, ev] : active_trackers) out.insert(id);
    return out;
  }
  // The stop events of the tracker of `vid`, or of every tracker when `vid` is null.
  std::vector<std::shared_ptr<Event>> stop_events(const std::string* vid) const {
    std::lock_guard<std::mutex> g(trackers_guard);
    std::vector<std::shared_ptr<Event>> out;
    if (vid) {
      if (auto it = active_trackers.find(*vid); it != active_trackers.end())
        out.push_back(it->second);
    } else {
      for (const auto& [id, ev] : active_trackers) out.push_back(ev);
    }
    return out;
  }

  const TrackWaitObserver wait_observer;  // from BackendOptions; may be empty

 private:
  mutable std::mutex trackers_guard;
  std::map<std::string, std::shared_ptr<Event>> active_trackers;  // under trackers_guard
};

class StudioBackend {
 public:
  explicit StudioBackend(BackendOptions opts = {});
  StudioBackend(const StudioBackend&) = delete;
  StudioBackend& operator=(const StudioBackend&) = delete;

  // ---- fields, in the order the constructor sets them --------------------------------
  std::atomic<WindowHost*> window{nullptr};  // set once by main
  std::atomic<int> port{0};                  // media server port, set once by main
  std::shared_ptr<HttpClient> http;          // shared by every thread, used without a lock
  json cfg;                                  // StudioConfig; under settings_guard
  History hist{_lock, held_history_lines_, History::Kind::Video};        // video jobs
  History image_hist{_lock, held_history_lines_, History::Kind::Image};  // image jobs
  Guarded<std::string> out_dir;
  Guarded<std::string> api_key;
  std::atomic<bool> save_key{true};
  Guarded<std::string> user_email;
  Guarded<std::string> session_cookie;
  Guarded<json> wallet;   // WalletRecord
  std::deque<json> logs;  // LogEntry, oldest first; under _lock
  Trackers trackers;      // the video jobs being followed
  Guarded<std::shared_ptr<ChildProcess>> topup_proc;
  std::atomic<bool> topup_watching{false};
  std::mutex _lock;
  std::shared_ptr<const json> video_models;  // under catalogue_guard; read via catalogues()
  std::shared_ptr<const json> image_models;  // likewise
  std::int64_t models_version = 1;           // likewise
  Guarded<json> update_info;                 // UpdateInfo or null
  Guarded<json> update_download;             // UpdateDownload
  std::atomic<bool> _updating{false};

  // ---- guards and wiring beside the fields -------------------------------------------
  mutable std::mutex catalogue_guard;
  std::mutex settings_guard;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<BackendProbe> probe;  // null in the program
  DataFiles files;                      // the data files this backend reads and rewrites
  std::string site;  // the service root this backend talks to (SITE unless injected)
  std::string base;  // site + "/v1"

  // ---- construction, settings, log, headers, paths -----------------------------------
  // The durations this backend waits for (BackendOptions::durations). A test may shorten
  // one before it starts the work that reads it.
  Durations& durations() { return durations_; }
  const Durations& durations() const { return durations_; }
  void _normalize_model_prices();
  // Page call. `partial` is a map or null; answers {"ok": true}, or {"ok": false, "error"}
  // (also logged) when the file could not be written. Throws when a new output folder
  // cannot be created.
  json save_config(const json& partial = nullptr);
  // save_config for the job submissions, whose answer the page awaits: the settings file is
  // written at once and the credential store by a background thread, so a keyring waiting
  // for its password holds up nothing. Throws as save_config does.
  void save_config_in_background(const json& partial);
  // Any thread, never while holding `_lock`.
  void log(const json& msg, const std::string& level = "info");
  // The only source of the Authorization header.
  HttpHeaders headers() const;
  // `text` with the current API key and the last keys headers() gave out masked.
  std::string without_api_keys(std::string text) const;
  std::string video_path_for(const json& vid) const;
  // Runs `script` in the page when a window exists; failures are ignored.
  void run_in_page(const std::string& script);
  // Logs `text` as an error and shows it on the page: a submission that fails in the
  // background has no answer of its own to carry it.
  void report_job_failure(const std::string& text);

  // ---- catalogues --------------------------------------------------------------------
  Catalogues catalogues() const;
  json sync_media_models(bool force = false);
  json refresh_media_models();  // page call

  // ---- enrichment and snapshots ------------------------------------------------------
  json _enrich_hist();
  json _enrich_image_hist();
  // A list of the poll as last made (a gallery list, the log lines, a catalogue). Its
  // version changes whenever its content does, and one version always stands for one
  // content, so a holder of it need not be sent it again.
  struct VersionedList {
    std::shared_ptr<const json> value;
    std::uint64_t version = 0;
  };
  VersionedList enriched_video_list();
  VersionedList enriched_image_list();
  // poll_state's answer with its lists apart (the gallery lists, `logs` and both
  // catalogues): `state` has every key in order, those of `lists` null.
  struct PollParts {
    json state;
    std::vector<std::pair<std::string, VersionedList>> lists;
  };
  PollParts poll_state_parts();
  std::shared_ptr<EnrichCaches> enrich_caches = new_enrich_caches();
  // A history whose last save failed is saved again by the next poll (and by its next
  // writer) until a save succeeds; the failure's log lines wait under _lock until the
  // next log call or poll takes them out, as nobody logs while holding it.
  void save_unsaved_histories();
  std::shared_ptr<PollCaches> poll_caches = new_poll_caches();
  bool is_tracking(const std::string& vid);  // membership under trackers_guard
  json get_init_state();                     // page call
  json poll_state();                         // page call
  void add_live_state(json& snapshot);       // the keys both snapshots share

  // ---- start-up background work ------------------------------------------------------
  // The last step of construction: starts the start-up threads (wallet refresh, catalogue
  // sync, release check, resume of unfinished jobs) and returns at once.
  void start_startup_work();
  // The fourth start-up thread: clears part files left by a run that ended during a
  // download, then after a short wait follows the newest unfinished video jobs again.
  void _auto_resume_pending();
  // Starts `fn` on a detached thread (never joined, never keeping the program alive);
  // the probe hears of its start and end, so tests can wait for quiet.
  void start_background_thread(std::function<void()> fn);

  // ---- wallet and top-up (defined in wallet/) ----------------------------------------
  // Reads the wallet into `wallet`; answers the available balance or null, never throws.
  // Quiet: logs nothing (background refreshes).
  json fetch_wallet(bool quiet = false);
  json check_wallet_now(const json& key = nullptr);  // page call
  json test_api_key(const json& key = nullptr);      // page call
  // Page call: a bank-transfer order; the password only ever goes into the login body.
  json create_topup_qr(const json& amount, const json& email = "", const json& password = "");
  // Starts the watch for an arriving top-up unless one runs; returns at once.
  void _start_watch_topup();
  json open_web_topup();                // page call
  json open_external(const json& url);  // http and https only
  // The web storage folder of the top-up window: its own, beside the main window's, as
  // two web engines must not share one folder at the same time.
  std::string topup_store_dir() const;

  // ---- release check and self-update (defined in update/) ----------------------------
  // Reads the published release record into `update_info`, replacing it whole; answers
  // {"ok", "update_info"}. Quiet: logs only the discovery of a newer release.
  json check_for_updates(bool quiet = true);
  json check_update_manual();  // page call
  // Page call: starts the update worker unless one runs or no newer release is known.
  json start_auto_update();
  // The update worker: download, signature check, installation; everything it reports
  // goes into `update_download` and the log.
  void _run_download_and_install();
  // The process runner, signature check, downloader and clock the update uses; null: this
  // system's own. Set before use.
  std::shared_ptr<UpdateSeams> update_seams;

  // ---- video jobs (defined in video/; its engineer may adjust this section) ----------
  json preview_video_payload(const json& form);  // page call
  json submit_video(const json& form);           // page call
  void _start_track(const std::string& vid, const json& model, const json& initial_status = nullptr,
                    bool wait_first = false);
  void _track_worker(const std::string& vid, const json& model, std::shared_ptr<Event> stop_ev,
                     const json& initial_status = nullptr, bool wait_first = false);
  // `fields`: a map of the values to write, in the order they are written.
  void _update_hist_item(const std::string& vid, const json& fields);
  void _download_video(const std::string& vid, const json& model);
  json resume_job(const json& vid, const json& model = "");             // page call
  json stop_job_tracking(const json& vid = nullptr);                    // page call
  json cancel_job_api(const json& vid);                                 // page call
  json delete_history_item(const json& vid, bool delete_file = false);  // page call

  // ---- image jobs and local files (defined in image/) --------------------------------
  json pick_output_dir();                                     // page call
  json pick_reference_images();                               // page call
  json pick_single_image();                                   // page call
  json save_file_as(const json& file_path);                   // page call
  json open_output_dir(const json& specific_file = nullptr);  // page call
  // Page call: checks the ImageForm, saves its values and starts one image job on a
  // background thread; answers at once.
  json submit_image_gen(const json& form);
  // Page call: removes the first entry with that id (and with `delete_file` its file);
  // answers the enriched image list whether or not an entry matched.
  json delete_image_item(const json& img_id, bool delete_file = false);
  // (MIME type, bytes): a picture as a JPEG of at most 1920 px a side, or any other file
  // as its own bytes. Throws std::system_error when the file cannot be read at all.
  static std::pair<std::string, std::string> _read_image_compressed(const std::string& path);
  // Starts the file manager and other programs; null: the system's. Set before use.
  std::shared_ptr<ProcessStarter> processes;
  // `processes`, or this system's starter when none was set.
  std::shared_ptr<ProcessStarter> process_starter() const;
  // The time that names a picture and stamps its entry (BackendOptions::image_clock).
  std::time_t image_clock_now() const;

 private:
  // The top-up window (wallet/topup_watch.cpp): one check-and-start of it at a time.
  std::mutex topup_window_guard;

  Durations durations_;
  std::function<std::time_t()> image_clock_;
  std::shared_ptr<ProcessStarter> system_processes_;  // made with `durations_`
  void append_log_line(json entry);                   // under _lock
  void append_log_lines();  // under _lock: the held history lines into `logs`
  HeldHistoryLines held_history_lines_;

  void load_catalogues(std::vector<std::string>& warnings);
  void load_secrets(const std::optional<std::string>& env_api_key);
  void move_plain_secrets();
  // Removes from `cfg` and its file the plain secrets of an old file that the store now
  // holds; takes settings_guard.
  void drop_moved_plain_secrets(bool key_kept, bool cookie_kept);
  SaveResult save_settings(const json& partial);     // save_config up to the file write
  json settings_not_saved(const SaveResult& saved);  // logs it; the page's refusal
  // Brings the store up to date with the fields, as the save that called it left them.
  void write_secrets();
  bool store_secrets();  // one pass of the writer; false when the store refused
  void warn_secret_not_kept();

  // A saved output folder that could not be made at start: the run uses `used`, while
  // saves keep writing `saved` until the folder is changed.
  struct KeptOutDir {
    std::string saved;
    std::string used;
  };
  std::optional<KeptOutDir> kept_out_dir_;  // under settings_guard
  // One entry of the credential store as this run knows it. Touched only by the
  // constructor and then by the one writer at work.
  struct SecretEntry {
    // What the store holds ("" for no entry), so unchanged secrets are not written again;
    // nullopt when unknown.
    std::optional<std::string> known;
    // False after a read that the store could not answer: the entry is left alone until
    // a read of it succeeds, so a hung keyring at start never costs the saved value.
    bool read_ok = true;
    // What the field took at start for lack of that read (VEMTO_API_KEY, or "").
    std::string fallback;
  };
  // The credential store's writer (backend/settings.cpp) and what it knows of the store.
  struct SecretsWriter {
    SecretEntry key_entry, cookie_entry;
    // Saves that asked for a store write, and whether one of them is writing now.
    std::mutex guard;
    std::uint64_t due = 0;            // under guard
    bool writing = false;             // likewise
    bool store_failed = false;        // during construction
    std::atomic<bool> warned{false};  // the store's refusal was told of
  };
  SecretsWriter secrets_writer_;
  // The last few keys headers() gave out, for the log's masking.
  static constexpr std::size_t MAX_SENT_KEYS = 4;
  mutable Guarded<std::vector<std::string>> sent_keys_;
};

}  // namespace vemto
