// Tells a cached result whether the folders it was made from may have changed since,
// without looking at their files: one inotify instance, shared by several users, each
// with its own set of watched folders.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace vemto {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Reads what the kernel queued and answers a count that grows whenever anything
  // happened in a watched folder (or events were lost). Equal counts around a piece of
  // work mean no watched folder changed meanwhile.
  std::uint64_t changes();

  // Makes `owner`'s watched set the given folders (a missing folder is watched through
  // its nearest existing parent, which sees it appear). True only when every one of
  // them was already watched for this owner before the call, so that a result read
  // after the previous changes() is covered by the watches.
  bool watch(int owner, const std::set<std::string>& folders);

  // True when every folder `owner` watches still names the folder the watch was set on
  // (a renamed parent or a repointed link moves a path away from its watch).
  bool in_place(int owner);

  // Forgets everything `owner` watches.
  void drop(int owner);

 private:
  struct Watched {
    int wd = -1;
    std::uint64_t dev = 0, ino = 0;
    std::set<int> owners;
  };
  bool open_locked();
  void drain_locked();
  // Watches `folder` or its nearest existing parent for `owner`; answers the path the
  // watch was set through, "" when none could be set. `fresh`: the watch is new to owner.
  std::string add_locked(const std::string& folder, int owner, bool& fresh);
  void release_locked(const std::string& path, int owner);

  std::mutex m_;
  int fd_ = -1;
  bool failed_ = false;  // inotify could not be opened: nothing is ever covered
  std::uint64_t changes_ = 0;
  std::map<std::string, Watched> by_path_;      // the path a watch was set through
  std::map<int, std::set<std::string>> asked_;  // owner -> the folders it asked for
  std::map<int, std::set<std::string>> held_;   // owner -> the watched paths it holds
};

}  // namespace vemto
