/*
 * Reads and replaces the settings file through POSIX descriptors, reporting write failures as the
 * system's error text. Reading goes from a size-limited raw read through a UTF-8 check to the JSON
 * parser, and a failure at any stage yields an absent value. Replacing writes a temporary file,
 * flushes and closes it, and only then renames it over the target. Descriptors are held by a small
 * owning class, so early returns close them too.
 */
#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "feed/utf8.hpp"
#include "settings/settings_json.hpp"

namespace depthpane::app {

namespace {

Error system_error(int code) {
  return Error{std::system_category().message(code)};
}

// Closes the descriptor when it goes out of scope unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // Still owned here: callers must not close it themselves. After close() it is -1.
  int get() const { return fd_; }
  // Closes now and reports the outcome (a late write error shows up here).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// A write may take only part of the content: if 4 of 10 bytes go out, the view shrinks to the
// remaining 6 and the loop continues.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return system_error(errno);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> flush_and_close(FileDescriptor& file) {
  int result;
  do {
    result = ::fsync(file.get());
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return system_error(errno);
  // Linux has already released the descriptor when close reports EINTR, and fsync has succeeded by
  // then, so this is neither retried nor counted as a failure.
  if (file.close() != 0 && errno != EINTR)
    return system_error(errno);
  return {};
}

}  // namespace

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0)
    return std::nullopt;
  struct stat info {};
  // Opening a directory read-only succeeds, so the file type has to be checked here.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxSettingsFileBytes)
    return std::nullopt;
  // Read up to one byte past the limit: a file that grew since fstat is
  // still caught.
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    // End of file, the normal exit; a full buffer instead means the file is over the limit.
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxSettingsFileBytes)
    return std::nullopt;
  text.resize(filled);
  return text;
}

std::optional<std::filesystem::path> settings_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !feed::is_valid_utf8(home))
    return std::nullopt;
  return std::filesystem::path(home) / ".config" / "velmora" / "depthpane-gui.json";
}

std::optional<SavedSettings> read_settings_file(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text || !feed::is_valid_utf8(*text))
    return std::nullopt;
  return parse_saved_settings(*text);
}

Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code error;
  // Folders that already exist are not an error.
  std::filesystem::create_directories(folder, error);
  if (error)
    return Error{error.message()};
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  // A name of its own for every write, so that two programs saving at once
  // never write into the same temporary file.
  std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp fills in the X's in place and creates the file with mode 0600, which the settings
  // file takes over through the rename.
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0)
    return system_error(errno);
  auto written = write_all(file.get(), content);
  if (written)
    written = flush_and_close(file);
  // Rename replaces the target atomically, which needs both names on one file system; hence the
  // temporary file's place in the same folder.
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
    written = system_error(errno);
  // The error text was already built from errno, so unlink cannot change what is reported.
  if (!written)
    ::unlink(temporary.c_str());
  return written;
}

}  // namespace depthpane::app
