// Sequence kernels of the difference transformer: the texts of category transitions and the
// outer join of category paths.
//
// Categories reach these kernels as integer codes chosen by the caller: a code indexes the
// caller's table of category texts (transitions) or orders the join keys (paths), and -1 marks a
// missing category. Points of a path are whole numbers (row numbers, the filler -1 included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::sequences {

// The transition texts of `count` rows: row i goes from category earlier[i] to later[i], both
// indexes into `category_texts` (the written form of each category). Each distinct pair is
// written once, as "(" + earlier text + ", " + later text + ")", in the order in which pairs
// first occur; pair_of_row[i] is the position of row i's pair in `texts` and first_row[p] the
// first row of pair p.
struct TransitionTexts {
    std::vector<std::int64_t> pair_of_row;
    std::vector<std::int64_t> first_row;
    std::vector<std::string> texts;
};

// Throws std::invalid_argument for a code outside [0, category_texts.size()).
TransitionTexts transition_texts(const std::int64_t* earlier, const std::int64_t* later,
                                 std::size_t count,
                                 const std::vector<std::string_view>& category_texts);

// A frame of paths as views: path p has the join key key[p] (-1: missing) and the points
// points[offsets[p]] .. points[offsets[p + 1] - 1]; offsets has size + 1 entries, starting at 0.
struct PathsView {
    const std::int64_t* key = nullptr;
    const std::int64_t* offsets = nullptr;
    const std::int64_t* points = nullptr;
    std::size_t size = 0;
};

// Throws std::invalid_argument unless offsets start at 0 and never decrease.
void check_paths(const PathsView& paths, std::size_t points_size);

// Rows of a join: the left and right path of each row (-1 where that side found no partner),
// the row's position among all rows of the join before rows holding a point twice are left out,
// and the row's points (the left path's points, or the filler, followed by the right path's
// points, or the filler).
struct JoinedPaths {
    std::vector<std::int64_t> position;
    std::vector<std::int64_t> left_row;
    std::vector<std::int64_t> right_row;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int64_t> points;

    std::size_t size() const { return left_row.size(); }
};

// The full outer join of `left` and `right` on key: for every key, in ascending key order, each
// left path with that key paired with each right path with that key (left-major, both in their
// own order); a key held by one side only gives that side's paths unpaired. Missing keys never
// match: paths with a missing key follow all others unpaired, the left ones first. Rows whose
// points hold one value twice (a cycle, or the filler twice) are left out. Paths are grouped
// in a table of one slot per key up to the largest; throws std::length_error when that table
// cannot be sized (a key near INT64_MAX).
JoinedPaths join_paths(const PathsView& left, const PathsView& right, std::int64_t filler);

// What the longest-paths step needs of the same join, without forming every row: the number of
// rows kept, their largest number of points (0 when none is kept), and the first `limit` kept
// rows, in join order, that have that many points.
struct JoinSummary {
    std::int64_t rows = 0;
    std::int64_t max_length = 0;
    JoinedPaths longest;
};

JoinSummary join_paths_longest(const PathsView& left, const PathsView& right,
                               std::int64_t filler, std::size_t limit);

}  // namespace vantelo::sequences
