/*
 * Checks date shifting, text redaction and the system random source. The shift tests replace the
 * random source with two fixed ones, which return one end of the interval asked for, so that each
 * expected date can be worked out by hand and the draws can be counted or compared. Values,
 * optional entity codes, settings and a source go into shift_dates, and the tests look both at the
 * dates that come back and at what the source was asked. The redaction tests compute a stretch of
 * code points from a length and a portion, then write or measure text around a given stretch.
 */
#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "vantelo/masking.hpp"

namespace vantelo::tests {

namespace {

using masking::kMissing;
using masking::ShiftSettings;
using masking::Stretch;

// One day in nanosecond ticks. The expected dates below are multiples of it, which relies on the
// default day_ticks of ShiftSettings being the same number.
constexpr std::int64_t kDay = 86400LL * 1000000000LL;
constexpr std::int64_t kHour = kDay / 24;

// Always the top of each interval, recording the intervals asked for.
class HighestDraws : public masking::DrawSource {
public:
    // Intervals in the order of the draws. An interval with a > b is not among them, because draw
    // throws before it records.
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    std::int64_t draw(std::int64_t a, std::int64_t b) override {
        if (a > b) throw masking::EmptyChoice();
        asked.emplace_back(a, b);
        return b;
    }
};

// Always the bottom of each interval.
class LowestDraws : public masking::DrawSource {
public:
    // Counts the draws that gave a value; an empty interval throws first and is not counted.
    std::size_t count = 0;
    std::int64_t draw(std::int64_t a, std::int64_t b) override {
        if (a > b) throw masking::EmptyChoice();
        ++count;
        return a;
    }
};

// Two integers and then two flags stand side by side, so a swapped pair would still compile: the
// order is low, high, maintain_diff, maintain_order. day_ticks keeps its default.
ShiftSettings settings(std::int64_t low, std::int64_t high, bool diff, bool order) {
    ShiftSettings s;
    s.low = low;
    s.high = high;
    s.maintain_diff = diff;
    s.maintain_order = order;
    return s;
}

void test_os_random() {
    masking::OsRandom source;
    std::set<std::int64_t> seen;
    bool inside = true;
    // The closed interval [-2, 3] holds 6 values. With even draws the chance that 2000 of them
    // miss one given value is (5/6)^2000, about 10^-158, so a value that does not turn up points
    // to the source and not to bad luck.
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t d = source.draw(-2, 3);
        inside = inside && d >= -2 && d <= 3;
        seen.insert(d);
    }
    expect(inside, "OsRandom draws stay inside [a, b]");
    expect(seen.size() == 6, "OsRandom reaches every value of a small interval");
    expect(source.draw(7, 7) == 7, "a one-value interval gives that value");
    bool wide = true;
    for (int i = 0; i < 200; ++i) {
        // The full range holds 2^64 values, a count that does not fit in 64 bits. Every result
        // lies inside it, so d has nothing to be compared with and the draw just has to return.
        // The second interval holds 2^41 + 1 values, more than 32 bits can count, and its bounds
        // can be checked.
        const std::int64_t d = source.draw(INT64_MIN, INT64_MAX);
        const std::int64_t e = source.draw(-(std::int64_t{1} << 40), std::int64_t{1} << 40);
        wide = wide && e >= -(std::int64_t{1} << 40) && e <= (std::int64_t{1} << 40);
        (void)d;
    }
    expect(wide, "OsRandom handles wide intervals");
    bool empty = false;
    try {
        source.draw(1, 0);
    } catch (const masking::EmptyChoice& error) {
        // The text is compared as well as the type, so a new wording of EmptyChoice has to be
        // changed here too.
        empty = std::string(error.what()) == "Cannot choose from an empty sequence";
    }
    expect(empty, "an empty interval raises EmptyChoice");
}

void test_walk() {
    // 1 and 2 January, then 08:00 and 20:00 of 5 January, a missing value, unsorted.
    const std::vector<std::int64_t> values = {4 * kDay + 20 * kHour, 0, kMissing, kDay,
                                              4 * kDay + 8 * kHour};
    HighestDraws top;
    const auto out = masking::shift_dates(values.data(), values.size(), nullptr, 0,
                                          settings(0, 5, false, true), top);
    expect(out[2] == kMissing, "the walk keeps missing values missing");
    // Results come back in input order although the walk goes by date: out[1] is the row of day 0
    // and out[3] the row one day later.
    expect(out[1] == 5 * kDay && out[3] == 6 * kDay, "the walk shifts by the top draw");
    // Sorted: 0, 1d, 4d08, 4d20, NaT. Gaps: -, 1 day, 3 days, 0 days, missing.
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 5}, {5, 5}, {3, 5}, {5, 5}, {5, 5}};
    // With 5 as the earlier shift, the next lower bound is 5 minus the gap in days plus 1: 5 - 1 +
    // 1 = 5 after one day, 5 - 3 + 1 = 3 after three. Two times on the same day ask for [5, 5] and
    // not [6, 5], which would be empty.
    expect(top.asked == expected, "the walk asks for the intervals of its rules");

    LowestDraws bottom;
    const auto low = masking::shift_dates(values.data(), values.size(), nullptr, 0,
                                          settings(-3, 5, false, true), bottom);
    // prev starts at -3: 0 -> -3; 1d: max(-3, -3-1+1)=-3; 4d08: max(-3,-3-3+1)=-3; then -3.
    expect(low[1] == -3 * kDay && low[3] == -2 * kDay, "the bottom of each interval");
    expect(bottom.count == 5, "the walk draws for every row, missing ones included");

    // Equal values keep their input order among themselves (stable) and stay ordered.
    const std::vector<std::int64_t> ties = {kDay, kDay, 0, kDay};
    HighestDraws again;
    // Day 0 moves by 2. The next row asks for [2 - 1 + 1, 2] = [2, 2] and the ties after it for
    // [2, 2] again, so all three reach day 3.
    const auto tied = masking::shift_dates(ties.data(), ties.size(), nullptr, 0,
                                           settings(0, 2, false, true), again);
    expect(tied[0] >= tied[2] + kDay && tied[0] == tied[1] && tied[1] == tied[3],
           "ties stay together and after the earlier day");
}

void test_groups() {
    const std::vector<std::int64_t> values = {0, 10 * kDay, kDay, 3 * kDay, kMissing};
    const std::vector<std::int64_t> codes = {0, 1, 0, 1, 2};
    HighestDraws top;
    // With maintain_diff the codes select one draw per entity. Each draw is 4, so days 0 and 1 of
    // the first entity become 4 and 5. The third entity holds just a missing value and still takes
    // its draw.
    const auto diff = masking::shift_dates(values.data(), values.size(), codes.data(), 3,
                                           settings(0, 4, true, true), top);
    expect(top.asked.size() == 3, "one draw per entity");
    expect(diff[0] == 4 * kDay && diff[2] == 5 * kDay && diff[4] == kMissing,
           "an entity moves together");

    HighestDraws walked;
    const auto order = masking::shift_dates(values.data(), values.size(), codes.data(), 3,
                                            settings(0, 4, false, false), walked);
    // Each entity starts its own walk at [0, 4].
    expect(walked.asked.size() == 5 && walked.asked[0] == std::make_pair(std::int64_t{0},
                                                                         std::int64_t{4}),
           "one walk per entity");
    // Every draw is 4, so the second entity goes from days 10 and 3 to 14 and 7, and the first
    // from 0 and 1 to 4 and 5.
    expect(order[1] > order[3] && order[2] > order[0], "order kept inside each entity");

    LowestDraws none;
    // The interval [3, 1] is empty, so a single draw would throw EmptyChoice; with no rows and no
    // entities the call has to return without asking for one.
    const auto empty = masking::shift_dates(values.data(), 0, codes.data(), 0,
                                            settings(3, 1, true, true), none);
    expect(empty.empty() && none.count == 0, "entities without rows make no draw");

    bool refused = false;
    // With three entities the valid codes are 0, 1 and 2.
    const std::vector<std::int64_t> bad = {0, 5};
    try {
        masking::shift_dates(values.data(), 2, bad.data(), 3, settings(0, 1, true, true), none);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "an entity code outside [0, groups) is refused");
}

void test_modes_and_failures() {
    const std::vector<std::int64_t> values = {0, kDay, kMissing};
    LowestDraws bottom;
    // Both flags are set. A walk over no rows would draw nothing, so the one draw shows that
    // maintain_diff is the flag followed here.
    masking::shift_dates(values.data(), 0, nullptr, 0, settings(0, 5, true, true), bottom);
    expect(bottom.count == 1, "one column keeping intervals draws once, even without rows");
    LowestDraws rows;
    const auto each = masking::shift_dates(values.data(), values.size(), nullptr, 0,
                                           settings(2, 5, false, false), rows);
    expect(rows.count == 3 && each[0] == 2 * kDay && each[2] == kMissing,
           "one draw per row, missing rows included");

    // The four pairs of flags cover the single draw, the walk and the draw per row. [6, 5] holds
    // no day, so none of them may return dates.
    for (const bool diff : {true, false}) {
        for (const bool order : {true, false}) {
            bool empty = false;
            LowestDraws source;
            try {
                masking::shift_dates(values.data(), values.size(), nullptr, 0,
                                     settings(6, 5, diff, order), source);
            } catch (const masking::EmptyChoice&) {
                empty = true;
            }
            expect(empty, "an empty interval fails in every mode");
        }
    }

    // Half a day below the largest int64, so a shift of one day goes half a day past the top.
    const std::vector<std::int64_t> late = {INT64_MAX - kDay / 2};
    bool overflow = false;
    try {
        HighestDraws top;
        masking::shift_dates(late.data(), late.size(), nullptr, 0, settings(1, 1, true, true),
                             top);
    } catch (const std::overflow_error&) {
        overflow = true;
    }
    expect(overflow, "leaving the range of date-times overflows, never wraps");
    const std::vector<std::int64_t> early = {INT64_MIN + 1};
    // Reset, or the true left by the case above would hide an exception that does not come here.
    overflow = false;
    try {
        LowestDraws down;
        masking::shift_dates(early.data(), early.size(), nullptr, 0,
                             settings(-1, -1, false, false), down);
    } catch (const std::overflow_error&) {
        overflow = true;
    }
    expect(overflow, "a shift onto the missing value overflows");

    ShiftSettings seconds = settings(1, 1, true, true);
    // Ticks of one second: a shift of 1 day adds 86400 of them, and 10 becomes 86410.
    seconds.day_ticks = 86400;
    HighestDraws top;
    const std::vector<std::int64_t> unit = {10};
    expect(masking::shift_dates(unit.data(), 1, nullptr, 0, seconds, top)[0] == 86410,
           "a day counts day_ticks ticks");
}

void test_stretch() {
    // Lengths 1..8 at 0.75 mask 1, 2, 3, 3, 4, 5, 6, 6 characters.
    const std::vector<std::size_t> counts = {1, 2, 3, 3, 4, 5, 6, 6};
    bool ok = true;
    for (std::size_t n = 1; n <= 8; ++n) {
        // The count is the length times the portion, rounded up: 5 x 0.75 = 3.75 gives 4, while 8
        // x 0.75 = 6 stays 6.
        const Stretch s = masking::redaction_stretch(n, false, 0.75, true);
        ok = ok && s.begin == 0 && s.end == counts[n - 1];
    }
    expect(ok, "the counts of lengths 1 to 8");
    // The product comes out as 7.000000000000001 and is rounded up to 8. Exact decimal arithmetic,
    // or a tolerance before rounding up, would give 7 and change the result.
    const Stretch double_ceiling = masking::redaction_stretch(25, false, 0.28, true);
    expect(double_ceiling.end == 8, "25 x 0.28 is just above 7 in double precision");
    const Stretch capped = masking::redaction_stretch(4, false, 2.5, true);
    expect(capped.begin == 0 && capped.end == 4, "a portion above 1 masks the whole text");
    // Three of four code points counted from the end: the stretch is [1, 4), its end exclusive.
    const Stretch tail = masking::redaction_stretch(4, false, 0.75, false);
    expect(tail.begin == 1 && tail.end == 4, "the end of the text");
    // The count comes from the whole length, 5 x 0.75 = 3.75 and so 4, but the stretch ends before
    // the line feed at 4, so it begins at 4 - 4 = 0. Counting just the four code points before the
    // feed would give 3 and a begin of 1.
    const Stretch feed = masking::redaction_stretch(5, true, 0.75, false);
    expect(feed.begin == 0 && feed.end == 4, "a final line feed stays outside at the end");
    const Stretch feed_start = masking::redaction_stretch(5, true, 1.0, true);
    expect(feed_start.end == 5, "at the start every code point counts");
    // The count would be 1 but the end is already 0, so begin has to stop at 0 and not pass below
    // it.
    const Stretch only_feed = masking::redaction_stretch(1, true, 0.75, false);
    expect(only_feed.begin == 0 && only_feed.end == 0, "a lone line feed has nothing to mask");
    const Stretch empty = masking::redaction_stretch(0, false, 0.75, true);
    expect(empty.begin == 0 && empty.end == 0, "the empty text");
    bool refused = false;
    try {
        masking::redaction_stretch(3, false, -0.5, true);
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "a negative portion is refused");

    const std::u32string text = U"ab\u00e9d";
    // The caller sizes the output: 4 code points, less the stretch of 2, plus a replacement of 1,
    // makes 3.
    std::u32string out(3, U'\0');
    const char32_t repl[] = {U'#'};
    masking::write_redacted(text.data(), text.size(), Stretch{1, 3}, repl, 1, &out[0]);
    expect(out == U"a#d", "a replacement stands for the whole stretch");
    std::u32string stars(4, U'\0');
    // A null replacement of length 0 selects asterisks, and the output is then as long as the
    // text.
    masking::write_redacted(text.data(), text.size(), Stretch{0, 3},
                            static_cast<const char32_t*>(nullptr), 0, &stars[0]);
    expect(stars == U"***d", "one asterisk per code point");
    // Masking [0, 3) keeps only d. Masking [0, 1) keeps the last three code points, of which
    // U+00E9 is the largest.
    expect(masking::kept_max_char(text.data(), text.size(), Stretch{0, 3}) == U'd' &&
               masking::kept_max_char(text.data(), text.size(), Stretch{0, 1}) == 0xE9,
           "the largest kept code point");
}

}  // namespace

void test_masking() {
    test_os_random();
    test_walk();
    test_groups();
    test_modes_and_failures();
    test_stretch();
}

}  // namespace vantelo::tests
