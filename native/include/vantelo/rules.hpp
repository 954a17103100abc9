// Rules between the categories of coded columns (pairs of values never to come together in a
// row), and the mending of the rows that break them by moving values between rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantelo::rules {

// One rule between two columns of a coded table. A cell's code (0 missing, 1.. a value) is
// turned into the rule's own code by the column's map (0: a value the rule says nothing of);
// the rule forbids a pair of rule codes where `table[x * table_cols + y]` is set or, for an
// equality rule (`table` null), where both are the same code above 0.
struct PairRule {
    std::size_t first = 0;
    std::size_t second = 0;
    // The column that a breaking row changes first: 0 the first, 1 the second.
    int changed = 0;
    const std::int32_t* first_map = nullptr;
    std::size_t first_map_size = 0;
    const std::int32_t* second_map = nullptr;
    std::size_t second_map_size = 0;
    const std::uint8_t* table = nullptr;
    std::size_t table_rows = 0;
    std::size_t table_cols = 0;
};

struct MendInput {
    std::size_t rows = 0;
    std::size_t columns = 0;
    // rows x columns cell codes, row by row; changed in place as values move between rows.
    std::int32_t* codes = nullptr;
    // rows x columns, nonzero where a cell is given (never changed); null: none is.
    const std::uint8_t* given = nullptr;
    std::vector<PairRule> rules;
    // Per column, the columns that move with it, itself first.
    std::vector<std::vector<std::size_t>> groups;
    std::uint64_t seed = 0;
    // The most checks of a rule in a row (see MendResult::checks) the mending may spend.
    std::int64_t budget = 0;
};

struct MendResult {
    // rows x columns: the row whose value each cell holds now (a cell's own row if it stayed).
    std::vector<std::int64_t> origin;
    // Per rule, the rows left breaking it where a cell could change, and those whose cells of
    // both columns (or of a column moving with them) are given.
    std::vector<std::int64_t> left;
    std::vector<std::int64_t> held;
    // Per row: bit 0 set when it is left breaking a rule, bit 1 when it breaks one beside
    // given cells.
    std::vector<std::uint8_t> row_flags;
    // The checks spent: one per rule looked up in a row, for a row tried with a value or a row
    // scanned for a rule.
    std::int64_t checks = 0;
    // Whether the budget ended the mending before it was done.
    bool exhausted = false;
    // Rows given new values.
    std::int64_t changes = 0;
};

// Checks every rule, map and group against the table: columns in range, two columns a rule,
// maps covering every code of their column (codes not negative) and rule codes inside the
// table, groups starting with their own column. Throws std::invalid_argument otherwise.
void check_input(const MendInput& input);

// Mends the rows that break a rule, in stages (each a few passes over the rules, while a pass
// gives a row new values):
// 1. a breaking row swaps the values of the rule's changed column (with the columns moving
//    with it) with another row where both rows keep every rule on those columns afterwards,
//    else copies them from a row whose values keep every rule in it, else from one of the
//    distinct combinations of values (the most common first in chance); then the other column;
// 2. the columns of both sides copied together; 3. a copy that breaks fewer rules than the
//    row's own values; 4. all the columns that the rules join to the rule's, copied together.
// After stages 2 to 4 a pass of stage 1 follows. Given cells never change; rows whose cells
// of a side are given take no values there. Randomness comes from `seed` alone. Stops where
// the budget is spent (`exhausted`). Assumes check_input passed.
MendResult mend(MendInput& input);

}  // namespace vantelo::rules
