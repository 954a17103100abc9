/*
 * Checks and converts the arguments of five numerical kernels in vantelo::stats, calls them
 * without the GIL and returns their results as numpy arrays. Each wrapper follows one order:
 * convert the arguments, compare sizes, allocate the output, take raw pointers, release the GIL,
 * run the kernel. The arrays stay in local variables until the call is over, because the kernels
 * receive only pointers and counts. Limits that need a look at the values are left to the kernel,
 * whose std::invalid_argument reaches Python as a ValueError. Tables sized by a caller's number
 * are held against memory before they are made.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/stats.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

// Passes the array through when it has one dimension, so it can wrap a conversion in a single
// expression. Returning by value copies only the reference to the numpy array, not its data.
DoubleArray one_dimensional(const DoubleArray& values, const char* name) {
    if (values.ndim() != 1) {
        throw py::value_error(std::string(name) + " must be one-dimensional, got " +
                              std::to_string(values.ndim()) + " dimensions");
    }
    return values;
}

// Gives the shape as a vector that can both be compared and be used to make an output of the same
// shape. An array of zero dimensions gives an empty vector, which makes a zero-dimensional output.
std::vector<py::ssize_t> shape_of(const DoubleArray& values) {
    return std::vector<py::ssize_t>(values.shape(), values.shape() + values.ndim());
}

DoubleArray normal_cdf_py(const py::object& values_in) {
    const DoubleArray values = real_array(values_in, "values");
    DoubleArray out(shape_of(values));
    const double* in = values.data();
    double* result = out.mutable_data();
    // The kernel sees a flat run of values and never the shape: an input of shape (2, 3) is passed
    // as 6 values, and the shape survives only in `out`.
    const auto count = static_cast<std::size_t>(values.size());
    {
        py::gil_scoped_release release;
        stats::normal_cdf(in, count, result);
    }
    return out;
}

DoubleArray box_integrals_py(const py::object& points_in, const py::object& bandwidth_in,
                             const py::object& low_in, const py::object& high_in,
                             const py::object& weights_in) {
    // Every argument is converted (and refused) before any work.
    const DoubleArray points = one_dimensional(real_array(points_in, "points"), "points");
    const double bandwidth = real_arg(bandwidth_in, "bandwidth");
    const DoubleArray low = real_array(low_in, "low");
    const DoubleArray high = real_array(high_in, "high");
    const auto n = static_cast<std::size_t>(points.size());
    // Filled in on either branch below, so the kernel gets one weight per point whether or not the
    // caller gave any. It is declared out here because the kernel's pointer must stay valid until
    // the call ends.
    DoubleArray weights;
    if (weights_in.is_none()) {
        weights = DoubleArray(static_cast<py::ssize_t>(n));
        double* w = weights.mutable_data();
        // Equal weights that add up to 1: four points get 0.25 each. Without points the loop does
        // not run, so there is no division by zero, and the kernel is called with size 0.
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = 1.0 / static_cast<double>(n);
        }
    } else {
        weights = one_dimensional(real_array(weights_in, "weights"), "weights");
        if (static_cast<std::size_t>(weights.size()) != n) {
            throw py::value_error("points and weights must have the same size");
        }
    }
    // The shapes must be identical and nothing is broadcast: (3,) against (3, 1) is refused,
    // although both hold three values. The kernel reads both bounds with the one count taken from
    // `low`.
    if (shape_of(low) != shape_of(high)) {
        throw py::value_error("low and high must have the same shape");
    }
    DoubleArray out(shape_of(low));
    // Holds borrowed pointers to `points` and `weights`, which both have to live until
    // box_integrals returns.
    stats::GaussianKernel1d kernel;
    kernel.points = points.data();
    kernel.weights = weights.data();
    kernel.size = n;
    kernel.bandwidth = bandwidth;
    const double* lo = low.data();
    const double* hi = high.data();
    double* result = out.mutable_data();
    const auto count = static_cast<std::size_t>(low.size());
    {
        // There is no handler here: an exception from the kernel first leaves this block, which
        // takes the GIL back, and pybind11 itself turns a std::invalid_argument into a ValueError.
        py::gil_scoped_release release;
        stats::box_integrals(kernel, lo, hi, count, result);
    }
    return out;
}

// A two-dimensional array of integers (any integer dtype) as a C-contiguous int64 matrix.
Int64Array integer_matrix(const py::object& value, const std::string& name) {
    return integer_array(value, name, 2);
}

// Row k of `offsets` belongs to lag k, and each column is one sample. With a window of 5, lag 2
// and offset 10, x[12:17] is correlated with y[10:15]. The sizes of x and y are passed along
// because they may differ and the windows have to be checked against each.
DoubleArray lagged_correlation_py(const py::object& x_in, const py::object& y_in,
                                  const py::object& offsets_in, const py::object& window_in) {
    const DoubleArray x = one_dimensional(real_array(x_in, "x"), "x");
    const DoubleArray y = one_dimensional(real_array(y_in, "y"), "y");
    const Int64Array offsets = integer_matrix(offsets_in, "offsets");
    // Passed on signed and unchecked, so that a negative window reaches the kernel as such and not
    // as a huge unsigned number.
    const std::int64_t window = int64_arg(window_in, "window");
    stats::LaggedWindows input;
    input.x = x.data();
    input.x_size = static_cast<std::size_t>(x.size());
    input.y = y.data();
    input.y_size = static_cast<std::size_t>(y.size());
    input.offsets = offsets.data();
    input.lags = static_cast<std::size_t>(offsets.shape(0));
    input.samples = static_cast<std::size_t>(offsets.shape(1));
    input.window = window;
    // One mean per lag, whatever the number of samples: offsets of shape (3, 100) give three
    // results.
    DoubleArray out(static_cast<py::ssize_t>(input.lags));
    double* result = out.mutable_data();
    try {
        // `release` lives inside the try block, so unwinding destroys it before the handler runs
        // and the handler has the GIL again. Moving it out of the block would run the handler
        // without the GIL. The two functions below rely on the same nesting.
        py::gil_scoped_release release;
        stats::lagged_correlation(input, result);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return out;
}

// Returns categories, not rows. With determining [0, 0, 1, 1] and determined [5, 6, 7, 7],
// category 0 comes with two values and category 1 with one, so the result is [0].
Int64Array functional_conflicts_py(const py::object& determining_in,
                                   const py::object& determined_in,
                                   const py::object& num_categories_in,
                                   const py::object& max_conflicts_in) {
    const Int64Array determining = integer_array(determining_in, "determining", 1);
    const Int64Array determined = integer_array(determined_in, "determined", 1);
    const std::int64_t num_categories = int64_arg(num_categories_in, "num_categories");
    const std::int64_t max_conflicts = int64_arg(max_conflicts_in, "max_conflicts");
    if (determining.size() != determined.size()) {
        throw py::value_error("determining and determined must have the same size, got " +
                              std::to_string(determining.size()) + " and " +
                              std::to_string(determined.size()));
    }
    // Refused before the cast to std::size_t further down, where -1 would become the largest limit
    // and the scan would in effect never stop early. Zero is allowed and stops the scan at the
    // first conflict.
    if (max_conflicts < 0) {
        throw py::value_error("max_conflicts must not be negative, got " +
                              std::to_string(max_conflicts));
    }
    // Zero needs no table, and a negative number is left to the kernel to refuse. The product is
    // taken in long double, so a count near the int64 maximum cannot overflow; a million
    // categories count as 9,000,000 bytes.
    if (num_categories > 0) {
        refuse_beyond_memory(static_cast<long double>(num_categories) * 9.0L,
                             "a table of " + std::to_string(num_categories) + " categories");
    }
    const std::int64_t* a = determining.data();
    const std::int64_t* b = determined.data();
    const auto size = static_cast<std::size_t>(determining.size());
    // The number of conflicts is known only after the scan, so the kernel returns a vector and the
    // numpy array is made from it afterwards, with the GIL held.
    std::vector<std::int64_t> conflicts;
    try {
        py::gil_scoped_release release;
        conflicts = stats::functional_conflicts(a, b, size, num_categories,
                                                static_cast<std::size_t>(max_conflicts));
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    Int64Array out(static_cast<py::ssize_t>(conflicts.size()));
    std::copy(conflicts.begin(), conflicts.end(), out.mutable_data());
    return out;
}


Int64Array category_pair_counts_py(const py::object& first_in, const py::object& second_in,
                                   const py::object& first_size_in,
                                   const py::object& second_size_in) {
    const Int64Array first = integer_array(first_in, "first", 1);
    const Int64Array second = integer_array(second_in, "second", 1);
    const std::int64_t size_a = int64_arg(first_size_in, "first_size");
    const std::int64_t size_b = int64_arg(second_size_in, "second_size");
    if (first.size() != second.size()) {
        throw py::value_error("first and second must have the same size, got " +
                              std::to_string(first.size()) + " and " +
                              std::to_string(second.size()));
    }
    // Has to precede the memory estimate: two negative sizes would multiply to a positive one and
    // be taken for a real table.
    if (size_a < 0 || size_b < 0) {
        throw py::value_error("first_size and second_size must not be negative, got " +
                              std::to_string(size_a) + " and " + std::to_string(size_b));
    }
    // Eight bytes per int64 count, so 3,000 x 4,000 categories need 96,000,000 bytes. Multiplying
    // in long double matters, because two sizes of 2^32 each would already overflow int64.
    refuse_beyond_memory(static_cast<long double>(size_a) * static_cast<long double>(size_b) * 8.0L,
                         "a table of " + std::to_string(size_a) + " x " + std::to_string(size_b) +
                             " counts");
    // A new array is not zeroed by its constructor, so the zeros for pairs that no row holds have
    // to come from the kernel. It writes straight into this matrix, which spares a second table of
    // the same size.
    Int64Array out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(size_a),
                                            static_cast<py::ssize_t>(size_b)});
    const std::int64_t* a = first.data();
    const std::int64_t* b = second.data();
    std::int64_t* counts = out.mutable_data();
    const auto size = static_cast<std::size_t>(first.size());
    try {
        py::gil_scoped_release release;
        stats::category_pair_counts(a, b, size, size_a, size_b, counts);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return out;
}

}  // namespace

void register_stats(py::module_& m) {
    m.def("normal_cdf", &normal_cdf_py, py::arg("values"),
          "The standard normal distribution function of every value, as a float64 array of the "
          "same shape. Exactly 0 below about -37.64 and exactly 1 from about 8.3 up; NaN gives "
          "NaN. TypeError for None, a text or values that are not real numbers.");
    // `weights` is the one argument here with a default; box_integrals_py tests for that None
    // before converting, since real_array is meant for actual values.
    m.def("box_integrals", &box_integrals_py, py::arg("points"), py::arg("bandwidth"),
          py::arg("low"), py::arg("high"), py::arg("weights") = py::none(),
          "The mass of a one-dimensional Gaussian kernel density estimate between each pair of "
          "bounds: for every element of `low` and `high` (same shape), the weighted sum over "
          "the data points d of Phi((high - d) / bandwidth) - Phi((low - d) / bandwidth), with "
          "`weights` (one per point; None: 1 / len(points) each). Returns a float64 array of "
          "the bounds' shape. Infinite bounds are allowed, a NaN bound gives NaN. ValueError "
          "for no points, a point that is not finite, a negative or non-finite weight, or a "
          "bandwidth that is not finite and positive. TypeError for None, a text or values that "
          "are not real numbers in any argument but `weights` (which may be None), and for a "
          "bandwidth that is not a real number (a bool is not one).");
    m.def("lagged_correlation", &lagged_correlation_py, py::arg("x"), py::arg("y"),
          py::arg("offsets"), py::arg("window"),
          "The mean windowed Pearson correlation of x shifted by each lag against y. `offsets` "
          "is an integer matrix of one row per lag and one column per sample; for lag k and "
          "offset o the windows are x[o + k : o + k + window] and y[o : o + window], correlated "
          "as numpy's corrcoef does (clipped to [-1, 1]; NaN when either window is constant). "
          "Returns a float64 array with, per lag, the mean of the correlations that are not NaN "
          "(NaN when none is). ValueError for a negative window, for offsets that are not "
          "two-dimensional or that put a window outside x or y, and for x or y not "
          "one-dimensional; TypeError for arguments that are not real numbers (x, y) or "
          "integers (offsets, window).");
    m.def("functional_conflicts", &functional_conflicts_py, py::arg("determining"),
          py::arg("determined"), py::arg("num_categories"), py::arg("max_conflicts"),
          "The categories of `determining` (integer codes in [0, num_categories), negative for "
          "missing) that occur with more than one value of `determined` (integer codes, "
          "negative for missing), over the rows where neither is negative, in the order in "
          "which their second value is met, as an int64 array; the scan stops once "
          "max_conflicts + 1 are found. Empty when every category comes with one value. "
          "ValueError for arrays of different sizes, a negative num_categories or "
          "max_conflicts, a code of `determining` at or above num_categories, or arrays that "
          "are not one-dimensional; TypeError for arrays that do not hold integers and counts "
          "that are not integers (a bool is not one).");
    m.def("category_pair_counts", &category_pair_counts_py, py::arg("first"), py::arg("second"),
          py::arg("first_size"), py::arg("second_size"),
          "The rows holding each pair of codes of two coded columns, as an int64 matrix of "
          "first_size rows and second_size columns: entry [x, y] counts the rows i with "
          "first[i] == x and second[i] == y, rows with a negative (missing) code on either side "
          "left out. ValueError for arrays of different sizes or not one-dimensional, a "
          "negative size, or a code at or above its column's size; MemoryError for a matrix "
          "beyond the memory of the process; TypeError for arrays that do not hold integers "
          "and sizes that are not integers (a bool is not one).");
}

}  // namespace vantelo::bindings
