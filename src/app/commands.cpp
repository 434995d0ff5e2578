#include "app/commands.hpp"

#include <fmt/format.h>

#include "app/command_args.hpp"
#include "app/command_table.hpp"

namespace depthpane::app {

boost::asio::awaitable<Result<Json>> invoke_command(std::shared_ptr<AppState> state,
                                                    std::string name, Json args_json) {
  const CommandArgs args(name, args_json);
  // Arguments that are not an object are refused before the name is looked
  // at, unknown names included.
  if (auto object = args.check_object(); !object)
    co_return Error{object.error()};
  const Command* command = find_command(name);
  if (command == nullptr)
    co_return Error{fmt::format("command `{}` not found", name)};
  auto checked = args.check(command->args);
  if (!checked)
    co_return Error{checked.error()};
  co_return co_await command->handler(std::move(state), std::move(*checked));
}

}  // namespace depthpane::app
