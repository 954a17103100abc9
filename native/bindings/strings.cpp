#include <pybind11/stl.h>

#include "module.hpp"
#include "vantelo/strings.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

void register_strings(py::module_& m) {
    m.def(
        "zero_padded_ids",
        [](std::int64_t n, std::optional<std::int64_t> length, std::string prefix,
           std::string suffix) {
            std::vector<std::string> ids;
            {
                py::gil_scoped_release release;
                ids = strings::zero_padded_ids(n, length, prefix, suffix);
            }
            return ids;
        },
        py::arg("n"), py::arg("length"), py::arg("prefix") = "", py::arg("suffix") = "",
        "Identifiers '0'..'n-1' left-padded with zeros to `length` (None: no padding), with "
        "prefix and suffix.");
}

}  // namespace vantelo::bindings
