// Masking kernels: the date-shift walk and positional redaction.
//
// Date-times reach these kernels as int64 ticks of one unit (nanoseconds, microseconds, ...),
// the smallest int64 standing for a missing value (NaT); a day is `day_ticks` ticks. Texts reach
// them as code points: the kernels count and cut characters, never bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace vantelo::masking {

// The missing date-time (NaT) of every unit.
constexpr std::int64_t kMissing = INT64_MIN;

// A draw from an empty interval [a, b] (a > b).
class EmptyChoice : public std::out_of_range {
public:
    EmptyChoice() : std::out_of_range("Cannot choose from an empty sequence") {}
};

// The source of the shifts: uniform whole numbers from closed intervals.
class DrawSource {
public:
    virtual ~DrawSource() = default;
    // A uniform choice among the integers a .. b, both included. Throws EmptyChoice when a > b.
    virtual std::int64_t draw(std::int64_t a, std::int64_t b) = 0;
};

// Uniform draws from the operating system's cryptographically strong source (getrandom),
// read in blocks. Each draw takes the fewest whole bytes (1, 2, 4 or 8) that cover the interval
// and rejects the top values that would bias it. Throws std::system_error when the source
// fails.
class OsRandom : public DrawSource {
public:
    OsRandom();
    std::int64_t draw(std::int64_t a, std::int64_t b) override;

private:
    std::uint64_t next_bytes(unsigned count);
    void refill();

    std::vector<unsigned char> buffer_;
    std::size_t position_;
};

// What to keep while shifting (see `shift_dates`).
struct ShiftSettings {
    std::int64_t low = 0;    // the smallest allowed shift in days (minus the lower bound)
    std::int64_t high = 5;   // the largest allowed shift in days (the upper bound)
    bool maintain_diff = false;
    bool maintain_order = true;
    std::int64_t day_ticks = 86400LL * 1000000000LL;  // ticks of the values' unit in one day
};

// The values shifted by whole days drawn from [low, high]; missing values stay missing.
//
// `codes` (nullptr: one column without entities) gives each row's entity as a code in
// [0, groups); each entity is then shifted on its own.
// - maintain_diff: one draw per entity (or one for the column, made even without rows); every
//   value of it moves by that many days.
// - otherwise, with entities or maintain_order: the order-keeping walk over each entity's rows
//   (or the column's) sorted ascending, stably, missing values last. A row less than one whole
//   day after the row before it (the first row and missing rows included) draws from
//   [max(low, prev), high] and prev becomes the larger of the two; a row d >= 1 whole days
//   after it draws from [max(low, prev - d + 1), high] and prev becomes the draw; prev starts at
//   low. Order is kept, and values at least a day apart stay at least a day apart.
// - otherwise: one draw per row.
// Throws EmptyChoice at the first draw when low > high (no draw, no error, when there is
// nothing to draw for), std::overflow_error when a shifted value leaves the int64 range of
// the unit, std::invalid_argument for a code outside [0, groups) or a non-positive day.
std::vector<std::int64_t> shift_dates(const std::int64_t* values, std::size_t count,
                                      const std::int64_t* codes, std::int64_t groups,
                                      const ShiftSettings& settings, DrawSource& source);

// Positional redaction of one text of `length` code points, `ends_with_line_feed` telling
// whether its last code point is U+000A: the stretch [begin, end) to replace. Its size is
// ceil(length * portion) in double precision, at most the characters available: the first ones
// when `mask_start`, otherwise the last ones before a final line feed, which stays outside.
struct Stretch {
    std::size_t begin;
    std::size_t end;
};

// Throws std::invalid_argument for a negative or non-finite portion.
Stretch redaction_stretch(std::size_t length, bool ends_with_line_feed, double portion,
                          bool mask_start);

// The redacted text: text[0, begin), then `replacement` (nullptr: one '*' per replaced code
// point), then text[end, length). `out` receives length - (end - begin) + replacement size
// code points. Char is the code unit of the text (uint8_t, uint16_t or uint32_t); the
// replacement's code points must fit in the output's Out type.
template <class Char, class Repl, class Out>
void write_redacted(const Char* text, std::size_t length, Stretch stretch, const Repl* replacement,
                    std::size_t replacement_size, Out* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < stretch.begin; ++i) out[o++] = static_cast<Out>(text[i]);
    if (replacement == nullptr) {
        for (std::size_t i = stretch.begin; i < stretch.end; ++i) out[o++] = static_cast<Out>('*');
    } else {
        for (std::size_t i = 0; i < replacement_size; ++i) {
            out[o++] = static_cast<Out>(replacement[i]);
        }
    }
    for (std::size_t i = stretch.end; i < length; ++i) out[o++] = static_cast<Out>(text[i]);
}

// The largest code point of text[0, begin) and text[end, length); 0 when both are empty.
template <class Char>
std::uint32_t kept_max_char(const Char* text, std::size_t length, Stretch stretch) {
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < stretch.begin; ++i) {
        if (text[i] > largest) largest = text[i];
    }
    for (std::size_t i = stretch.end; i < length; ++i) {
        if (text[i] > largest) largest = text[i];
    }
    return largest;
}

}  // namespace vantelo::masking
