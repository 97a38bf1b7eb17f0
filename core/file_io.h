// Small POSIX file helpers shared by the data-file code: whole reads and writes that
// tell errors apart from the end of a file, and exclusive temporary files.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vemto {

// The folder part of a path ("." when there is none) and its last component.
std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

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

// Creates "<folder>/.<name>.tmp-<random>" beside `target`, exclusively, mode 0666 less
// the umask. Returns the open descriptor (temp_path set), or -1.
int create_temp_beside(const std::string& target, std::string& temp_path);

// Flushes a folder's entries to disk (after a rename); errors are ignored.
void sync_folder(const std::string& folder);

// Copies the file open as `in` (whose stat is `st`) into the new file `out`: its content,
// its permission bits, then its access and modification times, and flushes it. False on
// the first error, with errno telling which.
bool copy_file_data(int in, const struct stat& st, int out);

}  // namespace vemto
