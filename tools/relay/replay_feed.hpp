#pragma once

// A recording (depthpane --record) as one replaying connection reads it: the
// messages of one kind, in recorded order, each with the moment it is due,
// read from the file one block at a time while the connection is served.
// Internal to the relay.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "record/reader.hpp"
#include "runtime/result.hpp"

namespace depthpane::relay {

// How fast a replay goes: the recorded pace divided by nothing (`speed` 1),
// sped up or slowed down, or as fast as the client reads (none).
struct ReplayPace {
  std::optional<double> speed;
};

// "max", or a positive finite number.
Result<ReplayPace> parse_replay_pace(std::string_view text);

struct ReplayMessage {
  // After the connection's start: the recorded distance from the
  // recording's first message (of any kind), scaled by the pace, in whole
  // milliseconds; zero at full speed.
  std::chrono::milliseconds due{0};
  std::string_view bytes;  // valid until the next call of next()
};

class ReplayCursor {
 public:
  ReplayCursor(record::RecordingReader reader, record::Source source, ReplayPace pace);

  // The next message of the cursor's kind; none after the last one that can
  // be read.
  std::optional<ReplayMessage> next();

 private:
  record::RecordingReader reader_;
  record::Source source_;
  ReplayPace pace_;
  std::optional<std::uint64_t> first_ns_;
};

// What every connection of one endpoint replays: shared by them, each opens
// a cursor of its own.
class ReplayFeed {
 public:
  ReplayFeed(std::filesystem::path file, record::Source source, ReplayPace pace);

  record::Source source() const { return source_; }
  Result<ReplayCursor> open() const;

 private:
  std::filesystem::path file_;
  record::Source source_;
  ReplayPace pace_;
};

}  // namespace depthpane::relay
