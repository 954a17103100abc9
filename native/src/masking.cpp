#include "vantelo/masking.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace vantelo::masking {

namespace {

constexpr std::size_t kRandomBlock = 16384;

// One row of the walk: its value and its position in the column.
struct Entry {
    std::int64_t value;
    std::size_t row;
};

inline bool by_value(const Entry& a, const Entry& b) { return a.value < b.value; }

// Stable insertion sort by value: the fastest for a few entries.
void insertion_sort(Entry* first, Entry* last) {
    for (Entry* it = first + 1; it < last; ++it) {
        const Entry moving = *it;
        Entry* hole = it;
        while (hole > first && moving.value < (hole - 1)->value) {
            *hole = *(hole - 1);
            --hole;
        }
        *hole = moving;
    }
}

// Most-significant-digit radix sort of `size` entries whose values, less `smallest`, fit in
// `bits` bits: each pass distributes by the leading digit (input order kept within a bucket,
// so the sort is stable) through `scratch`, then sorts every bucket on the bits below it.
// Digits are sized to the run, so a bucket holds a handful of entries after one or two passes.
void radix_sort(Entry* entries, Entry* scratch, std::size_t size, std::int64_t smallest,
                unsigned bits) {
    if (size <= 24 || bits == 0) {
        if (bits != 0) {
            insertion_sort(entries, entries + size);
        }
        return;  // without bits left, every value is equal: the order is the input's
    }
    unsigned digit = 1;
    while (digit < 11 && (std::size_t{1} << (digit + 2)) < size) {
        ++digit;
    }
    digit = std::min(digit, bits);
    const unsigned shift = bits - digit;
    const std::size_t buckets = std::size_t{1} << digit;
    const auto base = static_cast<std::uint64_t>(smallest);
    auto bucket_of = [base, shift, buckets](const Entry& e) {
        return static_cast<std::size_t>(((static_cast<std::uint64_t>(e.value) - base) >> shift) &
                                        (buckets - 1));
    };
    std::size_t starts[(std::size_t{1} << 11) + 1] = {};
    for (std::size_t i = 0; i < size; ++i) {
        ++starts[bucket_of(entries[i]) + 1];
    }
    for (std::size_t b = 0; b < buckets; ++b) {
        starts[b + 1] += starts[b];
    }
    std::size_t next[std::size_t{1} << 11];
    std::copy(starts, starts + buckets, next);
    for (std::size_t i = 0; i < size; ++i) {
        scratch[next[bucket_of(entries[i])]++] = entries[i];
    }
    std::copy(scratch, scratch + size, entries);
    for (std::size_t b = 0; b < buckets; ++b) {
        const std::size_t count = starts[b + 1] - starts[b];
        if (count > 1) {
            radix_sort(entries + starts[b], scratch + starts[b], count, smallest, shift);
        }
    }
}

// entries[0, size) (none of them missing) sorted ascending by value, stably, through
// `scratch` (as many entries).
void sort_entries(Entry* entries, std::size_t size, Entry* scratch) {
    if (size < 2) {
        return;
    }
    std::int64_t smallest = INT64_MAX;
    std::int64_t largest = INT64_MIN;
    for (std::size_t i = 0; i < size; ++i) {
        smallest = std::min(smallest, entries[i].value);
        largest = std::max(largest, entries[i].value);
    }
    const std::uint64_t spread =
        static_cast<std::uint64_t>(largest) - static_cast<std::uint64_t>(smallest);
    unsigned bits = 0;
    while (bits < 64 && (spread >> bits) != 0) {
        ++bits;
    }
    radix_sort(entries, scratch, size, smallest, bits);
}

// `entries` (none of them missing) sorted ascending by value, stably.
void sort_entries(std::vector<Entry>& entries) {
    if (entries.size() < 2) {
        return;
    }
    std::vector<Entry> scratch(entries.size());
    sort_entries(entries.data(), entries.size(), scratch.data());
}

// value + days whole days, or std::overflow_error when that leaves the unit's range (whose
// smallest int64 is the missing value).
inline std::int64_t add_days(std::int64_t value, std::int64_t days, std::int64_t day_ticks) {
    if (value == kMissing) {
        return kMissing;
    }
    const __int128 shifted =
        static_cast<__int128>(value) + static_cast<__int128>(days) * day_ticks;
    if (shifted <= static_cast<__int128>(INT64_MIN) || shifted > static_cast<__int128>(INT64_MAX)) {
        throw std::overflow_error("shifting a date-time by " + std::to_string(days) +
                                  " days leaves the range of date-times");
    }
    return static_cast<std::int64_t>(shifted);
}

// The order-keeping walk over one entity's rows, `entries` sorted ascending with missing
// values last; writes the shifted values into `out`.
void walk(const Entry* entries, std::size_t size, const ShiftSettings& settings,
          DrawSource& source, std::int64_t* out) {
    std::int64_t prev = settings.low;
    const auto day = static_cast<std::uint64_t>(settings.day_ticks);
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t value = entries[i].value;
        std::uint64_t gap_days = 0;
        if (i > 0 && value != kMissing) {
            // Sorted, so the gap is non-negative; it may exceed int64, not uint64.
            const auto before = static_cast<std::uint64_t>(entries[i - 1].value);
            const std::uint64_t gap = static_cast<std::uint64_t>(value) - before;
            gap_days = gap < day ? 0 : gap / day;
        }
        std::int64_t delta;
        if (gap_days == 0) {
            delta = source.draw(std::max(settings.low, prev), settings.high);
            prev = std::max(prev, delta);
        } else {
            const __int128 floor =
                static_cast<__int128>(prev) - static_cast<__int128>(gap_days) + 1;
            const std::int64_t a =
                floor > settings.low ? static_cast<std::int64_t>(floor) : settings.low;
            delta = source.draw(a, settings.high);
            prev = delta;
        }
        out[entries[i].row] = add_days(value, delta, settings.day_ticks);
    }
}

}  // namespace

OsRandom::OsRandom() : buffer_(kRandomBlock), position_(kRandomBlock) {}

void OsRandom::refill() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
        const ssize_t got = getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
    position_ = 0;
}

std::uint64_t OsRandom::next_bytes(unsigned count) {
    if (position_ + count > buffer_.size()) {
        refill();
    }
    std::uint64_t word = 0;
    std::memcpy(&word, buffer_.data() + position_, count);
    position_ += count;
    return word;
}

std::int64_t OsRandom::draw(std::int64_t a, std::int64_t b) {
    if (a > b) {
        throw EmptyChoice();
    }
    const std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    if (span == 0) {
        return a;
    }
    unsigned bytes = 8;
    if (span <= 0xFFu) {
        bytes = 1;
    } else if (span <= 0xFFFFu) {
        bytes = 2;
    } else if (span <= 0xFFFFFFFFu) {
        bytes = 4;
    }
    if (span == UINT64_MAX) {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + next_bytes(8));
    }
    // Words below 2^(8 * bytes) less its remainder by span + 1 map onto the interval without
    // bias; `top` is the largest such word.
    const std::uint64_t choices = span + 1;
    std::uint64_t top;
    if (bytes == 8) {
        const std::uint64_t remainder = (UINT64_MAX - choices + 1) % choices;  // 2^64 mod choices
        top = UINT64_MAX - remainder;
    } else {
        const std::uint64_t range = std::uint64_t{1} << (8 * bytes);
        top = range - range % choices - 1;
    }
    for (;;) {
        const std::uint64_t word = next_bytes(bytes);
        if (word <= top) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + word % choices);
        }
    }
}

std::vector<std::int64_t> shift_dates(const std::int64_t* values, std::size_t count,
                                      const std::int64_t* codes, std::int64_t groups,
                                      const ShiftSettings& settings, DrawSource& source) {
    if (settings.day_ticks <= 0) {
        throw std::invalid_argument("a day must hold a positive number of ticks");
    }
    if (codes != nullptr) {
        if (groups < 0) {
            throw std::invalid_argument("the number of entities must not be negative");
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (codes[i] < 0 || codes[i] >= groups) {
                throw std::invalid_argument("entity codes must lie in [0, " +
                                            std::to_string(groups) + "), row " +
                                            std::to_string(i) + " holds " +
                                            std::to_string(codes[i]));
            }
        }
    }
    std::vector<std::int64_t> out(count, kMissing);
    if (settings.maintain_diff) {
        if (codes == nullptr) {
            const std::int64_t delta = source.draw(settings.low, settings.high);
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = add_days(values[i], delta, settings.day_ticks);
            }
            return out;
        }
        // One draw per entity that has rows, in order of first appearance.
        std::vector<std::int64_t> delta(static_cast<std::size_t>(groups));
        std::vector<bool> drawn(static_cast<std::size_t>(groups), false);
        for (std::size_t i = 0; i < count; ++i) {
            const auto g = static_cast<std::size_t>(codes[i]);
            if (!drawn[g]) {
                delta[g] = source.draw(settings.low, settings.high);
                drawn[g] = true;
            }
            out[i] = add_days(values[i], delta[g], settings.day_ticks);
        }
        return out;
    }
    if (codes == nullptr && !settings.maintain_order) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = add_days(values[i], source.draw(settings.low, settings.high),
                              settings.day_ticks);
        }
        return out;
    }
    // The walk: rows ordered by entity, then value (missing last), then position.
    std::vector<Entry> entries;
    std::vector<Entry> missing;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        (values[i] == kMissing ? missing : entries).push_back(Entry{values[i], i});
    }
    sort_entries(entries);
    entries.insert(entries.end(), missing.begin(), missing.end());
    if (codes == nullptr) {
        walk(entries.data(), entries.size(), settings, source, out.data());
        return out;
    }
    // A stable counting sort by entity keeps the value order inside each entity.
    const auto entities = static_cast<std::size_t>(groups);
    std::vector<std::size_t> starts(entities + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        ++starts[static_cast<std::size_t>(codes[i]) + 1];
    }
    for (std::size_t g = 0; g < entities; ++g) {
        starts[g + 1] += starts[g];
    }
    std::vector<Entry> ordered(count);
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const Entry& e : entries) {
        ordered[next[static_cast<std::size_t>(codes[e.row])]++] = e;
    }
    for (std::size_t g = 0; g < entities; ++g) {
        const std::size_t size = starts[g + 1] - starts[g];
        if (size > 0) {
            walk(ordered.data() + starts[g], size, settings, source, out.data());
        }
    }
    return out;
}

namespace {

// entries[0, size) (none of them missing) ordered by entity code, then value, through
// `scratch` (as many entries; the two pointers swap when the result lands there). Equal values
// share one shift, so the order among them does not matter.
void sort_by_entity(Entry*& entries, Entry*& scratch, std::size_t size,
                    const std::int64_t* codes) {
    if (size < 2) {
        return;
    }
    std::int64_t smallest = INT64_MAX;
    std::int64_t largest = INT64_MIN;
    for (std::size_t i = 0; i < size; ++i) {
        smallest = std::min(smallest, codes[entries[i].row]);
        largest = std::max(largest, codes[entries[i].row]);
    }
    const std::uint64_t range =
        static_cast<std::uint64_t>(largest) - static_cast<std::uint64_t>(smallest);
    if (range > size) {
        // Sparse codes: a comparison sort rather than a table per possible code.
        std::sort(entries, entries + size, [codes](const Entry& a, const Entry& b) {
            const std::int64_t ca = codes[a.row];
            const std::int64_t cb = codes[b.row];
            return ca < cb || (ca == cb && a.value < b.value);
        });
        return;
    }
    sort_entries(entries, size, scratch);
    // A stable counting sort by code keeps the value order inside each entity.
    const auto base = static_cast<std::uint64_t>(smallest);
    auto slot = [codes, base](const Entry& e) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(codes[e.row]) - base);
    };
    std::vector<std::size_t> next(static_cast<std::size_t>(range) + 2, 0);
    for (std::size_t i = 0; i < size; ++i) {
        ++next[slot(entries[i]) + 1];
    }
    for (std::size_t c = 1; c < next.size(); ++c) {
        next[c] += next[c - 1];
    }
    for (std::size_t i = 0; i < size; ++i) {
        scratch[next[slot(entries[i])]++] = entries[i];
    }
    std::swap(entries, scratch);
}

// A uniform float in [0, 1) of 53 random bits.
inline double unit_float(DrawSource& source) {
    constexpr std::int64_t kTop = (std::int64_t{1} << 53) - 1;
    return static_cast<double>(source.draw(0, kTop)) * 0x1p-53;
}

// One record per distinct value, kept in the sort's scratch: its slack in `value`, its level
// (never negative) in `row`.
inline std::int64_t level_of(const Entry& step) { return static_cast<std::int64_t>(step.row); }
inline void set_level(Entry& step, std::int64_t level) {
    step.row = static_cast<std::size_t>(level);
}

// The levels in [0, choices) of one run of `size` distinct values (see
// shift_dates_keeping_order); `drawn` and `weights` are reused buffers.
void run_levels(Entry* steps, std::size_t size, std::int64_t choices, std::int64_t fewest,
                std::vector<std::int64_t>& drawn, std::vector<double>& weights,
                DrawSource& source) {
    const auto m = static_cast<std::int64_t>(size);
    if (m <= choices) {
        // Distinct levels, ascending, drawn at random.
        drawn.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            drawn[i] = source.draw(0, choices - m);
        }
        std::sort(drawn.begin(), drawn.end());
        for (std::size_t i = 0; i < size; ++i) {
            set_level(steps[i], drawn[i] + static_cast<std::int64_t>(i));
        }
        return;
    }
    // A staircase over `span` levels from a random first one, steps of random lengths.
    const std::int64_t span = source.draw(fewest, choices);
    const std::int64_t lowest = source.draw(0, choices - span);
    const auto stairs = static_cast<std::size_t>(span);
    weights.resize(stairs);
    double total = 0.0;
    for (std::size_t j = 0; j < stairs; ++j) {
        weights[j] = 0.75 + 0.5 * unit_float(source);
        total += weights[j];
    }
    // weights becomes the run position of each step's top: the cumulative share times size.
    double climbed_share = 0.0;
    const double run = static_cast<double>(size);
    for (std::size_t j = 0; j < stairs; ++j) {
        climbed_share += weights[j];
        weights[j] = climbed_share / total * run;
    }
    std::size_t climbed = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const double middle = static_cast<double>(i) + 0.5;
        while (climbed + 1 < stairs && weights[climbed] <= middle) {
            ++climbed;
        }
        set_level(steps[i], lowest + static_cast<std::int64_t>(climbed));
    }
}

}  // namespace

void shift_dates_keeping_order(const std::int64_t* values, std::size_t count,
                               const std::int64_t* codes, std::int64_t low, std::int64_t high,
                               std::int64_t day_ticks, DrawSource& source, std::int64_t* out) {
    if (day_ticks <= 0) {
        throw std::invalid_argument("a day must hold a positive number of ticks");
    }
    std::copy(values, values + count, out);
    if (count == 0) {
        return;
    }
    if (low > high) {
        throw EmptyChoice();
    }
    const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    if (width >= static_cast<std::uint64_t>(kMostOrderedChoices)) {
        throw std::overflow_error("shifts of " + std::to_string(low) + " to " +
                                  std::to_string(high) + " days leave the range of date-times");
    }
    const auto choices = static_cast<std::int64_t>(width) + 1;
    // The rows' entries, and the sort's scratch, reused after the sort as one record per
    // distinct value: its slack in `value`, its level (never negative) in `row`.
    // Left uninitialised: every entry is written before it is read.
    const std::unique_ptr<Entry[]> entries_memory(new Entry[count]);
    const std::unique_ptr<Entry[]> scratch_memory(new Entry[count]);
    Entry* entries = entries_memory.get();
    Entry* scratch = scratch_memory.get();
    std::size_t present = 0;
    std::int64_t smallest = INT64_MAX;
    std::int64_t largest = INT64_MIN;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t value = values[i];
        if (value != kMissing) {
            entries[present++] = Entry{value, i};
            smallest = std::min(smallest, value);
            largest = std::max(largest, value);
        }
    }
    if (present == 0) {
        return;
    }
    if (codes == nullptr) {
        sort_entries(entries, present, scratch);
    } else {
        sort_by_entity(entries, scratch, present, codes);
    }

    // Slack of each distinct value: how much smaller than the one before its shift may be.
    const auto day = static_cast<std::uint64_t>(day_ticks);
    Entry* steps = scratch;
    std::size_t size = 1;
    steps[0].value = choices;
    for (std::size_t i = 1; i < present; ++i) {
        const Entry& before = entries[i - 1];
        const Entry& e = entries[i];
        if (codes != nullptr && codes[e.row] != codes[before.row]) {
            steps[size++].value = choices;
            continue;
        }
        if (e.value == before.value) {
            continue;
        }
        // Sorted, so the gap is positive; it may exceed int64, not uint64.
        const std::uint64_t days =
            (static_cast<std::uint64_t>(e.value) - static_cast<std::uint64_t>(before.value)) /
            day;
        const std::uint64_t inner = days == 0 ? 0 : days - 1;
        steps[size++].value = inner > static_cast<std::uint64_t>(choices)
                                  ? choices
                                  : static_cast<std::int64_t>(inner);
    }

    // Levels run by run; a run starts where the slack allows every shift.
    const double fewest_wanted =
        std::ceil((5.0 / (2.0 / static_cast<double>(choices) + 0.03) - 2.0) / 3.0);
    const double fewest_capped = std::min(static_cast<double>(choices), fewest_wanted);
    const std::int64_t fewest =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(fewest_capped));
    auto fresh = [steps, choices](std::size_t i) { return steps[i].value >= choices - 1; };
    std::vector<std::int64_t> drawn;
    std::vector<double> weights;
    for (std::size_t start = 0; start < size;) {
        std::size_t end = start + 1;
        while (end < size && !fresh(end)) {
            ++end;
        }
        run_levels(steps + start, end - start, choices, fewest, drawn, weights, source);
        start = end;
    }

    // Off the stair by what the gaps allow, then the running repair that keeps the order.
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t slack = steps[i].value;
        const std::int64_t level = level_of(steps[i]);
        const std::int64_t down = fresh(i) ? 0 : std::min(slack, level);
        const std::int64_t after = i + 1 < size && !fresh(i + 1) ? steps[i + 1].value : 0;
        const std::int64_t up = std::min(after, choices - 1 - level);
        std::int64_t target = level - down;
        if (down + up > 0) {
            target += source.draw(0, down + up);
        }
        previous = i == 0 ? target : std::max(target, previous - slack);
        set_level(steps[i], previous);
    }

    // Every row takes its distinct value's level; shifted at once when no shift can leave the
    // range, otherwise in row order, so that the first row leaving it is the one reported.
    const bool inside = static_cast<__int128>(smallest) + static_cast<__int128>(low) * day_ticks >
                            static_cast<__int128>(INT64_MIN) &&
                        static_cast<__int128>(largest) + static_cast<__int128>(high) * day_ticks <=
                            static_cast<__int128>(INT64_MAX);
    const std::int64_t base = inside ? low : 0;
    auto place = [&](const Entry& e, std::int64_t shift) {
        // Wrapping unsigned arithmetic: the sum lies in range, a product alone may not.
        out[e.row] = inside ? static_cast<std::int64_t>(
                                  static_cast<std::uint64_t>(e.value) +
                                  static_cast<std::uint64_t>(shift + base) *
                                      static_cast<std::uint64_t>(day_ticks))
                            : shift;
    };
    std::size_t d = 0;
    place(entries[0], level_of(steps[0]));
    for (std::size_t i = 1; i < present; ++i) {
        const Entry& before = entries[i - 1];
        const Entry& e = entries[i];
        if (e.value != before.value || (codes != nullptr && codes[e.row] != codes[before.row])) {
            ++d;
        }
        place(e, level_of(steps[d]));
    }
    if (inside) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] != kMissing) {
            out[i] = add_days(values[i], out[i] + low, day_ticks);
        }
    }
}

Stretch redaction_stretch(std::size_t length, bool ends_with_line_feed, double portion,
                          bool mask_start) {
    if (!std::isfinite(portion) || portion < 0.0) {
        throw std::invalid_argument("portion must be a finite number of at least 0, got " +
                                    std::to_string(portion));
    }
    const double wanted = std::ceil(static_cast<double>(length) * portion);
    if (mask_start) {
        const std::size_t size =
            wanted >= static_cast<double>(length) ? length : static_cast<std::size_t>(wanted);
        return {0, size};
    }
    const std::size_t body = ends_with_line_feed ? length - 1 : length;
    const std::size_t size =
        wanted >= static_cast<double>(body) ? body : static_cast<std::size_t>(wanted);
    return {body - size, body};
}

}  // namespace vantelo::masking
