#include "relay/replay_command.hpp"

#include <cstdio>

#include "relay/replay_scenario.hpp"
#include "relay/replay_summary.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {

std::variant<ReplayExit, ReplayReady> prepare_replay(const ReplayRequest& request,
                                                     RelayOptions& options) {
  auto log = log::relay();
  const auto pace = parse_replay_pace(request.speed);
  if (!pace) {
    log->error("{}", pace.error());
    return ReplayExit{2};
  }
  auto recording = record::read_recording_file(request.file);
  if (!recording) {
    log->error("{}: {}", request.file, recording.error());
    return ReplayExit{2};
  }
  if (request.summary) {
    const std::string text = format_summary(summarize(*recording));
    std::fwrite(text.data(), 1, text.size(), stdout);
    return ReplayExit{0};
  }
  if (recording->ended_early)
    log->warn("{} ends early ({}); replaying the {} messages before it", request.file,
              *recording->ended_early, recording->records.size());
  const bool with_quic = options.quic_cert_file && options.quic_key_file;
  options.scenario = replay_scenario(*recording, *pace, with_quic);
  log->info("replaying {} messages of {} from {} at {}", recording->records.size(),
            recording->header.symbol, request.file,
            pace->speed ? "speed " + request.speed : std::string("full speed"));
  return ReplayReady{recording->header.symbol};
}

}  // namespace depthpane::relay
