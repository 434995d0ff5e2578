// Feeds arbitrary bytes to the reading of the settings file, through a real
// file. Whatever is read must be written back to a text that reads the same,
// and the file must give what its text gives. The same bytes, cut into five
// values, also go through writing and reading back. The watch settings' file
// is read from the same bytes, under the same rules.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "feed/utf8.hpp"
#include "fuzz_check.hpp"
#include "settings/settings_file.hpp"
#include "settings/settings_json.hpp"
#include "settings/watch_settings.hpp"

namespace {

using depthpane::app::SavedSettings;

bool same(const SavedSettings& a, const SavedSettings& b) {
  return a.remote == b.remote && a.api_key == b.api_key && a.luld_ws_url == b.luld_ws_url &&
         a.protocol == b.protocol && a.quic_url == b.quic_url;
}

// An in-memory file, reached by path like the real one.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("settings", 0)) { FUZZ_REQUIRE(fd_ >= 0); }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::filesystem::path holding(std::string_view content) {
    FUZZ_REQUIRE(::ftruncate(fd_, 0) == 0);
    FUZZ_REQUIRE(::pwrite(fd_, content.data(), content.size(), 0) ==
                 static_cast<ssize_t>(content.size()));
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

void check_reading(std::string_view text) {
  static MemoryFile file;
  const std::optional<SavedSettings> parsed = depthpane::app::parse_saved_settings(text);
  const std::optional<SavedSettings> from_file =
      depthpane::app::read_settings_file(file.holding(text));
  FUZZ_REQUIRE(parsed.has_value() == from_file.has_value());
  if (!parsed)
    return;
  FUZZ_REQUIRE(same(*parsed, *from_file));
  const auto again = depthpane::app::parse_saved_settings(format_saved_settings(*parsed));
  FUZZ_REQUIRE(again && same(*parsed, *again));
}

void check_watch_reading(std::string_view text) {
  static MemoryFile file;
  const auto parsed = depthpane::app::parse_watch_settings(text);
  const auto from_file = depthpane::app::read_watch_settings_file(file.holding(text));
  if (depthpane::feed::is_valid_utf8(text))
    FUZZ_REQUIRE(parsed.ok() == from_file.ok());
  if (!parsed)
    return;
  FUZZ_REQUIRE(!from_file || (*from_file && **from_file == *parsed));
  const auto again = depthpane::app::parse_watch_settings(format_watch_settings(*parsed));
  FUZZ_REQUIRE(again && *again == *parsed);
}

// Up to five values separated by NUL bytes; a value "\x01" stands for absent.
SavedSettings split_values(std::string_view bytes) {
  SavedSettings settings;
  std::optional<std::string>* fields[] = {&settings.remote, &settings.api_key,
                                          &settings.luld_ws_url, &settings.protocol,
                                          &settings.quic_url};
  for (auto* field : fields) {
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    const std::string_view value = bytes.substr(0, end);
    if (value != "\x01")
      *field = std::string(value);
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return settings;
}

void check_writing(std::string_view bytes) {
  const SavedSettings settings = split_values(bytes);
  const auto read_back = depthpane::app::parse_saved_settings(format_saved_settings(settings));
  FUZZ_REQUIRE(read_back.has_value());
  const auto same_where_valid = [](const std::optional<std::string>& written,
                                   const std::optional<std::string>& read) {
    FUZZ_REQUIRE(written.has_value() == read.has_value());
    if (written && depthpane::feed::is_valid_utf8(*written))
      FUZZ_REQUIRE(*written == *read);
  };
  same_where_valid(settings.remote, read_back->remote);
  same_where_valid(settings.api_key, read_back->api_key);
  same_where_valid(settings.luld_ws_url, read_back->luld_ws_url);
  same_where_valid(settings.protocol, read_back->protocol);
  same_where_valid(settings.quic_url, read_back->quic_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_reading(bytes);
  check_writing(bytes);
  check_watch_reading(bytes);
  return 0;
}
