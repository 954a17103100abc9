/*
 * Checks the Python arguments of a window request, hands them as raw pointers and counts to a
 * computation that runs without the GIL, and returns its vectors as numpy arrays. Signs and sizes
 * are checked first, then the memory estimate, and only then are the draws and the mask read. The
 * converted arrays stay alive as locals until the computation ends, because it sees only pointers
 * into them. Its errors are carried past the GIL release as text and raised afterwards.
 */
#include <pybind11/numpy.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/windows.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

using BoolArray = py::array_t<bool, py::array::c_style | py::array::forcecast>;

// A one-dimensional array of integers (any integer dtype) as int64.
Int64Array integer_vector(const py::object& value, const std::string& name) {
    return integer_array(value, name, 1);
}

// The values are copied although the vector arrives as an rvalue, so vector and array exist side
// by side until the caller's vector goes; the memory estimate counts both.
Int64Array to_array(std::vector<std::int64_t>&& values) {
    Int64Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::tuple window_index_py(const py::object& offsets_in, const py::object& lengths_in,
                          const py::object& rows_in, const py::object& window_length_in,
                          const py::object& windows_in, const py::object& draws_in,
                          const py::object& missing_in) {
    const Int64Array offsets = integer_vector(offsets_in, "offsets");
    const Int64Array lengths = integer_vector(lengths_in, "lengths");
    const std::int64_t rows = int64_arg(rows_in, "rows");
    const std::int64_t window_length = int64_arg(window_length_in, "window_length");
    const std::int64_t windows = int64_arg(windows_in, "windows");
    // One count, `entities`, stands for both arrays from here on, so a shorter one would be read
    // past its end.
    if (offsets.size() != lengths.size()) {
        throw py::value_error("offsets and lengths must have the same size");
    }
    if (rows < 0) {
        throw py::value_error("rows must not be negative");
    }
    if (window_length < 1) {
        throw py::value_error("the window length must be at least 1, got " +
                              std::to_string(window_length));
    }
    // Zero passes. A negative count would turn into a huge one in the cast to size_t further down.
    if (windows < 0) {
        throw py::value_error("the number of windows must not be negative, got " +
                              std::to_string(windows));
    }
    const auto entities = static_cast<std::size_t>(offsets.size());
    // Sizes are multiplied as long doubles, which do not wrap: positions and steps, made as
    // vectors and copied into the result arrays, and the draws (8 bytes per window).
    const long double window_rows = static_cast<long double>(entities) * windows * window_length;
    // 32 bytes is two int64 values per window row, each held twice. 10 entities with 5 windows of
    // 100 rows make 5000 window rows: 160000 bytes, plus 400 for the draws.
    refuse_beyond_memory(window_rows * 32 + static_cast<long double>(entities) * windows * 8,
                         "window_index of " + std::to_string(entities) + " entities with " +
                             std::to_string(windows) + " windows of " +
                             std::to_string(window_length) + " rows each");
    // Declared outside the `if`, so that the buffer behind `draws_data` lives through the
    // computation; a null pointer means no draws were given.
    Int64Array draws;
    const std::int64_t* draws_data = nullptr;
    if (!draws_in.is_none()) {
        draws = integer_vector(draws_in, "draws");
        std::size_t starts = 0;
        // A product that wrapped could match the size of a wrong array: 2^32 entities times 2^32
        // windows would come out as 0 and accept empty draws.
        if (__builtin_mul_overflow(entities, static_cast<std::size_t>(windows), &starts) ||
            static_cast<std::size_t>(draws.size()) != starts) {
            throw py::value_error("draws must hold one start per entity and window");
        }
        draws_data = draws.data();
    }
    BoolArray missing;
    const bool* missing_data = nullptr;
    std::size_t columns = 0;
    if (!missing_in.is_none()) {
        const py::array array = convert_detail::as_array(missing_in, "missing");
        // Integer masks of 0 and 1 are refused too, not cast.
        if (array.dtype().kind() != 'b') {
            convert_detail::raise(PyExc_TypeError,
                                  "missing must hold booleans, got values of dtype " +
                                      std::string(py::str(array.dtype())));
        }
        // The number of dimensions is tested first, so that the second extent is not asked of a
        // one-dimensional array.
        if (array.ndim() != 2 || array.shape(1) != rows) {
            throw py::value_error("missing must be a two-dimensional mask of one row per column "
                                  "and one flag per row");
        }
        missing = convert_detail::private_copy<bool>(array);
        missing_data = missing.data();
        columns = static_cast<std::size_t>(array.shape(0));
    }
    windows::WindowIndex index;
    std::string refused;
    std::string too_large;
    {
        // The handlers run while the GIL is still released, so they store only the message. An
        // exception of another type leaves the block, and unwinding takes the GIL back.
        py::gil_scoped_release release;
        try {
            index = windows::window_index(offsets.data(), lengths.data(), entities,
                                          window_length, windows, draws_data, missing_data,
                                          columns, static_cast<std::size_t>(rows));
        } catch (const std::invalid_argument& error) {
            refused = error.what();
        } catch (const std::length_error& error) {
            too_large = error.what();
        }
    }
    if (!refused.empty()) {
        throw py::value_error(refused);
    }
    // Left to itself, pybind11 would turn std::length_error into a ValueError.
    if (!too_large.empty()) {
        convert_detail::raise(PyExc_MemoryError, too_large);
    }
    Int64Array fill_rows = to_array(std::move(index.fill_rows));
    // The reshape cannot change the number of values, so the vector must hold columns * entities
    // of them. In row-major order, with 2 columns and 3 entities, flat value 5 becomes [1, 2].
    // Without a mask the shape is (0, entities).
    fill_rows.resize({static_cast<py::ssize_t>(columns), static_cast<py::ssize_t>(entities)});
    return py::make_tuple(to_array(std::move(index.positions)), to_array(std::move(index.steps)),
                          fill_rows);
}

}  // namespace

void register_windows(py::module_& m) {
    // None differs from an empty array: empty `draws` are still checked against entities *
    // windows.
    m.def("window_index", &window_index_py, py::arg("offsets"), py::arg("lengths"),
          py::arg("rows"), py::arg("window_length"), py::arg("windows"),
          py::arg("draws") = py::none(), py::arg("missing") = py::none(),
          "The training windows of entities laid out one after another: entity e owns the rows "
          "offsets[e] .. offsets[e] + lengths[e] - 1 of `rows` rows. Each entity gets `windows` "
          "windows of `window_length` rows: from its draw (draws[e * windows + w], 0 .. n - L, "
          "read for entities longer than the window; None: from the first row), or the entity "
          "whole followed by pad rows when it is shorter. Returns (positions, steps, fill_rows): "
          "the row of each window row (-1 for a pad row), its step 0 .. L - 1, and per column of "
          "the boolean (columns, rows) mask `missing` and per entity the row of the entity's "
          "first present value (-1 when missing throughout). ValueError for a window length "
          "below 1, a negative window count, an entity without rows or outside the rows, or a "
          "draw out of range; MemoryError, before anything is allocated, for an index larger than "
          "memory; TypeError for arguments of the wrong kind.");
    // A Python float is a double, so infinity passes through as it is.
    m.def(
        "memory_limit", []() { return static_cast<double>(memory_limit()); },
        "The bytes of memory this process can have: the machine's memory and swap, or a lower "
        "address-space or data-size limit (inf when none is known).");
}

}  // namespace vantelo::bindings
