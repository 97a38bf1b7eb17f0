// The work the backend starts at the end of construction: it brings the wallet, the
// catalogue and the release record up to date and follows recent unfinished video jobs
// again, without the window waiting for the network.
#include <malloc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/studio_backend.h"
#include "core/catalogues.h"
#include "core/file_io.h"
#include "core/part_files.h"

namespace vemto {
namespace {

bool is_final_status(const json& status) {
  // Compared exactly: "Completed" is no final word and its job is followed again.
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "completed" || s == "succeeded" || s == "failed" || s == "error" ||
         s == "cancelled" || s == "canceled";
}

}  // namespace

void StudioBackend::start_startup_work() {
  std::vector<std::function<void()>> jobs;
  if (!strip_text(api_key.get()).empty()) jobs.emplace_back([this] { fetch_wallet(true); });
  jobs.emplace_back([this] { sync_media_models(); });
  jobs.emplace_back([this] { check_for_updates(); });
  // Start-up reads and parses whole answers and files, then frees them; with the
  // process's one malloc arena those pages stay resident below live blocks (0.8 to
  // 1.5 MiB). The last of the network jobs to end hands them back, by a throw or not;
  // the resume waits a while first and is not waited for.
  struct LastHandsBack {
    std::shared_ptr<std::atomic<int>> left;
    ~LastHandsBack() {
      if (left->fetch_sub(1) == 1) malloc_trim(0);
    }
  };
  auto left = std::make_shared<std::atomic<int>>(static_cast<int>(jobs.size()));
  for (auto& job : jobs)
    start_background_thread([left, job = std::move(job)] {
      LastHandsBack last{left};
      job();
    });
  start_background_thread([this] { _auto_resume_pending(); });
}

void StudioBackend::_auto_resume_pending() {
  // Part files and temporaries of a run that ended during a write; this run's own are
  // locked.
  const std::string out = out_dir.get();
  remove_stale_part_files(out);
  std::set<std::string> folders{out};
  for (const std::string* f : {&files.cfg, &files.hist, &files.image_hist, &files.models_cache})
    folders.insert(folder_of(*f));
  for (const auto& folder : folders) remove_stale_temp_files(folder);

  std::this_thread::sleep_for(durations().startup_resume_delay);
  if (strip_text(api_key.get()).empty()) return;

  json newest = json::array();
  hist.read([&](const json& list) {
    if (list.is_array())
      for (size_t i = 0; i < list.size() && i < 5; ++i) newest.push_back(list[i]);
  });
  for (const auto& entry : newest) {
    if (!entry.is_object()) continue;  // a damaged entry must not stop the others
    const auto id = entry.find("id");
    if (id == entry.end() || !truthy(*id)) continue;
    const auto status = entry.find("status");
    if (status != entry.end() && is_final_status(*status)) continue;
    const auto model = entry.find("model");
    const json chosen =
        model != entry.end() && truthy(*model) ? *model : json(DEFAULT_VIDEO_MODEL());
    _start_track(text_of(*id), chosen, nullptr, false);
  }
}

}  // namespace vemto
