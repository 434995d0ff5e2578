#include "record/session_recording.hpp"

#include <memory>

namespace depthpane::record {
namespace {

std::unique_ptr<Recorder>& session_slot() {
  // Destroyed at exit, after the front end has stopped the transports: the
  // last block is written then.
  static std::unique_ptr<Recorder> recorder;
  return recorder;
}

}  // namespace

Result<void> start_session_recording(const std::filesystem::path& path) {
  auto opened = Recorder::open(path);
  if (!opened)
    return Error{opened.error()};
  session_slot() = std::move(*opened);
  return {};
}

Recorder* session_recorder() {
  return session_slot().get();
}

Recorder* recorder_for(std::string_view symbol, Recorder* chosen) {
  Recorder* recorder = chosen ? chosen : session_recorder();
  if (recorder)
    recorder->start(symbol);
  return recorder;
}

}  // namespace depthpane::record
