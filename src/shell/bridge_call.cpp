/*
 * Turns one page message into a command name and its arguments, checking the shape step by step
 * and returning at the first mismatch.
 */
#include "shell/bridge_call.hpp"

#include <fmt/format.h>

#include "page_protocol/command_json.hpp"

namespace depthpane::shell {

using app::Json;

Result<BridgeCall> parse_bridge_call(std::string_view json_text) {
  auto parsed = app::parse_command_json(json_text);
  if (!parsed)
    return Error{"invalid bridge call: " + parsed.error()};
  Json message = std::move(*parsed);
  if (!message.is_object())
    return Error{"invalid bridge call: expected an object with `cmd` and `args`"};
  // Unknown keys are refused, not ignored: {"cmd":"x","arg":{}} fails on `arg` instead of running
  // without arguments.
  for (const auto& [key, value] : message.items())
    if (key != "cmd" && key != "args")
      return Error{fmt::format("invalid bridge call: unknown field `{}`", key)};

  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string())
    return Error{"invalid bridge call: `cmd` must be a string"};
  // Null stays in place when "args" is missing, so a missing and a null "args" look the same to
  // the caller.
  BridgeCall call{.command = command->get<std::string>(), .args = nullptr};
  if (auto args = message.find("args"); args != message.end()) {
    if (!args->is_object() && !args->is_null())
      return Error{"invalid bridge call: `args` must be an object"};
    call.args = std::move(*args);
  }
  return call;
}

}  // namespace depthpane::shell
