#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// Reads a command's arguments the way the window shell does before the
// command runs: a missing key or a value of the wrong JSON type refuses the
// call with a text naming the key and the command.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // The arguments must be a JSON object; null stands for no arguments.
  Result<void> check_object() const;

  Result<std::string> text(std::string_view key) const;
  // A JSON integer of zero or more that fits 64 bits.
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;

 private:
  Result<const Json*> field(std::string_view key) const;
  Error wrong_type(std::string_view key, std::string_view expected) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace depthpane::app
