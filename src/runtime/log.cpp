/*
 * Registers one spdlog logger per target in spdlog's global registry, all writing to the same
 * sinks, and hands them out by name. The overload for a Destination builds one console sink and
 * forwards to the overload for a sink list, which does the registering. get() looks the name up on
 * every call and falls back to a logger that drops its lines, so code may log before installation
 * and needs no null check.
 */
#include "runtime/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <array>
#include <cstdlib>
#include <string>

namespace depthpane::log {
namespace {

constexpr std::array kTargets{kAppTarget, kWsClientTarget, kQuicClientTarget, kRelayTarget};

// Writes the level as TRACE, DEBUG, INFO, WARN or ERROR.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter for its sinks, custom flags included; this flag holds no state, so a
  // new object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARN";
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::critical:
        return "CRITICAL";
      default:
        return "OFF";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added first, because set_pattern compiles the pattern and resolves '*' at
  // that moment. "%^" and "%$" bound the coloured part, here the level alone, and "%n" prints the
  // logger's name, which is the target.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return formatter;
}

bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

}  // namespace

// Fails on a second installation, since register_logger throws when a name is already taken.
Result<void> install_logging(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  try {
    for (auto target : kTargets) {
      auto logger =
          std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
      logger->set_formatter(make_formatter());
      logger->set_level(level);
      // Trace is the lowest level, so each line written is also flushed at once.
      logger->flush_on(spdlog::level::trace);
      spdlog::register_logger(std::move(logger));
    }
  } catch (const spdlog::spdlog_ex&) {
    return Error{"Unable to install global subscriber"};
  }
  return {};
}

Result<void> install_logging(Destination destination) {
  auto mode = colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
  spdlog::sink_ptr sink;
  if (destination == Destination::standard_output)
    sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  else
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  return install_logging({std::move(sink)}, spdlog::level::info);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  if (auto logger = spdlog::get(std::string(target)))
    return logger;
  static const auto silent =
      std::make_shared<spdlog::logger>("silent", std::make_shared<spdlog::sinks::null_sink_mt>());
  return silent;
}

}  // namespace depthpane::log
