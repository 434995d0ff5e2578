/*
 * Turns a replay request into either an exit status or options ready to serve. The speed is
 * checked first, then a summary is printed and ends the program, or the recording is read to its
 * end and its scenario stored in the options. Failures are logged here and give status 2.
 */
#include "relay/replay_command.hpp"

#include <cstdio>

#include "record/reader.hpp"
#include "relay/replay_scenario.hpp"
#include "relay/replay_summary.hpp"
#include "runtime/log.hpp"

namespace depthpane::relay {

std::variant<ReplayExit, ReplayReady> prepare_replay(const ReplayRequest& request,
                                                     RelayOptions& options) {
  auto log = log::relay();
  // Checked even when only a summary is wanted, so a bad speed fails before the file is opened.
  const auto pace = parse_replay_pace(request.speed);
  if (!pace) {
    log->error("{}", pace.error());
    return ReplayExit{2};
  }
  if (request.summary) {
    const auto summary = summarize(request.file);
    if (!summary) {
      log->error("{}: {}", request.file, summary.error());
      return ReplayExit{2};
    }
    const std::string text = format_summary(*summary);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return ReplayExit{0};
  }
  // Read through once before serving, a block at a time, so that a damaged
  // file is announced now rather than at some connection's end.
  auto reader = record::RecordingReader::open(request.file);
  if (!reader) {
    log->error("{}: {}", request.file, reader.error());
    return ReplayExit{2};
  }
  std::uint64_t messages = 0;
  // The loop ends the same way at a proper end and at damage; only damage() afterwards tells them
  // apart.
  while (reader->next())
    ++messages;
  if (reader->damage())
    log->warn("{} ends early ({}); replaying the {} messages before it", request.file,
              reader->damage()->text(), messages);
  const bool with_quic = options.quic_cert_file && options.quic_key_file;
  // Replaces any scenario already in the options.
  options.scenario = replay_scenario(request.file, *pace, with_quic);
  log->info("replaying {} messages of {} from {} at {}", messages, reader->header().symbol,
            request.file, pace->speed ? "speed " + request.speed : std::string("full speed"));
  return ReplayReady{reader->header().symbol};
}

}  // namespace depthpane::relay
