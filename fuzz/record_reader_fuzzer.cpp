// Feeds arbitrary bytes to the recording reader. Besides the sanitizers'
// findings (out-of-bounds reads, overflow, leaks, exceptions escaping), it
// checks what every outcome promises: a refused file and a reading that
// ends early both name the offset, and every record read has a known source.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "record/reader.hpp"

namespace {

using namespace depthpane::record;

void require(bool condition) {
  if (!condition)
    std::abort();
}

void require_offset_named(const std::string& text) {
  require(text.starts_with("recording offset "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = read_recording(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (!result.ok()) {
    require_offset_named(result.error());
    return 0;
  }
  require(result->header.symbol.size() <= kMaxSymbolBytes);
  for (const auto& record : result->records)
    require(record.source == Source::l2 || record.source == Source::luld);
  if (result->ended_early)
    require_offset_named(*result->ended_early);
  return 0;
}
