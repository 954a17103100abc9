/*
 * Assembles the extension module one area at a time: a submodule is created and entered in
 * sys.modules, then passed to the register function that adds its bindings. The stats and
 * sequences areas are each filled by two register functions sharing one submodule.
 */
#include "module.hpp"

namespace py = pybind11;

namespace {

// Make `import vantelo._native.<area>` work, not only attribute access.
py::module_ add_area(py::module_& parent, const char* name, const char* doc) {
    py::module_ sub = parent.def_submodule(name, doc);
    // Python looks up sys.modules by full dotted name, so this prefix must match the package path
    // the extension is imported under.
    py::module_::import("sys").attr("modules")[py::str(std::string("vantelo._native.") + name)] =
        sub;
    return sub;
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "vantelo's native kernels";
    auto strings = add_area(m, "strings", "string kernels");
    vantelo::bindings::register_strings(strings);
    auto dates = add_area(m, "dates", "date-format kernels");
    vantelo::bindings::register_dates(dates);
    auto stats = add_area(m, "stats", "statistics kernels");
    vantelo::bindings::register_stats(stats);
    vantelo::bindings::register_row_rules(stats);
    auto sequences = add_area(m, "sequences", "sequence kernels");
    vantelo::bindings::register_sequences(sequences);
    vantelo::bindings::register_windows(sequences);
    auto masking = add_area(m, "masking", "masking kernels");
    vantelo::bindings::register_masking(masking);
    auto rules = add_area(m, "rules", "kernels of the rules between categories");
    vantelo::bindings::register_rules(rules);
}
