#include <pybind11/stl.h>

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
    PyObject* items = PySequence_Tuple(values.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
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

const dates::FormatProgram& program_at(const dates::FormatTable& table, std::int64_t index) {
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

}  // namespace

void register_dates(py::module_& m) {
    py::class_<dates::FormatTable>(
        m, "FormatTable",
        "An ordered table of strptime formats, compiled once, matched as datetime.strptime "
        "(directives %d %m %b %y %Y %H %M %S %f %%) plus the nanosecond timestamp range.")
        .def(py::init<const std::vector<std::string>&>(), py::arg("formats"),
             "Compile `formats`; ValueError for an unsupported format.")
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
            [](const dates::FormatTable& table, std::int64_t index,
               const py::str& text) -> std::optional<bool> {
                switch (program_at(table, index).fit(ascii_text(text))) {
                    case dates::Fit::yes: return true;
                    case dates::Fit::no: return false;
                    case dates::Fit::undecided: break;
                }
                return std::nullopt;
            },
            py::arg("index"), py::arg("text"),
            "Whether `text` fits format `index` (parses and lies in the nanosecond range); "
            "None for a non-ASCII text.")
        .def(
            "parse",
            [](const dates::FormatTable& table, std::int64_t index,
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
}

}  // namespace vantelo::bindings
