// Kernels of what a table's rows hold together: the rows in which two indicator columns are
// both set (from which groups of columns with exactly one set in every row are found), and the
// sums among number columns, found as candidates on a few probe rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantelo::row_rules {

// counts[i * columns + j] = the number of rows set in both indicator column i and column j, for
// i, j < columns; the diagonal holds the rows set in each column. Column i is `bytes` bytes of
// bits at bits + i * bytes, one bit per row (as numpy's packbits writes rows: any order, as long
// as every column uses the same), padding bits 0. The count of a pair is the population count of
// the two columns' bits and-ed together, a pass over bytes * columns * (columns + 1) / 2 bytes.
void set_pair_counts(const std::uint8_t* bits, std::size_t columns, std::size_t bytes,
                     std::int64_t* counts);

// A candidate sum among number columns: up to four signed column numbers, +(j + 1) or -(j + 1)
// for column j, whose signed values add up to 0 in every probe row (x_t - x_a - x_b = 0 is a
// total t of the parts a and b), sorted by column, the first positive, unused entries 0.
using Relation = std::array<std::int64_t, 4>;

// The most columns that a probe key may match before the key is taken for one that tells
// nothing (columns that agree on every probe row: copies, or rows of zeros).
constexpr std::size_t kMaxBucket = 16;

// The relations of three or four number columns that hold in every probe row: a column equal to
// the sum of two others (x_t = x_a + x_b), or to the sum of three (x_t = x_a + x_b + x_c), or two
// columns adding up to two others (x_t + x_c = x_a + x_b, so x_t = x_a + x_b - x_c); other
// differences are the same relations read from another column.
//
// `probe` holds `rows` values of each of `columns` columns, column after column (column j at
// probe + j * rows); `decimals[j]` is the decimals column j shows (0 to 6; any other value,
// such as -1 for many decimals, counts as 6). Values are compared on a grid: a column equals the
// sum of two others when they agree in every probe row once written with its own decimals (the
// sum rounded to them, so that a total rounded to fewer decimals than its parts is found); sums
// of three columns, and the pairs of two, are compared with the most decimals any column shows.
// A column with a value that is not finite, or beyond 2^52 units of the grid, takes part in no
// relation. A key that more than kMaxBucket columns or pairs share is passed over.
//
// The cost grows with the square of the columns: the sums of all pairs are hashed once, then
// each column's and each pair's difference and sum are looked up, each a pass over the probe
// rows. At most `max_candidates` relations are returned, each once, in the order found.
std::vector<Relation> sum_candidates(const double* probe, std::size_t columns, std::size_t rows,
                                     const std::int64_t* decimals, std::size_t max_candidates);

}  // namespace vantelo::row_rules
