// Stand-ins for the commands that would connect, save or reconnect. The
// command fuzzer exercises how lines become commands and how their arguments
// are checked; what a checked command then does is covered by the tests.

#include "command_stand_ins.hpp"

#include <mutex>
#include <utility>

#include "app/connection.hpp"
#include "app/luld_control.hpp"
#include "app/save_settings_command.hpp"
#include "app/watch_commands.hpp"

namespace depthpane::fuzz {
namespace {

std::mutex recorded_mutex;
std::vector<app::Json> recorded;

void record(const char* cmd, app::Json args) {
  app::Json call = app::Json::object();
  call["cmd"] = cmd;
  call["args"] = std::move(args);
  std::lock_guard lock(recorded_mutex);
  recorded.push_back(std::move(call));
}

}  // namespace

std::vector<app::Json> take_recorded_calls() {
  std::lock_guard lock(recorded_mutex);
  return std::exchange(recorded, {});
}

}  // namespace depthpane::fuzz

namespace depthpane::app {

namespace asio = boost::asio;
using fuzz::record;

asio::awaitable<Result<void>> connect_command(std::shared_ptr<AppState>, std::string symbol,
                                              std::uint64_t depth) {
  Json args = Json::object();
  args["symbol"] = std::move(symbol);
  args["depth"] = depth;
  record("connect", std::move(args));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> disconnect_command(std::shared_ptr<AppState>) {
  record("disconnect", Json::object());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> set_luld_enabled_command(std::shared_ptr<AppState>, bool enabled) {
  Json args = Json::object();
  args["enabled"] = enabled;
  record("set_luld_enabled", std::move(args));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> save_settings_command(std::shared_ptr<AppState>, std::string remote,
                                                    std::string api_key, std::string luld_ws_url) {
  Json args = Json::object();
  args["remote"] = std::move(remote);
  args["apiKey"] = std::move(api_key);
  args["luldWsUrl"] = std::move(luld_ws_url);
  record("save_settings", std::move(args));
  co_return Result<void>{};
}

// The page's watch settings as they stand (the defaults: nothing is read
// here), and their change, recorded instead of written to the disk.
Json watch_settings_json(AppState&) {
  return Json{{"highlight", Json::object()}, {"tape", Json::object()}, {"alerts", Json::array()}};
}

Result<void> set_watch_settings(AppState&, const Json& settings) {
  Json args = Json::object();
  args["settings"] = settings;
  record("set_watch_settings", std::move(args));
  return {};
}

// The session only calls it when the front end stops, which the fuzzer never does.
asio::awaitable<void> stop_before_exit(std::shared_ptr<AppState>) {
  co_return;
}

}  // namespace depthpane::app
