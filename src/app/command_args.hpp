#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "page_protocol/payloads.hpp"
#include "runtime/result.hpp"

namespace depthpane::app {

// The JSON kinds a command argument can have.
enum class ArgKind { text, unsigned_integer, number, boolean, object };

// Whether a call may leave an argument out.
enum class Presence { required, optional };

// One argument of a command: the key the page sends it under, its kind and
// whether it may be left out (required unless said otherwise). Keys a command
// does not name are ignored.
struct Parameter {
  std::string_view key;
  ArgKind kind;
  Presence presence = Presence::required;
};

// A call's arguments once checked against its command's parameters. The handler
// reads each by its key as the kind its parameter names (an optional one only
// when `has` says the call gave it); asking for anything else is a fault of
// the command table, reported as an exception.
class CheckedArgs {
 public:
  using Value = std::variant<std::string, std::uint64_t, double, bool, Json>;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  bool has(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  double number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const Json& object(std::string_view key) const;

 private:
  template <class T>
  const T& value(std::string_view key) const;

  std::vector<std::pair<std::string_view, Value>> values_;
};

// Reads a command's arguments the way the window shell does before the
// command runs: a missing key or a value of the wrong JSON type refuses the
// call with a text naming the key and the command.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // The arguments must be a JSON object; null stands for no arguments.
  Result<void> check_object() const;

  // Every argument of `parameters`, in their order; the first one of the wrong
  // kind, or missing while required, refuses the call. An optional argument
  // is left out only by leaving out its key (null is a value of the wrong
  // kind).
  Result<CheckedArgs> check(std::span<const Parameter> parameters) const;

  Result<std::string> text(std::string_view key) const;
  // A JSON integer of zero or more that fits 64 bits.
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  // Any JSON number, integer or not.
  Result<double> number(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // A JSON object, whatever it holds.
  Result<Json> object(std::string_view key) const;

 private:
  bool given(std::string_view key) const;
  Result<const Json*> field(std::string_view key) const;
  Error wrong_type(std::string_view key, std::string_view expected) const;
  Result<CheckedArgs::Value> read(const Parameter& parameter) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace depthpane::app
