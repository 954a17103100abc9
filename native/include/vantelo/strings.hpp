// Per-string kernels: identifier generation, splitting helpers, keyed hashes of texts.
#pragma once

#include <array>
#include <cstddef>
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

// One part of a split row: the slice text[offset, offset + size) of its row, or no part.
struct Part {
    static constexpr std::size_t absent = static_cast<std::size_t>(-1);
    std::size_t offset;
    std::size_t size;
    bool present() const { return size != absent; }
};

// Splits every row into exactly `parts` parts at the first `parts - 1` occurrences of `sep`
// (taken literally, left to right), as Python's `str.split(sep, parts - 1)` does; the last part
// keeps the rest of the row, later separators included. A row with fewer separators gets absent
// parts at the end; a missing row (nullopt) gets `parts` absent parts. The result is row-major:
// part p of row r is at r * parts + p. Throws std::invalid_argument for an empty `sep`.
std::vector<Part> split_parts(const std::vector<std::optional<std::string_view>>& rows,
                              std::size_t parts, std::string_view sep);

// Rows joined back from their parts, back to back in one buffer.
struct JoinedRows {
    std::string text;                 // all present rows, concatenated
    std::vector<std::size_t> bounds;  // row r is text[bounds[r], bounds[r + 1])
    std::vector<bool> missing;        // row r had no present part at all
};

// The inverse of `split_parts`: columns[p][r] is part p of row r (nullopt: absent). Every row
// joins its parts with `sep`; trailing absent parts are left out, an absent part before a
// present one is written as `na_rep`, and a row without any present part is missing. All
// columns must have the same length (std::invalid_argument otherwise).
JoinedRows join_parts(const std::vector<std::vector<std::optional<std::string_view>>>& columns,
                      std::string_view sep, std::string_view na_rep);

// A 16-byte secret key of `siphash24`.
using HashKey = std::array<std::uint8_t, 16>;

// SipHash-2-4 of `data` under `key`, its 64-bit output: the key's two halves and the message's
// 8-byte words are read little-endian, whatever the byte order of the machine.
std::uint64_t siphash24(std::string_view data, const HashKey& key);

// out[i] = siphash24(texts[i], key) for i < count.
void keyed_hashes(const std::string_view* texts, std::size_t count, const HashKey& key,
                  std::uint64_t* out);

// The same over a vector, one hash per text in order.
std::vector<std::uint64_t> keyed_hashes(const std::vector<std::string_view>& texts,
                                        const HashKey& key);

}  // namespace vantelo::strings
