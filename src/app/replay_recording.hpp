#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "record/reader.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// What a replay knows of its file before it plays: read through once.
struct RecordingFacts {
  std::filesystem::path path;
  record::FileHeader header;
  std::uint64_t last_ns = 0;  // the time of the last record that can be read
  std::optional<record::Damage> damage;
};

// Reads the whole recording once, holding one block at a time.
Result<RecordingFacts> read_recording_facts(const std::filesystem::path& path);

}  // namespace depthpane::app
