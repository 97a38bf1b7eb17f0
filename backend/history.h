// One job history (the video or the image list, newest first) with its file. Every change
// goes through change(), which takes the backend's `_lock`, runs the edit, counts it and
// writes the file before letting go, so no writer can forget the save or save outside
// the lock, and the save is done before the page call that made the change answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vemto {

// A log line as the log keeps it (LogEntry), stamped now.
json make_log_entry(const json& msg, const std::string& level);

// What failed history saves left for the log, shared by both histories. Nobody logs while
// holding `_lock`, so the lines wait here (under it) until the next log call or poll.
struct HeldHistoryLines {
  std::vector<json> lines;       // LogEntry; under _lock
  int unsaved_histories = 0;     // histories whose last save failed; under _lock
  std::atomic<bool> due{false};  // unsaved, or lines held; set under _lock
  void note() { due = unsaved_histories > 0 || !lines.empty(); }
};

class History {
 public:
  enum class Kind { Video, Image };
  History(std::mutex& lock, HeldHistoryLines& held, Kind kind);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Construction only, before any other thread can see the backend: the list as its file
  // held it.
  void load(std::string file, json list);

  // Under the lock: `edit(list)`, then the change counted and the file written. An edit
  // that answers a bool (whether it changed anything) is counted and saved only when it
  // answers true. Answers what `edit` answers.
  template <class F>
  auto change(F&& edit) {
    std::lock_guard<std::mutex> g(lock_);
    using R = decltype(std::forward<F>(edit)(list_));
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(edit)(list_);
      saved_change(g);
    } else {
      R r = std::forward<F>(edit)(list_);
      if (static_cast<bool>(r)) saved_change(g);
      return r;
    }
  }

  // Under the lock: `look(list)`; answers what it answers. `look` must be short.
  template <class F>
  auto read(F&& look) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::forward<F>(look)(static_cast<const json&>(list_));
  }
  // Under the lock: `look(list, changes)`, the list with its change count in one reading.
  template <class F>
  auto read_counted(F&& look) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::forward<F>(look)(static_cast<const json&>(list_), changes_);
  }
  json copy() const {
    return read([](const json& l) { return l; });
  }

  // With `_lock` held by the caller (the guard shows it): the list written again when its
  // last save failed. The list did not change, so nothing is counted.
  void retry_save(const std::lock_guard<std::mutex>& held_lock);

 private:
  void saved_change(const std::lock_guard<std::mutex>& held_lock);
  void write();  // under the lock; on failure queues the lines that tell of it

  std::mutex& lock_;
  HeldHistoryLines& held_;
  const Kind kind_;
  std::string file_;
  json list_;                        // under lock_
  std::uint64_t changes_ = 0;        // under lock_
  bool unsaved_ = false;             // its last save failed; under lock_
  std::set<std::string> in_file_;    // entry ids the file holds; under lock_
  std::set<std::string> announced_;  // ids of the failure streak's lines; under lock_
};

}  // namespace vemto
