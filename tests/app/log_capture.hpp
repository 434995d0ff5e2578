#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace depthpane::testing {

// Installs loggers that keep every line in memory, for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
    spdlog::drop_all();
    (void)log::install_logging({sink_}, spdlog::level::debug);
  }
  ~LogCapture() { spdlog::drop_all(); }

  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted())
      out += line;
    return out;
  }

  // How many lines contain `text`.
  std::size_t count(std::string_view text) const {
    auto lines = sink_->last_formatted();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace depthpane::testing
