#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <string>

#include "headless/headless_session.hpp"
#include "output_log.hpp"

namespace depthpane::testing {

// The headless front end in this process: command lines in, output lines
// collected in `out`.
class SessionHarness {
 public:
  explicit SessionHarness(const app::LaunchConfig& config, app::AppOptions options = {})
      : session(
            pool.get_executor(), config, [this](std::string_view line) { out.add(line); },
            std::move(options)) {}

  ~SessionHarness() {
    session.stop_connection();
    pool.stop();
    pool.join();
  }

  struct Reply {
    Json line;             // {"id":..., "result"|"error":...}
    std::ptrdiff_t index;  // its position in `out`; -1 when none came in time
  };

  // Sends one command line and waits for its reply.
  Reply call(const std::string& cmd, Json args = nullptr) {
    Json id = next_id_++;
    Json message = Json::object();
    message["id"] = id;
    message["cmd"] = cmd;
    if (!args.is_null())
      message["args"] = std::move(args);
    session.submit_line(message.dump());
    auto index = out.wait_for_line(0, [&](const Json& line) { return is_reply(line, id); });
    return Reply{index >= 0 ? out.lines()[static_cast<std::size_t>(index)] : Json(nullptr), index};
  }

  app::AppState& state() { return *session.state(); }

  OutputLog out;
  boost::asio::thread_pool pool{2};
  app::HeadlessSession session;

 private:
  std::atomic<int> next_id_{1};
};

}  // namespace depthpane::testing
