// The Linux starter: posix_spawnp with a reaping thread per child, and the session bus's
// file-manager interface for showing a file selected.
#include "platform/process_starter.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/timing.h"

extern char** environ;

namespace vemto {
namespace {

class SpawnedChild final : public ChildProcess {
 public:
  bool has_ended() const override { return ended_.load(); }
  void mark_ended() { ended_ = true; }

 private:
  std::atomic<bool> ended_{false};
};

// Waits for the child on a detached thread, so it never lingers as a zombie.
void reap_later(pid_t pid, std::shared_ptr<SpawnedChild> child) {
  std::thread([pid, child] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child->mark_ended();
  }).detach();
}

StartResult spawn(const std::vector<std::string>& argv) {
  StartResult r;
  if (argv.empty() || argv[0].empty()) {
    r.error = "no program to start";
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child must not keep the studio's sockets and files open: a file manager started
  // here may outlive the studio and would hold its listening port.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session, plain signal handling: it must not share our Ctrl+C or ignored
  // signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    r.error = argv[0] + ": " + std::strerror(err);
    return r;
  }
  auto child = std::make_shared<SpawnedChild>();
  reap_later(pid, child);
  r.child = child;
  return r;
}

bool file_manager_show(const std::string& path, Millis wait) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);

  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  const int wait_ms = static_cast<int>(wait.count());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, wait_ms > 0 ? wait_ms : 1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class LinuxStarter final : public ProcessStarter {
 public:
  explicit LinuxStarter(Millis file_manager_wait) : file_manager_wait_(file_manager_wait) {}
  std::string platform() const override { return "linux"; }
  StartResult start(const std::vector<std::string>& argv) override { return spawn(argv); }
  std::string open_default(const std::string& path) override {
    return spawn({"xdg-open", path}).error;
  }
  bool show_selected(const std::string& path) override {
    return file_manager_show(path, file_manager_wait_);
  }

 private:
  const Millis file_manager_wait_;
};

}  // namespace

std::shared_ptr<ProcessStarter> make_system_process_starter(const Durations& d) {
  return std::make_shared<LinuxStarter>(d.file_manager_wait);
}

}  // namespace vemto
