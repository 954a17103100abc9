#include "vantelo/strings.hpp"

#include <algorithm>
#include <cstring>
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

std::vector<Part> split_parts(const std::vector<std::optional<std::string_view>>& rows,
                              std::size_t parts, std::string_view sep) {
    if (sep.empty()) {
        throw std::invalid_argument("empty separator");
    }
    std::vector<Part> out;
    if (parts == 0) {
        return out;
    }
    out.reserve(rows.size() * parts);
    const bool one_char = sep.size() == 1;
    for (const auto& row : rows) {
        std::size_t p = 0;
        if (row) {
            const std::string_view text = *row;
            std::size_t start = 0;
            for (; p + 1 < parts; ++p) {
                std::size_t found;
                if (one_char) {
                    const void* hit =
                        start == text.size()
                            ? nullptr
                            : std::memchr(text.data() + start, sep[0], text.size() - start);
                    found = hit == nullptr ? std::string_view::npos
                                           : static_cast<std::size_t>(
                                                 static_cast<const char*>(hit) - text.data());
                } else {
                    found = text.find(sep, start);
                }
                if (found == std::string_view::npos) {
                    break;
                }
                out.push_back(Part{start, found - start});
                start = found + sep.size();
            }
            // The part after the last split taken: the rest of the text.
            out.push_back(Part{start, text.size() - start});
            ++p;
        }
        for (; p < parts; ++p) {
            out.push_back(Part{0, Part::absent});
        }
    }
    return out;
}

JoinedRows join_parts(const std::vector<std::vector<std::optional<std::string_view>>>& columns,
                      std::string_view sep, std::string_view na_rep) {
    JoinedRows out;
    const std::size_t n = columns.empty() ? 0 : columns.front().size();
    for (const auto& column : columns) {
        if (column.size() != n) {
            throw std::invalid_argument("all part columns must have the same length");
        }
    }
    std::size_t total = 0;
    for (const auto& column : columns) {
        for (const auto& part : column) {
            total += (part ? part->size() : na_rep.size()) + sep.size();
        }
    }
    out.text.reserve(total);
    out.bounds.reserve(n + 1);
    out.missing.assign(n, false);
    out.bounds.push_back(0);
    for (std::size_t r = 0; r < n; ++r) {
        std::size_t last = columns.size();  // one past the last present part
        while (last > 0 && !columns[last - 1][r]) {
            --last;
        }
        if (last == 0) {
            out.missing[r] = true;
        }
        for (std::size_t p = 0; p < last; ++p) {
            if (p > 0) {
                out.text.append(sep);
            }
            const auto& part = columns[p][r];
            out.text.append(part ? *part : na_rep);
        }
        out.bounds.push_back(out.text.size());
    }
    return out;
}

}  // namespace vantelo::strings
