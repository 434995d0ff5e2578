// Feeds arbitrary bytes to the recording reader. Besides the sanitizers'
// findings (out-of-bounds reads, overflow, leaks, exceptions escaping), it
// checks what every outcome promises: a refused file names the offset; the
// records handed out have known sources and times that never decrease nor
// pass the clock's range; a reading that stops early names a block offset
// inside the file, and the file cut at that offset reads the same records
// and ends cleanly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "record/reader.hpp"

namespace {

using namespace depthpane::record;

struct Outcome {
  std::uint64_t records = 0;
  std::uint64_t message_bytes = 0;
  std::optional<Damage> damage;
};

Outcome read_through(RecordingReader& reader) {
  Outcome outcome;
  std::uint64_t last_ns = 0;
  while (const auto record = reader.next()) {
    FUZZ_REQUIRE(record->source == Source::l2 || record->source == Source::luld);
    FUZZ_REQUIRE(record->receive_ns <= kMaxReceiveNs);
    FUZZ_REQUIRE(record->receive_ns >= last_ns);
    last_ns = record->receive_ns;
    ++outcome.records;
    outcome.message_bytes += record->bytes.size();
  }
  // Once ended, a reader stays ended.
  FUZZ_REQUIRE(!reader.next());
  outcome.damage = reader.damage();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span bytes(reinterpret_cast<const std::byte*>(data), size);
  auto reader = RecordingReader::over(memory_source(bytes));
  if (!reader.ok()) {
    FUZZ_REQUIRE(reader.error().starts_with("recording offset "));
    return 0;
  }
  const Outcome whole = read_through(*reader);
  if (!whole.damage)
    return 0;
  FUZZ_REQUIRE(whole.damage->text().starts_with("recording offset "));
  FUZZ_REQUIRE(whole.damage->offset < size);
  auto cut = RecordingReader::over(memory_source(bytes.first(whole.damage->offset)));
  FUZZ_REQUIRE(cut.ok());
  const Outcome before = read_through(*cut);
  FUZZ_REQUIRE(!before.damage);
  FUZZ_REQUIRE(before.records == whole.records);
  FUZZ_REQUIRE(before.message_bytes == whole.message_bytes);
  return 0;
}
