/*
 * Computes which rows make up fixed-length windows over entities, each entity being a contiguous
 * run of rows. Sizes, ranges and draws are checked first, so bad input throws before the result is
 * allocated or written. Then one pass writes a row position and a step number for each slot of
 * each window, and a second pass finds, per column and entity, the first row that is not missing.
 */
#include "vantelo/windows.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vantelo::windows {

// draws holds one start per window, entity after entity, and may be null, in which case windows
// start at the entity's first row. missing holds the flags column after column, rows entries each.
WindowIndex window_index(const std::int64_t* offsets, const std::int64_t* lengths,
                         std::size_t entities, std::int64_t window_length, std::int64_t windows,
                         const std::int64_t* draws, const bool* missing, std::size_t columns,
                         std::size_t rows) {
    if (window_length < 1) {
        throw std::invalid_argument("the window length must be at least 1, got " +
                                    std::to_string(window_length));
    }
    // Checked before the casts to unsigned below, which would turn a negative count into a huge
    // one.
    if (windows < 0) {
        throw std::invalid_argument("the number of windows must not be negative, got " +
                                    std::to_string(windows));
    }
    // The index holds entities * windows * L rows; a product that wraps would size the
    // buffers far below what the loops write.
    std::size_t per_entity = 0;
    std::size_t size = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(windows),
                               static_cast<std::size_t>(window_length), &per_entity) ||
        __builtin_mul_overflow(entities, per_entity, &size) ||
        size > std::vector<std::int64_t>().max_size()) {
        throw std::length_error("the window index of " + std::to_string(entities) +
                                " entities with " + std::to_string(windows) + " windows of " +
                                std::to_string(window_length) +
                                " rows each does not fit in memory");
    }
    const auto total_rows = static_cast<std::int64_t>(rows);
    for (std::size_t e = 0; e < entities; ++e) {
        if (lengths[e] < 1) {
            throw std::invalid_argument("entity " + std::to_string(e) +
                                        " has no rows; every entity has at least one");
        }
        // Written as a subtraction so that offset plus length cannot overflow; the length is known
        // to be at least 1 here. With 10 rows and length 4, offset 6 passes and 7 is refused.
        if (offsets[e] < 0 || offsets[e] > total_rows - lengths[e]) {
            throw std::invalid_argument("entity " + std::to_string(e) +
                                        " reaches outside the rows given");
        }
        // Draws count only for entities longer than the window; for others they are neither
        // checked nor used. Length 5 and window 3 allow starts 0 to 2.
        if (draws != nullptr && lengths[e] > window_length) {
            const std::int64_t last = lengths[e] - window_length;
            for (std::int64_t w = 0; w < windows; ++w) {
                const std::int64_t draw = draws[e * static_cast<std::size_t>(windows) + w];
                if (draw < 0 || draw > last) {
                    throw std::invalid_argument(
                        "the draw " + std::to_string(draw) + " of entity " + std::to_string(e) +
                        " is outside 0 .. " + std::to_string(last));
                }
            }
        }
    }

    WindowIndex index;
    index.positions.resize(size);
    index.steps.resize(size);
    std::size_t at = 0;
    for (std::size_t e = 0; e < entities; ++e) {
        const std::int64_t n = lengths[e];
        for (std::int64_t w = 0; w < windows; ++w) {
            std::int64_t start = offsets[e];
            std::int64_t taken = n;
            if (n >= window_length) {
                taken = window_length;
                if (draws != nullptr && n > window_length) {
                    start += draws[e * static_cast<std::size_t>(windows) + w];
                }
            }
            // Slots past the entity's end get position -1 while the steps go on: offset 10, length
            // 2 and window 4 give 10, 11, -1, -1 with steps 0 to 3.
            for (std::int64_t s = 0; s < window_length; ++s, ++at) {
                index.positions[at] = s < taken ? start + s : -1;
                index.steps[at] = s;
            }
        }
    }

    // A column that is missing throughout an entity keeps -1. Other entries are row numbers in the
    // whole table, not relative to the entity.
    index.fill_rows.assign(columns * entities, -1);
    for (std::size_t c = 0; c < columns; ++c) {
        const bool* column = missing + c * rows;
        for (std::size_t e = 0; e < entities; ++e) {
            const std::int64_t end = offsets[e] + lengths[e];
            for (std::int64_t r = offsets[e]; r < end; ++r) {
                if (!column[r]) {
                    index.fill_rows[c * entities + e] = r;
                    break;
                }
            }
        }
    }
    return index;
}

}  // namespace vantelo::windows
