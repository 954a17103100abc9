#include "module.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

void register_masking(py::module_& m) {
    (void)m;  // kernels of this area register here as they arrive
}

}  // namespace vantelo::bindings
