/*
 * Mends table rows whose categories break pair rules by giving them values from other rows,
 * writing the new codes into the caller's input. Mender's run lists the breaking rows per rule,
 * goes through four stages of passes under one check budget, and classifies what still breaks. A
 * pass asks sides for the column sets to move and hands the rows to mend_rows, which swaps or
 * copies. Lists of breaking and suspect rows carry work between passes, and row versions prevent
 * repeated tries. mend checks nothing itself, so its input must already satisfy check_input.
 */
#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "rules_mender.hpp"
#include "vantelo/rules.hpp"

namespace vantelo::rules {

namespace detail {

Mender::Mender(MendInput& input)
    : in_(input), rows_(input.rows), columns_(input.columns), random_(input.seed) {
    origin_.resize(rows_ * columns_);
    by_column_.resize(rows_ * columns_);
    largest_.assign(columns_, 0);
    for (std::size_t row = 0; row < rows_; ++row) {
        for (std::size_t column = 0; column < columns_; ++column) {
            origin_[row * columns_ + column] = static_cast<std::int64_t>(row);
            // A second copy of the codes, laid out by column; set writes both. With 3 rows and 2
            // columns, row 1 of column 1 sits at 4 here and at 3 in origin_.
            by_column_[column * rows_ + row] = code(row, column);
            largest_[column] = std::max(largest_[column], code(row, column));
        }
    }
    version_.assign(rows_, 0);
    on_column_.resize(columns_);
    for (std::size_t i = 0; i < in_.rules.size(); ++i) {
        on_column_[in_.rules[i].first].push_back(i);
        on_column_[in_.rules[i].second].push_back(i);
    }
    breaking_.resize(in_.rules.size());
    suspects_.resize(in_.rules.size());
}

// Moves origin_ and result_ out at the end, so a Mender runs once.
MendResult Mender::run() {
    // The first scan runs outside the inner try, so the stage limit must equal the budget here:
    // charge then throws OutOfBudget first and StageOver cannot escape.
    stage_limit_ = in_.budget;
    try {
        for (std::size_t i = 0; i < in_.rules.size(); ++i) {
            charge(static_cast<std::int64_t>(rows_));
            for (std::size_t row = 0; row < rows_; ++row) {
                if (broken(i, row)) {
                    breaking_[i].push_back(row);
                }
            }
        }
        const Stage stages[] = {Stage::kSwap, Stage::kBoth, Stage::kFewer, Stage::kAll};
        for (std::size_t s = 0; s < 4; ++s) {
            const std::int64_t fifth = in_.budget / 5;
            // Dividing before multiplying keeps the product within the budget, and the last stage
            // takes the whole budget so the remainder is not lost: 1003 gives limits of 400, 600,
            // 800 and 1003. Spending is counted from the start, so what one stage leaves unused
            // passes to the next.
            stage_limit_ = s == 3 ? in_.budget : fifth * kStageFifths[s];
            try {
                run_stage(stages[s]);
            } catch (const StageOver&) {
                result_.exhausted = true;
            }
        }
    } catch (const OutOfBudget&) {
        result_.exhausted = true;
    }
    result_.changes = changes_;
    classify();
    result_.origin = std::move(origin_);
    return std::move(result_);
}

void Mender::run_stage(Stage stage) {
    for (int pass = 0; pass < kPasses; ++pass) {
        if (!run_pass(stage)) {
            break;
        }
        if (stage != Stage::kSwap) {
            // Rows mended a new way may let others take a single value again.
            run_pass(Stage::kSwap);
        }
    }
}

void Mender::mend_rows(const Side& side, const std::vector<std::size_t>& breaking, Way way) {
    const Checks& checks = checks_of(side.moving);
    // A row that these columns could not mend this way is tried again once it changed.
    std::vector<std::uint32_t>& tried = tried_[{&checks, static_cast<int>(way)}];
    if (tried.empty()) {
        tried.assign(rows_, 0);
    }
    std::vector<std::size_t> rows;
    for (const std::size_t row : breaking) {
        // A row tried at version 2 is stored as 3 and skipped until its version reaches 3, when 4
        // is expected. Storing version + 1 leaves 0 for rows never tried.
        if (tried[row] != version_[row] + 1) {
            rows.push_back(row);
        }
    }
    if (rows.empty()) {
        return;
    }
    Pool& pool = pool_of(checks, side);
    if (way == Way::kSwap) {
        // Rows that swapped leaves still breaking a rule go on to a copy in the same step.
        copied(checks, side, swapped(checks, side, rows, pool), pool, false);
    } else {
        copied(checks, side, rows, pool, way == Way::kFewer);
    }
    // Marked with the version reached by now, so a row that just took values waits until it
    // changes once more. If the budget runs out above, the rows stay unmarked and may be retried.
    for (const std::size_t row : rows) {
        tried[row] = version_[row] + 1;
    }
}

// The rule's columns, those moving with them and those of every rule on them, and so on.
std::vector<std::size_t> Mender::closed(const PairRule& rule) const {
    std::vector<std::size_t> found;
    append_new(found, rule.first);
    append_new(found, rule.second);
    // found grows while it is walked, so the size is read anew and the column copied out, as a
    // reference would not survive a reallocation. The walk ends because append_new adds a column
    // once.
    for (std::size_t start = 0; start < found.size(); ++start) {
        const std::size_t column = found[start];
        for (const std::size_t member : in_.groups[column]) {
            append_new(found, member);
        }
        for (const std::size_t i : on_column_[column]) {
            const PairRule& other = in_.rules[i];
            append_new(found, other.first == column ? other.second : other.first);
        }
    }
    return found;
}

std::vector<Side> Mender::sides(std::size_t i, Stage stage, const std::vector<std::size_t>& rows) {
    const PairRule& rule = in_.rules[i];
    std::vector<Side> result;
    if (stage == Stage::kBoth) {
        Side side;
        for (const std::size_t column : {rule.first, rule.second}) {
            for (const std::size_t member : in_.groups[column]) {
                append_new(side.moving, member);
            }
        }
        side.needed = {rule.first, rule.second};
        result.push_back(std::move(side));
    } else if (stage == Stage::kAll) {
        // Per pattern of given cells among the breaking rows, the columns free there.
        const std::vector<std::size_t> all = closed(rule);
        charge(static_cast<std::int64_t>(rows.size()));
        std::set<std::vector<bool>> patterns;
        for (const std::size_t row : rows) {
            std::vector<bool> pattern(all.size());
            for (std::size_t k = 0; k < all.size(); ++k) {
                // A column counts as fixed when any cell of its group is given in the row, because
                // the group moves together. If only column 1 of {0, 1, 2} is fixed, the pattern is
                // {false, true, false} and the side moves 0 and 2.
                pattern[k] = held(in_.groups[all[k]], row);
            }
            patterns.insert(std::move(pattern));
        }
        for (const std::vector<bool>& pattern : patterns) {
            Side side;
            for (std::size_t k = 0; k < all.size(); ++k) {
                if (!pattern[k]) {
                    side.moving.push_back(all[k]);
                }
            }
            for (const std::size_t column : {rule.first, rule.second}) {
                if (std::find(side.moving.begin(), side.moving.end(), column) !=
                    side.moving.end()) {
                    side.needed.push_back(column);
                }
            }
            // Whether the rule is broken depends on its two columns alone, so a pattern that fixes
            // both gives no side.
            if (!side.needed.empty()) {
                result.push_back(std::move(side));
            }
        }
    } else {
        // The column the rule names to change is tried first; the other gets only the rows still
        // breaking after it.
        const std::size_t changed = rule.changed == 0 ? rule.first : rule.second;
        const std::size_t other = rule.changed == 0 ? rule.second : rule.first;
        result.push_back({in_.groups[changed], {changed}});
        result.push_back({in_.groups[other], {other}});
    }
    return result;
}

// One pass over the rules; whether a row took new values.
bool Mender::run_pass(Stage stage) {
    const std::int64_t before = changes_;
    const Way way = stage == Stage::kSwap    ? Way::kSwap
                    : stage == Stage::kFewer ? Way::kFewer
                                             : Way::kCopy;
    // The rows each set of columns may take values from, made anew each pass.
    pools_.clear();
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < in_.rules.size(); ++i) {
        // The rows that broke the rule when it was last looked at, and those that took
        // values breaking more rules since: no other row can have come to break it.
        // Kept in place, so that a stage ended midway leaves every breaking row listed.
        std::vector<std::size_t>& breaking = breaking_[i];
        breaking.insert(breaking.end(), suspects_[i].begin(), suspects_[i].end());
        suspects_[i].clear();
        // A row can be in both lists. Sorting lets unique drop the repeat and fixes the order in
        // which rows draw random numbers, which a repeatable result needs.
        std::sort(breaking.begin(), breaking.end());
        breaking.erase(std::unique(breaking.begin(), breaking.end()), breaking.end());
        // Charged once the lists are merged: if this throws, no suspect is lost.
        charge(static_cast<std::int64_t>(breaking.size()));
        const auto mended = [&](std::size_t row) { return !broken(i, row); };
        breaking.erase(std::remove_if(breaking.begin(), breaking.end(), mended),
                       breaking.end());
        for (const Side& side : breaking.empty() ? std::vector<Side>()
                                                 : sides(i, stage, breaking)) {
            charge(static_cast<std::int64_t>(breaking.size()));
            rows.clear();
            for (const std::size_t row : breaking) {
                // Rows with a given cell in this side stay in breaking, since another side may
                // still move them.
                if (!held(side.moving, row)) {
                    rows.push_back(row);
                }
            }
            if (!rows.empty()) {
                mend_rows(side, rows, way);
                charge(static_cast<std::int64_t>(breaking.size()));
                breaking.erase(std::remove_if(breaking.begin(), breaking.end(), mended),
                               breaking.end());
            }
        }
    }
    return changes_ > before;
}

// Scans the rows afresh without charging, so the counts hold even when the budget ran out midway.
// A row that breaks two rules adds to both, and its flags are 3 when one break is held and the
// other is not.
void Mender::classify() {
    result_.left.assign(in_.rules.size(), 0);
    result_.held.assign(in_.rules.size(), 0);
    result_.row_flags.assign(rows_, 0);
    for (std::size_t i = 0; i < in_.rules.size(); ++i) {
        const PairRule& rule = in_.rules[i];
        for (std::size_t row = 0; row < rows_; ++row) {
            if (!broken(i, row)) {
                continue;
            }
            if (held(in_.groups[rule.first], row) && held(in_.groups[rule.second], row)) {
                ++result_.held[i];
                result_.row_flags[row] |= 2;
            } else {
                ++result_.left[i];
                result_.row_flags[row] |= 1;
            }
        }
    }
}

}  // namespace detail

namespace {

void refuse(const std::string& message) { throw std::invalid_argument(message); }

void check_map(const std::int32_t* map, std::size_t size, std::size_t limit, std::size_t rule,
               const char* side) {
    for (std::size_t k = 0; k < size; ++k) {
        if (map[k] < 0 || static_cast<std::size_t>(map[k]) >= limit) {
            refuse("rule " + std::to_string(rule) + ": its " + side +
                   " map holds a code outside its table");
        }
    }
}


}  // namespace

void check_input(const MendInput& input) {
    const std::size_t rows = input.rows;
    const std::size_t columns = input.columns;
    if (rows >= static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max() / 2)) {
        refuse("too many rows");
    }
    if (input.budget < 0) {
        refuse("the budget must not be negative");
    }
    if (input.groups.size() != columns) {
        refuse("one group is needed per column");
    }
    for (std::size_t column = 0; column < columns; ++column) {
        const auto& group = input.groups[column];
        // sides uses groups[column] as the moving set for that column, so the column itself must
        // be in it.
        if (group.empty() || group[0] != column) {
            refuse("the group of column " + std::to_string(column) + " must start with it");
        }
        for (const std::size_t member : group) {
            if (member >= columns) {
                refuse("a group names a column beyond the table");
            }
        }
    }
    std::vector<std::int32_t> largest(columns, 0);
    for (std::size_t i = 0; i < rows * columns; ++i) {
        if (input.codes[i] < 0) {
            refuse("a cell code is negative");
        }
        largest[i % columns] = std::max(largest[i % columns], input.codes[i]);
    }
    for (std::size_t i = 0; i < input.rules.size(); ++i) {
        const PairRule& rule = input.rules[i];
        if (rule.first >= columns || rule.second >= columns || rule.first == rule.second) {
            refuse("rule " + std::to_string(i) + " must join two columns of the table");
        }
        if (rule.changed != 0 && rule.changed != 1) {
            refuse("rule " + std::to_string(i) + " must change its first or second column");
        }
        // A largest code of 4 needs a map of at least 5 entries. largest starts at 0, so an empty
        // map is refused even for a table without rows.
        if (rule.first_map_size <= static_cast<std::size_t>(largest[rule.first]) ||
            rule.second_map_size <= static_cast<std::size_t>(largest[rule.second])) {
            refuse("rule " + std::to_string(i) + ": a map misses a code of its column");
        }
        // An equality rule has no table to index, so its mapped codes need only be non-negative.
        const std::size_t unbounded = std::numeric_limits<std::size_t>::max();
        const bool table = rule.table != nullptr;
        check_map(rule.first_map, rule.first_map_size, table ? rule.table_rows : unbounded, i,
                  "first");
        check_map(rule.second_map, rule.second_map_size, table ? rule.table_cols : unbounded, i,
                  "second");
    }
}

MendResult mend(MendInput& input) { return detail::Mender(input).run(); }

}  // namespace vantelo::rules
