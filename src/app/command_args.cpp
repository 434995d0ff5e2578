#include "app/command_args.hpp"

#include <fmt/format.h>

namespace depthpane::app {

Result<void> CommandArgs::check_object() const {
  if (args_.is_null() || args_.is_object())
    return {};
  return Error{fmt::format("invalid args for command `{}`: expected a JSON object", command_)};
}

Result<const Json*> CommandArgs::field(std::string_view key) const {
  if (args_.is_object()) {
    auto found = args_.find(key);
    if (found != args_.end())
      return &*found;
  }
  return Error{fmt::format("invalid args `{}` for command `{}`: missing required key `{}`", key,
                           command_, key)};
}

Error CommandArgs::wrong_type(std::string_view key, std::string_view expected) const {
  return Error{
      fmt::format("invalid args `{}` for command `{}`: expected {}", key, command_, expected)};
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  if (!(*value)->is_string())
    return wrong_type(key, "a string");
  return (*value)->get<std::string>();
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  const Json& number = **value;
  if (number.is_number_unsigned())
    return number.get<std::uint64_t>();
  if (number.is_number_integer() && number.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(number.get<std::int64_t>());
  return wrong_type(key, "an unsigned integer");
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  if (!(*value)->is_boolean())
    return wrong_type(key, "a boolean");
  return (*value)->get<bool>();
}

}  // namespace depthpane::app
