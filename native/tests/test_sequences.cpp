/*
 * Checks the numbering of transition pairs and the joining of paths by key. Paths collects keys,
 * offsets and points and lends them to the kernel as a view; lists turns the joined rows back into
 * nested vectors that can be compared. Small hand-made cases settle the row order, the place of
 * the filler and the treatment of missing keys. Pseudo-random cases then hold join_paths and
 * join_paths_longest against reference_join, so a change to the order or the filter of the join
 * has to be made there as well.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "vantelo/sequences.hpp"

namespace vantelo::tests {

namespace {

using sequences::JoinedPaths;
using sequences::PathsView;

// Paths of one point each, points 0 .. n-1, as owned arrays.
struct Paths {
    std::vector<std::int64_t> key;
    // Path i takes the points from offsets[i] up to offsets[i + 1], so offsets has one entry more
    // than key and starts with 0 even when there are no paths.
    std::vector<std::int64_t> offsets{0};
    std::vector<std::int64_t> points;

    void add(std::int64_t k, std::vector<std::int64_t> path) {
        key.push_back(k);
        points.insert(points.end(), path.begin(), path.end());
        offsets.push_back(static_cast<std::int64_t>(points.size()));
    }
    // The view borrows the three arrays. It holds until the next add, which may move them, and no
    // longer than this object lives.
    PathsView view() const { return {key.data(), offsets.data(), points.data(), key.size()}; }
};

// Cuts the flat points back into rows. The last row reads offsets[i + 1] too, so the join must
// supply size() + 1 offsets.
std::vector<std::vector<std::int64_t>> lists(const JoinedPaths& joined) {
    std::vector<std::vector<std::int64_t>> out;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        out.emplace_back(joined.points.begin() + joined.offsets[i],
                         joined.points.begin() + joined.offsets[i + 1]);
    }
    return out;
}

// The join of every pair, written plainly: the reference for the kernel's grouping and
// counting.
std::vector<std::vector<std::int64_t>> reference_join(const Paths& l, const Paths& r,
                                                      std::int64_t filler,
                                                      std::vector<std::int64_t>* positions) {
    std::int64_t position = 0;
    std::int64_t keys = 0;
    // One past the largest key. A missing key of -1 gives 0 here and changes nothing, so with no
    // real key on either side the loop over k does not run.
    for (auto k : l.key) keys = std::max(keys, k + 1);
    for (auto k : r.key) keys = std::max(keys, k + 1);
    auto points = [](const Paths& p, std::size_t i) {
        return std::vector<std::int64_t>(p.points.begin() + p.offsets[i],
                                         p.points.begin() + p.offsets[i + 1]);
    };
    // A row that repeats a point is dropped, and the filler counts as a point: adding it to a path
    // that already holds it drops the row.
    auto unique = [](const std::vector<std::int64_t>& v) {
        for (std::size_t a = 0; a < v.size(); ++a)
            for (std::size_t b = a + 1; b < v.size(); ++b)
                if (v[a] == v[b]) return false;
        return true;
    };
    std::vector<std::vector<std::int64_t>> out;
    // position moves on for dropped rows too. If three candidates are kept, dropped and kept,
    // positions receives 0 and 2.
    auto add = [&](std::vector<std::int64_t> v) {
        if (unique(v)) {
            out.push_back(std::move(v));
            positions->push_back(position);
        }
        ++position;
    };
    // Keys ascend, left rows follow in input order, and right rows in input order within each left
    // row. Results are compared with their order, so this nesting is part of what the kernel must
    // match.
    for (std::int64_t k = 0; k < keys; ++k) {
        bool in_l = false, in_r = false;
        for (auto x : l.key) in_l = in_l || x == k;
        for (auto x : r.key) in_r = in_r || x == k;
        for (std::size_t i = 0; i < l.key.size(); ++i) {
            if (l.key[i] != k) continue;
            // The filler stands where the other side's points would be: after an unmatched left
            // path, before an unmatched right one.
            if (!in_r) {
                auto v = points(l, i);
                v.push_back(filler);
                add(v);
                continue;
            }
            for (std::size_t j = 0; j < r.key.size(); ++j) {
                if (r.key[j] != k) continue;
                auto v = points(l, i);
                auto w = points(r, j);
                v.insert(v.end(), w.begin(), w.end());
                add(v);
            }
        }
        // Right paths whose key also occurs on the left were paired above, so just the keys
        // without a left path are handled here.
        if (!in_l) {
            for (std::size_t j = 0; j < r.key.size(); ++j) {
                if (r.key[j] != k) continue;
                auto v = points(r, j);
                v.insert(v.begin(), filler);
                add(v);
            }
        }
    }
    // Negative keys come after all real ones, left rows before right rows. They are taken one by
    // one, so two missing keys do not pair even when both sides have them.
    for (std::size_t i = 0; i < l.key.size(); ++i) {
        if (l.key[i] >= 0) continue;
        auto v = points(l, i);
        v.push_back(filler);
        add(v);
    }
    for (std::size_t j = 0; j < r.key.size(); ++j) {
        if (r.key[j] >= 0) continue;
        auto v = points(r, j);
        v.insert(v.begin(), filler);
        add(v);
    }
    return out;
}

void test_transition_texts() {
    const std::vector<std::string_view> texts{"None", "'A'", "'B'"};
    const std::vector<std::int64_t> earlier{0, 1, 1, 0, 2};
    const std::vector<std::int64_t> later{1, 1, 2, 1, 2};
    const auto result = sequences::transition_texts(earlier.data(), later.data(), 5, texts);
    // Rows 0 and 3 both hold codes (0, 1), so five rows give four pairs, and row 4 opens the pair
    // at position 3.
    expect(result.texts.size() == 4, "transition texts: one text per distinct pair");
    expect(result.texts[0] == "(None, 'A')" && result.texts[1] == "('A', 'A')" &&
               result.texts[2] == "('A', 'B')" && result.texts[3] == "('B', 'B')",
           "transition texts: pairs in order of first occurrence");
    expect(result.pair_of_row == std::vector<std::int64_t>{0, 1, 2, 0, 3},
           "transition texts: repeated pairs share their position");
    expect(result.first_row == std::vector<std::int64_t>{0, 1, 2, 4},
           "transition texts: the first row of each pair");

    bool refused = false;
    // Three texts allow the codes 0, 1 and 2.
    const std::vector<std::int64_t> bad{3};
    try {
        sequences::transition_texts(bad.data(), bad.data(), 1, texts);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "transition texts: a code beyond the texts is refused");

    // Many categories take the hashed table: the same answer.
    std::vector<std::string> many;
    for (int i = 0; i < 1500; ++i) many.push_back(std::to_string(i));
    // The views point into the strings of many, so they are taken once it has stopped growing; a
    // later push_back could move the strings and leave the views dangling.
    std::vector<std::string_view> views(many.begin(), many.end());
    // 1500 texts allow 1500 * 1500 = 2250000 pairs, of which these three rows use two.
    const std::vector<std::int64_t> a{1499, 3, 1499}, b{0, 1498, 0};
    const auto hashed = sequences::transition_texts(a.data(), b.data(), 3, views);
    expect(hashed.texts.size() == 2 && hashed.texts[0] == "(1499, 0)" &&
               hashed.pair_of_row == std::vector<std::int64_t>{0, 1, 0},
           "transition texts: hashed pairs");
}

void test_join_example() {
    // Transitions A -> B (row 0) and B -> C (row 1), codes A 0, B 1, C 2; joined with itself.
    Paths left, right;
    left.add(1, {0});   // ends in B
    left.add(2, {1});   // ends in C
    right.add(0, {0});  // starts in A
    right.add(1, {1});  // starts in B
    // Key 0 has only a right path and gives {-1, 0}, key 1 has both sides and gives {0, 1}, key 2
    // has only a left path and gives {1, -1}. In left_row and right_row, -1 marks the side without
    // a row.
    const JoinedPaths joined = sequences::join_paths(left.view(), right.view(), -1);
    const std::vector<std::vector<std::int64_t>> want{{-1, 0}, {0, 1}, {1, -1}};
    expect(lists(joined) == want, "join: the three paths of A -> B -> C in key order");
    expect(joined.left_row == std::vector<std::int64_t>{-1, 0, 1} &&
               joined.right_row == std::vector<std::int64_t>{0, 1, -1},
           "join: the rows each joined row comes from");
}

void test_join_missing_never_matches() {
    // The same paths serve as both sides, so the keys are equal throughout. If -1 were matched
    // like a real key, the rows would be pairs of points without a filler.
    Paths side;
    side.add(-1, {0});
    side.add(-1, {1});
    const auto joined = lists(sequences::join_paths(side.view(), side.view(), -1));
    const std::vector<std::vector<std::int64_t>> want{{0, -1}, {1, -1}, {-1, 0}, {-1, 1}};
    expect(joined == want, "join: missing keys are never paired, left ones first");
}

void test_join_self_loop_and_cycles() {
    Paths loop;
    loop.add(0, {0});
    const auto joined = sequences::join_paths(loop.view(), loop.view(), -1);
    expect(joined.size() == 0, "join: a self-loop repeats its point and is dropped");
    // The last argument bounds how many of the longest rows come back, while rows and max_length
    // describe all kept rows.
    const auto summary = sequences::join_paths_longest(loop.view(), loop.view(), -1, 10);
    expect(summary.rows == 0 && summary.max_length == 0 && summary.longest.size() == 0,
           "join summary: nothing kept");

    Paths with_filler;
    // The keys 0 and 1 do not match, so each path gets a filler: {-1, 4, -1} and {-1, 5, -1}, and
    // both repeat -1.
    with_filler.add(0, {-1, 4});
    Paths dead;
    dead.add(1, {5, -1});
    const auto both = sequences::join_paths(with_filler.view(), dead.view(), -1);
    expect(both.size() == 0, "join: a path never carries the filler twice");
}

void test_join_against_reference() {
    // Small pseudo-random frames, with repeated points, missing keys and fillers.
    std::uint64_t state = 12345;
    auto next = [&](std::uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper bits are used because the low bits of a generator modulo 2^64 have short
        // periods; the lowest one merely alternates.
        return static_cast<std::int64_t>((state >> 33) % bound);
    };
    for (int round = 0; round < 300; ++round) {
        Paths l, r;
        // Few keys make groups large enough to be indexed by point.
        const std::uint64_t keys = round % 2 ? 6 : 2;
        // Each side gets 0 to 39 paths, so empty sides can occur as well.
        const auto nl = next(40), nr = next(40);
        for (std::int64_t i = 0; i < nl; ++i) {
            std::vector<std::int64_t> p;
            // n is drawn once, in the initialiser, and gives 1 to 3 points. next(12) - 1 runs from
            // -1 to 10, so fillers turn up inside paths and small values repeat.
            for (std::int64_t j = 0, n = 1 + next(3); j < n; ++j) p.push_back(next(12) - 1);
            // next(keys) - 1 runs from -1 to 4 in odd rounds and is -1 or 0 in even ones; -1 is
            // the missing key.
            l.add(next(keys) - 1, p);
        }
        for (std::int64_t i = 0; i < nr; ++i) {
            std::vector<std::int64_t> p;
            for (std::int64_t j = 0, n = 1 + next(3); j < n; ++j) p.push_back(next(12) - 1);
            r.add(next(keys) - 1, p);
        }
        std::vector<std::int64_t> positions;
        const auto want = reference_join(l, r, -1, &positions);
        const auto joined = sequences::join_paths(l.view(), r.view(), -1);
        expect(lists(joined) == want, "join: the kernel agrees with the plain join");
        expect(joined.position == positions, "join: positions before the filter");

        std::size_t longest = 0;
        // The expected summary is taken from the reference rows in their order, so it is the first
        // ten rows of the largest length that must come back, not just any ten.
        for (const auto& v : want) longest = std::max(longest, v.size());
        std::vector<std::vector<std::int64_t>> first;
        std::vector<std::int64_t> first_positions;
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (want[i].size() == longest && first.size() < 10) {
                first.push_back(want[i]);
                first_positions.push_back(positions[i]);
            }
        }
        const auto summary = sequences::join_paths_longest(l.view(), r.view(), -1, 10);
        expect(summary.rows == static_cast<std::int64_t>(want.size()),
               "join summary: the number of kept rows");
        expect(summary.max_length == static_cast<std::int64_t>(longest),
               "join summary: the largest length");
        expect(lists(summary.longest) == first, "join summary: the first ten longest rows");
        expect(summary.longest.position == first_positions, "join summary: their positions");
    }
}

void test_check_paths() {
    const std::vector<std::int64_t> offsets{0, 2, 1};
    bool refused = false;
    try {
        // Keys and points are null, so the step from 2 down to 1 has to be refused before anything
        // is read through them.
        sequences::check_paths({nullptr, offsets.data(), nullptr, 2}, 1);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "check_paths: decreasing offsets are refused");
}

void test_join_key_near_the_largest() {
    // One slot per key up to the largest: INT64_MAX + 1 slots would wrap to none.
    Paths side;
    // The key is an ordinary non-negative number, so the refusal concerns the size of the table:
    // the test waits for std::length_error, not for std::invalid_argument.
    side.add(INT64_MAX, {0});
    bool refused = false;
    try {
        sequences::join_paths(side.view(), side.view(), -1);
    } catch (const std::length_error&) {
        refused = true;
    }
    expect(refused, "join: a key table that cannot be sized is refused");
}

}  // namespace

void test_sequences() {
    test_transition_texts();
    test_join_example();
    test_join_missing_never_matches();
    test_join_self_loop_and_cycles();
    test_join_against_reference();
    test_check_paths();
    test_join_key_near_the_largest();
}

}  // namespace vantelo::tests
