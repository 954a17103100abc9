#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/dates.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

// Stands for a text that is not ASCII: the kernel only needs to know that it cannot decide it.
constexpr std::string_view kNotAscii = "\x80";

// Views of the texts of `values` (a sequence of str). The returned tuple owns the strings, so
// the views stay valid while the GIL is released, whatever happens to the caller's list.
std::vector<std::string_view> text_views(const py::handle& values, py::tuple& keep) {
    // A text is a sequence too, of its characters: refused, as is anything not iterable.
    if (values.is_none() || PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) ||
        PyByteArray_Check(values.ptr())) {
        throw py::type_error(std::string("values must be a sequence of texts, not ") +
                             Py_TYPE(values.ptr())->tp_name);
    }
    PyObject* items = PySequence_Tuple(values.ptr());
    if (items == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        throw py::type_error(std::string("values must be a sequence of texts, not ") +
                             Py_TYPE(values.ptr())->tp_name);
    }
    keep = py::reinterpret_steal<py::tuple>(items);
    std::vector<std::string_view> views;
    views.reserve(keep.size());
    for (const py::handle item : keep) {
        PyObject* text = item.ptr();
        if (!PyUnicode_Check(text)) {
            throw py::type_error("values must be str, got " +
                                 std::string(Py_TYPE(text)->tp_name));
        }
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text) != 0) {
            throw py::error_already_set();
        }
#endif
        if (PyUnicode_IS_ASCII(text)) {
            views.emplace_back(static_cast<const char*>(PyUnicode_DATA(text)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        } else {
            views.push_back(kNotAscii);
        }
    }
    return views;
}

// The formats of a table: a sequence of str (a bare text is refused, not read as characters).
std::vector<std::string> format_texts(const py::handle& formats) {
    if (formats.is_none() || PyUnicode_Check(formats.ptr()) || PyBytes_Check(formats.ptr()) ||
        PyByteArray_Check(formats.ptr())) {
        throw py::type_error(std::string("formats must be a sequence of str, not ") +
                             Py_TYPE(formats.ptr())->tp_name);
    }
    PyObject* items = PySequence_Tuple(formats.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    const auto keep = py::reinterpret_steal<py::tuple>(items);
    std::vector<std::string> texts;
    texts.reserve(keep.size());
    for (const py::handle item : keep) {
        if (!PyUnicode_Check(item.ptr())) {
            throw py::type_error("formats must be str, got " +
                                 std::string(Py_TYPE(item.ptr())->tp_name));
        }
        texts.push_back(std::string(py::reinterpret_borrow<py::str>(item)));
    }
    return texts;
}

const dates::FormatProgram& program_at(const dates::FormatTable& table,
                                       const py::handle& index_arg) {
    const std::int64_t index = int64_arg(index_arg, "index");
    if (index < 0 || static_cast<std::size_t>(index) >= table.size()) {
        throw py::index_error("format index out of range");
    }
    return table[static_cast<std::size_t>(index)];
}

std::string ascii_text(const py::str& text) {
    PyObject* p = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(p) != 0) {
        throw py::error_already_set();
    }
#endif
    if (!PyUnicode_IS_ASCII(p)) {
        return std::string(kNotAscii);
    }
    return std::string(static_cast<const char*>(PyUnicode_DATA(p)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)));
}

// Fewest values per thread: below that one thread converts them all.
constexpr std::size_t kPerThread = 32768;
// How far ahead of the item being read its successors' memory is requested.
constexpr std::size_t kLookAhead = 16;
// Fewest values for which date-only texts are made once per day and shared.
constexpr std::size_t kShareDaysFrom = 4096;

// The items of a 1-D object array or a list (a tuple or any other sequence is copied into a
// list first). Items are plain memory reads: the worker threads read them while the calling
// thread holds the GIL, so that no Python code can change or free them meanwhile.
class ObjectItems {
   public:
    explicit ObjectItems(const py::handle& values) {
        PyObject* object = values.ptr();
        if (object == Py_None || PyUnicode_Check(object) || PyBytes_Check(object) ||
            PyByteArray_Check(object)) {
            throw py::type_error(std::string("values must be a sequence of texts, not ") +
                                 Py_TYPE(object)->tp_name);
        }
        if (py::isinstance<py::array>(values)) {
            auto array = py::reinterpret_borrow<py::array>(values);
            if (array.ndim() != 1 || array.dtype().kind() != 'O') {
                throw py::type_error("values must be a one-dimensional array of objects");
            }
            owner_ = array;
            data_ = static_cast<const char*>(array.data());
            stride_ = array.strides(0);
            size_ = static_cast<std::size_t>(array.shape(0));
            return;
        }
        PyObject* list = PyList_Check(object) ? (Py_INCREF(object), object)
                                              : PySequence_List(object);
        if (list == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            throw py::type_error(std::string("values must be a sequence of texts, not ") +
                                 Py_TYPE(object)->tp_name);
        }
        owner_ = py::reinterpret_steal<py::object>(list);
        items_ = reinterpret_cast<PyListObject*>(list)->ob_item;
        size_ = static_cast<std::size_t>(PyList_GET_SIZE(list));
    }

    std::size_t size() const { return size_; }

    PyObject* get(std::size_t i) const {
        if (items_ != nullptr) {
            return items_[i];
        }
        PyObject* item;
        std::memcpy(&item, data_ + static_cast<py::ssize_t>(i) * stride_, sizeof item);
        return item == nullptr ? Py_None : item;
    }

   private:
    py::object owner_;
    PyObject** items_ = nullptr;
    const char* data_ = nullptr;
    py::ssize_t stride_ = 0;
    std::size_t size_ = 0;
};

// How one item reaches the parser: a text, a missing value, or something only pandas reads.
enum class ItemKind : std::uint8_t { text, missing, undecided };

// Reads only the object's memory (no Python call), so worker threads may run it.
ItemKind classify(PyObject* item, const char*& data, std::size_t& size) {
    if (PyUnicode_Check(item)) {
        // Compact ASCII texts hold their characters inline; any other text is left to pandas.
        if (!PyUnicode_IS_COMPACT_ASCII(item)) {
            return ItemKind::undecided;
        }
        data = static_cast<const char*>(PyUnicode_DATA(item));
        size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(item));
        return ItemKind::text;
    }
    if (item == Py_None || (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
        return ItemKind::missing;
    }
    return ItemKind::undecided;
}

// What one range of items met: the first text that failed, and whether any item is left
// to pandas.
struct RangeOutcome {
    std::int64_t failed_at = -1;
    bool undecided = false;
};

// (timestamps, failed_at, undecided) for `to_datetime` (see its docstring).
py::tuple to_datetime_py(const dates::FormatProgram& program, const py::handle& values,
                         const py::handle& coerce_arg) {
    if (!PyBool_Check(coerce_arg.ptr())) {
        throw py::type_error(std::string("coerce must be a bool, not ") +
                             Py_TYPE(coerce_arg.ptr())->tp_name);
    }
    const bool coerce = coerce_arg.ptr() == Py_True;
    const ObjectItems items(values);
    const std::size_t n = items.size();
    Int64Array out(static_cast<py::ssize_t>(n));
    std::int64_t* result = out.mutable_data();
    const std::size_t count = dates::range_count(n, kPerThread);
    std::vector<RangeOutcome> outcomes(count);
    // The texts are read where they are, by worker threads, while this thread holds the GIL:
    // no Python code can change or free them meanwhile, and no reference count is touched.
    // (Copying them out to release the GIL would cost as long as reading them.)
    auto read_texts = [&](std::size_t index, std::size_t begin, std::size_t end) {
        RangeOutcome& outcome = outcomes[index];
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kLookAhead < end) {
                // The objects lie scattered in memory: ask for the header (and the inline
                // characters after it) of one a few places ahead.
                const char* ahead = reinterpret_cast<const char*>(items.get(i + kLookAhead));
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + sizeof(PyASCIIObject));
            }
            const char* data = nullptr;
            std::size_t size = 0;
            std::int64_t& ns = result[i];
            dates::Parsed parsed;
            switch (classify(items.get(i), data, size)) {
                case ItemKind::missing:
                    ns = dates::kNaT;
                    continue;
                case ItemKind::undecided:
                    parsed = dates::Parsed::undecided;
                    break;
                case ItemKind::text:
                default:
                    parsed = program.to_nanoseconds_ascii(std::string_view(data, size), ns);
                    break;
            }
            if (parsed == dates::Parsed::undecided) {
                outcome.undecided = true;
                // The rest of the range is not read: NaT, never what the memory held.
                std::fill(result + i, result + end, dates::kNaT);
                return;
            }
            if (parsed == dates::Parsed::invalid && outcome.failed_at < 0) {
                outcome.failed_at = static_cast<std::int64_t>(i);
                if (!coerce) {
                    std::fill(result + i, result + end, dates::kNaT);
                    return;
                }
            }
        }
    };
    dates::run_in_ranges(n, count, read_texts);
    std::int64_t failed_at = -1;
    bool undecided = false;
    for (const RangeOutcome& outcome : outcomes) {
        undecided = undecided || outcome.undecided;
        if (outcome.failed_at >= 0 && (failed_at < 0 || outcome.failed_at < failed_at)) {
            failed_at = outcome.failed_at;
        }
    }
    return py::make_tuple(out, failed_at, undecided);
}

// A new 1-D object array of `n` slots, all empty (NULL) until filled: numpy frees NULL slots
// cleanly, should an error leave some unfilled.
py::array new_object_array(std::size_t n, PyObject**& slots) {
    auto out = py::reinterpret_steal<py::array>(
        py::module_::import("numpy").attr("empty")(n, py::dtype("O")).release());
    slots = static_cast<PyObject**>(out.mutable_data());
    for (std::size_t i = 0; i < n; ++i) {
        Py_CLEAR(slots[i]);  // numpy fills a new object array with None
    }
    return out;
}

PyObject* new_ascii_text(const char* data, std::size_t size) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    std::memcpy(PyUnicode_DATA(text), data, size);
    return text;
}

// The texts of `values` as `Series.dt.strftime` writes them: a new object array, with numpy's
// float NaN where a value is NaT.
py::array strftime_py(const dates::FormatProgram& program, const py::handle& values_arg) {
    if (!program.writable()) {
        throw py::value_error("strftime cannot write a format holding a NUL character");
    }
    const Int64Array values = nanoseconds_array(values_arg, "values");
    if (values.ndim() != 1) {
        throw py::value_error("values must be one-dimensional");
    }
    const std::size_t n = static_cast<std::size_t>(values.shape(0));
    const std::int64_t* in = values.data();
    const std::size_t width = program.width();
    const py::object missing = py::module_::import("numpy").attr("nan");
    PyObject** slots = nullptr;
    py::array out = new_object_array(n, slots);
    if (program.writes_days_only() && n >= kShareDaysFrom) {
        // One text per calendar day, shared by every value of that day. The days of the
        // nanosecond range run from -106752 to 106751.
        constexpr std::int64_t kFirstDay = -106752;
        std::vector<PyObject*> by_day(213504, nullptr);
        std::vector<char> text(std::max<std::size_t>(width, 1));
        try {
            for (std::size_t i = 0; i < n; ++i) {
                if (in[i] == dates::kNaT) {
                    Py_INCREF(missing.ptr());
                    slots[i] = missing.ptr();
                    continue;
                }
                PyObject*& shared = by_day[static_cast<std::size_t>(dates::day_of(in[i]) -
                                                                    kFirstDay)];
                if (shared == nullptr) {
                    program.write(in[i], text.data());
                    shared = new_ascii_text(text.data(), width);
                }
                Py_INCREF(shared);
                slots[i] = shared;
            }
        } catch (...) {
            for (PyObject* shared : by_day) {
                Py_XDECREF(shared);
            }
            throw;
        }
        for (PyObject* shared : by_day) {
            Py_XDECREF(shared);
        }
        return out;
    }
    // Make the texts with the GIL held, then write their characters without it: nobody else
    // can see the new objects yet.
    std::vector<char*> targets(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        if (in[i] == dates::kNaT) {
            Py_INCREF(missing.ptr());
            slots[i] = missing.ptr();
            continue;
        }
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(width), 127);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        slots[i] = text;
        targets[i] = static_cast<char*>(PyUnicode_DATA(text));
    }
    {
        py::gil_scoped_release release;
        auto write_texts = [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (targets[i] != nullptr) {
                    program.write(in[i], targets[i]);
                }
            }
        };
        dates::run_in_ranges(n, dates::range_count(n, kPerThread), write_texts);
    }
    return out;
}

}  // namespace

void register_dates(py::module_& m) {
    py::class_<dates::FormatTable>(
        m, "FormatTable",
        "An ordered table of strptime formats, compiled once, matched as datetime.strptime "
        "(directives %d %m %b %y %Y %H %M %S %f %%) plus the nanosecond timestamp range.")
        .def(py::init([](const py::object& formats) {
                 return dates::FormatTable(format_texts(formats));
             }),
             py::arg("formats"),
             "Compile `formats` (a sequence of str); ValueError for an unsupported format, "
             "TypeError for a bare text or an item that is not a str.")
        .def("__len__", &dates::FormatTable::size)
        .def_property_readonly(
            "formats",
            [](const dates::FormatTable& table) {
                std::vector<std::string> formats;
                for (std::size_t i = 0; i < table.size(); ++i) {
                    formats.push_back(table[i].format());
                }
                return formats;
            },
            "The formats, in table order.")
        .def(
            "search",
            [](const dates::FormatTable& table, const py::object& values) {
                py::tuple keep;
                const auto views = text_views(values, keep);
                dates::SearchResult result;
                {
                    py::gil_scoped_release release;
                    result = table.search(views);
                }
                return py::make_tuple(result.candidates, result.undecided);
            },
            py::arg("values"),
            "(candidates, undecided): the indices of the formats that every ASCII text of "
            "`values` fits, ascending, and the positions of the non-ASCII texts, which are not "
            "decided. The pass stops once no format is left.")
        .def(
            "first_fit",
            [](const dates::FormatTable& table, const py::object& values) {
                py::tuple keep;
                const auto views = text_views(values, keep);
                py::gil_scoped_release release;
                return table.first_fit(views);
            },
            py::arg("values"),
            "Index of the first format that every text of `values` fits, or None; ValueError "
            "when a non-ASCII text leaves it undecided.")
        .def(
            "fits",
            [](const dates::FormatTable& table, const py::object& index,
               const py::str& text) -> std::optional<bool> {
                switch (program_at(table, index).fit(ascii_text(text))) {
                    case dates::Fit::yes: return true;
                    case dates::Fit::no: return false;
                    case dates::Fit::undecided: break;
                }
                return std::nullopt;
            },
            py::arg("index"), py::arg("text"),
            "Whether `text` fits format `index` (an int; parses and lies in the nanosecond "
            "range); None for a non-ASCII text.")
        .def(
            "parse",
            [](const dates::FormatTable& table, const py::object& index,
               const py::str& text) -> py::object {
                const auto fields = program_at(table, index).parse(ascii_text(text));
                if (!fields) {
                    return py::none();
                }
                return py::make_tuple(fields->year, fields->month, fields->day, fields->hour,
                                      fields->minute, fields->second, fields->microsecond);
            },
            py::arg("index"), py::arg("text"),
            "(year, month, day, hour, minute, second, microsecond) as datetime.strptime reads "
            "`text` with format `index`, None where it raises; ValueError for non-ASCII text.");

    py::class_<dates::FormatProgram>(
        m, "DateFormat",
        "One strptime format (directives %d %m %b %y %Y %H %M %S %f %%), compiled once, that "
        "converts between texts and datetime64[ns] values (int64 nanoseconds, NaT the "
        "smallest int64) exactly as pandas' to_datetime(format=) and dt.strftime do. Long "
        "inputs are split over worker threads: texts are read with the GIL held (no Python "
        "code can change them meanwhile), timestamps are written as text without it.")
        .def(py::init([](const py::str& format) {
                 return dates::FormatProgram(std::string(format));
             }),
             py::arg("format"),
             "Compile `format`; ValueError for a format the kernel does not read.")
        .def_property_readonly("format", &dates::FormatProgram::format, "The format.")
        .def_property_readonly("iso", &dates::FormatProgram::iso,
                               "Whether pandas reads the format with its ISO 8601 parser first.")
        .def_property_readonly("writable", &dates::FormatProgram::writable,
                               "Whether strftime can write the format.")
        .def("to_datetime", &to_datetime_py, py::arg("values"), py::arg("coerce"),
             "(timestamps, failed_at, undecided) for the texts of `values` (a 1-D object array "
             "or a sequence) read as pd.to_datetime(values, format=format): int64 nanoseconds, "
             "NaT for a missing value (None, float NaN, '' and the NaT texts) and for a text "
             "that fails. `failed_at` is the position of the first text that fails (-1 when "
             "none does); without `coerce` (a bool) the pass stops there. `undecided` is true "
             "when the pass met a value only pandas can read (a non-ASCII text, 'now' or "
             "'today', or another object) and stopped: then the timestamps are incomplete. "
             "The values a pass did not reach are NaT. TypeError for a bare text, an array that "
             "is not a 1-D object array, or a `coerce` that is not a bool.")
        .def("strftime", &strftime_py, py::arg("values"),
             "The texts Series.dt.strftime(format) gives for int64 nanoseconds `values`: a new "
             "1-D object array, numpy's NaN where a value is NaT. `values` is a 1-D integer "
             "or datetime64[ns] array (or a sequence of ints); TypeError for None, a text or "
             "other dtypes, OverflowError for unsigned values above the int64 maximum.");
}

}  // namespace vantelo::bindings
