/*
 * Exposes to Python the kernel that mends rows breaking rules between pairs of columns. Rules of
 * varying size arrive as flat arrays cut up by offsets or shapes; the binding checks that these
 * fit together and turns them into one structure of sizes and raw pointers. Those pointers lead
 * into local arrays and vectors, which must stay alive and unresized until the kernel returns. The
 * kernel runs with the interpreter lock released, and its results are then copied into new numpy
 * arrays.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/rules.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// A boolean (or 0/1 integer) array of `ndim` dimensions as C-contiguous bytes of the
// binding's own (see private_copy).
ByteArray flag_array(const py::object& value, const std::string& name, int ndim) {
    const py::array array = convert_detail::as_array(value, name);
    const char kind = array.dtype().kind();
    // Checked before the conversion below, which would also accept floats and make them flags.
    if (kind != 'b' && kind != 'i' && kind != 'u') {
        throw py::type_error(name + " must hold booleans, got values of dtype " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != ndim) {
        throw py::value_error(name + " must have " + std::to_string(ndim) +
                              " dimensions, got " + std::to_string(array.ndim()));
    }
    // Going through bool makes every nonzero value 1. Cut straight to a byte, 256 would become 0
    // and lose its flag. The release and steal pass on the one reference without changing its
    // count.
    return convert_detail::private_copy<std::uint8_t>(
        py::reinterpret_steal<py::array>(array.attr("astype")("bool").release()));
}

// The range is tested before the cast, which would otherwise cut 4294967301 down to 5, a code that
// looks valid.
std::int32_t narrow(std::int64_t value, const std::string& what) {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(what + " does not fit in 32 bits");
    }
    return static_cast<std::int32_t>(value);
}

// Refuses negative values, which as size_t would become huge sizes or column numbers.
std::size_t count_of(std::int64_t value, const std::string& what) {
    if (value < 0) {
        throw py::value_error(what + " must not be negative");
    }
    return static_cast<std::size_t>(value);
}

// The slices [offsets[k], offsets[k + 1]) of a flat array of `size` values.
void check_offsets(const Int64Array& offsets, std::size_t parts, std::size_t size,
                   const std::string& name) {
    // The length is settled first so that at[0] and at[parts] can be read. With no parts there is
    // still one offset, which must be 0 for an empty array.
    if (static_cast<std::size_t>(offsets.size()) != parts + 1) {
        throw py::value_error(name + " must hold " + std::to_string(parts + 1) + " offsets");
    }
    const std::int64_t* at = offsets.data();
    if (at[0] != 0 || static_cast<std::size_t>(at[parts]) != size) {
        throw py::value_error(name + " must run from 0 to the size of their values");
    }
    // Together with the fixed ends, this keeps each slice inside the array. For two parts of five
    // values, 0, 2, 5 passes, while 0, 6, 5 has the right ends and is refused here.
    for (std::size_t k = 0; k < parts; ++k) {
        if (at[k + 1] < at[k]) {
            throw py::value_error(name + " must not decrease");
        }
    }
}

py::tuple mend_pair_rules_py(const py::object& codes_in, const py::object& given_in,
                             const py::object& pairs_in, const py::object& changed_in,
                             const py::object& maps_in, const py::object& map_offsets_in,
                             const py::object& tables_in, const py::object& table_shapes_in,
                             const py::object& groups_in, const py::object& group_offsets_in,
                             const py::object& seed_in, const py::object& budget_in) {
    const Int64Array codes = integer_array(codes_in, "codes", 2);
    const Int64Array pairs = integer_array(pairs_in, "pairs", 2, true);
    const Int64Array changed = integer_array(changed_in, "changed", 1, true);
    const Int64Array maps = integer_array(maps_in, "maps", 1, true);
    const Int64Array map_offsets = integer_array(map_offsets_in, "map_offsets", 1);
    const ByteArray tables = flag_array(tables_in, "tables", 1);
    const Int64Array table_shapes = integer_array(table_shapes_in, "table_shapes", 2, true);
    const Int64Array groups = integer_array(groups_in, "groups", 1, true);
    const Int64Array group_offsets = integer_array(group_offsets_in, "group_offsets", 1);
    const std::int64_t seed = int64_arg(seed_in, "seed");
    const std::int64_t budget = int64_arg(budget_in, "budget");
    // Declared outside the branch because input.given points into it until the kernel is done.
    ByteArray given;
    const bool has_given = !given_in.is_none();
    if (has_given) {
        given = flag_array(given_in, "given", 2);
        if (given.shape(0) != codes.shape(0) || given.shape(1) != codes.shape(1)) {
            throw py::value_error("given must have the shape of codes");
        }
    }
    rules::MendInput input;
    input.rows = static_cast<std::size_t>(codes.shape(0));
    input.columns = static_cast<std::size_t>(codes.shape(1));
    const auto count = static_cast<std::size_t>(pairs.shape(0));
    // The loop below reads two entries of `pairs` and `table_shapes` and one of `changed` per
    // rule, so these shapes must hold before it starts.
    if (pairs.shape(1) != 2 || table_shapes.shape(0) != pairs.shape(0) ||
        table_shapes.shape(1) != 2 || static_cast<std::size_t>(changed.size()) != count) {
        throw py::value_error(
            "pairs and table_shapes must have two columns and one row per rule, changed one "
            "value per rule");
    }
    // Each rule owns two slices, one per side, hence 2 * count: rule i has slice 2i for its first
    // column and 2i + 1 for its second.
    check_offsets(map_offsets, 2 * count, static_cast<std::size_t>(maps.size()), "map_offsets");
    check_offsets(group_offsets, input.columns, static_cast<std::size_t>(groups.size()),
                  "group_offsets");
    const std::int64_t* pair = pairs.data();
    const std::int64_t* shape = table_shapes.data();
    const std::int64_t* map_at = map_offsets.data();
    const auto table_size = static_cast<std::size_t>(tables.size());
    // Start of the next table in the flat array. It never passes table_size, so the subtraction in
    // the loop cannot wrap.
    std::size_t table_at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        rules::PairRule rule;
        rule.first = count_of(pair[2 * i], "a column of a rule");
        rule.second = count_of(pair[2 * i + 1], "a column of a rule");
        // Clamping before the narrowing keeps values outside 0 and 1 outside: 4294967296 becomes
        // 2, where a plain cast to a 32-bit int would give 0.
        rule.changed = static_cast<int>(std::clamp<std::int64_t>(changed.data()[i], -1, 2));
        // With map offsets 0, 3, 5, 9, 12, rule 1 gets 9 - 5 = 4 codes for its first side and 12 -
        // 9 = 3 for its second.
        rule.first_map_size = static_cast<std::size_t>(map_at[2 * i + 1] - map_at[2 * i]);
        rule.second_map_size = static_cast<std::size_t>(map_at[2 * i + 2] - map_at[2 * i + 1]);
        // A rule of no table (shape -1 x -1) forbids equal codes.
        if (shape[2 * i] != -1 || shape[2 * i + 1] != -1) {
            // Only -1 in both places means no table. A single -1 gets here and count_of refuses
            // it.
            rule.table_rows = count_of(shape[2 * i], "a table's rows");
            rule.table_cols = count_of(shape[2 * i + 1], "a table's columns");
            // Divides instead of multiplying, so that enormous shapes cannot overflow past the
            // test. With 10 values, 4 of them used, and 3 columns, at most 6 / 3 = 2 rows fit. A
            // table of zero columns takes no values and must skip the division.
            if (rule.table_cols && rule.table_rows > (table_size - table_at) / rule.table_cols) {
                throw py::value_error("tables hold fewer values than their shapes");
            }
            rule.table = tables.data() + table_at;
            table_at += rule.table_rows * rule.table_cols;
        }
        input.rules.push_back(rule);
    }
    // The shapes must use up the values exactly: tables of 2 x 3 and 2 x 2 need 10, and an
    // eleventh is an error.
    if (table_at != table_size) {
        throw py::value_error("tables hold more values than their shapes");
    }
    input.groups.resize(input.columns);
    for (std::size_t column = 0; column < input.columns; ++column) {
        // check_offsets has already bounded these slices, so k stays inside `groups`.
        for (std::int64_t k = group_offsets.data()[column]; k < group_offsets.data()[column + 1];
             ++k) {
            input.groups[column].push_back(count_of(groups.data()[k], "a column of a group"));
        }
    }
    // The kernel's own cells, 32-bit (a code beyond is refused).
    std::vector<std::int32_t> cells(static_cast<std::size_t>(codes.size()));
    for (std::size_t k = 0; k < cells.size(); ++k) {
        cells[k] = narrow(codes.data()[k], "a cell code");
    }
    // Sized once and never grown, because the rules keep pointers into its buffer.
    std::vector<std::int32_t> rule_codes(static_cast<std::size_t>(maps.size()));
    for (std::size_t k = 0; k < rule_codes.size(); ++k) {
        rule_codes[k] = narrow(maps.data()[k], "a rule code");
    }
    // A second pass, since the codes these pointers lead to were narrowed only after the rules
    // were built. With offsets 0, 3, 5, rule 0 finds its first map at entry 0 and its second at
    // entry 3.
    for (std::size_t i = 0; i < count; ++i) {
        input.rules[i].first_map = rule_codes.data() + map_at[2 * i];
        input.rules[i].second_map = rule_codes.data() + map_at[2 * i + 1];
    }
    input.codes = cells.data();
    // A null pointer tells the kernel that no `given` array was passed.
    input.given = has_given ? given.data() : nullptr;
    // Any seed is accepted: a negative one wraps modulo 2^64, so -1 becomes the largest 64-bit
    // value.
    input.seed = static_cast<std::uint64_t>(seed);
    input.budget = budget;
    rules::MendResult result;
    // The lock is released inside the try block, so unwinding takes it back before the handler
    // creates a Python exception. The input is checked before mending starts, and a
    // std::invalid_argument from either call becomes a ValueError.
    try {
        py::gil_scoped_release release;
        rules::check_input(input);
        result = rules::mend(input);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    // Filled from a flat vector in row order, so the entry for row r and column c is number r *
    // columns + c.
    Int64Array origin(std::vector<py::ssize_t>{codes.shape(0), codes.shape(1)});
    std::copy(result.origin.begin(), result.origin.end(), origin.mutable_data());
    // Sized by the number of rules, so the kernel must return one entry per rule here and in
    // `held`.
    Int64Array left(static_cast<py::ssize_t>(count));
    std::copy(result.left.begin(), result.left.end(), left.mutable_data());
    Int64Array held(static_cast<py::ssize_t>(count));
    std::copy(result.held.begin(), result.held.end(), held.mutable_data());
    ByteArray flags(static_cast<py::ssize_t>(result.row_flags.size()));
    std::copy(result.row_flags.begin(), result.row_flags.end(), flags.mutable_data());
    py::dict stats;
    stats["checks"] = result.checks;
    stats["exhausted"] = result.exhausted;
    stats["changes"] = result.changes;
    return py::make_tuple(origin, left, held, flags, stats);
}

}  // namespace

void register_rules(py::module_& m) {
    // The argument names are matched to the parameters of mend_pair_rules_py by position, so both
    // lists must keep the same order. None has no default, so a caller without given cells passes
    // None explicitly.
    m.def("mend_pair_rules", &mend_pair_rules_py, py::arg("codes"), py::arg("given"),
          py::arg("pairs"), py::arg("changed"), py::arg("maps"), py::arg("map_offsets"),
          py::arg("tables"), py::arg("table_shapes"), py::arg("groups"),
          py::arg("group_offsets"), py::arg("seed"), py::arg("budget"),
          "Mend the rows of a coded table that break rules between pairs of its columns by "
          "moving values between rows (see vantelo/rules.hpp). `codes`: rows x columns cell "
          "codes (0 missing); `given`: rows x columns booleans of the cells never changed, or "
          "None; `pairs`: per rule its two columns; `changed`: per rule the column a breaking "
          "row changes first (0 the first, 1 the second); `maps`: per rule and side (first, "
          "second) the rule code of each cell code, one after the other, sliced by the 2R + 1 "
          "`map_offsets`; `tables`: per rule its table of forbidden pairs of rule codes, row "
          "by row, one after the other, of the shapes `table_shapes` (R x 2; -1 x -1 for a "
          "rule forbidding equal codes above 0, with no table); `groups`: per column the "
          "columns moving with it, itself first, sliced by the C + 1 `group_offsets`; "
          "`seed`: the random state; `budget`: the most checks to spend. Returns (origin: "
          "rows x columns, the row whose value each cell holds; per rule the "
          "rows left breaking it; per rule those breaking it beside given cells; per row "
          "flags, 1 left breaking, 2 breaking beside given cells; a dict of 'checks', "
          "'exhausted', 'changes'). ValueError for arguments that do not fit together, "
          "TypeError for arrays of the wrong kind.");
}

}  // namespace vantelo::bindings
