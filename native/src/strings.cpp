#include "vantelo/strings.hpp"

#include <stdexcept>

namespace vantelo::strings {

std::vector<std::string> zero_padded_ids(std::int64_t n, std::optional<std::int64_t> length,
                                         std::string_view prefix, std::string_view suffix) {
    if (n < 0) {
        throw std::invalid_argument("n must not be negative");
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    const std::size_t width = length && *length > 0 ? static_cast<std::size_t>(*length) : 0;
    std::string digits;
    for (std::int64_t i = 0; i < n; ++i) {
        digits = std::to_string(i);
        std::string id;
        id.reserve(prefix.size() + std::max(width, digits.size()) + suffix.size());
        id.append(prefix);
        if (digits.size() < width) {
            id.append(width - digits.size(), '0');
        }
        id.append(digits);
        id.append(suffix);
        out.push_back(std::move(id));
    }
    return out;
}

}  // namespace vantelo::strings
