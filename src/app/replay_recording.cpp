/*
 * Walks a recording to its end for its last record's time and its damage.
 */
#include "app/replay_recording.hpp"

namespace depthpane::app {

Result<RecordingFacts> read_recording_facts(const std::filesystem::path& path) {
  auto reader = record::RecordingReader::open(path);
  if (!reader)
    return Error{reader.error()};
  RecordingFacts facts{.path = path, .header = reader->header(), .last_ns = 0, .damage = {}};
  // A recording without a readable record leaves last_ns at 0.
  while (auto record = reader->next())
    facts.last_ns = record->receive_ns;
  facts.damage = reader->damage();
  return facts;
}

}  // namespace depthpane::app
