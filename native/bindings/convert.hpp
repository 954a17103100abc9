// Checked conversions of Python arguments for the bindings. pybind11's own casters accept more
// than a kernel should take (None as NaN, True as 1, a text as a number, a failed conversion
// as a null array): every argument that reaches a kernel passes through one of these, which
// raise TypeError, ValueError, OverflowError or MemoryError naming the argument instead.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vantelo::bindings {

namespace convert_detail {

namespace py = pybind11;

inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

inline bool is_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
           PyByteArray_Check(value.ptr());
}

inline bool is_numpy_instance(py::handle value, const char* type) {
    const py::object numpy_type = py::module_::import("numpy").attr(type);
    return PyObject_TypeCheck(value.ptr(),
                              reinterpret_cast<PyTypeObject*>(numpy_type.ptr())) != 0;
}

inline bool is_bool(py::handle value) {
    return PyBool_Check(value.ptr()) || is_numpy_instance(value, "bool_");
}

// `value` as a numpy array, as numpy itself reads it (no dtype forced).
inline py::array as_array(py::handle value, const std::string& name) {
    if (value.is_none() || is_text(value)) {
        raise(PyExc_TypeError, name + " must be an array of numbers, not " + type_name(value));
    }
    try {
        return py::reinterpret_steal<py::array>(
            py::module_::import("numpy").attr("asarray")(value).release());
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError) || error.matches(PyExc_TypeError)) {
            raise(PyExc_TypeError, name + " must be an array of numbers: " + error.what());
        }
        throw;
    }
}

// `source`'s values, cast as numpy casts unsafely (as forcecast does), in a new C-contiguous
// array of T that only the binding holds. The bindings check their arrays and then read them
// with the interpreter lock released, when another thread may be writing the caller's array:
// what they read must be what they checked, so they never read the caller's memory in place.
template <class T>
pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> private_copy(
    const py::array& source) {
    pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast> out(
        std::vector<py::ssize_t>(source.shape(), source.shape() + source.ndim()));
    if (py::detail::npy_api::get().PyArray_CopyInto_(out.ptr(), source.ptr()) < 0) {
        throw py::error_already_set();
    }
    return out;
}

}  // namespace convert_detail

// An integer argument: a Python or numpy integer. TypeError for None, a bool, a float, a text
// or anything else; OverflowError for a value outside int64.
inline std::int64_t int64_arg(pybind11::handle value, const std::string& name) {
    using namespace convert_detail;
    if (value.is_none() || is_bool(value) || !PyIndex_Check(value.ptr())) {
        raise(PyExc_TypeError, name + " must be an integer, not " + type_name(value));
    }
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0) {
        raise(PyExc_OverflowError, name + " does not fit in a 64-bit integer");
    }
    if (result == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return static_cast<std::int64_t>(result);
}

// A real-number argument: a Python or numpy integer or float. TypeError for None, a bool, a
// text or anything else; OverflowError for an integer too large for a double.
inline double real_arg(pybind11::handle value, const std::string& name) {
    using namespace convert_detail;
    const bool real = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                      is_numpy_instance(value, "integer") ||
                      is_numpy_instance(value, "floating");
    if (!real || is_bool(value)) {
        raise(PyExc_TypeError, name + " must be a real number, not " + type_name(value));
    }
    const double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return result;
}

// Any array-like of real numbers (bools, integers, floats) as a C-contiguous float64 array of
// the binding's own (see private_copy). TypeError for None, a text, or values of another kind
// (objects, texts, complex numbers, dates).
using DoubleArray =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

inline DoubleArray real_array(pybind11::handle value, const std::string& name) {
    using namespace convert_detail;
    const py::array array = as_array(value, name);
    const char kind = array.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        raise(PyExc_TypeError, name + " must hold real numbers, got values of dtype " +
                                   std::string(py::str(array.dtype())));
    }
    return private_copy<double>(array);
}

// Integer nanoseconds (datetime64[ns] as int64, NaT the smallest int64) as a C-contiguous
// int64 array of the binding's own (see private_copy): any integer array whose values fit in
// int64, or a datetime64[ns] array. TypeError for other dtypes (a float is not a count of nanoseconds, a datetime64 of another
// unit counts other units), OverflowError for unsigned values above the int64 maximum, which
// a cast would wrap around.
using Int64Array =
    pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>;

inline Int64Array nanoseconds_array(pybind11::handle value, const std::string& name) {
    using namespace convert_detail;
    py::array array = as_array(value, name);
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    if (kind == 'M') {
        const py::dtype nanoseconds("M8[ns]");
        const int same = PyObject_RichCompareBool(dtype.ptr(), nanoseconds.ptr(), Py_EQ);
        if (same < 0) {
            throw py::error_already_set();
        }
        if (same == 0) {
            raise(PyExc_TypeError, name + " must be nanoseconds, got values of dtype " +
                                       std::string(py::str(dtype)));
        }
        return private_copy<std::int64_t>(py::reinterpret_borrow<py::array>(
            array.attr("view")(py::dtype::of<std::int64_t>())));
    }
    if (kind == 'u') {
        // Checked in a copy of their own, which cannot change after the check.
        const auto values = private_copy<std::uint64_t>(array);
        const std::uint64_t* data = values.data();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            if (data[i] > kMax) {
                raise(PyExc_OverflowError,
                      name + " holds " + std::to_string(data[i]) +
                          ", above the largest int64 count of nanoseconds");
            }
        }
        return private_copy<std::int64_t>(values);
    }
    if (kind != 'i') {
        raise(PyExc_TypeError, name + " must be integer nanoseconds, got values of dtype " +
                                   std::string(py::str(dtype)));
    }
    return private_copy<std::int64_t>(array);
}

// An integer array (any integer dtype) of `ndim` dimensions as C-contiguous int64 of the
// binding's own (see private_copy). TypeError for other dtypes, except an empty float array when
// `empty_float_ok` (a Python [] reads as float); ValueError for another number of dimensions.
inline Int64Array integer_array(pybind11::handle value, const std::string& name, int ndim,
                                bool empty_float_ok = false) {
    using namespace convert_detail;
    const py::array array = as_array(value, name);
    const char kind = array.dtype().kind();
    if (kind != 'i' && kind != 'u' && !(empty_float_ok && array.size() == 0 && kind == 'f')) {
        raise(PyExc_TypeError,
              name + " must hold integers, got values of dtype " + std::string(py::str(array.dtype())));
    }
    if (array.ndim() != ndim) {
        throw py::value_error(name + " must be " + (ndim == 1 ? "one" : "two") +
                              "-dimensional, got " + std::to_string(array.ndim()) + " dimensions");
    }
    return private_copy<std::int64_t>(array);
}

// The bytes of memory this process can have: the machine's memory and swap, or a lower
// address-space or data-size limit; infinity when none of them is known.
inline long double memory_limit() {
    long double limit = std::numeric_limits<long double>::infinity();
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        limit = (static_cast<long double>(info.totalram) + info.totalswap) * info.mem_unit;
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit bound {};
        if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY &&
            static_cast<long double>(bound.rlim_cur) < limit) {
            limit = static_cast<long double>(bound.rlim_cur);
        }
    }
    return limit;
}

// MemoryError, before anything is allocated, when `bytes` (an estimate of what a call needs)
// exceed what the process can have (see memory_limit).
inline void refuse_beyond_memory(long double bytes, const std::string& what) {
    const long double limit = memory_limit();
    if (bytes > limit) {
        std::ostringstream message;
        message.precision(3);
        message << what << " would need about " << static_cast<double>(bytes)
                << " bytes, more than the " << static_cast<double>(limit)
                << " bytes of memory this process can have";
        convert_detail::raise(PyExc_MemoryError, message.str());
    }
}

}  // namespace vantelo::bindings
