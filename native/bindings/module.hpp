// Each area registers its functions on its own submodule of vantelo._native.
#pragma once

#include <pybind11/pybind11.h>

namespace vantelo::bindings {

void register_strings(pybind11::module_& m);
void register_dates(pybind11::module_& m);
void register_stats(pybind11::module_& m);
void register_sequences(pybind11::module_& m);
void register_masking(pybind11::module_& m);
void register_windows(pybind11::module_& m);
void register_rules(pybind11::module_& m);
void register_row_rules(pybind11::module_& m);

}  // namespace vantelo::bindings
