#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthpane::relay {

// The path of a request target, without its query.
std::string_view target_path(std::string_view target);

// Every value of the query parameter `name`, percent-decoded, in order.
std::vector<std::string> query_values(std::string_view target, std::string_view name);

// Whether the request may upgrade: always without a configured key; with one,
// only when the target carries `api_key` and every `api_key` value equals the
// key. The comparison takes the same time whatever the values are.
bool api_key_accepted(std::string_view target, const std::optional<std::string>& expected);

// The same check for a key given as it is (the QUIC auth line).
bool api_key_matches(std::string_view key, const std::optional<std::string>& expected);

}  // namespace depthpane::relay
