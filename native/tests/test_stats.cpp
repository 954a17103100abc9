/*
 * Checks the numeric kernels: the normal distribution function, the mass of weighted Gaussians
 * over intervals, lagged correlation, and two scans over category codes. Expected values come from
 * a table, from plain reference formulas written here, or from identities such as symmetry and
 * reversed bounds. Comparisons are exact where a rule fixes the result to the last bit, and
 * otherwise use a tolerance chosen for the rounding of that formula. Each group ends with, or is
 * followed by, input that must be refused with std::invalid_argument, except the distribution
 * function, which accepts infinities and NaN.
 */
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "vantelo/stats.hpp"

namespace vantelo::tests {

namespace {

using stats::box_integrals;
using stats::normal_cdf;
using stats::Width;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passes when the error is within the larger of rel * |want| and abs. If want is 0 and abs is left
// out, just an exact 0 passes. A NaN on either side fails, because the comparison is then false.
bool close(double got, double want, double rel, double abs = 0.0) {
    return std::fabs(got - want) <= std::max(abs, rel * std::fabs(want));
}

// The plain formula, straight from the C library: the mass between low and high.
double reference_mass(const std::vector<double>& points, const std::vector<double>& weights,
                      double sigma, double low, double high) {
    // Without weights each point counts 1 / n. Phi(x) is written as erfc(-x / sqrt(2)) / 2 because
    // erfc keeps tiny lower tails, which 1 + erf would lose to cancellation.
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double w = weights.empty() ? 1.0 / static_cast<double>(points.size()) : weights[i];
        const double h = 0.5 * std::erfc(-(high - points[i]) / sigma / std::sqrt(2.0));
        const double l = 0.5 * std::erfc(-(low - points[i]) / sigma / std::sqrt(2.0));
        sum += w * (h - l);
    }
    return sum;
}

// True for std::invalid_argument alone. A normal return gives false, and any other exception
// passes through to the caller.
template <class F>
bool throws_invalid(F f) {
    try {
        f();
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

void test_normal_cdf() {
    // Values of Phi to 17 significant digits, from a 40-digit evaluation.
    const struct {
        double a;
        double phi;
    } table[] = {
        {-1.0, 0.15865525393145705},   {-2.5, 0.006209665325776135},
        {-8.0, 6.220960574271784e-16}, {-20.0, 2.7536241186062337e-89},
        {-37.0, 5.725571222524577e-300}, {0.5, 0.6914624612740131},
        {1.5, 0.9331927987311419},     {3.0, 0.9986501019683699},
        // Arguments whose squares do not fit a double: the rounding of the square must not
        // reach the exponential.
        {-37.447, 3.3606757085342726e-307}, {-26.123456789, 9.871181533762871e-151},
        {-12.3456789012345, 2.569941478808197e-35}, {-3.3333333333333335, 0.00042906033319683724},
    };
    for (const auto& row : table) {
        // 2e-15 is about nine times the spacing of doubles at 1. It is relative, so values near
        // 1e-300 are held to as many digits as those near 1.
        expect(close(normal_cdf(row.a), row.phi, 2e-15),
               "Phi within a few units in the last place");
    }
    expect(normal_cdf(0.0) == 0.5 && normal_cdf(-0.0) == 0.5, "Phi(0) is one half");
    for (double a : {8.3, 8.5, 12.0, 40.0, 1e300, kInf}) {
        expect(normal_cdf(a) == 1.0, "Phi is exactly 1 far up");
    }
    // Together with the check at -37.63 below, this places the cut to exact 0 between -37.65 and
    // -37.63.
    for (double a : {-37.65, -37.7, -38.0, -40.0, -1e300, -kInf}) {
        expect(normal_cdf(a) == 0.0, "Phi is exactly 0 far down");
    }
    expect(normal_cdf(-37.63) > 0.0, "Phi is still positive just above the cut");
    expect(std::isnan(normal_cdf(kNaN)), "NaN gives NaN");

    std::vector<double> grid;
    // The step is 2^-9, so each grid value is exact and repeated adding brings no rounding. The
    // grid has 47.5 * 512 + 1 = 24321 values, 9.0 included, and reaches into the flat parts at 0
    // and at 1.
    for (double a = -38.5; a <= 9.0; a += 0.001953125) {
        grid.push_back(a);
    }
    std::vector<double> phi(grid.size());
    normal_cdf(grid.data(), grid.size(), phi.data());
    bool monotone = true;
    bool symmetric = true;
    bool same_as_scalar = true;
    for (std::size_t i = 0; i < grid.size(); ++i) {
        monotone = monotone && (i == 0 || phi[i] >= phi[i - 1]);
        same_as_scalar = same_as_scalar && phi[i] == normal_cdf(grid[i]);
        // Two values that add up to about 1 carry rounding of their own; 4.5e-16 allows about two
        // spacings of doubles at 1.
        if (std::fabs(grid[i]) < 8.0) {
            symmetric = symmetric && std::fabs(normal_cdf(grid[i]) + normal_cdf(-grid[i]) - 1.0) <=
                                         4.5e-16;
        }
    }
    expect(monotone, "Phi never decreases");
    expect(symmetric, "Phi(a) + Phi(-a) = 1");
    expect(same_as_scalar, "the array form gives the scalar values");

    // Every width this processor runs agrees with the one in use.
    for (Width w : {Width::base, Width::v3, Width::v4}) {
        std::vector<double> other(grid.size());
        // A width that the processor cannot run shows itself by std::invalid_argument and is
        // passed over, but base may not be.
        try {
            normal_cdf(grid.data(), grid.size(), other.data(), w);
        } catch (const std::invalid_argument&) {
            expect(w != Width::base, "the baseline width always runs");
            continue;
        }
        bool agree = true;
        for (std::size_t i = 0; i < grid.size(); ++i) {
            // Where phi is 0, close leaves no slack, so the widths also have to reach 0 at the
            // same grid points.
            agree = agree && close(other[i], phi[i], 2e-15);
        }
        expect(agree, "every width gives the same values to a few units in the last place");
    }
}

void test_box_integrals() {
    // Unsorted points with repeats, equal weights.
    const std::vector<double> points = {3.0, -1.0, 0.5, 7.25, 0.5, 2.0, -4.0, 10.0, 1.5};
    const double sigma = 0.8;
    // The last bin is narrow: the mass is a difference of values near 1/2, which the formula
    // (here and in any evaluation of it) only knows to a unit in the last place of 1/2.
    const std::vector<double> lows = {-1.0, 0.0, 2.5, -kInf, -kInf, 9.0, 30.0, -40.0, 0.3};
    const std::vector<double> highs = {1.0, 0.1, 7.0, kInf, 0.0, 14.0, 31.0, -39.0, 0.3000001};
    const auto got = box_integrals(points, {}, sigma, lows, highs);
    bool matches = true;
    for (std::size_t e = 0; e < lows.size(); ++e) {
        const double want = reference_mass(points, {}, sigma, lows[e], highs[e]);
        // The relative slack alone would not do for the bin from 0.3 to 0.3000001. Its mass is
        // below 1e-7, so 1e-12 of it is below 1e-19, while values near 1/2 are known to about
        // 1e-16; hence the absolute 2e-16.
        matches = matches && close(got[e], want, 1e-12, 2e-16);
    }
    expect(matches, "box integrals match the plain formula");
    expect(close(got[3], 1.0, 1e-15), "the whole line holds all the mass");

    // Weights count; a weight of zero removes its point.
    const std::vector<double> weights = {0.1, 0.2, 0.05, 0.05, 0.1, 0.2, 0.1, 0.0, 0.2};
    // These weights add up to 1, and the zero belongs to the point 10.0.
    const auto weighted = box_integrals(points, weights, sigma, lows, highs);
    bool weighted_matches = true;
    for (std::size_t e = 0; e < lows.size(); ++e) {
        const double want = reference_mass(points, weights, sigma, lows[e], highs[e]);
        weighted_matches = weighted_matches && close(weighted[e], want, 1e-12, 2e-16);
    }
    expect(weighted_matches, "weighted box integrals match the plain formula");

    // Reversed bounds negate exactly, equal bounds give 0, NaN gives NaN.
    const auto odd = box_integrals(points, {}, sigma, {1.0, 2.0, kNaN, 0.0, kInf},
                                   {-1.0, 2.0, 1.0, kNaN, -kInf});
    // got[0] is the mass from -1 to 1. The comparison is exact: swapping the bounds may change the
    // sign but not the last bit.
    expect(odd[0] == -got[0], "reversed bounds give the negated mass");
    expect(odd[1] == 0.0, "equal bounds give 0");
    expect(std::isnan(odd[2]) && std::isnan(odd[3]), "a NaN bound gives NaN");
    expect(close(odd[4], -1.0, 1e-15), "inf to -inf is minus all the mass");

    // Bins laid end to end add up to the mass over their whole range, and each bin gets what it
    // gets on its own (the shared rows change nothing).
    std::vector<double> edges;
    for (int i = 0; i <= 400; ++i) {
        edges.push_back(-8.0 + 0.05 * i);
    }
    const std::vector<double> bin_lows(edges.begin(), edges.end() - 1);
    const std::vector<double> bin_highs(edges.begin() + 1, edges.end());
    // 400 bins of width 0.05 run from -8 to 12. The high of one bin is the same double as the low
    // of the next, so the inner terms cancel in the total.
    const auto bins = box_integrals(points, {}, sigma, bin_lows, bin_highs);
    double total = 0.0;
    bool alone_same = true;
    for (std::size_t e = 0; e < bins.size(); ++e) {
        total += bins[e];
        // Every 37th bin, 11 in all, is computed alone. Equality is exact, so a kernel that rounds
        // differently in a batch fails here even by one bit.
        if (e % 37 == 0) {
            const auto alone = box_integrals(points, {}, sigma, {bin_lows[e]}, {bin_highs[e]});
            alone_same = alone_same && alone[0] == bins[e];
        }
    }
    const double whole = box_integrals(points, {}, sigma, {-8.0}, {12.0})[0];
    expect(close(total, whole, 1e-13), "bins add up to the whole range");
    expect(alone_same, "a bin in a batch gets what it gets alone");

    // Far below the points the mass is a sum of tiny tails, known to their last places; far
    // above them every term is a difference of two values that round to 1, so exactly 0.
    const auto tails = box_integrals(points, {}, sigma, {-30.0, 25.0}, {-29.0, 26.0});
    const double below = reference_mass(points, {}, sigma, -30.0, -29.0);
    // The high bound -29 lies 25 below the lowest point, which is 31.25 bandwidths and still short
    // of the cut to 0, so the mass is positive. The low bound 25 lies 15 above the highest point,
    // 18.75 bandwidths, where both values of Phi are 1.
    expect(tails[0] > 0.0 && close(tails[0], below, 1e-12), "far below the points");
    expect(tails[1] == 0.0 && reference_mass(points, {}, sigma, 25.0, 26.0) == 0.0,
           "far above the points");
}

void test_box_integral_errors() {
    const std::vector<double> one = {1.0};
    // Each call breaks one rule and keeps the other arguments valid, so a check that gets lost
    // shows up under its own message.
    expect(throws_invalid([] { box_integrals({}, {}, 1.0, {0.0}, {1.0}); }), "no points");
    expect(throws_invalid([&] { box_integrals(one, {}, 0.0, {0.0}, {1.0}); }), "zero bandwidth");
    expect(throws_invalid([&] { box_integrals(one, {}, kNaN, {0.0}, {1.0}); }), "NaN bandwidth");
    expect(throws_invalid([&] { box_integrals(one, {}, kInf, {0.0}, {1.0}); }),
           "infinite bandwidth");
    expect(throws_invalid([] { box_integrals({kNaN}, {}, 1.0, {0.0}, {1.0}); }), "NaN point");
    expect(throws_invalid([&] { box_integrals(one, {-1.0}, 1.0, {0.0}, {1.0}); }),
           "negative weight");
    expect(throws_invalid([&] { box_integrals(one, {1.0, 2.0}, 1.0, {0.0}, {1.0}); }),
           "one weight per point");
    expect(throws_invalid([&] { box_integrals(one, {}, 1.0, {0.0, 1.0}, {1.0}); }),
           "as many highs as lows");
}

// The textbook two-pass Pearson correlation, NaN for a constant window.
double reference_correlation(const double* a, const double* b, std::size_t n) {
    // A constant window is found by exact equality and not by a zero variance, because a rounded
    // mean can leave equal values with a tiny variance above 0.
    bool a_const = true;
    bool b_const = true;
    for (std::size_t i = 1; i < n; ++i) {
        a_const = a_const && a[i] == a[0];
        b_const = b_const && b[i] == b[0];
    }
    if (n < 2 || a_const || b_const) {
        return kNaN;
    }
    double ma = 0.0;
    double mb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= static_cast<double>(n);
    mb /= static_cast<double>(n);
    double saa = 0.0;
    double sbb = 0.0;
    double sab = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
        sab += (a[i] - ma) * (b[i] - mb);
    }
    // Rounding can carry the quotient slightly past 1 or -1, and the clamp brings it back.
    return std::max(-1.0, std::min(1.0, sab / std::sqrt(saa * sbb)));
}

void test_lagged_correlation() {
    using stats::lagged_correlation;
    // A series against itself at lag 0 correlates perfectly, whatever the offsets.
    const std::vector<double> x = {1.0, 4.0, 2.0, 8.0, 5.0, 7.0, 3.0, 9.0, 6.0, 0.5};
    // After the two series and the offsets come the number of lags and the window length. Three
    // offsets for one lag give three windows of 4 values, the last one covering x[5] to x[8].
    const auto self = lagged_correlation(x, x, {0, 3, 5}, 1, 4);
    expect(self.size() == 1 && self[0] == 1.0, "lag 0 of a series with itself is 1");

    // A mirrored copy correlates at -1.
    std::vector<double> mirrored(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The correlation ignores the shift by 3 and the size of the factor; its negative sign
        // alone turns 1 into -1.
        mirrored[i] = -2.0 * x[i] + 3.0;
    }
    const auto anti = lagged_correlation(x, mirrored, {1, 2}, 1, 5);
    expect(close(anti[0], -1.0, 1e-15), "a mirrored copy gives -1");

    // Each lag averages its own row of offsets, against the plain formula.
    const std::vector<double> y = {2.0, 1.0, 7.0, 3.0, 3.5, 9.0, 4.0, 2.5, 8.0, 1.5};
    // Three lags by three offsets, stored lag by lag, so lag 1 uses 1, 3 and 0. At lag k the x
    // window starts at the offset plus k and the y window at the offset itself. The 2 that stands
    // twice in the last row counts twice in its mean.
    const std::vector<std::int64_t> offsets = {0, 2, 4, 1, 3, 0, 2, 2, 1};
    const auto lagged = lagged_correlation(x, y, offsets, 3, 4);
    // The size is checked first, and the loop condition then keeps lagged[k] from being read when
    // the result is too short.
    bool rows_match = lagged.size() == 3;
    for (std::size_t k = 0; k < 3 && rows_match; ++k) {
        double sum = 0.0;
        for (std::size_t s = 0; s < 3; ++s) {
            const auto o = static_cast<std::size_t>(offsets[k * 3 + s]);
            sum += reference_correlation(x.data() + o + k, y.data() + o, 4);
        }
        rows_match = close(lagged[k], sum / 3.0, 1e-14);
    }
    expect(rows_match, "each lag averages its row of offsets");

    // Constant windows are NaN and left out of the mean; a lag with nothing left is NaN.
    const std::vector<double> flat = {1.0, 1.0, 1.0, 1.0, 2.0, 3.0, 1.0};
    // At lag 0 the window at offset 0 is {1, 1, 1} and is left out, while offset 3 gives {1, 2, 3}
    // and a correlation of 1. At lag 1 both offsets are 0, and x[1] to x[3] as well as y[0] to
    // y[2] are all ones.
    const auto skipped = lagged_correlation(flat, flat, {0, 3, 0, 0}, 2, 3);
    expect(skipped[0] == 1.0, "a constant window is left out of the mean");
    expect(std::isnan(skipped[1]), "a lag of only constant windows is NaN");
    const auto tiny = lagged_correlation(x, y, {0, 1}, 1, 1);
    expect(std::isnan(tiny[0]), "a window of one value is NaN");

    // A NaN inside a window makes that window NaN, not the whole lag.
    std::vector<double> holed = x;
    holed[0] = kNaN;
    // The window at offset 0 holds the NaN. The one at offset 5 is {7, 3, 9, 6}, so the mean is
    // taken over that window alone.
    const auto holes = lagged_correlation(holed, holed, {0, 5}, 1, 4);
    expect(holes[0] == 1.0, "a window holding NaN is left out");

    // No lags: nothing to compute.
    expect(lagged_correlation(x, y, {}, 0, 4).empty(), "no lags give an empty result");

    // Offsets whose windows leave either series are refused before any work.
    const std::vector<double> short_y = {1.0, 2.0, 3.0, 4.0, 5.0};
    // The window ends at 2 + 4 = 6, past the 5 values of short_y, although x with its 10 values
    // could hold it.
    expect(throws_invalid([&] { lagged_correlation(x, short_y, {2}, 1, 4); }),
           "a window beyond the end of y");
    // Offset 7 would fit at lag 0, where 7 + 3 = 10. It belongs to lag 1, which reads x up to 7 +
    // 1 + 3 = 11.
    expect(throws_invalid([&] { lagged_correlation(x, x, {0, 7}, 2, 3); }),
           "a lagged window beyond the end of x");
    expect(throws_invalid([&] { lagged_correlation(x, x, {-1}, 1, 3); }), "a negative offset");
    expect(throws_invalid([&] { lagged_correlation(x, x, {0}, 1, -2); }), "a negative window");
    // Three offsets cannot be split into two rows of equal length.
    expect(throws_invalid([&] { lagged_correlation(x, x, {0, 1, 2}, 2, 3); }),
           "offsets not a whole matrix");
}

void test_functional_conflicts() {
    using stats::functional_conflicts;
    using Codes = std::vector<std::int64_t>;
    // The row count is taken from a, so b must hold at least as many codes.
    const auto conflicts = [](const Codes& a, const Codes& b, std::int64_t k, std::size_t most) {
        return functional_conflicts(a.data(), b.data(), a.size(), k, most);
    };
    // Categories 0 and 2 share the value 5, which is no conflict; a category conflicts when it
    // meets two different values itself.
    expect(conflicts({0, 0, 1, 1, 2}, {5, 5, 7, 7, 5}, 3, 0).empty(),
           "a column determining another has no conflicts");
    // Category 0 meets 3 after 1 in row 2, category 1 meets 4 after 2 in row 3, and category 2
    // sees 5 both times.
    expect(conflicts({0, 1, 0, 1, 2, 2}, {1, 2, 3, 4, 5, 5}, 3, 5) == Codes({0, 1}),
           "conflicting categories in the order their second value is met");
    // All three categories conflict, but with a limit of 0 the scan ends at the first, in row 2.
    expect(conflicts({0, 1, 0, 1, 2, 2}, {1, 2, 3, 4, 5, 6}, 3, 0) == Codes({0}),
           "the scan stops after max_conflicts + 1");
    // -3 counts as missing just as -1 does. Without that row category 0 has the single value 1,
    // and the 9 beside the -1 belongs to no category.
    expect(conflicts({0, 0, -1, 1, 1}, {1, -3, 9, 2, 2}, 2, 0).empty(),
           "rows with a missing code on either side are skipped");
    expect(conflicts({0, 0, 0}, {1, 2, 3}, 1, 5) == Codes({0}), "a category is reported once");
    expect(conflicts({}, {}, 0, 0).empty(), "no rows, no conflicts");
    expect(throws_invalid([&] { conflicts({0, 2}, {0, 0}, 2, 0); }),
           "a code at num_categories");
    expect(throws_invalid([&] { conflicts({0}, {0}, -1, 0); }), "a negative num_categories");
}


void test_category_pair_counts() {
    using Codes = std::vector<std::int64_t>;
    const auto counts = [](const Codes& a, const Codes& b, std::int64_t na, std::int64_t nb) {
        // The maximum with 0 keeps a negative product from becoming a huge size, so the call gets
        // as far as the kernel and is refused there. Cells start at -7, which no count can be, so
        // a cell that the kernel leaves unwritten shows up.
        Codes out(static_cast<std::size_t>(std::max<std::int64_t>(na * nb, 0)), -7);
        stats::category_pair_counts(a.data(), b.data(), a.size(), na, nb, out.data());
        return out;
    };
    // The cell is a * nb + b with nb = 3: (0, 2) occurs twice and goes to cell 2, (1, 0) twice to
    // cell 3, and (1, 1) once to cell 4.
    expect(counts({0, 1, 1, 0, 1}, {2, 0, 0, 2, 1}, 2, 3) == Codes({0, 0, 2, 2, 1, 0}),
           "each pair of codes counted in its cell");
    // Only the last row has both codes, (1, 0), and with nb = 1 it goes to cell 1 * 1 + 0 = 1.
    expect(counts({0, -1, 1}, {-5, 0, 0}, 2, 1) == Codes({0, 1}),
           "rows with a missing code on either side are left out");
    expect(counts({}, {}, 2, 2) == Codes({0, 0, 0, 0}), "no rows: every count 0");
    expect(throws_invalid([&] { counts({0, 2}, {0, 0}, 2, 1); }), "a code at its size");
    expect(throws_invalid([&] { counts({0}, {1}, 1, 1); }), "a second code at its size");
    expect(throws_invalid([&] { counts({0}, {0}, -1, 1); }), "a negative size");
}

}  // namespace

void test_stats() {
    test_normal_cdf();
    test_box_integrals();
    test_box_integral_errors();
    test_lagged_correlation();
    test_functional_conflicts();
    test_category_pair_counts();
}

}  // namespace vantelo::tests
