// Statistics kernels: the normal distribution function, box integrals of one-dimensional
// Gaussian kernel density estimates, lagged correlations, and the check of a functional link
// between two columns of category codes.
//
// A one-dimensional Gaussian kernel density estimate over data points d_i with weights w_i and
// bandwidth sigma (the kernel's standard deviation) puts the mass
//
//     sum_i w_i * (Phi((high - d_i) / sigma) - Phi((low - d_i) / sigma))
//
// between `low` and `high`. The kernels evaluate that sum term by term as written: the
// difference of the two distribution values is taken per data point, then weighted and summed,
// so bounds in reverse order give the negated mass and equal bounds give 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantelo::stats {

// Phi(a), the standard normal distribution function. Below the median it is computed from the
// upper tail Q(r) = Phi(-r) directly, without cancellation, to a relative error of a few units
// in the last place; above it, as 1 - Q(a). It gives exactly 0 once a * a / 2 exceeds 1022 ln 2
// (a below about -37.64, where Phi is below 3e-310; the usual double-precision implementations
// reach 0 a little further down, at -37.68) and exactly 1 from about 8.3 up. NaN gives NaN;
// -inf and inf give 0 and 1.
double normal_cdf(double a);

// out[i] = normal_cdf(a[i]) for i < count (the same values, evaluated several at a time).
void normal_cdf(const double* a, std::size_t count, double* out);

// The instruction sets the evaluation is compiled for: the baseline (two lanes) and, on x86-64
// with GCC, x86-64-v3 (AVX2 and FMA, four lanes) and x86-64-v4 (AVX-512, eight lanes). Results
// of different widths may differ in the last bit where a product and a sum fuse.
enum class Width { base, v3, v4 };

// The widest that this processor runs: the one every other function here uses.
Width native_width();

// normal_cdf evaluated with the given width (for tests of each width); throws
// std::invalid_argument for a width that this processor or build cannot run.
void normal_cdf(const double* a, std::size_t count, double* out, Width width);

// The data of a one-dimensional Gaussian kernel density estimate, as views: `size` points and
// as many weights (the estimate's mass is the sum of the weights), and the bandwidth.
struct GaussianKernel1d {
    const double* points = nullptr;
    const double* weights = nullptr;
    std::size_t size = 0;
    double bandwidth = 0.0;
};

// Throws std::invalid_argument unless the kernel has at least one point, every point is finite,
// every weight finite and not negative, and the bandwidth finite and positive.
void check_kernel(const GaussianKernel1d& kernel);

// out[e] = the mass of `kernel` between low[e] and high[e] (see the top of this file), for
// e < count. Bounds may be infinite; a NaN bound gives NaN. Elements are taken in ascending
// order of their bounds, and elements that share a bound (bins laid end to end, repeated or
// adjacent cells) reuse its distribution values instead of evaluating them again; an element's
// result is the same whatever else is in the batch. Points whose terms are exactly 0 are skipped,
// and so are points so far above `high` that all of them together cannot reach 2^-56 of the
// mass summed from the others. Throws std::invalid_argument as check_kernel does.
void box_integrals(const GaussianKernel1d& kernel, const double* low, const double* high,
                   std::size_t count, double* out);

// The same over vectors; weights empty means every point weighs 1 / points.size().
// Throws std::invalid_argument also when the sizes of the vectors do not match.
std::vector<double> box_integrals(const std::vector<double>& points,
                                  const std::vector<double>& weights, double bandwidth,
                                  const std::vector<double>& low, const std::vector<double>& high);

// Lagged windowed Pearson correlation of two series, averaged over drawn window positions.
//
// `offsets` is a row-major matrix of `lags` rows and `samples` columns; row k holds the start
// positions used at lag k. For lag k and offset o the windows are x[o + k, o + k + window) and
// y[o, o + window); their Pearson correlation is computed as numpy's corrcoef does (means by
// numpy's pairwise summation, covariances over window - 1, the result clipped to [-1, 1]),
// except that a window whose values are all equal (every window of fewer than two values
// included) gives NaN outright instead of whatever rounding leaves of 0 / 0. out[k] is the mean
// over the samples of the correlations at lag k that are not NaN, summed in sample order; NaN
// when there is none. Throws std::invalid_argument for a negative window and for an offset
// whose windows do not fit in x or y, before anything is written to `out`.
struct LaggedWindows {
    const double* x = nullptr;
    std::size_t x_size = 0;
    const double* y = nullptr;
    std::size_t y_size = 0;
    const std::int64_t* offsets = nullptr;
    std::size_t lags = 0;
    std::size_t samples = 0;
    std::int64_t window = 0;
};

void lagged_correlation(const LaggedWindows& input, double* out);

// The same over vectors (offsets row-major, `lags` rows of offsets.size() / lags values).
std::vector<double> lagged_correlation(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<std::int64_t>& offsets,
                                       std::size_t lags, std::int64_t window);

// The categories of `determining` that occur with more than one value of `determined`, over
// rows i < size where both codes are not negative (a negative code is a missing value), in the
// order in which their second value is met; the scan stops once max_conflicts + 1 are found,
// so an empty result means that every category of `determining` comes with one value of
// `determined` on those rows. Codes of `determining` lie in [0, num_categories) (or are
// negative); codes of `determined` may be any integers. Throws std::invalid_argument for a
// negative num_categories or a code of `determining` at or above it, before the scan.
std::vector<std::int64_t> functional_conflicts(const std::int64_t* determining,
                                               const std::int64_t* determined, std::size_t size,
                                               std::int64_t num_categories,
                                               std::size_t max_conflicts);

// The rows holding each pair of codes: out[a[i] * size_b + b[i]] is incremented for every row
// i < size where neither code is negative (a negative code is a missing value); `out` holds
// size_a * size_b counts, set to 0 first. Each code is checked as it is read, so that the
// scan never indexes outside `out` even if the codes change meanwhile: throws
// std::invalid_argument for a negative size or a code at or above its column's size (the
// counts are then incomplete).
void category_pair_counts(const std::int64_t* a, const std::int64_t* b, std::size_t size,
                          std::int64_t size_a, std::int64_t size_b, std::int64_t* out);

}  // namespace vantelo::stats
