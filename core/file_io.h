// Small POSIX file helpers shared by the data-file code: whole reads and writes that
// tell errors apart from the end of a file, and exclusive temporary files.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace vemto {

// The folder part of a path ("." when there is none) and its last component.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

// The extension of a path's base name in lower case, with its dot: from the last "." on,
// where dots at the very start of the name do not count ("clip.MP4" -> ".mp4",
// ".profile" -> "", "notes" -> "").
std::string lower_extension(const std::string& path);

// `name` inside the folder `dir` ("/" between them unless `dir` ends with one); an empty
// `dir` or an absolute `name` gives `name` alone.
std::string join_path(const std::string& dir, const std::string& name);

// What `path` names (symbolic links followed); false when it cannot be looked at.
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

// Creates the folder with its missing parents; true when it exists afterwards.
bool make_folder(const std::string& dir);

// Like make_folder, but a folder it creates is its owner's alone (0700, whatever the
// umask); its missing parents get the usual mode. With `tighten`, an existing folder that
// group or others may use loses those bits too. False (errno set) when the folder does not
// exist afterwards or cannot be tightened.
bool make_private_folder(const std::string& dir, bool tighten);

// Reads the whole file; false on any open or read error.
bool read_whole_file(const std::string& path, std::string& out);

// Reads a descriptor to its end; false on a read error.
bool read_all(int fd, std::string& out);

// Writes every byte, retrying short writes; false on an error (for instance a full disk).
bool write_all(int fd, const char* data, std::size_t size);

// An exclusive flock on `fd`, waiting for it or not; 0, or -1 with errno set.
int lock_exclusive(int fd, bool wait);

// Creates "<folder>/.<name>.tmp-<16 hex digits>" beside `target`, exclusively, mode 0666
// less the umask, and holds an exclusive flock on it for as long as the descriptor stays
// open, so a start-up sweep never takes a live write for a leftover. Keep the descriptor
// open until the file has its final name or is gone. Returns the open descriptor
// (temp_path set), or -1 with errno set.
int create_temp_beside(const std::string& target, std::string& temp_path);

// True for a name that create_temp_beside gives, and for nothing else.
bool is_temp_file_name(const std::string& name);

// Removes the regular files directly inside `dir` whose name `matches` and that no
// process holds locked (symbolic links and folders stay); answers how many went.
std::size_t remove_unheld_files(const std::string& dir, bool (*matches)(const std::string&));

// The temporaries of create_temp_beside that a killed run left in `dir`.
std::size_t remove_stale_temp_files(const std::string& dir);

// Flushes a folder's entries to disk (after a rename); errors are ignored.
void sync_folder(const std::string& folder);
// Tests may watch the flushes (set the observer before the work starts, clear it after).
void set_folder_sync_observer(std::function<void(const std::string& folder)> observer);

// Puts a finished, flushed file in place: renames `temp` to `target` (replacing it, or
// with `replace` false only when `target` is free) and flushes the folder, so a file the
// studio reports saved survives a power cut. Answers 0, or the errno of the failure
// (EEXIST: `target` was taken; `temp` is then untouched).
int publish_file(const std::string& temp, const std::string& target, bool replace = true);

// Copies the file open as `in` (whose stat is `st`) into the new file `out`: its content,
// its permission bits, then its access and modification times, and flushes it. False on
// the first error, with errno telling which.
bool copy_file_data(int in, const struct stat& st, int out);

}  // namespace vemto
