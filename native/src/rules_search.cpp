/*
 * Mends rows that break rules between pairs of columns by giving them other rows' values in a set
 * of moving columns. The rules are first sorted into probes and the rows that can give values into
 * a pool, and both are kept for later calls. `swapped` exchanges values with a donor and `copied`
 * takes them from a source, each judging the values by the probes before writing. `distinct` fills
 * a pool on first need with the combinations its sources hold. A pool is not updated when rows
 * change, so a row drawn from it is read again before use.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include "rules_mender.hpp"

namespace vantelo::rules::detail {

// Builds the probes for a list of moving columns once and stores them under that list. The order
// of the columns matters, since a probe names a moving column by its position in the list.
// `pool_of` uses the address of the returned entry as a key, so entries must stay in place while
// pools exist.
const Checks& Mender::checks_of(const std::vector<std::size_t>& moving) {
    const auto found = checks_.find(moving);
    if (found != checks_.end()) {
        return found->second;
    }
    Checks checks;
    checks.columns = moving;
    std::vector<std::int64_t> position(columns_, -1);
    for (std::size_t k = 0; k < moving.size(); ++k) {
        position[moving[k]] = static_cast<std::int64_t>(k);
    }
    // Describes a rule as seen from one of its two columns. The strides lay the table out by rows
    // of the first column's values: with 5 table columns they are 5 and 1 when the own column is
    // the rule's first, and 1 and 5 when it is the second.
    const auto probe = [](const PairRule& rule, bool own_first, std::size_t position,
                          std::size_t partner) {
        Probe result{};
        result.own_map = own_first ? rule.first_map : rule.second_map;
        result.partner_map = own_first ? rule.second_map : rule.first_map;
        result.table = rule.table;
        result.own_stride = own_first ? rule.table_cols : 1;
        result.partner_stride = own_first ? 1 : rule.table_cols;
        result.position = position;
        result.partner = partner;
        return result;
    };
    for (std::size_t k = 0; k < moving.size(); ++k) {
        for (const std::size_t i : on_column_[moving[k]]) {
            const PairRule& rule = in_.rules[i];
            const bool first = rule.first == moving[k];
            const std::size_t partner = first ? rule.second : rule.first;
            // A rule whose partner moves too is left to the loop below, which visits each rule
            // once instead of once per column. In these outer probes `partner` is a column number.
            if (position[partner] < 0) {
                (rule.table ? checks.outer_tables : checks.outer_equal)
                    .push_back(probe(rule, first, k, partner));
            }
        }
    }
    for (std::size_t i = 0; i < in_.rules.size(); ++i) {
        const PairRule& rule = in_.rules[i];
        // Both columns move here, so `partner` is a position in the moving values, not a column
        // number, and one probe from the rule's first column covers the rule.
        if (position[rule.first] >= 0 && position[rule.second] >= 0) {
            (rule.table ? checks.inner_tables : checks.inner_equal)
                .push_back(probe(rule, true, static_cast<std::size_t>(position[rule.first]),
                                 static_cast<std::size_t>(position[rule.second])));
        }
    }
    return checks_.emplace(moving, std::move(checks)).first->second;
}

// Exchanges the moving columns of two rows, with the origins so that each stays with its value.
// Nothing is tested here: the caller must already know that both rows accept the other's values.
void Mender::swap_rows(const Checks& checks, std::size_t a, std::size_t b) {
    for (const std::size_t column : checks.columns) {
        const std::int32_t first = code(a, column);
        set(a, column, code(b, column));
        set(b, column, first);
        std::swap(origin_[a * columns_ + column], origin_[b * columns_ + column]);
    }
    ++version_[a];
    ++version_[b];
    changes_ += 2;
}

void Mender::copy_into(const Checks& checks, std::size_t row, const std::int32_t* values,
                       const std::int64_t* origins) {
    for (std::size_t k = 0; k < checks.columns.size(); ++k) {
        set(row, checks.columns[k], values[k]);
        // A row's origins lie next to each other: with 4 columns, row 2 and column 1 are at 2 * 4
        // + 1 = 9. `origins` itself follows the order of the moving columns.
        origin_[row * columns_ + checks.columns[k]] = origins[k];
    }
    ++version_[row];
    changes_ += 1;
}

// Gathers the pool for these checks and needed columns on the first call. A source only has its
// values read, so it needs just the needed columns; a donor is also overwritten by a swap, so its
// moving columns must not be held. Both lists ascend by row, which `distinct` relies on.
Pool& Mender::pool_of(const Checks& checks, const Side& side) {
    const auto key = std::make_pair(&checks, side.needed);
    const auto found = pools_.find(key);
    if (found != pools_.end()) {
        return found->second;
    }
    charge(static_cast<std::int64_t>(rows_));
    Pool pool;
    for (std::size_t row = 0; row < rows_; ++row) {
        if (present(side.needed, row)) {
            pool.sources.push_back(row);
            if (!held(side.moving, row)) {
                pool.donors.push_back(row);
            }
        }
    }
    return pools_.emplace(key, std::move(pool)).first->second;
}

// Swaps each row with a random donor where both keep every rule afterwards; the rows
// left breaking one. Among few combinations of values, the donor is drawn among those
// holding a combination that keeps the row's rules (as often as a random donor would be
// one of them).
std::vector<std::size_t> Mender::swapped(const Checks& checks, const Side& side,
                                         const std::vector<std::size_t>& rows, Pool& pool) {
    std::vector<std::size_t> left;
    const std::size_t width = checks.columns.size();
    std::vector<std::int32_t> own(width);
    std::vector<std::int32_t> other(width);
    std::vector<std::size_t> allowed;
    std::vector<std::uint64_t> cumulative;
    const std::vector<std::size_t>& donors = pool.donors;
    for (const std::size_t row : rows) {
        load(checks, row, own.data());
        if (allows(checks, row, own.data())) {
            continue;
        }
        if (!pool.built) {
            distinct(checks, side, pool);
        }
        const bool few = !pool.donor_offsets.empty();
        std::uint64_t total = 0;
        if (few) {
            allowed.clear();
            cumulative.clear();
            for (std::size_t k = 0; k < pool.weights.size(); ++k) {
                const std::size_t holding = pool.donor_offsets[k + 1] - pool.donor_offsets[k];
                // One test per combination stands for all donors holding it. A combination with an
                // empty bucket is held by no donor and could not be drawn anyway.
                if (holding > 0 && allows(checks, row, &pool.values[k * width])) {
                    allowed.push_back(k);
                    total += holding;
                    cumulative.push_back(total);
                }
            }
        }
        bool done = false;
        for (int attempt = 0; attempt < kSwapTries && (few ? total > 0 : !donors.empty());
             ++attempt) {
            std::size_t donor = 0;
            if (few) {
                // Picks a combination by its number of donors, then one of them evenly. With 3 and
                // 2 donors the running totals are 3 and 5: a draw of 0 to 2 picks the first, 3 or
                // 4 the second, so each donor has a chance of 1 in 5.
                const std::uint64_t at = random_.below(total);
                const std::size_t pick = static_cast<std::size_t>(
                    std::upper_bound(cumulative.begin(), cumulative.end(), at) -
                    cumulative.begin());
                const std::size_t k = allowed[pick];
                const std::size_t start = pool.donor_offsets[k];
                donor = pool.donor_rows[start + random_.below(pool.donor_offsets[k + 1] -
                                                              start)];
            } else {
                donor = donors[random_.below(donors.size())];
            }
            if (donor == row || !present(side.needed, donor)) {
                continue;
            }
            load(checks, donor, other.data());
            // The donor's values were just loaded afresh, because an earlier swap can have changed
            // them since the buckets were built. Both directions are tested, as the donor must
            // keep its own rules with the row's values.
            if (allows(checks, row, other.data()) && allows(checks, donor, own.data())) {
                swap_rows(checks, row, donor);
                done = true;
                break;
            }
        }
        if (!done) {
            left.push_back(row);
        }
    }
    return left;
}

// Gives each row the values of a random source that keep every rule in it (unless
// `fewer`), else of the distinct combination among the sources that breaks fewest rules,
// drawn by the rows holding it, where it breaks none (or, with `fewer`, fewer than the
// row's own values).
void Mender::copied(const Checks& checks, const Side& side,
                    const std::vector<std::size_t>& rows, Pool& pool, bool fewer) {
    // Sources rather than donors: a copy leaves the other row as it is, so rows with held values
    // can serve too.
    const std::vector<std::size_t>& sources = pool.sources;
    if (rows.empty() || sources.empty()) {
        return;
    }
    const std::size_t width = checks.columns.size();
    std::vector<std::int32_t> own(width);
    std::vector<std::int32_t> other(width);
    std::vector<std::int64_t> origins(width);
    std::vector<std::size_t> left;
    for (const std::size_t row : rows) {
        if (fewer) {
            left.push_back(row);
            continue;
        }
        load(checks, row, own.data());
        if (allows(checks, row, own.data())) {
            continue;
        }
        if (!pool.built) {
            distinct(checks, side, pool);
        }
        // Among few combinations, looking through them all costs less than random tries,
        // and draws a value that keeps the rules at the same chances.
        const bool few = pool.weights.size() <= static_cast<std::size_t>(kCopyTries);
        bool done = false;
        for (int attempt = 0; attempt < kCopyTries && !few; ++attempt) {
            const std::size_t source = sources[random_.below(sources.size())];
            if (!present(side.needed, source)) {
                continue;
            }
            load(checks, source, other.data());
            if (allows(checks, row, other.data())) {
                for (std::size_t k = 0; k < width; ++k) {
                    // The origin is taken over from the source, so a value copied several times
                    // still carries its first one.
                    origins[k] = origin_[source * columns_ + checks.columns[k]];
                }
                copy_into(checks, row, other.data(), origins.data());
                done = true;
                break;
            }
        }
        if (!done) {
            left.push_back(row);
        }
    }
    if (left.empty()) {
        return;
    }
    if (!pool.built) {
        distinct(checks, side, pool);
    }
    const std::vector<std::int64_t>& weights = pool.weights;
    for (const std::size_t row : left) {
        load(checks, row, own.data());
        const std::int64_t now =
            count(checks, row, own.data(), std::numeric_limits<std::int64_t>::max());
        if (now == 0) {
            continue;
        }
        std::int64_t least = std::numeric_limits<std::int64_t>::max();
        std::size_t best = 0;
        std::int64_t total = 0;
        for (std::size_t k = 0; k < weights.size(); ++k) {
            // Results above the best so far are ignored below, so the count need not be exact
            // beyond `least`.
            const std::int64_t found = count(checks, row, &pool.values[k * width], least);
            if (found < least) {
                least = found;
                best = k;
                total = weights[k];
            } else if (found == least) {
                // Keeps one of the tied combinations in a single pass, with chances by weight.
                // With weights 2 and then 3, the second replaces the first when a draw below 5 is
                // under 3, so they win 2 and 3 times in 5.
                total += weights[k];
                if (static_cast<std::int64_t>(
                        random_.below(static_cast<std::uint64_t>(total))) < weights[k]) {
                    best = k;
                }
            }
        }
        // If no combination was found, `least` is still the maximum, neither condition holds and
        // the row keeps its values.
        if (least == 0 || (fewer && least < now)) {
            copy_into(checks, row, &pool.values[best * width], &pool.origins[best * width]);
            if (least > 0) {
                // The row may now break a rule on these columns that it kept.
                for (const std::size_t column : checks.columns) {
                    for (const std::size_t i : on_column_[column]) {
                        suspects_[i].push_back(row);
                    }
                }
            }
        }
    }
}

// The distinct combinations of the moving columns' values among the pool's sources that
// still hold the needed columns (in the order first met; at most kMostCandidates of them,
// drawn at random), the row each value came from, and the sources holding each.
void Mender::distinct(const Checks& checks, const Side& side, Pool& pool) {
    charge(static_cast<std::int64_t>(pool.sources.size()));
    // Set even when no source turns out to be present, so that callers see empty lists and do not
    // scan again.
    pool.built = true;
    const std::size_t width = checks.columns.size();
    std::vector<std::int32_t>& values = pool.values;
    std::vector<std::int64_t>& weights = pool.weights;
    std::vector<std::int32_t> own(width);
    std::size_t capacity = 16;
    if (width == 1) {
        // One column: its codes number the combinations.
        capacity = static_cast<std::size_t>(largest_[checks.columns[0]]) + 1;
    } else {
        // Open addressing over the combinations met.
        while (capacity < 2 * pool.sources.size()) {
            // The size stays a power of two so that a mask can wrap the slot, and at least half
            // the slots stay empty so that probing ends. For 100 sources it grows from 16 to 256.
            capacity *= 2;
        }
    }
    // A combination's number + 1 (0: none).
    slots_.assign(capacity, 0);
    // The combination of each donor (its position in the donors), for the buckets.
    std::vector<std::uint32_t> of_donor(pool.donors.size(), 0);
    std::size_t next_donor = 0;
    for (const std::size_t source : pool.sources) {
        // Walks donors and sources together, as donors are a subset in the same order. The step to
        // the next donor has to come before the presence test: if a skipped source were a donor
        // and not stepped over, no later donor would match.
        const bool donor = next_donor < pool.donors.size() && pool.donors[next_donor] == source;
        next_donor += donor ? 1 : 0;
        if (!present(side.needed, source)) {
            continue;
        }
        load(checks, source, own.data());
        std::size_t slot = static_cast<std::size_t>(own[0]);
        if (width > 1) {
            std::uint64_t hash = 0x243F6A8885A308D3ULL;
            for (const std::int32_t value : own) {
                hash = (hash ^ static_cast<std::uint32_t>(value)) * 0x9E3779B97F4A7C15ULL;
                // Brings the high bits down, since the mask below keeps only the low ones.
                hash ^= hash >> 32;
            }
            slot = static_cast<std::size_t>(hash) & (capacity - 1);
        }
        while (true) {
            const std::uint32_t at = slots_[slot];
            if (at == 0) {
                slots_[slot] = static_cast<std::uint32_t>(weights.size() + 1);
                values.insert(values.end(), own.begin(), own.end());
                for (const std::size_t column : checks.columns) {
                    pool.origins.push_back(origin_[source * columns_ + column]);
                }
                weights.push_back(1);
                if (donor) {
                    of_donor[next_donor - 1] = static_cast<std::uint32_t>(weights.size());
                }
                break;
            }
            if (std::equal(own.begin(), own.end(), values.begin() + (at - 1) * width)) {
                ++weights[at - 1];
                if (donor) {
                    of_donor[next_donor - 1] = at;
                }
                break;
            }
            slot = (slot + 1) & (capacity - 1);
        }
    }
    const std::size_t size = weights.size();
    // Sorts the donors into one bucket per combination by counting. For donors d0, d1, d2 with
    // combinations 2, 1, 2, the offsets become 0, 1, 3 and the rows d1, d0, d2. Donors numbered 0
    // hold no combination and are left out.
    if (size <= static_cast<std::size_t>(kSwapTries)) {
        pool.donor_offsets.assign(size + 1, 0);
        for (const std::uint32_t at : of_donor) {
            pool.donor_offsets[at] += at > 0 ? 1 : 0;
        }
        for (std::size_t k = 0; k < size; ++k) {
            pool.donor_offsets[k + 1] += pool.donor_offsets[k];
        }
        pool.donor_rows.resize(pool.donor_offsets[size]);
        std::vector<std::size_t> filled(pool.donor_offsets.begin(),
                                        pool.donor_offsets.end() - 1);
        for (std::size_t d = 0; d < of_donor.size(); ++d) {
            if (of_donor[d] > 0) {
                pool.donor_rows[filled[of_donor[d] - 1]++] = pool.donors[d];
            }
        }
    }
    if (size <= kMostCandidates) {
        return;
    }
    for (std::size_t i = 0; i < kMostCandidates; ++i) {
        // Shuffles only the front part, drawing each place from those not yet fixed, so every
        // combination has the same chance to stay, whatever its weight. Weights, values and
        // origins move together because they share one numbering.
        const std::size_t j = i + random_.below(size - i);
        if (j != i) {
            std::swap(weights[i], weights[j]);
            std::swap_ranges(values.begin() + i * width, values.begin() + (i + 1) * width,
                             values.begin() + j * width);
            std::swap_ranges(pool.origins.begin() + i * width,
                             pool.origins.begin() + (i + 1) * width,
                             pool.origins.begin() + j * width);
        }
    }
    weights.resize(kMostCandidates);
    values.resize(kMostCandidates * width);
    pool.origins.resize(kMostCandidates * width);
}

}  // namespace vantelo::rules::detail
