/*
 * Checks splitting texts into parts and joining them back. Two helpers turn the library's compact
 * results, a table of offsets and a joined buffer with bounds, into plain optional strings that
 * can be compared with literals. The cases cover short, long, empty and missing rows, then feed
 * the split result back through the join, and end with the inputs that must be refused.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "vantelo/strings.hpp"

namespace vantelo::tests {

namespace {

using Rows = std::vector<std::optional<std::string_view>>;
using Texts = std::vector<std::optional<std::string>>;

// Part p of every row as text, nullopt where the part is absent.
std::vector<Texts> split_texts(const Rows& rows, std::size_t parts, std::string_view sep) {
    // The table runs row by row, while the expected values are written column by column, so the
    // loops below transpose it.
    const auto table = strings::split_parts(rows, parts, sep);
    std::vector<Texts> columns(parts, Texts(rows.size()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t p = 0; p < parts; ++p) {
            const auto& part = table[r * parts + p];
            // A missing row has only absent parts, so a present part implies that rows[r] holds a
            // text to cut from.
            if (part.present()) {
                columns[p][r] = std::string(rows[r]->substr(part.offset, part.size));
            }
        }
    }
    return columns;
}

// Rows flagged missing become nullopt, so a comparison can tell them from rows whose joined text
// is empty.
Texts join_texts(const std::vector<Rows>& columns, std::string_view sep, std::string_view na) {
    const auto joined = strings::join_parts(columns, sep, na);
    Texts out;
    for (std::size_t r = 0; r < joined.missing.size(); ++r) {
        if (joined.missing[r]) {
            out.push_back(std::nullopt);
        } else {
            out.push_back(
                joined.text.substr(joined.bounds[r], joined.bounds[r + 1] - joined.bounds[r]));
        }
    }
    return out;
}

// Lets an expected column mix string literals and nullopt in one braced list.
Texts texts(std::initializer_list<std::optional<std::string>> items) { return Texts(items); }

}  // namespace

void test_address() {
    // In order: exactly three parts, too many, too few, a missing row, an empty text, separators
    // alone, and no separator.
    const Rows rows{"x|y|z", "a|b|c|d", "a|b", std::nullopt, "", "||", "solo"};
    const auto parts = split_texts(rows, 3, "|");
    expect(parts.size() == 3, "split: one column per part");
    expect(parts[0] == texts({"x", "a", "a", std::nullopt, "", "", "solo"}), "split: first part");
    expect(parts[1] == texts({"y", "b", "b", std::nullopt, std::nullopt, "", std::nullopt}),
           "split: short rows and missing rows have absent parts");
    expect(parts[2] == texts({"z", "c|d", std::nullopt, std::nullopt, std::nullopt, "",
                              std::nullopt}),
           "split: the last part keeps the rest");

    const auto whole = split_texts({"a|b"}, 1, "|");
    expect(whole.size() == 1 && whole[0] == texts({"a|b"}), "split: one part, no split");
    expect(strings::split_parts({"a|b"}, 0, "|").empty(), "split: no parts");
    // A separator of two characters takes the find branch of split_parts instead of the memchr
    // one.
    expect(split_texts({"a::b::c"}, 2, "::")[1] == texts({"b::c"}), "split: longer separator");
    expect(strings::split_parts({}, 3, "|").empty(), "split: no rows");

    bool refused = false;
    try {
        strings::split_parts({"a"}, 2, "");
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "split: empty separator refused");

    // Joining what the split gave restores every row exactly, a missing row stays missing.
    std::vector<Rows> views(3, Rows(rows.size()));
    // The views point into the strings held by parts, which must stay alive and unchanged until
    // the join is done. Absent parts stay nullopt.
    for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (parts[p][r]) {
                views[p][r] = std::string_view(*parts[p][r]);
            }
        }
    }
    Texts original;
    for (const auto& row : rows) {
        original.push_back(row ? std::optional<std::string>(std::string(*row)) : std::nullopt);
    }
    // Splitting leaves absent parts only at the end of a row, and the join drops those, so "<NA>"
    // does not show up: "a|b" becomes "a", "b", absent and then "a|b" again.
    expect(join_texts(views, "|", "<NA>") == original, "join: inverse of split");

    // The lists are columns, so row 0 reads "a", absent, "c" and row 1 reads absent, absent, "z".
    const std::vector<Rows> gaps{{"a", std::nullopt}, {std::nullopt, std::nullopt}, {"c", "z"}};
    expect(join_texts(gaps, "|", "<NA>") == texts({"a|<NA>|c", "<NA>|<NA>|z"}),
           "join: absent parts before a present one are written na_rep");
    expect(join_texts({}, "|", "<NA>").empty(), "join: no columns");

    // The flag is still true from the split check and must be reset, or this check would pass
    // without a throw.
    refused = false;
    try {
        strings::join_parts({{"a"}, {"b", "c"}}, "|", "<NA>");
    } catch (const std::invalid_argument&) {
        refused = true;
    }
    expect(refused, "join: columns of different lengths refused");
}

}  // namespace vantelo::tests
