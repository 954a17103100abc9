/*
 * Exposes two kernels on table columns to Python: counts of rows set in both of two indicator
 * columns, and a search for columns that add up to one another. Each binding checks its arguments,
 * takes raw pointers into its arrays, runs the kernel with the interpreter lock released, and
 * returns an int64 matrix. Checks and Python allocations happen while the lock is held, since they
 * touch Python objects. In both inputs a row of the array stands for a column of the table.
 */
#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/row_rules.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

using ByteArray =
    pybind11::array_t<std::uint8_t, pybind11::array::c_style | pybind11::array::forcecast>;

Int64Array set_pair_counts_py(const py::object& bits_in) {
    const py::array array = convert_detail::as_array(bits_in, "bits");
    // The dtype is tested on the array as passed, because a conversion to uint8 would silently
    // turn other types into bytes that are not packed bits.
    if (array.dtype().kind() != 'u' || array.dtype().itemsize() != 1) {
        throw py::type_error("bits must hold bytes (uint8, as numpy's packbits gives), got "
                             "values of dtype " +
                             std::string(py::str(array.dtype())));
    }
    if (array.ndim() != 2) {
        throw py::value_error("bits must be two-dimensional, got " +
                              std::to_string(array.ndim()) + " dimensions");
    }
    // The kernel reads these bytes after the lock is released, when other Python threads may run,
    // so it works on a copy of the binding's own.
    const ByteArray bits = convert_detail::private_copy<std::uint8_t>(array);
    const auto columns = static_cast<std::size_t>(bits.shape(0));
    const auto bytes = static_cast<std::size_t>(bits.shape(1));
    // Estimated before the result is allocated, at 8 bytes a count: 100,000 columns need
    // 80,000,000,000 bytes. The product is taken in long double so that it cannot wrap around to a
    // small size.
    refuse_beyond_memory(static_cast<long double>(columns) * columns * 8.0L,
                         "a table of " + std::to_string(columns) + " x " +
                             std::to_string(columns) + " counts");
    Int64Array out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(columns),
                                            static_cast<py::ssize_t>(columns)});
    const std::uint8_t* data = bits.data();
    std::int64_t* counts = out.mutable_data();
    {
        // Both pointers were fetched above because nothing in this block may touch Python objects.
        // The end of the block takes the lock back, also when the kernel throws, before `out` is
        // returned.
        py::gil_scoped_release release;
        row_rules::set_pair_counts(data, columns, bytes, counts);
    }
    return out;
}

Int64Array sum_candidates_py(const py::object& probe_in, const py::object& decimals_in,
                             const py::object& max_candidates_in) {
    const DoubleArray probe = real_array(probe_in, "probe");
    if (probe.ndim() != 2) {
        throw py::value_error("probe must be two-dimensional, got " +
                              std::to_string(probe.ndim()) + " dimensions");
    }
    const Int64Array decimals = integer_array(decimals_in, "decimals", 1, true);
    const std::int64_t most = int64_arg(max_candidates_in, "max_candidates");
    // A probe of shape 5 x 200 is five table columns seen in 200 sampled rows, so shape(0) gives
    // the columns.
    const auto columns = static_cast<std::size_t>(probe.shape(0));
    const auto rows = static_cast<std::size_t>(probe.shape(1));
    // The kernel gets one column count for both arrays, so a shorter `decimals` would be read past
    // its end.
    if (static_cast<std::size_t>(decimals.size()) != columns) {
        throw py::value_error("decimals must have one entry per row of probe, got " +
                              std::to_string(decimals.size()) + " for " +
                              std::to_string(columns));
    }
    // Tested while still signed: cast to size_t, -1 would become the largest possible limit.
    if (most < 0) {
        throw py::value_error("max_candidates must not be negative, got " + std::to_string(most));
    }
    const double* values = probe.data();
    const std::int64_t* places = decimals.data();
    // A plain C++ vector can be filled without the lock. The numpy result has to wait, since its
    // row count is known only after the search.
    std::vector<row_rules::Relation> found;
    {
        py::gil_scoped_release release;
        found = row_rules::sum_candidates(values, columns, rows, places,
                                          static_cast<std::size_t>(most));
    }
    // With nothing found this is a 0 x 4 matrix, so callers can rely on four columns.
    Int64Array out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(found.size()), 4});
    std::int64_t* data = out.mutable_data();
    // Relation i fills entries 4i to 4i + 3. If column 2 is the sum of columns 0 and 1, its row
    // reads 1, 2, -3, 0.
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            data[i * 4 + k] = found[i][k];
        }
    }
    return out;
}

}  // namespace

void register_row_rules(py::module_& m) {
    // Both functions take plain Python objects, so a wrong type reaches their own checks and gets
    // an error naming the argument, not pybind11's general signature mismatch.
    m.def("set_pair_counts", &set_pair_counts_py, py::arg("bits"),
          "The rows set in both of each pair of indicator columns: `bits` holds one row of bytes "
          "per column (numpy.packbits of a boolean matrix of one row per column, along its "
          "rows), and entry [i, j] of the int64 result counts the bits set in both row i and row "
          "j (the diagonal: in each). TypeError for bits that are not bytes (uint8), ValueError "
          "for bits that are not two-dimensional, MemoryError for a result beyond the memory of "
          "the process.");
    m.def("sum_candidates", &sum_candidates_py, py::arg("probe"), py::arg("decimals"),
          py::arg("max_candidates"),
          "The sums among columns that hold in every probe row: `probe` holds one row of values "
          "per column (float64, its columns the probe rows), `decimals` the decimals each "
          "column shows (0 to 6; another value counts as 6). Returns an int64 matrix of one row "
          "per relation: up to four signed column numbers (+(j + 1) or -(j + 1) for column j, "
          "sorted by column, the first positive, unused entries 0) whose signed values add up "
          "to 0 in every probe row: a column that is the sum of two others on its own decimals, "
          "or of three, or two columns adding up to two others on the most decimals any column "
          "shows. A column with a value that is not finite takes part in none. At most "
          "max_candidates rows. TypeError for values that are not real numbers, decimals that "
          "are not integers or a count that is not an integer; ValueError for a probe that is "
          "not two-dimensional, decimals of another length, or a negative count.");
}

}  // namespace vantelo::bindings
