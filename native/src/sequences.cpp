/*
 * Names the pairs of categories that occur in rows, and joins two lists of paths by key. The join
 * keeps unpaired paths too, filled with a filler point, and drops each row whose points would
 * repeat. A `Joiner` flags every path once and groups the paths by key, then a matcher per key
 * group tells which pairs share a point. Rows can be counted without being formed, so the longest
 * ones are found by counting first and then forming only the rows of that length. Both walks must
 * therefore keep exactly the same rows.
 */
#include "vantelo/sequences.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantelo::sequences {

namespace {

using Index = std::int64_t;

// Dense pair tables up to this many cells (8 MB); beyond it a hash map.
constexpr std::size_t kDensePairCells = std::size_t{1} << 20;

// A group with more left paths than this indexes its right paths by point instead of testing
// every pair against the left path's points.
constexpr std::size_t kIndexedLeftPaths = 16;

}  // namespace

// Numbers the distinct pairs in the order they first occur, and writes one text for each. With
// earlier codes 0, 2, 0 and later codes 1, 0, 1 the rows get pairs 0, 1, 0, and the first rows are
// 0 and 1.
TransitionTexts transition_texts(const std::int64_t* earlier, const std::int64_t* later,
                                 std::size_t count,
                                 const std::vector<std::string_view>& category_texts) {
    const auto categories = static_cast<std::int64_t>(category_texts.size());
    // Every code is tested before any work, because the code below uses them as indices without
    // looking again.
    for (std::size_t i = 0; i < count; ++i) {
        if (earlier[i] < 0 || earlier[i] >= categories || later[i] < 0 ||
            later[i] >= categories) {
            throw std::invalid_argument("transition codes must index the category texts, row " +
                                        std::to_string(i) + " holds " +
                                        std::to_string(earlier[i]) + " and " +
                                        std::to_string(later[i]));
        }
    }
    TransitionTexts result;
    result.pair_of_row.resize(count);
    auto add_pair = [&](std::int64_t a, std::int64_t b, std::size_t row) {
        result.first_row.push_back(static_cast<std::int64_t>(row));
        const std::string_view first = category_texts[static_cast<std::size_t>(a)];
        const std::string_view second = category_texts[static_cast<std::size_t>(b)];
        std::string text;
        // The 4 extra characters are the two brackets, the comma and the space.
        text.reserve(first.size() + second.size() + 4);
        text += '(';
        text += first;
        text += ", ";
        text += second;
        text += ')';
        result.texts.push_back(std::move(text));
        return static_cast<std::int64_t>(result.texts.size() - 1);
    };
    const auto k = static_cast<std::size_t>(categories);
    // Dividing instead of multiplying keeps the test itself from overflowing. Up to 1024
    // categories fit the dense table, as 1024 * 1024 is exactly the limit. Without categories
    // there can be no rows here, and the other branch then does nothing.
    if (k != 0 && k <= kDensePairCells / k) {
        std::vector<std::int64_t> table(k * k, -1);
        for (std::size_t i = 0; i < count; ++i) {
            std::int64_t& cell = table[static_cast<std::size_t>(earlier[i]) * k +
                                       static_cast<std::size_t>(later[i])];
            if (cell < 0) {
                cell = add_pair(earlier[i], later[i], i);
            }
            result.pair_of_row[i] = cell;
        }
    } else {
        std::unordered_map<std::uint64_t, std::int64_t> table;
        for (std::size_t i = 0; i < count; ++i) {
            // Distinct for each pair, since the later code is below k.
            const std::uint64_t key = static_cast<std::uint64_t>(earlier[i]) * k +
                                      static_cast<std::uint64_t>(later[i]);
            auto found = table.find(key);
            if (found == table.end()) {
                found = table.emplace(key, add_pair(earlier[i], later[i], i)).first;
            }
            result.pair_of_row[i] = found->second;
        }
    }
    return result;
}

// Makes sure that each path's range lies within the points: offsets that start at 0, never
// decrease and end at the number of points cannot point outside. There must be one more offset
// than paths, so an empty list still needs its single 0. The joins below use the offsets without
// testing them.
void check_paths(const PathsView& paths, std::size_t points_size) {
    if (paths.offsets == nullptr || paths.offsets[0] != 0) {
        throw std::invalid_argument("path offsets must start at 0");
    }
    for (std::size_t p = 0; p < paths.size; ++p) {
        if (paths.offsets[p + 1] < paths.offsets[p]) {
            throw std::invalid_argument("path offsets must not decrease");
        }
    }
    if (static_cast<std::size_t>(paths.offsets[paths.size]) != points_size) {
        throw std::invalid_argument("path offsets must end at the number of points");
    }
}

namespace {

bool has_duplicate(const std::int64_t* begin, const std::int64_t* end,
                   std::vector<std::int64_t>& scratch) {
    const auto n = end - begin;
    if (n < 2) {
        return false;
    }
    // Up to 8 points take at most 28 comparisons and need no copy. Longer paths are sorted in
    // `scratch`, whose storage is reused between calls, so the path itself keeps its order.
    if (n <= 8) {
        for (auto a = begin; a != end; ++a) {
            for (auto b = a + 1; b != end; ++b) {
                if (*a == *b) {
                    return true;
                }
            }
        }
        return false;
    }
    scratch.assign(begin, end);
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

// One side of a join: the paths, which of them repeat a point (such a path is in no kept row)
// and which hold the filler (such a path is kept unpaired only if it does not).
struct Side {
    // Only a reference: the view and its arrays must outlive the side.
    const PathsView& view;
    std::vector<char> repeats;
    std::vector<char> holds_filler;

    Side(const PathsView& paths, std::int64_t filler) : view(paths) {
        repeats.resize(paths.size);
        holds_filler.resize(paths.size);
        std::vector<std::int64_t> scratch;
        for (std::size_t p = 0; p < paths.size; ++p) {
            repeats[p] = has_duplicate(begin(p), end(p), scratch);
            holds_filler[p] = std::find(begin(p), end(p), filler) != end(p);
        }
    }

    const std::int64_t* begin(std::size_t p) const { return view.points + view.offsets[p]; }
    const std::int64_t* end(std::size_t p) const { return view.points + view.offsets[p + 1]; }
    Index length(std::size_t p) const { return view.offsets[p + 1] - view.offsets[p]; }
    // An unpaired path gets the filler as one more point, so a path that already holds the filler
    // would repeat it.
    bool kept_unpaired(std::size_t p) const { return !repeats[p] && !holds_filler[p]; }
};

// Path numbers by key, ascending within each group. Paths with a negative key are kept apart and
// pair with nothing, not even with each other.
struct Grouping {
    std::vector<std::vector<Index>> by_key;
    std::vector<Index> missing;
};

// `keys` must be greater than the largest key, as `key_count` ensures.
Grouping group_by_key(const PathsView& paths, std::size_t keys) {
    Grouping grouping;
    grouping.by_key.resize(keys);
    for (std::size_t p = 0; p < paths.size; ++p) {
        const std::int64_t key = paths.key[p];
        if (key < 0) {
            grouping.missing.push_back(static_cast<Index>(p));
        } else {
            grouping.by_key[static_cast<std::size_t>(key)].push_back(static_cast<Index>(p));
        }
    }
    return grouping;
}

// Tells, for one left path at a time, which right paths of a key group share a point with it.
class GroupMatcher {
   public:
    // An indexed matcher sorts all points of the group's right paths once, each with its path's
    // position in `rows`, so that a left path looks up only its own points. Otherwise nothing is
    // prepared here. Both arguments are held by reference and must outlive the matcher.
    GroupMatcher(const Side& right, const std::vector<Index>& rows, bool indexed)
        : right_(right), rows_(rows), indexed_(indexed) {
        if (indexed_) {
            for (std::size_t pos = 0; pos < rows_.size(); ++pos) {
                const auto r = static_cast<std::size_t>(rows_[pos]);
                for (auto point = right_.begin(r); point != right_.end(r); ++point) {
                    entries_.emplace_back(*point, static_cast<Index>(pos));
                }
            }
            std::sort(entries_.begin(), entries_.end());
            mark_.assign(rows_.size(), 0);
        }
    }

    // Make `shares` answer for the left path given by its points.
    void prepare(const std::int64_t* begin, const std::int64_t* end) {
        shared_clean_ = 0;
        if (!indexed_) {
            left_points_.assign(begin, end);
            std::sort(left_points_.begin(), left_points_.end());
            return;
        }
        // A new stamp makes all earlier marks stale at once, without clearing them for each left
        // path. Marks start at 0 and the first stamp is 1, so nothing counts as marked beforehand.
        ++stamp_;
        for (auto point = begin; point != end; ++point) {
            // Only the points are compared, so the 0 in the searched pair has no effect and the
            // range covers every right path through this point.
            auto range = std::equal_range(
                entries_.begin(), entries_.end(), std::make_pair(*point, Index{0}),
                [](const std::pair<std::int64_t, Index>& a,
                   const std::pair<std::int64_t, Index>& b) { return a.first < b.first; });
            for (auto entry = range.first; entry != range.second; ++entry) {
                const auto pos = static_cast<std::size_t>(entry->second);
                // A right path that shares several points is counted once. Those that repeat a
                // point are not counted, because `count` subtracts this number from a total that
                // leaves them out as well.
                if (mark_[pos] != stamp_) {
                    mark_[pos] = stamp_;
                    if (!right_.repeats[static_cast<std::size_t>(rows_[pos])]) {
                        ++shared_clean_;
                    }
                }
            }
        }
    }

    // Answers for the left path last given to `prepare`. `pos` is a position in the group, not a
    // path number. The filler has no special role here: if both paths hold it, they share a point.
    bool shares(std::size_t pos) const {
        if (indexed_) {
            return mark_[pos] == stamp_;
        }
        const auto r = static_cast<std::size_t>(rows_[pos]);
        for (auto point = right_.begin(r); point != right_.end(r); ++point) {
            if (std::binary_search(left_points_.begin(), left_points_.end(), *point)) {
                return true;
            }
        }
        return false;
    }

    bool indexed() const { return indexed_; }
    // Right paths without a repeated point that share a point with the prepared left path
    // (indexed groups only).
    Index shared_clean() const { return shared_clean_; }

   private:
    const Side& right_;
    const std::vector<Index>& rows_;
    bool indexed_;
    std::vector<std::pair<std::int64_t, Index>> entries_;
    std::vector<std::uint32_t> mark_;
    std::uint32_t stamp_ = 0;
    Index shared_clean_ = 0;
    std::vector<std::int64_t> left_points_;
};

// One more than the largest key on either side, or 0 if every key is negative. Keys 0, 4 and -1 on
// the left and 2 on the right give 5.
std::size_t key_count(const PathsView& left, const PathsView& right) {
    std::int64_t largest = -1;
    for (std::size_t p = 0; p < left.size; ++p) {
        largest = std::max(largest, left.key[p]);
    }
    for (std::size_t p = 0; p < right.size; ++p) {
        largest = std::max(largest, right.key[p]);
    }
    // One slot per key up to the largest: INT64_MAX + 1 would wrap.
    if (largest >= 0 &&
        static_cast<std::uint64_t>(largest) >= std::vector<std::vector<Index>>().max_size()) {
        throw std::length_error("a join over key codes up to " + std::to_string(largest) +
                                " does not fit in memory");
    }
    return static_cast<std::size_t>(largest + 1);
}

// Holds what both walks over the join need. The two groupings get the same number of keys, so one
// key index is valid for both. The sides refer to the caller's views, which must outlive the
// joiner.
class Joiner {
   public:
    Joiner(const PathsView& left, const PathsView& right, std::int64_t filler)
        : left_(left, filler), right_(right, filler), filler_(filler) {
        const std::size_t keys = key_count(left, right);
        left_groups_ = group_by_key(left, keys);
        right_groups_ = group_by_key(right, keys);
    }

    // Number of kept rows and their largest length, without forming them.
    std::pair<Index, Index> count() const {
        Index rows = 0;
        Index longest = 0;
        auto unpaired = [&](const Side& side, const std::vector<Index>& paths) {
            for (const Index p : paths) {
                if (side.kept_unpaired(static_cast<std::size_t>(p))) {
                    ++rows;
                    // The 1 is the filler that stands for the absent side.
                    longest = std::max(longest, side.length(static_cast<std::size_t>(p)) + 1);
                }
            }
        };
        for (std::size_t key = 0; key < left_groups_.by_key.size(); ++key) {
            const auto& lk = left_groups_.by_key[key];
            const auto& rk = right_groups_.by_key[key];
            // With one group empty, its call does nothing and the other's paths stay unpaired.
            if (lk.empty() || rk.empty()) {
                unpaired(left_, lk);
                unpaired(right_, rk);
                continue;
            }
            GroupMatcher matcher(right_, rk, lk.size() > kIndexedLeftPaths);
            // Right paths without a repeated point, longest first.
            std::vector<std::size_t> by_length;
            for (std::size_t pos = 0; pos < rk.size(); ++pos) {
                if (!right_.repeats[static_cast<std::size_t>(rk[pos])]) {
                    by_length.push_back(pos);
                }
            }
            // With the longest first, the first path that shares no point gives the greatest
            // length for a left path, and the search can stop there.
            std::stable_sort(by_length.begin(), by_length.end(),
                             [&](std::size_t a, std::size_t b) {
                                 return right_.length(static_cast<std::size_t>(rk[a])) >
                                        right_.length(static_cast<std::size_t>(rk[b]));
                             });
            const auto clean = static_cast<Index>(by_length.size());
            for (const Index l : lk) {
                const auto lp = static_cast<std::size_t>(l);
                if (left_.repeats[lp]) {
                    continue;
                }
                matcher.prepare(left_.begin(lp), left_.end(lp));
                if (matcher.indexed()) {
                    // The rows follow from a subtraction, without testing pairs: of 5 right paths
                    // without a repeat, 2 that share a point leave 3. If none is left, the search
                    // for the longest is skipped.
                    const Index kept = clean - matcher.shared_clean();
                    rows += kept;
                    if (kept > 0) {
                        for (const std::size_t pos : by_length) {
                            if (!matcher.shares(pos)) {
                                longest = std::max(
                                    longest, left_.length(lp) +
                                                 right_.length(static_cast<std::size_t>(rk[pos])));
                                break;
                            }
                        }
                    }
                    continue;
                }
                for (const std::size_t pos : by_length) {
                    if (!matcher.shares(pos)) {
                        ++rows;
                        longest = std::max(longest, left_.length(lp) + right_.length(static_cast<
                                                                           std::size_t>(rk[pos])));
                    }
                }
            }
        }
        unpaired(left_, left_groups_.missing);
        unpaired(right_, right_groups_.missing);
        return {rows, longest};
    }

    // Kept rows in join order; with `target` > 0 only those of that length. Stops after `limit`.
    JoinedPaths rows(Index target, std::size_t limit) const {
        JoinedPaths out;
        auto full = [&]() { return out.size() >= limit; };
        Index position = 0;  // of the next row of the join, kept or not
        // Appends one row at the current `position`, with the left points before the right ones. A
        // side given as -1 adds the filler alone, and its row number stays -1.
        auto emit = [&](Index l, Index r) {
            out.position.push_back(position);
            out.left_row.push_back(l);
            out.right_row.push_back(r);
            if (l < 0) {
                out.points.push_back(filler_);
            } else {
                out.points.insert(out.points.end(), left_.begin(static_cast<std::size_t>(l)),
                                  left_.end(static_cast<std::size_t>(l)));
            }
            if (r < 0) {
                out.points.push_back(filler_);
            } else {
                out.points.insert(out.points.end(), right_.begin(static_cast<std::size_t>(r)),
                                  right_.end(static_cast<std::size_t>(r)));
            }
            out.offsets.push_back(static_cast<std::int64_t>(out.points.size()));
        };
        auto unpaired = [&](const Side& side, const std::vector<Index>& paths, bool on_left) {
            for (const Index p : paths) {
                if (full()) {
                    return;
                }
                const auto pp = static_cast<std::size_t>(p);
                if (side.kept_unpaired(pp) && (target <= 0 || side.length(pp) + 1 == target)) {
                    if (on_left) {
                        emit(p, -1);
                    } else {
                        emit(-1, p);
                    }
                }
                // Paths that are dropped move the position too, since it numbers the rows of the
                // whole join.
                ++position;
            }
        };
        for (std::size_t key = 0; key < left_groups_.by_key.size() && !full(); ++key) {
            const auto& lk = left_groups_.by_key[key];
            const auto& rk = right_groups_.by_key[key];
            if (lk.empty() || rk.empty()) {
                unpaired(left_, lk, true);
                unpaired(right_, rk, false);
                continue;
            }
            GroupMatcher matcher(right_, rk, lk.size() > kIndexedLeftPaths);
            const auto group_width = static_cast<Index>(rk.size());
            for (const Index l : lk) {
                const auto lp = static_cast<std::size_t>(l);
                // Reserves the positions of all pairs of this left path before any are skipped.
                // With 3 right paths and position 10, its pairs are 10, 11 and 12, and the next
                // left path starts at 13 even if this one is dropped.
                const Index row_start = position;
                position += group_width;
                if (left_.repeats[lp]) {
                    continue;
                }
                matcher.prepare(left_.begin(lp), left_.end(lp));
                for (std::size_t pos = 0; pos < rk.size(); ++pos) {
                    const auto rp = static_cast<std::size_t>(rk[pos]);
                    // The flag and the length are tested first, as looking for shared points costs
                    // more.
                    if (right_.repeats[rp] ||
                        (target > 0 && left_.length(lp) + right_.length(rp) != target) ||
                        matcher.shares(pos)) {
                        continue;
                    }
                    // `emit` reads the shared position, so it is set to this pair's for the call
                    // and then put back.
                    const Index after = position;
                    position = row_start + static_cast<Index>(pos);
                    emit(l, rk[pos]);
                    position = after;
                    if (full()) {
                        return out;
                    }
                }
            }
        }
        unpaired(left_, left_groups_.missing, true);
        unpaired(right_, right_groups_.missing, false);
        return out;
    }

   private:
    Side left_;
    Side right_;
    std::int64_t filler_;
    Grouping left_groups_;
    Grouping right_groups_;
};

}  // namespace

// A target of 0 accepts every length, and -1 turns into the largest size, so no limit applies.
JoinedPaths join_paths(const PathsView& left, const PathsView& right, std::int64_t filler) {
    return Joiner(left, right, filler).rows(0, static_cast<std::size_t>(-1));
}

// Counts first, then walks the join again for the rows of the greatest length, at most `limit` of
// them; with a limit of 0 only the counts are filled. If the greatest length is 0, the target of 0
// accepts every length, which is still right because all kept rows are then empty.
JoinSummary join_paths_longest(const PathsView& left, const PathsView& right,
                               std::int64_t filler, std::size_t limit) {
    const Joiner joiner(left, right, filler);
    JoinSummary summary;
    std::tie(summary.rows, summary.max_length) = joiner.count();
    if (summary.rows > 0 && limit > 0) {
        summary.longest = joiner.rows(summary.max_length, limit);
    }
    return summary;
}

}  // namespace vantelo::sequences
