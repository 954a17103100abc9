/*
 * Checks how window_index turns per-entity row ranges into flat lists of row positions, steps and
 * fill rows, and which inputs it rejects. Two helpers turn the expected exception type into a
 * bool, so bad arguments and oversized results are told apart. The valid cases share one
 * three-entity layout over nine rows, and most of the rejected ones alter a single argument of it.
 */
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "vantelo/windows.hpp"

namespace vantelo::tests {

namespace {

using Vec = std::vector<std::int64_t>;

// Whether the arguments are rejected as invalid. Only std::invalid_argument counts; a
// std::length_error is not derived from it and would escape. A null draws means no draws are
// passed, and lengths needs one entry per offset because the entity count comes from offsets.
bool refused(const Vec& offsets, const Vec& lengths, std::int64_t window_length,
             std::int64_t windows, const Vec* draws, std::size_t rows) {
    try {
        windows::window_index(offsets.data(), lengths.data(), offsets.size(), window_length,
                              windows, draws ? draws->data() : nullptr, nullptr, 0, rows);
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

// Whether the index of one entity of one row is refused as too large, draws or none.
bool too_large(std::int64_t window_length, std::int64_t windows, bool with_draws) {
    const Vec offsets{0};
    const Vec lengths{1};
    // Holds one draw even when windows is huge, so the size has to be refused before the draws are
    // walked, or reading would run past this vector.
    const Vec draws{0};
    try {
        windows::window_index(offsets.data(), lengths.data(), 1, window_length, windows,
                              with_draws ? draws.data() : nullptr, nullptr, 0, 1);
    } catch (const std::length_error&) {
        return true;
    }
    return false;
}

}  // namespace

void test_windows() {
    // Entities of 2, 4 and 3 rows, windows of 3 rows from the first row.
    const Vec offsets{0, 2, 6};
    // The entities cover rows 0-1, 2-5 and 6-8, nine in total, which is the row count passed
    // below.
    const Vec lengths{2, 4, 3};
    {
        const auto index = windows::window_index(offsets.data(), lengths.data(), 3, 3, 1,
                                                 nullptr, nullptr, 0, 9);
        expect(index.positions == Vec({0, 1, -1, 2, 3, 4, 6, 7, 8}),
               "windows: a short entity is padded, a long one cut to its first rows");
        // Steps keep counting through padding: the first entity's third slot has position -1 but
        // still step 2.
        expect(index.steps == Vec({0, 1, 2, 0, 1, 2, 0, 1, 2}), "windows: steps restart");
        expect(index.fill_rows.empty(), "windows: no fill columns, no fill rows");
    }
    {
        // Two windows each; the long entity drawn at 1 then at its last start (4 - 3).
        const Vec draws{0, 0, 1, 1, 0, 0};
        // Draws are grouped by entity, so entries 2 and 3 belong to the long one. A draw is
        // relative to the entity's offset: 2 + 1 starts at row 3 and covers 3, 4, 5.
        const auto index = windows::window_index(offsets.data(), lengths.data(), 3, 3, 2,
                                                 draws.data(), nullptr, 0, 9);
        expect(index.positions ==
                   Vec({0, 1, -1, 0, 1, -1, 3, 4, 5, 3, 4, 5, 6, 7, 8, 6, 7, 8}),
               "windows: a draw of n - L ends the window on the entity's last row");
    }
    {
        // Fill rows: the first present row of each entity, -1 when missing throughout.
        const bool missing[9] = {true, false, true, true, true, true, false, true, false};
        // The flags are indexed by absolute row, and so are the results: rows 0-1 give 1, rows 2-5
        // are all missing and give -1, rows 6-8 give 6.
        const auto index = windows::window_index(offsets.data(), lengths.data(), 3, 3, 1,
                                                 nullptr, missing, 1, 9);
        expect(index.fill_rows == Vec({1, -1, 6}), "windows: first present row per entity");
    }
    {
        const auto index = windows::window_index(offsets.data(), lengths.data(), 3, 3, 0,
                                                 nullptr, nullptr, 0, 9);
        expect(index.positions.empty() && index.steps.empty(), "windows: no windows, no rows");
    }
    // The 2 is the long entity's first draw, where the largest allowed is 4 - 3 = 1. It would
    // cover rows 4, 5, 6, and row 6 belongs to the next entity.
    const Vec out_of_range{0, 0, 2, 0, 0, 0};
    expect(refused(offsets, lengths, 3, 2, &out_of_range, 9), "windows: a draw beyond n - L");
    expect(refused(offsets, lengths, 0, 1, nullptr, 9), "windows: a window length of 0");
    expect(refused(offsets, lengths, 3, -1, nullptr, 9), "windows: a negative window count");
    // The last entity ends at 6 + 3 = 9, one past the 8 rows declared.
    expect(refused(offsets, lengths, 3, 1, nullptr, 8), "windows: an entity outside the rows");
    expect(refused({0}, {0}, 3, 1, nullptr, 0), "windows: an entity without rows");
    // 2^32 * 2^32 wraps to 0 in 64 bits: refused, not sized to nothing and written past.
    expect(too_large(std::int64_t{1} << 32, std::int64_t{1} << 32, false),
           "windows: a size product that wraps");
    // The low 64 bits of this product are 1, so a wrapped size would look small and valid rather
    // than empty.
    expect(too_large(INT64_MAX, INT64_MAX, true), "windows: a size product that wraps, with draws");
    // Nothing wraps here, as 2^62 fits in 64 bits, but that many 8-byte elements would take 2^65
    // bytes. A check for multiplication overflow alone would let it through.
    expect(too_large(std::int64_t{1} << 62, 1, false), "windows: beyond a vector's size");
}

}  // namespace vantelo::tests
