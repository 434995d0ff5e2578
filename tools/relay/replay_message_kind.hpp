#pragma once

// What a recorded message is, for the summary: the `type` (and for L2 the
// `seq`) of its top-level map or object, read without building the message's
// tree, so that a message of any shape costs no memory beyond its bytes.
// Internal to the relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthpane::relay {

struct L2Fields {
  std::optional<std::string_view> type;  // points into the message
  std::optional<std::uint64_t> seq;
};

// The `type` (a string) and `seq` (a non-negative integer) members of a
// MessagePack map; none of either when the bytes do not begin with one whole
// MessagePack map. Of duplicate members, the last one of the right kind wins.
L2Fields read_l2_fields(std::string_view message);

// The `type` member of a JSON object when it is a string; none when the text
// is not one JSON object.
std::optional<std::string> read_luld_type(std::string_view text);

}  // namespace depthpane::relay
