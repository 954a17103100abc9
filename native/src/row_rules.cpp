/*
 * Searches sampled numeric columns for sums that hold between them, and counts the set bits that
 * pairs of bitmaps share. sum_candidates drops columns with non-finite probe values, then runs the
 * two-part search and, if room is left, the four-column one. Both write rows of values as
 * whole-number keys through Grid, look them up by hash and compare full keys before handing signed
 * column numbers to Found, which holds the cap and removes repeats. set_pair_counts stands apart
 * and uses none of this.
 */
#include "vantelo/row_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

namespace vantelo::row_rules {

namespace {

constexpr int kMaxLevel = 6;
// Grid values are exact in a double below 2^53; one bit is kept for the rounding of a sum.
constexpr double kMaxUnits = 4503599627370496.0;  // 2^52

std::uint64_t mixed(std::uint64_t x) {
    // splitmix64's finaliser: every bit of the key reaches every bit of the hash.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

int level_of(std::int64_t decimals) {
    return decimals >= 0 && decimals <= kMaxLevel ? static_cast<int>(decimals) : kMaxLevel;
}

// The probe values of columns, and their sums, written as whole numbers of a grid.
class Grid {
  public:
    // Keeps the pointer without copying, so the probe must outlive the grid. Values lie column by
    // column, and level 2 gives a scale of 100, which writes 1.25 as 125.
    Grid(const double* probe, std::size_t columns, std::size_t rows, int level)
        : probe_(probe), columns_(columns), rows_(rows), scale_(std::pow(10.0, level)) {}

    // The grid units of value v, or false when v is not finite or too large.
    bool units(double v, std::int64_t* out) const {
        const double scaled = v * scale_;
        if (!std::isfinite(scaled) || std::fabs(scaled) >= kMaxUnits) {
            return false;
        }
        *out = static_cast<std::int64_t>(std::llround(scaled));
        return true;
    }

    // The key of the probe rows of sign_a * x_a + sign_b * x_b (sign_b 0: x_a alone), in `key`;
    // false when a value is off the grid.
    bool key(std::size_t a, int sign_a, std::size_t b, int sign_b,
             std::vector<std::int64_t>* key) const {
        key->resize(rows_);
        for (std::size_t r = 0; r < rows_; ++r) {
            // The parts are added first and the sum is rounded once, which absorbs the error of
            // the doubles: at level 1, 0.1 + 0.2 comes out as 3 units, the same as 0.3.
            double v = sign_a * probe_[a * rows_ + r];
            if (sign_b != 0) {
                v += sign_b * probe_[b * rows_ + r];
            }
            // A failure leaves the key partly written, so callers must drop it when this returns
            // false.
            if (!units(v, &(*key)[r])) {
                return false;
            }
        }
        return true;
    }

    static std::uint64_t hash(const std::vector<std::int64_t>& key) {
        std::uint64_t h = 0x84222325cbf29ce4ULL;
        for (const std::int64_t unit : key) {
            // Each step feeds on the one before, so row order counts. Equal keys give equal hashes
            // but not the reverse, hence the key comparison after each lookup.
            h = mixed(h ^ static_cast<std::uint64_t>(unit));
        }
        return h;
    }

    std::size_t columns() const { return columns_; }

  private:
    const double* probe_;
    std::size_t columns_;
    std::size_t rows_;
    double scale_;
};

// Relations found so far, each once.
class Found {
  public:
    explicit Found(std::size_t most) : most_(most) {}

    bool full() const { return found_.size() >= most_; }

    // Add the relation of the signed column numbers `terms` (two to four of them).
    void add(std::vector<std::int64_t> terms) {
        if (full()) {
            return;
        }
        // One relation can arrive in several orders and with its signs flipped. Sorting by column
        // number and making the first term positive gives one form: {3, -1, -2} sorts to {-1, -2,
        // 3} and becomes {1, 2, -3, 0}, where 0 marks an unused place.
        std::sort(terms.begin(), terms.end(), [](std::int64_t x, std::int64_t y) {
            return std::llabs(x) < std::llabs(y);
        });
        const std::int64_t sign = terms.front() < 0 ? -1 : 1;
        Relation relation{0, 0, 0, 0};
        for (std::size_t i = 0; i < terms.size(); ++i) {
            relation[i] = sign * terms[i];
        }
        if (seen_.insert(relation).second) {
            found_.push_back(relation);
        }
    }

    std::vector<Relation> take() { return std::move(found_); }

  private:
    std::size_t most_;
    std::set<Relation> seen_;
    std::vector<Relation> found_;
};

// Numbers start at 1 so that column 0 can carry a sign and 0 stays free for an unused place:
// column 2 with sign -1 gives -3.
std::int64_t term(std::size_t column, int sign) {
    return sign * (static_cast<std::int64_t>(column) + 1);
}

// x_t = x_a + x_b, with x_t compared on its own grid.
void two_part_sums(const double* probe, std::size_t columns, std::size_t rows,
                   const std::vector<bool>& usable, const std::int64_t* decimals, Found* found) {
    std::vector<bool> levels(kMaxLevel + 1, false);
    for (std::size_t j = 0; j < columns; ++j) {
        if (usable[j]) {
            levels[level_of(decimals[j])] = true;
        }
    }
    std::vector<std::int64_t> key, other;
    for (int level = 0; level <= kMaxLevel && !found->full(); ++level) {
        if (!levels[level]) {
            continue;
        }
        const Grid grid(probe, columns, rows, level);
        std::unordered_map<std::uint64_t, std::vector<std::size_t>> totals;
        for (std::size_t t = 0; t < columns; ++t) {
            if (usable[t] && level_of(decimals[t]) == level && grid.key(t, 1, 0, 0, &key)) {
                totals[Grid::hash(key)].push_back(t);
            }
        }
        for (std::size_t a = 0; a < columns && !found->full(); ++a) {
            if (!usable[a]) {
                continue;
            }
            for (std::size_t b = a + 1; b < columns && !found->full(); ++b) {
                if (!usable[b] || !grid.key(a, 1, b, 1, &key)) {
                    continue;
                }
                const auto bucket = totals.find(Grid::hash(key));
                // A bucket with more than kMaxBucket columns is passed over whole, which bounds
                // the comparisons per pair at the price of the relations in it.
                if (bucket == totals.end() || bucket->second.size() > kMaxBucket) {
                    continue;
                }
                for (const std::size_t t : bucket->second) {
                    // A part that is zero throughout the probe makes x_a + x_b equal x_a, so a
                    // total that is also a part is skipped. The key of t is rebuilt because the
                    // table stores only column numbers.
                    if (t == a || t == b || !grid.key(t, 1, 0, 0, &other) || other != key) {
                        continue;
                    }
                    found->add({term(t, 1), term(a, -1), term(b, -1)});
                }
            }
        }
    }
}

// x_t = x_a + x_b + x_c and x_t + x_c = x_a + x_b, on the finest grid.
void four_column_sums(const double* probe, std::size_t columns, std::size_t rows,
                      const std::vector<bool>& usable, const std::int64_t* decimals,
                      Found* found) {
    int level = 0;
    for (std::size_t j = 0; j < columns; ++j) {
        if (usable[j]) {
            level = std::max(level, level_of(decimals[j]));
        }
    }
    const Grid grid(probe, columns, rows, level);
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, std::size_t>>> pairs;
    std::vector<std::int64_t> key, other;
    for (std::size_t a = 0; a < columns; ++a) {
        for (std::size_t b = a + 1; b < columns && usable[a]; ++b) {
            if (usable[b] && grid.key(a, 1, b, 1, &key)) {
                pairs[Grid::hash(key)].emplace_back(a, b);
            }
        }
    }
    auto look_up = [&](std::size_t t, std::size_t c, int sign_c) {
        if (!grid.key(t, 1, c, sign_c, &key)) {
            return;
        }
        const auto bucket = pairs.find(Grid::hash(key));
        if (bucket == pairs.end() || bucket->second.size() > kMaxBucket) {
            return;
        }
        for (const auto& [a, b] : bucket->second) {
            // Without this the pair (t, c) would match itself under sign +1, and other overlaps
            // would give relations of fewer than four distinct columns.
            if (a == t || a == c || b == t || b == c) {
                continue;
            }
            if (!grid.key(a, 1, b, 1, &other) || other != key) {
                continue;
            }
            // sign_c -1: x_t - x_c = x_a + x_b; sign_c +1: x_t + x_c = x_a + x_b.
            found->add({term(t, 1), term(c, sign_c), term(a, -1), term(b, -1)});
        }
    };
    for (std::size_t t = 0; t < columns && !found->full(); ++t) {
        if (!usable[t]) {
            continue;
        }
        for (std::size_t c = 0; c < columns && !found->full(); ++c) {
            if (c == t || !usable[c]) {
                continue;
            }
            look_up(t, c, -1);
            // x_t + x_c reads the same both ways round, so one order is enough, while x_t - x_c
            // needs both. A three-part sum still turns up once per choice of c, and Found keeps
            // one.
            if (t < c) {
                look_up(t, c, 1);
            }
        }
    }
}

}  // namespace

// Each column is a run of `bytes` bytes. Only pairs with j >= i are counted, then mirrored; the
// diagonal holds a column's own set bits.
void set_pair_counts(const std::uint8_t* bits, std::size_t columns, std::size_t bytes,
                     std::int64_t* counts) {
    const std::size_t words = bytes / 8;
    for (std::size_t i = 0; i < columns; ++i) {
        const std::uint8_t* first = bits + i * bytes;
        for (std::size_t j = i; j < columns; ++j) {
            const std::uint8_t* second = bits + j * bytes;
            std::int64_t count = 0;
            for (std::size_t w = 0; w < words; ++w) {
                std::uint64_t x = 0;
                std::uint64_t y = 0;
                std::memcpy(&x, first + 8 * w, 8);
                std::memcpy(&y, second + 8 * w, 8);
                count += __builtin_popcountll(x & y);
            }
            // The bytes after the last whole word: with 19 bytes, two words cover 0 to 15 and this
            // loop takes 16 to 18.
            for (std::size_t k = 8 * words; k < bytes; ++k) {
                count += __builtin_popcount(static_cast<unsigned>(first[k] & second[k]));
            }
            counts[i * columns + j] = count;
            counts[j * columns + i] = count;
        }
    }
}

std::vector<Relation> sum_candidates(const double* probe, std::size_t columns, std::size_t rows,
                                     const std::int64_t* decimals, std::size_t max_candidates) {
    // With no rows, no column is usable; otherwise the empty keys would all match and each
    // combination would pass as a sum.
    std::vector<bool> usable(columns, rows > 0);
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t r = 0; r < rows && usable[j]; ++r) {
            usable[j] = std::isfinite(probe[j * rows + r]);
        }
    }
    Found found(max_candidates);
    two_part_sums(probe, columns, rows, usable, decimals, &found);
    if (!found.full()) {
        four_column_sums(probe, columns, rows, usable, decimals, &found);
    }
    return found.take();
}

}  // namespace vantelo::row_rules
