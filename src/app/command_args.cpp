/*
 * Checks the JSON arguments of a page command and hands them on as typed values. `check` walks the
 * command's parameters, `read` picks the reader for each kind, and the readers share `field` for
 * the lookup and `wrong_type` for the refusal. What passes is stored in a `CheckedArgs`, whose
 * getters find it again by key. A bad call comes back as an `Error`; a handler that disagrees with
 * its own parameter list gets an exception.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace depthpane::app {

namespace {

template <class Values>
auto find_value(Values& values, std::string_view key) {
  return std::find_if(values.begin(), values.end(),
                      [key](const auto& entry) { return entry.first == key; });
}

}  // namespace

bool CheckedArgs::has(std::string_view key) const {
  return find_value(values_, key) != values_.end();
}

template <class T>
const T& CheckedArgs::value(std::string_view key) const {
  const auto found = find_value(values_, key);
  // Null covers both an absent key and a value stored as another kind. Nothing is converted: an
  // argument declared as an unsigned integer cannot be read with `number`.
  const T* checked = found == values_.end() ? nullptr : std::get_if<T>(&found->second);
  if (checked == nullptr)
    throw std::logic_error(
        fmt::format("argument `{}` is read as a kind its command does not give it", key));
  return *checked;
}

const std::string& CheckedArgs::text(std::string_view key) const {
  return value<std::string>(key);
}

std::uint64_t CheckedArgs::unsigned_integer(std::string_view key) const {
  return value<std::uint64_t>(key);
}

double CheckedArgs::number(std::string_view key) const {
  return value<double>(key);
}

bool CheckedArgs::boolean(std::string_view key) const {
  return value<bool>(key);
}

const Json& CheckedArgs::object(std::string_view key) const {
  return value<Json>(key);
}

Result<void> CommandArgs::check_object() const {
  if (args_.is_null() || args_.is_object())
    return {};
  return Error{fmt::format("invalid args for command `{}`: expected a JSON object", command_)};
}

Result<CheckedArgs> CommandArgs::check(std::span<const Parameter> parameters) const {
  CheckedArgs checked;
  for (const Parameter& parameter : parameters) {
    if (parameter.presence == Presence::optional && !given(parameter.key))
      continue;
    auto value = read(parameter);
    if (!value)
      return Error{value.error()};
    // Only a view of the key is stored, so its characters must outlive the `CheckedArgs`. The
    // command table uses string literals, which do.
    checked.add(parameter.key, std::move(*value));
  }
  return checked;
}

Result<CheckedArgs::Value> CommandArgs::read(const Parameter& parameter) const {
  // Wraps each reader's result in the variant. The reader's return type selects the alternative,
  // so it must be the very type that the matching `CheckedArgs` getter asks for.
  auto as_value = [](auto read) -> Result<CheckedArgs::Value> {
    if (!read)
      return Error{read.error()};
    return CheckedArgs::Value(std::move(*read));
  };
  switch (parameter.kind) {
    case ArgKind::text:
      return as_value(text(parameter.key));
    case ArgKind::unsigned_integer:
      return as_value(unsigned_integer(parameter.key));
    case ArgKind::number:
      return as_value(number(parameter.key));
    case ArgKind::boolean:
      return as_value(boolean(parameter.key));
    case ArgKind::object:
      return as_value(object(parameter.key));
  }
  // Every enumerator returns above; only a value outside the enumeration gets here.
  throw std::logic_error("unknown argument kind");
}

bool CommandArgs::given(std::string_view key) const {
  return args_.is_object() && args_.contains(key);
}

// The pointer leads into `args_` and lasts no longer than that JSON value. Null arguments are no
// object, so they end in the missing-key error.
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
  // An integer can also be held as signed, for instance when built in code instead of parsed. A
  // signed 5 is accepted here, while -1 and 5.0 fall through to the refusal.
  if (number.is_number_integer() && number.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(number.get<std::int64_t>());
  return wrong_type(key, "an unsigned integer");
}

Result<double> CommandArgs::number(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  if (!(*value)->is_number())
    return wrong_type(key, "a number");
  // Integers convert too, but beyond 2^53 a double can no longer hold each one exactly.
  return (*value)->get<double>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  if (!(*value)->is_boolean())
    return wrong_type(key, "a boolean");
  return (*value)->get<bool>();
}

Result<Json> CommandArgs::object(std::string_view key) const {
  auto value = field(key);
  if (!value)
    return Error{value.error()};
  if (!(*value)->is_object())
    return wrong_type(key, "an object");
  // Returns a copy, so the result does not depend on the lifetime of the call's JSON.
  return **value;
}

}  // namespace depthpane::app
