// The libsecret store against a real gnome-keyring in a private D-Bus session
// (run_with_keyring.sh), and against sessions where no usable store exists.
//
// The program doubles as its own helper: started with --probe it runs one pass over the
// store and prints what each call answered, so a case can run in another process with
// an environment of its own (no bus at all, a bus without a keyring, a keyring that never
// answers).

#include "platform/secret_store.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/timing.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A keyring daemon that a session started on demand outlives the session by a moment and
// removes its own files from the scratch folder as it ends, so a removal at the same time
// meets entries that vanish under it or a folder that is not empty yet: it is retried
// until the folder is gone.
void remove_scratch(const fs::path& dir) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(dir, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the scratch folder " << dir << " stays";
}

const char* status_word(const SecretRead& r) {
  return r.found() ? "found" : r.missing() ? "missing" : "unusable";
}

// ---- helper modes of the program ----------------------------------------------------

// Drops every method call that reaches the name it owns: a store that never answers.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

// Claims the Secret Service's name on the session bus through a connection of its own
// that answers nothing.
bool impersonate_hung_service() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return false;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!conn) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  g_dbus_connection_add_filter(conn, swallow_calls, nullptr, nullptr);
  return answer == 1;  // primary owner
}

// --probe [--hung] [--wait-ms N] NAME: one pass of every call; prints one line.
int run_probe(int argc, char** argv) {
  std::string name = "probe";
  Durations d;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--wait-ms") && i + 1 < argc) {
      d.secret_store_wait = Millis(std::stol(argv[++i]));
    } else if (!std::strcmp(argv[i], "--hung")) {
      if (!impersonate_hung_service()) {
        std::printf("could not claim the service name\n");
        return 2;
      }
    } else {
      name = argv[i];
    }
  }
  auto store = make_system_secret_store(d);
  const bool available = store->available();
  const SecretRead read = store->get(name);
  const bool set = store->set(name, "probe value");
  const bool removed = store->remove(name);
  std::printf("available=%d get=%s set=%d remove=%d\n", available, status_word(read), set, removed);
  return 0;
}

// --read NAME: what another process of the same session finds; the value in hex.
int run_read(const char* name) {
  const SecretRead r = make_system_secret_store()->get(name);
  std::printf("%s %s\n", status_word(r), hex(r.value).c_str());
  return 0;
}

// --write NAME VALUE: stores from another process; prints 1 on success.
int run_write(const char* name, const char* value) {
  std::printf("%d\n", make_system_secret_store()->set(name, value));
  return 0;
}

// ---- running the helper ------------------------------------------------------------

struct ChildRun {
  int exit_status = -1;
  std::string out;
};

// Runs `argv` to its end and collects its output; `env` replaces the whole environment
// when given.
ChildRun run_program(std::vector<std::string> all, const std::vector<std::string>* env) {
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildRun run;
  gchar* out = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  const gboolean started =
      g_spawn_sync(nullptr, argv.data(), env ? envp.data() : nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, &out, nullptr, &wait_status, &error);
  if (!started) {
    run.out = error->message;
    g_error_free(error);
    return run;
  }
  run.out = out ? out : "";
  g_free(out);
  if (WIFEXITED(wait_status)) run.exit_status = WEXITSTATUS(wait_status);
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

// Starts this program again with `args`, after `wrapper` (a command that runs the rest).
ChildRun run_self(const std::vector<std::string>& args, const std::vector<std::string>* env,
                  const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> all = wrapper;
  all.push_back(fs::read_symlink("/proc/self/exe").string());
  all.insert(all.end(), args.begin(), args.end());
  return run_program(std::move(all), env);
}

// The current environment without the variables that lead to a session bus or a display,
// then `overrides` ("KEY=value", replacing a variable of the same name).
std::vector<std::string> environment_without_session(const std::vector<std::string>& overrides) {
  static const char* dropped[] = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                                  "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",
                                  "DBUS_STARTER_ADDRESS",     "DBUS_STARTER_BUS_TYPE",
                                  "GNOME_KEYRING_CONTROL"};
  auto key_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = key_of(entry);
    bool drop = false;
    for (const char* d : dropped) drop = drop || key == d;
    for (const auto& o : overrides) drop = drop || key == key_of(o);
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// ---- the real store in the test session ---------------------------------------------

class SystemSecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = make_system_secret_store();
    ASSERT_TRUE(store_->available()) << "no usable keyring: run through run_with_keyring.sh";
    prefix_ = std::string("test.") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".";
  }
  void TearDown() override {
    for (const auto& n : used_) store_->remove(n);
  }
  std::string name(const std::string& n) {
    used_.push_back(prefix_ + n);
    return used_.back();
  }

  // Every item of our schema under `entry`, read straight from the service.
  std::vector<std::string> item_paths(const std::string& entry) {
    const SecretSchema schema = [] {
      SecretSchema s{};
      s.name = "org.vemto.studio";
      s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
      return s;
    }();
    GHashTable* attrs = secret_attributes_build(&schema, "name", entry.c_str(), nullptr);
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(nullptr, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    std::vector<std::string> paths;
    if (error) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    for (GList* l = items; l; l = l->next)
      paths.push_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)));
    g_list_free_full(items, g_object_unref);
    return paths;
  }

  std::shared_ptr<SecretStore> store_;
  std::string prefix_;
  std::vector<std::string> used_;
};

struct ValueCase {
  const char* label;
  std::string value;
};
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << c.label;
}

class SecretValueTest : public SystemSecretStoreTest,
                        public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SecretValueTest, RoundTripsThroughTheKeyring) {
  const std::string entry = name("value");
  const std::string& value = GetParam().value;

  ASSERT_TRUE(store_->set(entry, value));
  const SecretRead read = store_->get(entry);
  ASSERT_TRUE(read.found());
  EXPECT_EQ(read.value, value);

  // Another process of the session sees the same bytes: the daemon holds the value.
  const ChildRun other = run_self({"--read", entry}, nullptr);
  EXPECT_EQ(other.out, "found " + hex(value));

  // Kept in a stored keyring, not in the "session" collection that forgets on exit.
  const auto paths = item_paths(entry);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].rfind("/org/freedesktop/secrets/collection/session/", 0), std::string::npos)
      << paths[0];

  ASSERT_TRUE(store_->remove(entry));
  EXPECT_TRUE(store_->get(entry).missing());
  EXPECT_TRUE(item_paths(entry).empty());
}

std::string long_value() {
  std::string v;
  for (int i = 0; v.size() < 64 * 1024; ++i) v += "vemto_session=" + std::to_string(i) + ";";
  return v;
}

INSTANTIATE_TEST_SUITE_P(Values, SecretValueTest,
                         ::testing::Values(ValueCase{"api_key", "sk-live-3f9a0c7e21b84d6f"},
                                           ValueCase{"non_ascii", "khóa bí mật — Đồng ✓ 🔑"},
                                           ValueCase{"blanks_quotes_newlines",
                                                     " a\"b'c\n\td;e=f g "},
                                           ValueCase{"long", long_value()}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SystemSecretStoreTest, OverwriteReplacesTheOneItem) {
  const std::string entry = name("key");
  ASSERT_TRUE(store_->set(entry, "first"));
  ASSERT_TRUE(store_->set(entry, "second"));
  const SecretRead read = store_->get(entry);
  ASSERT_TRUE(read.found());
  EXPECT_EQ(read.value, "second");
  EXPECT_EQ(item_paths(entry).size(), 1u);
}

TEST_F(SystemSecretStoreTest, MissingEntryIsMissingNotUnusable) {
  const std::string entry = name("never_set");
  EXPECT_TRUE(store_->get(entry).missing());
  EXPECT_TRUE(store_->remove(entry)) << "nothing to remove still leaves no entry";
  EXPECT_TRUE(store_->get(entry).missing());
}

TEST_F(SystemSecretStoreTest, NamesAreIndependent) {
  const std::string key = name(std::string(SECRET_API_KEY));
  const std::string cookie = name(std::string(SECRET_SESSION_COOKIE));
  ASSERT_TRUE(store_->set(key, "the key"));
  ASSERT_TRUE(store_->set(cookie, "the cookie"));
  ASSERT_TRUE(store_->set(key, "the new key"));
  EXPECT_EQ(store_->get(cookie).value, "the cookie");

  ASSERT_TRUE(store_->remove(key));
  EXPECT_TRUE(store_->get(key).missing());
  const SecretRead left = store_->get(cookie);
  ASSERT_TRUE(left.found());
  EXPECT_EQ(left.value, "the cookie");
}

TEST_F(SystemSecretStoreTest, CallsFromManyThreadsAtOnce) {
  std::vector<std::string> entries;
  for (int i = 0; i < 8; ++i) entries.push_back(name("thread" + std::to_string(i)));
  std::vector<int> good(entries.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < entries.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string value = "value " + std::to_string(i);
      const SecretRead r = (store_->set(entries[i], value), store_->get(entries[i]));
      good[i] = r.found() && r.value == value;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_TRUE(good[i]) << entries[i];
}

// What makes the store worth having: a secret outlives the daemon that took it, as it
// outlives a logout. The daemon is replaced by a new one that unlocks the same keyring file.
TEST_F(SystemSecretStoreTest, SurvivesARestartOfTheKeyringDaemon) {
  const char* password_file = std::getenv("VEMTO_TEST_KEYRING_PASSWORD_FILE");
  if (!password_file) GTEST_SKIP() << "run through run_with_keyring.sh to restart the daemon";
  const std::string entry = name("persistent");
  ASSERT_TRUE(store_->set(entry, "kept across restarts"));

  const ChildRun restart = run_program(
      {"sh", "-c",
       "gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null <\"$0\"",
       password_file},
      nullptr);
  ASSERT_EQ(restart.exit_status, 0) << restart.out;

  EXPECT_EQ(run_self({"--read", entry}, nullptr).out, "found " + hex("kept across restarts"));
  // This process keeps using the store it had before the restart.
  const SecretRead here = store_->get(entry);
  ASSERT_TRUE(here.found());
  EXPECT_EQ(here.value, "kept across restarts");
  EXPECT_TRUE(store_->set(entry, "changed after the restart"));
  EXPECT_EQ(run_self({"--read", entry}, nullptr).out, "found " + hex("changed after the restart"));
}

// ---- sessions without a usable store -----------------------------------------------

enum class Bus { none, bare, standard };

struct UnusableCase {
  const char* label;
  std::vector<std::string> extra_env;  // set in an environment with no session bus
  std::vector<std::string> probe_args;
  Bus bus;  // a new session bus around the probe: none, without services, or the usual one
  const char* expected = "available=0 get=unusable set=0 remove=0";
};
void PrintTo(const UnusableCase& c, std::ostream* os) {
  *os << c.label;
}

class StoreWithoutKeyringTest : public ::testing::TestWithParam<UnusableCase> {};

// The probe waits with a deadline far beyond the test's own time limit, so a case that
// only ended through the deadline would fail the run instead of passing slowly.
TEST_P(StoreWithoutKeyringTest, RefusesQuicklyInsteadOfHanging) {
  const UnusableCase& c = GetParam();
  const testing::TempDir temp("vemto-nobus");
  const fs::path scratch = temp.path();
  // An empty runtime folder, so GLib finds no "bus" socket there either; "@" in a case's
  // variables stands for this scratch folder.
  std::vector<std::string> overrides = {"XDG_RUNTIME_DIR=" + scratch.string()};
  for (std::string e : c.extra_env) {
    if (auto at = e.find('@'); at != std::string::npos) e.replace(at, 1, scratch.string());
    overrides.push_back(e);
  }
  const std::vector<std::string> env = environment_without_session(overrides);

  std::vector<std::string> args = {"--probe"};
  args.insert(args.end(), c.probe_args.begin(), c.probe_args.end());
  if (std::find(c.probe_args.begin(), c.probe_args.end(), "--wait-ms") == c.probe_args.end()) {
    args.insert(args.end(), {"--wait-ms", "3600000"});
  }
  std::vector<std::string> wrapper;
  if (c.bus == Bus::bare) {
    wrapper = {"dbus-run-session", "--config-file=" + std::string(BARE_SESSION_CONF), "--"};
  } else if (c.bus == Bus::standard) {
    wrapper = {"dbus-run-session", "--"};
  }
  const ChildRun run = run_self(args, &env, wrapper);
  remove_scratch(scratch);

  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, StoreWithoutKeyringTest,
    ::testing::Values(
        UnusableCase{"no_session_bus", {}, {}, Bus::none},
        UnusableCase{"dead_bus_address",
                     {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vemto-bus"},
                     {},
                     Bus::none},
        UnusableCase{"bus_without_credential_service", {}, {}, Bus::bare},
        // A store that takes the call and never answers is given up at the deadline.
        UnusableCase{"service_never_answers", {}, {"--hung", "--wait-ms", "300"}, Bus::bare},
        // gnome-keyring started on demand for an account that never had a login keyring:
        // it answers, but has nowhere to keep a secret beyond its own life.
        UnusableCase{"keyring_without_login_collection",
                     {"HOME=@/home", "XDG_DATA_HOME=@/data", "XDG_CONFIG_HOME=@/config"},
                     {},
                     Bus::standard,
                     "available=1 get=missing set=0 remove=1"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vemto

int main(int argc, char** argv) {
  if (argc >= 2 && !std::strcmp(argv[1], "--probe")) return vemto::run_probe(argc, argv);
  if (argc == 3 && !std::strcmp(argv[1], "--read")) return vemto::run_read(argv[2]);
  if (argc == 4 && !std::strcmp(argv[1], "--write")) return vemto::run_write(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
