// Window index of sequence tables: which rows of each entity make up its training windows.
//
// Rows are addressed in a grouped layout: entity e owns the rows offsets[e] .. offsets[e] +
// lengths[e] - 1, in their input order. Every entity gets `windows` windows of `window_length`
// rows (L). A window of an entity of n >= L rows is the L rows starting at its draw (0 .. n - L;
// 0 for the first rows); a window of an entity of n < L rows is the entity whole followed by
// L - n pad rows. The draws are made by the caller, so that the random state stays its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantelo::windows {

struct WindowIndex {
    // Grouped-layout row of each window row, entity by entity and window by window; -1 marks a
    // pad row. Size: entities * windows * L.
    std::vector<std::int64_t> positions;
    // Step of each window row within its window: 0 .. L - 1, once per window.
    std::vector<std::int64_t> steps;
    // Per fill column (outer) and entity (inner): the grouped-layout row of the entity's first
    // present value of that column, -1 when the column is missing throughout the entity.
    std::vector<std::int64_t> fill_rows;
};

// The window index of `entities` entities.
//
//   offsets, lengths: `entities` values each; lengths at least 1.
//   draws: `entities * windows` start offsets, entity by entity (draws[e * windows + w]); read
//       only for entities longer than L; nullptr means 0 everywhere.
//   missing: `columns` masks of `rows` flags each, column by column (missing[c * rows + r] is
//       true when row r of fill column c is missing); rows = the size of the grouped layout.
//
// Throws std::invalid_argument for a window length below 1, a negative window count, a length
// below 1, an entity reaching outside the layout, or a draw outside 0 .. n - L; and
// std::length_error, before reading a draw or allocating, when entities * windows * L does not
// fit in a std::size_t (or a vector's largest size).
WindowIndex window_index(const std::int64_t* offsets, const std::int64_t* lengths,
                         std::size_t entities, std::int64_t window_length, std::int64_t windows,
                         const std::int64_t* draws, const bool* missing, std::size_t columns,
                         std::size_t rows);

}  // namespace vantelo::windows
