/*
 * Runs the rule mender on one small table and checks that bad input is refused. Table owns the
 * arrays and hands out an input that points into them; mend changes the codes in place through
 * that pointer, and the test then reads the mended values from the Table itself. Because codes are
 * overwritten, each block of the test builds its own Table.
 */
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "vantelo/rules.hpp"

namespace vantelo::tests {

namespace {

// Six rows of two columns of two values each (codes 1, 2; 0 missing), two of them breaking a
// rule that forbids (1, 1); the second column changes first.
struct Table {
    std::vector<std::int32_t> codes{1, 1, 2, 2, 1, 2, 2, 1, 1, 1, 0, 1};
    // Takes a code to its row or column in table: code 1 goes to 1, codes 0 and 2 go to 0. The one
    // cell set in table is (1, 1), so rows 0 and 4, both (1, 1), break the rule.
    std::vector<std::int32_t> map{0, 1, 0};
    std::vector<std::uint8_t> table{0, 0, 0, 1};

    // The result borrows this Table's arrays, so the Table must outlive it, and copies of the
    // input share the same codes.
    rules::MendInput input(std::int64_t budget) {
        rules::MendInput in;
        in.rows = 6;
        in.columns = 2;
        in.codes = codes.data();
        rules::PairRule rule;
        rule.first = 0;
        rule.second = 1;
        rule.changed = 1;
        rule.first_map = map.data();
        rule.first_map_size = map.size();
        rule.second_map = map.data();
        rule.second_map_size = map.size();
        rule.table = table.data();
        rule.table_rows = 2;
        rule.table_cols = 2;
        in.rules.push_back(rule);
        in.groups = {{0}, {1}};
        in.seed = 3;
        in.budget = budget;
        return in;
    }
};

bool refused(rules::MendInput in) {
    try {
        rules::check_input(in);
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

}  // namespace

void test_rules() {
    {
        Table t;
        rules::MendInput in = t.input(1000);
        rules::check_input(in);
        const rules::MendResult result = rules::mend(in);
        bool kept = true;
        for (std::size_t row = 0; row < 6; ++row) {
            kept = kept && !(t.codes[2 * row] == 1 && t.codes[2 * row + 1] == 1);
        }
        expect(kept && result.left[0] == 0 && !result.exhausted, "rules: breaking rows mended");
        // One origin per cell, stored row by row: index 10 is 5 * 2 + 0, the first column of row
        // 5, and it names row 5 itself as its source.
        expect(result.origin.size() == 12 && result.origin[10] == 5,
               "rules: the first column of a row that keeps the rule stays");
        int ones = 0;
        for (std::size_t row = 0; row < 6; ++row) {
            ones += t.codes[2 * row + 1] == 1 ? 1 : 0;
        }
        expect(ones == 3, "rules: a swap keeps the changed column's values");
    }
    {
        Table t;
        rules::MendInput in = t.input(0);
        const rules::MendResult result = rules::mend(in);
        // left counts the rows still breaking each rule: here rows 0 and 4.
        expect(result.exhausted && result.left[0] == 2, "rules: no budget, nothing mended");
    }
    {
        Table t;
        rules::MendInput in = t.input(10);
        // The map has three entries, so the codes it covers are 0, 1 and 2.
        in.codes[1] = 3;
        expect(refused(in), "rules: a code beyond its map is refused");
        in = t.input(10);
        in.rules[0].second = 0;
        expect(refused(in), "rules: a rule of one column is refused");
        in = t.input(10);
        in.groups[1] = {0};
        expect(refused(in), "rules: a group not led by its column is refused");
        in = t.input(-1);
        expect(refused(in), "rules: a negative budget is refused");
    }
}

}  // namespace vantelo::tests
