#include "vantelo/masking.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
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
