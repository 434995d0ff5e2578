#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "record/format.hpp"
#include "runtime/result.hpp"

namespace depthpane::record {

// What a recording holds, up to its last complete block.
struct Recording {
  FileHeader header;
  std::vector<Record> records;
  // Why reading stopped before the end of the file (a block cut off by a
  // crash, or a damaged one), naming its offset; none when the file ended
  // cleanly after a block.
  std::optional<std::string> ended_early;
};

// Reads a whole recording. A file whose header cannot be read (wrong magic,
// another format version, cut off) is an error naming the offset; a damaged
// or incomplete block ends the reading there, with what came before kept.
Result<Recording> read_recording(std::span<const std::byte> file);
Result<Recording> read_recording_file(const std::filesystem::path& path);

}  // namespace depthpane::record
