// The mending of the rows that break rules between categories (see vantelo/rules.hpp): the
// state of one mending and its steps, shared by rules.cpp (the stages, passes over the rules
// and the rows each side tries) and rules_search.cpp (the rules a moving set must keep, and
// the search for the rows to swap or copy with). Internal to the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "vantelo/rules.hpp"

namespace vantelo::rules::detail {

// Random rows tried per breaking row for a swap, and for a copy.
inline constexpr int kSwapTries = 64;
inline constexpr int kCopyTries = 64;
// The most distinct combinations of values looked through for a row no random row mends.
inline constexpr std::size_t kMostCandidates = 2000;
// The most passes over the rules in a stage; a stage ends early once a pass gives no row a
// new value.
inline constexpr int kPasses = 8;

// The share of the budget (in fifths, counted from the start) that each stage may have spent
// when it ends: a costly stage leaves the later ones their part.
inline constexpr std::int64_t kStageFifths[] = {2, 3, 4, 5};

struct OutOfBudget {};
struct StageOver {};

// splitmix64: the whole state is the seed, so a mending is repeated from its seed alone.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A number in [0, bound), bound > 0.
    std::uint64_t below(std::uint64_t bound) {
        return static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(next()) * bound) >> 64);
    }

private:
    std::uint64_t state_;
};

enum class Stage { kSwap, kBoth, kFewer, kAll };
enum class Way { kSwap, kCopy, kFewer };

// One rule to look up for a row whose moving columns take new values: the moving column's
// value (at `position` within the set) against the partner's, a cell of the row that stays
// (outer) or another moving column's new value (inner, `partner` a position within the set).
// The rule forbids where `table[own * own_stride + other * partner_stride]` is set (own and
// other the rule's codes of the two values), or for an equality rule where they are the same
// code above 0.
struct Probe {
    const std::int32_t* own_map;
    const std::int32_t* partner_map;
    const std::uint8_t* table;
    std::size_t own_stride;
    std::size_t partner_stride;
    std::size_t position;
    std::size_t partner;
};

// The rules that a row must keep once the columns of a moving set take new values: those
// between a moving column and one that stays, and those between two moving columns, by kind.
struct Checks {
    std::vector<std::size_t> columns;
    std::vector<Probe> outer_tables;
    std::vector<Probe> outer_equal;
    std::vector<Probe> inner_tables;
    std::vector<Probe> inner_equal;

    std::int64_t size() const {
        return static_cast<std::int64_t>(outer_tables.size() + outer_equal.size() +
                                         inner_tables.size() + inner_equal.size());
    }
};

// The columns that a breaking row takes from another row, and those the other row must hold.
struct Side {
    std::vector<std::size_t> moving;
    std::vector<std::size_t> needed;
};

// The rows that may give a moving set its values (the needed columns present when the pool
// was made), those of them where no moving cell is given, and, once asked for, the distinct
// combinations of their values (codes and the rows each value came from, flat, and the rows
// holding each). Made anew each pass: the combinations are those of its start.
struct Pool {
    std::vector<std::size_t> sources;
    std::vector<std::size_t> donors;
    bool built = false;
    std::vector<std::int32_t> values;
    std::vector<std::int64_t> origins;
    std::vector<std::int64_t> weights;
    // Where the combinations are few, the donors holding each: those of combination k are
    // donor_rows[donor_offsets[k] : donor_offsets[k + 1]].
    std::vector<std::size_t> donor_offsets;
    std::vector<std::size_t> donor_rows;
};

class Mender {
public:
    explicit Mender(MendInput& input);

    MendResult run();

private:
    void run_stage(Stage stage);

    std::int32_t code(std::size_t row, std::size_t column) const {
        return in_.codes[row * columns_ + column];
    }

    // The same cell from the copy of the codes column by column, read where many rows of a
    // few columns are scanned.
    std::int32_t cell(std::size_t row, std::size_t column) const {
        return by_column_[column * rows_ + row];
    }

    void set(std::size_t row, std::size_t column, std::int32_t value) {
        in_.codes[row * columns_ + column] = value;
        by_column_[column * rows_ + row] = value;
    }

    static bool forbids(const PairRule& rule, std::int32_t first, std::int32_t second) {
        const std::int32_t x = rule.first_map[first];
        const std::int32_t y = rule.second_map[second];
        if (rule.table == nullptr) {
            return x == y && x > 0;
        }
        return rule.table[static_cast<std::size_t>(x) * rule.table_cols +
                          static_cast<std::size_t>(y)] != 0;
    }

    bool broken(std::size_t i, std::size_t row) const {
        const PairRule& rule = in_.rules[i];
        return forbids(rule, cell(row, rule.first), cell(row, rule.second));
    }

    // Counts `checks` spent; the first that goes beyond the budget ends the mending, the
    // first beyond the stage's share ends the stage.
    void charge(std::int64_t checks) {
        result_.checks += checks;
        if (result_.checks > in_.budget) {
            throw OutOfBudget{};
        }
        if (result_.checks > stage_limit_) {
            throw StageOver{};
        }
    }

    bool held(const std::vector<std::size_t>& moving, std::size_t row) const {
        if (in_.given == nullptr) {
            return false;
        }
        for (const std::size_t column : moving) {
            if (in_.given[row * columns_ + column] != 0) {
                return true;
            }
        }
        return false;
    }

    bool present(const std::vector<std::size_t>& needed, std::size_t row) const {
        for (const std::size_t column : needed) {
            if (cell(row, column) == 0) {
                return false;
            }
        }
        return true;
    }

    const Checks& checks_of(const std::vector<std::size_t>& moving);

    // Adds to `found` the rules of `probes` broken, looking them up in order until more than
    // `bound` are found; adds the rules looked up to `looked`.
    template <bool kTable, bool kInner>
    static std::int64_t probed(const std::vector<Probe>& probes, const std::int32_t* cells,
                               const std::int32_t* values, std::int64_t found,
                               std::int64_t bound, std::int64_t& looked) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const Probe& probe = probes[i];
            const std::int32_t own = probe.own_map[values[probe.position]];
            const std::int32_t other =
                probe.partner_map[kInner ? values[probe.partner] : cells[probe.partner]];
            if constexpr (kTable) {
                found += probe.table[static_cast<std::size_t>(own) * probe.own_stride +
                                     static_cast<std::size_t>(other) * probe.partner_stride];
            } else {
                found += (own == other && own > 0) ? 1 : 0;
            }
            if (found > bound) {
                looked += static_cast<std::int64_t>(i) + 1;
                return found;
            }
        }
        looked += static_cast<std::int64_t>(probes.size());
        return found;
    }

    // The rules of `checks` that `row` breaks once its moving columns hold `values`, looked
    // up (and charged) one by one until more than `bound` are found: rules between a moving
    // column and one that stays by tables, then by equality, then rules between two moving
    // columns the same way.
    std::int64_t count(const Checks& checks, std::size_t row, const std::int32_t* values,
                       std::int64_t bound) {
        const std::int32_t* cells = in_.codes + row * columns_;
        std::int64_t looked = 0;
        std::int64_t found =
            probed<true, false>(checks.outer_tables, cells, values, 0, bound, looked);
        if (found <= bound) {
            found = probed<false, false>(checks.outer_equal, cells, values, found, bound, looked);
        }
        if (found <= bound) {
            found = probed<true, true>(checks.inner_tables, cells, values, found, bound, looked);
        }
        if (found <= bound) {
            found = probed<false, true>(checks.inner_equal, cells, values, found, bound, looked);
        }
        charge(looked);
        return found;
    }

    bool allows(const Checks& checks, std::size_t row, const std::int32_t* values) {
        return count(checks, row, values, 0) == 0;
    }

    void load(const Checks& checks, std::size_t row, std::int32_t* values) const {
        for (std::size_t k = 0; k < checks.columns.size(); ++k) {
            values[k] = cell(row, checks.columns[k]);
        }
    }

    void swap_rows(const Checks& checks, std::size_t a, std::size_t b);

    void copy_into(const Checks& checks, std::size_t row, const std::int32_t* values,
                   const std::int64_t* origins);

    Pool& pool_of(const Checks& checks, const Side& side);

    // Swaps each row with a random donor where both keep every rule afterwards; the rows
    // left breaking one. Among few combinations of values, the donor is drawn among those
    // holding a combination that keeps the row's rules (as often as a random donor would be
    // one of them).
    std::vector<std::size_t> swapped(const Checks& checks, const Side& side,
                                     const std::vector<std::size_t>& rows, Pool& pool);

    // Gives each row the values of a random source that keep every rule in it (unless
    // `fewer`), else of the distinct combination among the sources that breaks fewest rules,
    // drawn by the rows holding it, where it breaks none (or, with `fewer`, fewer than the
    // row's own values).
    void copied(const Checks& checks, const Side& side, const std::vector<std::size_t>& rows,
                Pool& pool, bool fewer);

    // The distinct combinations of the moving columns' values among the pool's sources that
    // still hold the needed columns (in the order first met; at most kMostCandidates of them,
    // drawn at random), the row each value came from, and the sources holding each.
    void distinct(const Checks& checks, const Side& side, Pool& pool);

    void mend_rows(const Side& side, const std::vector<std::size_t>& breaking, Way way);

    static void append_new(std::vector<std::size_t>& to, std::size_t column) {
        if (std::find(to.begin(), to.end(), column) == to.end()) {
            to.push_back(column);
        }
    }

    // The rule's columns, those moving with them and those of every rule on them, and so on.
    std::vector<std::size_t> closed(const PairRule& rule) const;

    std::vector<Side> sides(std::size_t i, Stage stage, const std::vector<std::size_t>& rows);

    // One pass over the rules; whether a row took new values.
    bool run_pass(Stage stage);

    void classify();

    MendInput& in_;
    const std::size_t rows_;
    const std::size_t columns_;
    Random random_;
    std::vector<std::int64_t> origin_;
    std::vector<std::int32_t> by_column_;
    // Per column, its largest code and the rules on it.
    std::vector<std::int32_t> largest_;
    std::vector<std::vector<std::size_t>> on_column_;
    std::map<std::vector<std::size_t>, Checks> checks_;
    std::map<std::pair<const Checks*, std::vector<std::size_t>>, Pool> pools_;
    // Per row, how often it changed; per set of checks and way, the version + 1 of each row
    // when it was last tried (0: never).
    std::vector<std::uint32_t> version_;
    std::map<std::pair<const Checks*, int>, std::vector<std::uint32_t>> tried_;
    // Per rule, the rows breaking it when it was last looked at, and rows that may have come
    // to break it since.
    std::vector<std::vector<std::size_t>> breaking_;
    std::vector<std::vector<std::size_t>> suspects_;
    std::vector<std::uint32_t> slots_;
    std::int64_t changes_ = 0;
    std::int64_t stage_limit_ = 0;
    MendResult result_;
};

}  // namespace vantelo::rules::detail
