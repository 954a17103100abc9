// Per-string kernels: identifier generation, splitting helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::strings {

// "0".."n-1", each left-padded with zeros to `length` when given (longer numbers are
// kept whole), wrapped in `prefix` and `suffix`.
std::vector<std::string> zero_padded_ids(std::int64_t n, std::optional<std::int64_t> length,
                                         std::string_view prefix, std::string_view suffix);

}  // namespace vantelo::strings
