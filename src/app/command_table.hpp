#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// When a command starts, once submitted through the CommandRunner.
enum class Order {
  // Waits until the ordered command submitted before it has finished: the
  // commands that change what the program does take effect in the order the
  // page sent them.
  ordered,
  // Starts at once, alongside whatever runs: the commands that only read,
  // and `close_window`.
  at_once,
};

// Runs a command with its checked arguments; the result is the command's JSON
// result (null for none) or its error text.
using CommandHandler = boost::asio::awaitable<Result<Json>> (*)(std::shared_ptr<AppState> state,
                                                                CheckedArgs args);

// One command of the page: the name it is called by, when it starts, the
// arguments it takes and what runs it.
struct Command {
  std::string_view name;
  Order order;
  std::vector<Parameter> args;
  CommandHandler handler;
};

// Every command of the page (docs/page-protocol.md describes them).
const std::vector<Command>& command_table();

// The command called `name`, or none when the page has no such command.
const Command* find_command(std::string_view name);

}  // namespace depthpane::app
