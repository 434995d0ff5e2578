#pragma once

#include <filesystem>
#include <string_view>

#include "record/recorder.hpp"
#include "runtime/result.hpp"

namespace depthpane::record {

// The recording that `--record FILE` asks for, one per process like the
// logging: start-up opens it, each connection's transports record into it,
// and it is written out and closed when the process ends.
Result<void> start_session_recording(const std::filesystem::path& path);

// The session's recorder, or none when the session is not recorded.
Recorder* session_recorder();

// The recorder a transport of `symbol` records into: `chosen` when a caller
// gave one, else the session's; started for the symbol. None when nothing is
// recorded.
Recorder* recorder_for(std::string_view symbol, Recorder* chosen);

}  // namespace depthpane::record
