/*
 * Builds transition texts, turns lists of points into flat arrays and back, and joins two sides of
 * paths on key codes for Python callers. Arguments are first converted into arrays and tuples held
 * by the call, then read here or through raw pointers by a kernel in vantelo::sequences, and the
 * results are copied into new Python objects. Paths share one layout: row i owns
 * points[offsets[i]] up to, but not including, points[offsets[i + 1]]. The held objects must
 * outlive the kernel call, which may run without the GIL, and offsets must pass check_paths before
 * anything is read through them.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/sequences.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

// A one-dimensional array of integers (any integer dtype) as int64.
Int64Array codes_vector(const py::object& value, const std::string& name) {
    // An empty column may arrive as float64, the dtype numpy gives an empty list, and the flag is
    // there for that case. The codes, offsets and points taken as arrays below all come through
    // here, and `name` tells the caller which argument was refused.
    return integer_array(value, name, 1, /*empty_float_ok=*/true);
}

// The items of a sequence as a tuple of its own: reading it calls no Python code, and what
// Python code runs meanwhile (an item's __index__, another thread while the GIL is released)
// can change or empty the caller's list without freeing what is being read.
py::tuple held_items(py::handle sequence) {
    // A list (a subclass too) is read from its storage, as before, not through its __iter__.
    PyObject* items = PyList_Check(sequence.ptr()) ? PyList_AsTuple(sequence.ptr())
                                                   : PySequence_Tuple(sequence.ptr());
    // A null result means that Python has already set an error, for instance the TypeError for an
    // object that cannot be iterated, and it is passed on unchanged.
    if (items == nullptr) {
        throw py::error_already_set();
    }
    // Both calls return a new reference, so the tuple takes it over; borrowing it instead would
    // leak one reference per call.
    return py::reinterpret_steal<py::tuple>(items);
}

// Copies the values, so the result owns its memory and the kernel's vector may go out of scope; an
// empty vector gives an array of length 0.
Int64Array vector_to_array(const std::vector<std::int64_t>& values) {
    Int64Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Builds each distinct text once and lets the rows refer to it. With texts ["a", "b"], earlier [0,
// 1, 0] and later [1, 0, 1], the pairs are "(a, b)" and "(b, a)", pair_of_row is [0, 1, 0],
// first_row is [0, 1], and rows 0 and 2 of the column are the same str object.
py::tuple transition_texts_py(const py::object& earlier_in, const py::object& later_in,
                              const py::object& texts_in) {
    const Int64Array earlier = codes_vector(earlier_in, "earlier");
    const Int64Array later = codes_vector(later_in, "later");
    if (earlier.size() != later.size()) {
        throw py::value_error("earlier and later must have the same size");
    }
    // Checked before held_items, which would take any iterable: a plain str would pass there and
    // be split into its characters.
    if (!PyList_Check(texts_in.ptr())) {
        throw py::type_error(std::string("texts must be a list of str, not ") +
                             Py_TYPE(texts_in.ptr())->tp_name);
    }
    // The views point into the str objects: a tuple of them keeps them alive while the GIL is
    // released, whatever happens to the caller's list meanwhile.
    const py::tuple held = held_items(texts_in);
    const Py_ssize_t categories = PyTuple_GET_SIZE(held.ptr());
    std::vector<std::string_view> texts;
    texts.reserve(static_cast<std::size_t>(categories));
    for (Py_ssize_t i = 0; i < categories; ++i) {
        PyObject* item = PyTuple_GET_ITEM(held.ptr(), i);
        if (!PyUnicode_Check(item)) {
            throw py::type_error("texts[" + std::to_string(i) + "] must be a str, not " +
                                 Py_TYPE(item)->tp_name);
        }
        Py_ssize_t size = 0;
        // The UTF-8 bytes are cached in the str object and live as long as it does, so a view is
        // enough and no text is copied. The size is taken along because a str may contain NUL
        // characters, at which a length found by scanning would stop.
        const char* data = PyUnicode_AsUTF8AndSize(item, &size);
        if (data == nullptr) {
            throw py::error_already_set();  // a lone surrogate: not encodable
        }
        texts.emplace_back(data, static_cast<std::size_t>(size));
    }
    sequences::TransitionTexts result;
    // The handler below sits inside the scope of `release`, so it runs without the GIL. It
    // therefore only stores the message, and the ValueError is thrown once the GIL is held again.
    std::string refused;
    {
        py::gil_scoped_release release;
        try {
            result = sequences::transition_texts(earlier.data(), later.data(),
                                                 static_cast<std::size_t>(earlier.size()), texts);
        } catch (const std::invalid_argument& error) {
            refused = error.what();
        }
    }
    if (!refused.empty()) {
        throw py::value_error(refused);
    }
    // One str per distinct pair; the rows share them.
    py::list pairs(result.texts.size());
    for (std::size_t p = 0; p < result.texts.size(); ++p) {
        const std::string& text = result.texts[p];
        PyObject* item = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                              "surrogatepass");
        // Leaving here with part of `pairs` unfilled is allowed: the remaining slots are null, and
        // a list skips null slots when it is freed.
        if (item == nullptr) {
            throw py::error_already_set();
        }
        // The macro takes over the reference to `item` and does not release what the slot held
        // before, which suits a new list whose slots are still null.
        PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(p), item);
    }
    const auto rows = static_cast<Py_ssize_t>(result.pair_of_row.size());
    // The slots of a new list are null until they are set, so the loop below must fill every one
    // before the list is handed to other code.
    auto column = py::reinterpret_steal<py::list>(PyList_New(rows));
    if (!column) {
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* item = PyList_GET_ITEM(pairs.ptr(), result.pair_of_row[i]);
        // PyList_GET_ITEM only borrows and PyList_SET_ITEM takes a reference over, so each row
        // needs one of its own. Without it, freeing `pairs` and `column` would release the shared
        // str too often.
        Py_INCREF(item);
        PyList_SET_ITEM(column.ptr(), i, item);
    }
    return py::make_tuple(column, vector_to_array(result.pair_of_row),
                          vector_to_array(result.first_row));
}

// A point: a Python or numpy integer, or a float of whole value. ValueError otherwise.
std::int64_t point_value(PyObject* item, const std::string& where) {
    // Floats are handled first and separately because they have no __index__: 3.0 becomes 3 here,
    // while the integer path at the end would refuse it.
    if (PyFloat_Check(item) || convert_detail::is_numpy_instance(item, "floating")) {
        const double value = PyFloat_AsDouble(item);
        // -1.0 is both a valid point and the error marker of PyFloat_AsDouble, so only a pending
        // Python error tells the two apart.
        if (value == -1.0 && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // NaN and the infinities are refused first, then fractions (2.5 differs from its floor 2),
        // then magnitudes above 9.0e15. That limit lies below 2^53, about 9.007e15, up to which a
        // double holds every whole number exactly, so the cast below neither rounds nor overflows.
        if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 9.0e15) {
            throw py::value_error("points must be whole numbers, " + where + " holds " +
                                  std::string(py::repr(item)));
        }
        return static_cast<std::int64_t>(value);
    }
    // A Python bool is an int and has __index__, so True would pass as the point 1 if it were not
    // refused by name. PyIndex_Check then stops whatever cannot give an integer, such as a str, a
    // tuple or None.
    if (PyBool_Check(item) || convert_detail::is_numpy_instance(item, "bool_") ||
        !PyIndex_Check(item)) {
        throw py::value_error("points must be whole numbers, " + where + " holds " +
                              std::string(py::repr(item)));
    }
    return int64_arg(item, where);
}

// Only None and a float NaN, Python's or numpy's, count as missing. Any other marker of a missing
// value goes on to point_value and is judged there as a point.
bool is_missing_scalar(PyObject* item) {
    if (item == Py_None) {
        return true;
    }
    if (PyFloat_Check(item) || convert_detail::is_numpy_instance(item, "floating")) {
        const double value = PyFloat_AsDouble(item);
        return std::isnan(value);
    }
    return false;
}

// The point lists of a column: a list gives its items, a missing value the filler, any other
// value the one-point list of it.
py::tuple flatten_points_py(const py::object& values_in, const py::object& filler_in) {
    const std::int64_t filler = int64_arg(filler_in, "filler");
    // Points are read through __index__, which may change the lists being read: the outer
    // sequence and each inner list are read from tuples of their own.
    const py::tuple values = held_items(values_in);
    const auto rows = static_cast<std::size_t>(values.size());
    // The braces make a vector holding the single entry 0, the start of row 0; each row then
    // appends its end, giving rows + 1 entries. With filler -1, the values [[1, 2], None, 7] give
    // offsets [0, 2, 3, 4] and points [1, 2, -1, 7].
    std::vector<std::int64_t> offsets{0};
    offsets.reserve(rows + 1);
    std::vector<std::int64_t> points;
    points.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        PyObject* item = PyTuple_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
        const std::string where = "row " + std::to_string(i);
        // An empty list adds no point, so its row has two equal offsets; it does not get the
        // filler. The filler stands only for a whole missing row: None or NaN inside a list goes
        // to point_value, which raises ValueError.
        if (PyList_Check(item)) {
            const py::tuple inner = held_items(item);
            const Py_ssize_t size = PyTuple_GET_SIZE(inner.ptr());
            for (Py_ssize_t j = 0; j < size; ++j) {
                points.push_back(point_value(PyTuple_GET_ITEM(inner.ptr(), j), where));
            }
        } else if (is_missing_scalar(item)) {
            points.push_back(filler);
        } else {
            points.push_back(point_value(item, where));
        }
        offsets.push_back(static_cast<std::int64_t>(points.size()));
    }
    return py::make_tuple(vector_to_array(offsets), vector_to_array(points));
}

py::list point_lists_py(const py::object& offsets_in, const py::object& points_in) {
    const Int64Array offsets = codes_vector(offsets_in, "offsets");
    const Int64Array points = codes_vector(points_in, "points");
    // Zero rows are written as the single offset 0. Without any entry, the subtraction below would
    // give -1, which the cast turns into a huge row count.
    if (offsets.size() < 1) {
        throw py::value_error("offsets must hold at least one entry");
    }
    const auto rows = static_cast<std::size_t>(offsets.size() - 1);
    // There are no keys here, so the key pointer is null; this view serves only for the check of
    // the offsets against the number of points.
    sequences::PathsView view{nullptr, offsets.data(), points.data(), rows};
    try {
        // Has to come before the loop below, which takes list sizes and read positions straight
        // from the offsets with no bounds check of its own.
        sequences::check_paths(view, static_cast<std::size_t>(points.size()));
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    py::list out(rows);
    const std::int64_t* data = points.data();
    const std::int64_t* bounds = offsets.data();
    for (std::size_t i = 0; i < rows; ++i) {
        // Offsets [0, 2, 2, 5] give lists of 2, 0 and 3 points, so equal neighbours make an empty
        // list.
        const auto size = static_cast<Py_ssize_t>(bounds[i + 1] - bounds[i]);
        PyObject* row = PyList_New(size);
        if (row == nullptr) {
            throw py::error_already_set();
        }
        for (Py_ssize_t j = 0; j < size; ++j) {
            PyObject* value = PyLong_FromLongLong(data[bounds[i] + j]);
            if (value == nullptr) {
                // `row` is a bare pointer until it is placed in `out`, so nothing else would free
                // it on this path. The rows already placed are freed together with `out`.
                Py_DECREF(row);
                throw py::error_already_set();
            }
            PyList_SET_ITEM(row, j, value);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), row);
    }
    return out;
}

// Keeps a side's arrays alive while the kernel reads them.
struct PathsArgs {
    Int64Array key;
    Int64Array offsets;
    Int64Array points;
    // Raw pointers into the three arrays above and the number of paths. It owns nothing, so it
    // must not be used after those arrays are gone.
    sequences::PathsView view;

    PathsArgs(const py::object& key_in, const py::object& offsets_in, const py::object& points_in,
              const std::string& side)
        : key(codes_vector(key_in, side + "_key")),
          offsets(codes_vector(offsets_in, side + "_offsets")),
          points(codes_vector(points_in, side + "_points")) {
        // Three paths need four offsets, and a side without paths still needs one. The sizes are
        // compared before check_paths because that call receives only the number of keys, not the
        // length of the offsets.
        if (offsets.size() != key.size() + 1) {
            throw py::value_error(side + "_offsets must hold one entry more than " + side +
                                  "_key");
        }
        view = {key.data(), offsets.data(), points.data(), static_cast<std::size_t>(key.size())};
        try {
            sequences::check_paths(view, static_cast<std::size_t>(points.size()));
        } catch (const std::invalid_argument& error) {
            throw py::value_error(side + ": " + error.what());
        }
    }
};

// The largest key code of either side (-1 when there is none).
std::int64_t largest_key(const PathsArgs& left, const PathsArgs& right) {
    // Starting at -1 means that negative codes, which mark missing keys, never raise the result. A
    // table of largest + 1 slots is then empty when no path has a key.
    std::int64_t largest = -1;
    for (const PathsArgs* side : {&left, &right}) {
        const std::int64_t* key = side->key.data();
        for (py::ssize_t p = 0; p < side->key.size(); ++p) {
            largest = std::max(largest, key[p]);
        }
    }
    return largest;
}

// The join groups paths in a table of one slot per key up to the largest (and, to size the
// join, counts per key): refused, before it is made, when that table would not fit in memory.
void refuse_key_table_beyond_memory(std::int64_t largest) {
    // The addition is done in long double because it would overflow in int64 for the largest
    // possible code. The four int64 per key are the counts made by join_size. With a vector of 24
    // bytes, a key takes 2 * 24 + 4 * 8 = 80 bytes, so codes up to 999,999 count as 80 MB.
    refuse_beyond_memory((static_cast<long double>(largest) + 1) *
                             (2 * sizeof(std::vector<std::int64_t>) + 4 * sizeof(std::int64_t)),
                         "a join over key codes up to " + std::to_string(largest));
}

// The rows and points of the join of `left` and `right` before rows holding a point twice are
// left out: each key's left paths times its right paths, each unpaired path once (with the
// filler).
struct JoinSize {
    // Floating point, since the product of two path counts can exceed int64; a rounded estimate is
    // enough for comparing with memory and for the message.
    long double rows = 0;
    long double points = 0;
};

JoinSize join_size(const PathsArgs& left, const PathsArgs& right, std::int64_t largest) {
    // Callers must have passed `largest` through refuse_key_table_beyond_memory first, as four
    // tables of this length are allocated next.
    const auto keys = static_cast<std::size_t>(largest + 1);
    // Per key and side: paths and their points.
    std::vector<std::int64_t> paths[2] = {std::vector<std::int64_t>(keys),
                                          std::vector<std::int64_t>(keys)};
    std::vector<std::int64_t> points[2] = {std::vector<std::int64_t>(keys),
                                           std::vector<std::int64_t>(keys)};
    JoinSize size;
    const PathsArgs* sides[2] = {&left, &right};
    for (int s = 0; s < 2; ++s) {
        const sequences::PathsView& view = sides[s]->view;
        for (std::size_t p = 0; p < view.size; ++p) {
            const std::int64_t length = view.offsets[p + 1] - view.offsets[p];
            // Negative codes are counted at once and never used as an index. Such a path makes one
            // row of its own points plus one filler, so a path of 3 points adds 4.
            if (view.key[p] < 0) {
                size.rows += 1;  // a missing key matches nothing
                size.points += static_cast<long double>(length) + 1;
                continue;
            }
            const auto key = static_cast<std::size_t>(view.key[p]);
            paths[s][key] += 1;
            points[s][key] += length;
        }
    }
    for (std::size_t key = 0; key < keys; ++key) {
        const auto l = static_cast<long double>(paths[0][key]);
        const auto r = static_cast<long double>(paths[1][key]);
        const auto l_points = static_cast<long double>(points[0][key]);
        const auto r_points = static_cast<long double>(points[1][key]);
        // The key occurs on one side at most, so one of the two counts is zero and the sums pick
        // the other. Each path gives one row, and the added l + r is one filler point per row; a
        // key on neither side adds nothing.
        if (l == 0 || r == 0) {
            size.rows += l + r;
            size.points += l_points + r_points + l + r;
        } else {
            // Each left path is repeated once per right path and the other way round. Two left
            // paths with 5 points in all and three right paths with 4 in all give 2 * 3 = 6 rows
            // and 2 * 4 + 3 * 5 = 23 points.
            size.rows += l * r;
            size.points += l * r_points + r * l_points;
        }
    }
    return size;
}

// The sizes of a join, for its refusal.
std::string join_sizes(const PathsArgs& left, const PathsArgs& right, const JoinSize& size) {
    std::ostringstream text;
    // Three significant digits for the two estimates, so 1234567 rows read as 1.23e+06. The path
    // counts are integers and are printed in full.
    text.precision(3);
    text << "the join of " << left.key.size() << " left and " << right.key.size()
         << " right paths into up to " << static_cast<double>(size.rows) << " rows of "
         << static_cast<double>(size.points) << " points";
    return text.str();
}

// Fixes the order of the five arrays for both joins, so a change here alters what each of them
// returns.
py::tuple joined_tuple(const sequences::JoinedPaths& joined) {
    return py::make_tuple(vector_to_array(joined.position), vector_to_array(joined.left_row),
                          vector_to_array(joined.right_row), vector_to_array(joined.offsets),
                          vector_to_array(joined.points));
}

py::tuple join_paths_py(const py::object& left_key, const py::object& left_offsets,
                        const py::object& left_points, const py::object& right_key,
                        const py::object& right_offsets, const py::object& right_points,
                        const py::object& filler_in) {
    const PathsArgs left(left_key, left_offsets, left_points, "left");
    const PathsArgs right(right_key, right_offsets, right_points, "right");
    const std::int64_t largest = largest_key(left, right);
    // Must stay ahead of join_size, whose tables are as long as the largest key code: one path
    // with a huge code would otherwise allocate them before any refusal.
    refuse_key_table_beyond_memory(largest);
    const std::int64_t filler = int64_arg(filler_in, "filler");
    // Per row its position, paths and offset, per point its value: held by the kernel, then
    // copied into the result's arrays.
    const JoinSize size = join_size(left, right, largest);
    const std::string sizes = join_sizes(left, right, size);
    // Four values per row (position, left row, right row, offset) and one per point, eight bytes
    // each, doubled for the copy. For 6 rows of 23 points in all that is (24 + 23) * 8 * 2 = 752
    // bytes. Rows left out for holding a point twice are still counted, so this is an upper
    // estimate of the result.
    refuse_beyond_memory((size.rows * 4 + size.points) * sizeof(std::int64_t) * 2, sizes);
    sequences::JoinedPaths joined;
    // The estimate cannot rule out that an allocation fails in the kernel. The flag carries that
    // out of the block without the GIL, so the Python error is raised with the GIL held and names
    // the sizes.
    bool out_of_memory = false;
    {
        py::gil_scoped_release release;
        try {
            joined = sequences::join_paths(left.view, right.view, filler);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
    }
    if (out_of_memory) {
        convert_detail::raise(PyExc_MemoryError, sizes + " ran out of memory");
    }
    return joined_tuple(joined);
}

py::tuple join_paths_longest_py(const py::object& left_key, const py::object& left_offsets,
                                const py::object& left_points, const py::object& right_key,
                                const py::object& right_offsets, const py::object& right_points,
                                const py::object& filler_in, const py::object& limit_in) {
    const PathsArgs left(left_key, left_offsets, left_points, "left");
    const PathsArgs right(right_key, right_offsets, right_points, "right");
    // Only the key table is bounded here. The full join is not returned, so its size is not
    // estimated as in join_paths_py.
    refuse_key_table_beyond_memory(largest_key(left, right));
    const std::int64_t filler = int64_arg(filler_in, "filler");
    const std::int64_t limit = int64_arg(limit_in, "limit");
    // Tested before the cast to std::size_t below, which would turn -1 into the largest possible
    // limit.
    if (limit < 0) {
        throw py::value_error("limit must not be negative");
    }
    sequences::JoinSummary summary;
    {
        py::gil_scoped_release release;
        // A std::bad_alloc is not caught here: it leaves the block, which takes the GIL back, and
        // pybind11 turns it into a MemoryError without the sizes.
        summary = sequences::join_paths_longest(left.view, right.view, filler,
                                                static_cast<std::size_t>(limit));
    }
    return py::make_tuple(summary.rows, summary.max_length, joined_tuple(summary.longest));
}

}  // namespace

void register_sequences(py::module_& m) {
    m.def("transition_texts", &transition_texts_py, py::arg("earlier"), py::arg("later"),
          py::arg("texts"),
          "The transition texts of rows going from category earlier[i] to later[i], both "
          "indexes into the list of str `texts`: \"(\" + texts[a] + \", \" + texts[b] + \")\". "
          "Returns (column, pair_of_row, first_row): a list of str in which rows of one pair "
          "share one str object, the position of each row's pair in order of first occurrence, "
          "and the first row of each pair. "
          "ValueError for a code outside the texts.");
    m.def("flatten_points", &flatten_points_py, py::arg("values"), py::arg("filler"),
          "The point lists of a sequence of values as (offsets, points): a list gives its "
          "items, a missing value (None or NaN) the filler, another value the one-point list "
          "of it. ValueError for a point that is not a whole number.");
    m.def("point_lists", &point_lists_py, py::arg("offsets"), py::arg("points"),
          "The lists of int held as offsets and points.");
    // PathsArgs builds the names in its messages from the side and a suffix ("left" + "_key"), so
    // renaming one of these arguments means changing it there as well.
    m.def("join_paths", &join_paths_py, py::arg("left_key"), py::arg("left_offsets"),
          py::arg("left_points"), py::arg("right_key"), py::arg("right_offsets"),
          py::arg("right_points"), py::arg("filler"),
          "The full outer join of two frames of paths on their key codes (ascending; -1 is a "
          "missing key, which matches nothing and is placed last, left paths first), each "
          "left path followed by each right path of its key, the filler standing for a missing "
          "side; rows that hold a point twice are left out. Returns (position, left_row, "
          "right_row, offsets, points): each row's position in the join before that filter, "
          "its paths (-1 marking a missing side) and its points.");
    m.def("join_paths_longest", &join_paths_longest_py, py::arg("left_key"),
          py::arg("left_offsets"), py::arg("left_points"), py::arg("right_key"),
          py::arg("right_offsets"), py::arg("right_points"), py::arg("filler"),
          py::arg("limit"),
          "The same join summarised: (rows, max_length, (position, left_row, right_row, "
          "offsets, points)) with the number of kept rows, their largest length (0 when "
          "none) and the first `limit` kept rows of that length, in join order.");
}

}  // namespace vantelo::bindings
