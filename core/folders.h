// The per-user data folder, the default output folder and the migration of data files
// left beside the program by older installations.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The data folder's path for a system ("Windows", "Darwin" for macOS, anything else
// for the rest), an environment and a home folder; creates nothing. Windows joins with
// "\\", the others with "/".
std::string user_data_dir_path(std::string_view system, const EnvLookup& env,
                               const std::string& home);

// The running system's name as user_data_dir_path takes it.
std::string system_name();

// The process environment, for user_data_dir_path.
std::optional<std::string> process_env(const std::string& name);

// The user's home folder: $HOME, or the password database's entry when HOME is empty.
std::string home_folder();

// The data folder of this user on this system, created with its parents when missing.
// Throws std::filesystem::filesystem_error when it cannot be created.
std::string _user_data_dir();

// "<home>/Movies|Videos|Downloads/Vemto Studio" for the first of the three that is an
// existing folder, else "<home>/Vemto Studio". Creates nothing.
std::string _default_video_dir();
std::string _default_video_dir(const std::string& home);

// The four data files, in the order the migration handles them.
inline constexpr std::array<const char*, 4> DATA_FILE_NAMES = {
    "vemto_video_config.json", "vemto_video_jobs.json", "vemto_image_jobs.json",
    "vemto_models_cache.json"};

// Copies each data file that is a regular file in `script_dir` and absent (nothing at all
// at its name) in `app_dir`, keeping content, permission bits and access and modification
// times. A copy is written under a temporary name and put in place only when complete, so
// a failure leaves nothing at the new name; failures are ignored. Never overwrites.
void migrate_data_files(const std::string& script_dir, const std::string& app_dir);

}  // namespace vemto
