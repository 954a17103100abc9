#include "vantelo/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

// Vector helpers return vector types by value; they are always inlined, so the warning about
// the calling convention of such returns without AVX does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace vantelo::stats {

namespace {

// Several lanes at a time through the compiler's vector extensions: plain IEEE arithmetic, lane
// by lane, so a lane's result never depends on its neighbours. The helpers are always inlined
// and take vectors by reference, so vector types never cross a call boundary.
using v2d = double __attribute__((vector_size(16)));
using v2u = std::uint64_t __attribute__((vector_size(16)));
using v4d = double __attribute__((vector_size(32)));
using v4u = std::uint64_t __attribute__((vector_size(32)));
using v8d = double __attribute__((vector_size(64)));
using v8u = std::uint64_t __attribute__((vector_size(64)));

template <class V>
struct Lanes;
template <>
struct Lanes<v2d> {
    using Bits = v2u;
};
template <>
struct Lanes<v4d> {
    using Bits = v4u;
};
template <>
struct Lanes<v8d> {
    using Bits = v8u;
};

template <class V>
constexpr std::size_t kCount = sizeof(V) / sizeof(double);

#define VANTELO_INLINE inline __attribute__((always_inline))

template <class V>
VANTELO_INLINE V splat(double x) {
    return V{} + x;
}

template <class V>
VANTELO_INLINE typename Lanes<V>::Bits bits(const V& x) {
    return reinterpret_cast<typename Lanes<V>::Bits>(x);
}

template <class V>
VANTELO_INLINE V from_bits(const typename Lanes<V>::Bits& x) {
    return reinterpret_cast<V>(x);
}

// Lane-wise `mask ? a : b`, mask lanes all ones or all zeros (a lane comparison).
template <class V, class Mask>
VANTELO_INLINE V select(const Mask& mask, const V& a, const V& b) {
    const auto m = reinterpret_cast<typename Lanes<V>::Bits>(mask);
    return from_bits<V>((m & bits(a)) | (~m & bits(b)));
}

template <class V>
VANTELO_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
VANTELO_INLINE void store(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// x rounded to the nearest integer (ties to even), for |x| < 2^51: adding 1.5 * 2^52 leaves no
// fraction bits.
template <class V>
VANTELO_INLINE V round_to_integer(const V& x) {
    constexpr double kRoundMagic = 6755399441055744.0;
    return (x + kRoundMagic) - kRoundMagic;
}

// 2^k for integral k in [-1022, 1023], built from its exponent bits: k + 1023 + 2^52 holds the
// biased exponent in its low mantissa bits; 2^52 is taken off as bits, the rest shifted in place.
template <class V>
VANTELO_INLINE V power_of_two(const V& k) {
    constexpr double kTwo52 = 4503599627370496.0;
    const auto biased = bits(k + (1023.0 + kTwo52)) - bits(splat<V>(kTwo52));
    return from_bits<V>(biased << 52);
}

// 1 / x for x in [4, 44], to within a unit in the last place. Two lanes divide; wider vectors,
// whose division is slow, refine a seed from the exponent bits (5.1% off at worst, constant
// found by a search over the mantissa range) with four Newton steps.
template <class V>
VANTELO_INLINE V reciprocal(const V& x) {
    constexpr std::uint64_t kSeed = 0x7FDE623850000000;
    V y = from_bits<V>((typename Lanes<V>::Bits{} + kSeed) - bits(x));
    y = y + y * (1.0 - x * y);
    y = y + y * (1.0 - x * y);
    y = y + y * (1.0 - x * y);
    return y + y * (1.0 - x * y);
}

template <>
VANTELO_INLINE v2d reciprocal<v2d>(const v2d& x) {
    return 1.0 / x;
}

// x / sigma given inv_sigma = 1 / sigma. Two lanes divide; wider vectors multiply and correct
// once with the residual, which with fused multiply-adds gives the rounded quotient all but
// never off by a unit in the last place.
template <class V>
VANTELO_INLINE V quotient(const V& x, double sigma, double inv_sigma) {
    const V q = x * inv_sigma;
    const V residual = x - q * sigma;
    // An infinite x leaves no residual to speak of (inf - inf): its quotient is already right.
    return select(residual == residual, q + residual * inv_sigma, q);
}

template <>
VANTELO_INLINE v2d quotient<v2d>(const v2d& x, double sigma, double /*inv_sigma*/) {
    return x / sigma;
}

// Beyond this r^2 / 2 the tail is reported as 0: 1022 ln 2, where exp(-r^2 / 2) leaves the
// normal doubles (the tail is then below 3e-310, and the usual double-precision implementations
// reach 0 soon after, at 709.78).
constexpr double kTailCut = 708.3964185322641;

// ln 2 in two parts: the high part has its last 11 mantissa bits clear, so k * kLn2High is exact
// for every |k| < 2048; the low part is the rest of ln 2.
constexpr double kLn2High = 0.6931471805598903;
constexpr double kLn2Low = 5.497923018708371e-14;
constexpr double kLog2e = 1.4426950408889634;
// 2^27 + 1, Veltkamp's constant: splits a double into two halves whose products are exact.
constexpr double kSplitter = 134217729.0;

// exp(r) on |r| <= ln 2 / 2: the polynomial of degree 11 that interpolates it at the 12
// Chebyshev nodes of the interval (relative error below 2e-17 with these rounded coefficients),
// computed at 50 significant digits.
constexpr double kExp[] = {
    1.0,
    1.0,
    0.5000000000000019,
    0.1666666666666668,
    0.0416666666664881,
    0.008333333333319601,
    0.0013888888952314775,
    0.00019841269890047113,
    2.4801485482328494e-05,
    2.755724091857897e-06,
    2.763263963904103e-07,
    2.5110037605963777e-08,
};
static_assert(sizeof kExp / sizeof kExp[0] == 12, "degree 11");

// exp(-p) for p in [0, kTailCut]: p = k ln 2 - r with |r| <= ln 2 / 2, exp(-r) by kExp in
// Estrin's scheme, scaled by 2^k (k >= -1022 there). Larger p give garbage, for the caller to
// mask.
template <class V>
VANTELO_INLINE V exp_neg(const V& p) {
    const V y = -p;
    const V kd = round_to_integer(y * kLog2e);
    const V r = (y - kd * kLn2High) - kd * kLn2Low;
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V r8 = r4 * r4;
    const double* a = kExp;
    const V q0 = (a[0] + a[1] * r) + (a[2] + a[3] * r) * r2;
    const V q1 = (a[4] + a[5] * r) + (a[6] + a[7] * r) * r2;
    const V q2 = (a[8] + a[9] * r) + (a[10] + a[11] * r) * r2;
    const V s = (q0 + q1 * r4) + q2 * r8;
    return s * power_of_two(kd);
}

// Monomial coefficients, in t = (r - 4) / (r + 4), of G(r) = (r + 4) * exp(r^2 / 2) * Q(r),
// Q the upper tail of the standard normal distribution. G is smooth on [0, inf), runs from 2 at
// r = 0 to 1 / sqrt(2 pi) as r grows, and the series converges fast enough that degree 26
// leaves a truncation error below 2e-18 relative; the sum of the coefficients' magnitudes
// stays near 2, so evaluating it loses no digits. Obtained at 60 significant digits by
// interpolating G at 90 Chebyshev nodes and converting the Chebyshev series.
constexpr double kTail[] = {
    0.7552851304157515,     -0.6078966419718921,    0.3871374007422145,
    -0.18652185795965484,   0.06039657489094323,    -0.00754018896682524,
    -0.003479692367605836,  0.001630818459394586,   0.00013334431578740138,
    -0.00023109495324019437, -1.908289705282615e-06, 3.514479478753355e-05,
    7.168479446346122e-07,  -5.920586519556891e-06, -6.303897230472221e-07,
    1.0225604158296038e-06, 2.73568947907429e-07,   -1.5650236461993106e-07,
    -8.838447972307543e-08, 1.4630727405651175e-08, 2.2833760070320693e-08,
    1.4329918401088613e-09, -4.57068646415335e-09,  -8.546521899880147e-10,
    6.325195377466816e-10,  1.175478991480774e-10,  -4.495204721257417e-11,
};
static_assert(sizeof kTail / sizeof kTail[0] == 27, "degree 26");
constexpr double kTailCentre = 4.0;

// G(t) in Estrin's scheme: short independent chains instead of one long one.
template <class V>
VANTELO_INLINE V tail_series(const V& t) {
    const V t2 = t * t;
    const V t4 = t2 * t2;
    const V t8 = t4 * t4;
    const V t16 = t8 * t8;
    const double* a = kTail;
    const V q0 = (a[0] + a[1] * t) + (a[2] + a[3] * t) * t2;
    const V q1 = (a[4] + a[5] * t) + (a[6] + a[7] * t) * t2;
    const V q2 = (a[8] + a[9] * t) + (a[10] + a[11] * t) * t2;
    const V q3 = (a[12] + a[13] * t) + (a[14] + a[15] * t) * t2;
    const V q4 = (a[16] + a[17] * t) + (a[18] + a[19] * t) * t2;
    const V q5 = (a[20] + a[21] * t) + (a[22] + a[23] * t) * t2;
    const V q6 = (a[24] + a[25] * t) + a[26] * t2;
    const V low = (q0 + q1 * t4) + (q2 + q3 * t4) * t8;
    const V high = (q4 + q5 * t4) + q6 * t8;
    return low + high * t16;
}

// r * r - hi exactly, for hi the rounded square of r. Wide vectors run on processors with fused
// multiply-adds, and the compiler fuses this product with the subtraction, which leaves the
// exact error; the empty asm hides that the product is hi itself, which would otherwise be
// reused and leave 0. Two lanes use Dekker's splitting instead, exact without fused operations.
template <class V>
VANTELO_INLINE V square_error(const V& r, const V& hi) {
    V opaque = r;
    __asm__("" : "+v"(opaque));
    return opaque * r - hi;
}

template <>
VANTELO_INLINE v2d square_error<v2d>(const v2d& r, const v2d& hi) {
    const v2d c = r * kSplitter;
    const v2d rh = c - (c - r);
    const v2d rl = r - rh;
    return ((rh * rh - hi) + 2.0 * rh * rl) + rl * rl;
}

// Q(r) = Phi(-r) for r >= 0 (NaN stays NaN): G(t) * exp(-r^2 / 2) / (r + 4). r^2 is carried as
// an exact sum hi + lo (Dekker's product), so the rounding of the square does not reach the
// exponential; past kTailCut the tail is 0.
template <class V>
VANTELO_INLINE V upper_tail(const V& r_in) {
    const V r = select(r_in > 40.0, splat<V>(40.0), r_in);  // far past the cut, no infinities
    const V inv = reciprocal<V>(r + kTailCentre);
    const V g = tail_series<V>((r - kTailCentre) * inv);

    const V hi = r * r;
    const V lo = square_error(r, hi);
    const V p = 0.5 * hi;
    const V q = g * inv * exp_neg(p) * (1.0 - 0.5 * lo);
    return select(p > kTailCut, splat<V>(0.0), q);
}

// Phi(a) lane by lane: Q(|a|) below the median, 1 - Q(a) above it.
template <class V>
VANTELO_INLINE V cdf(const V& a) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const V r = from_bits<V>(bits(a) & ~(typename Lanes<V>::Bits{} + kSign));
    const V q = upper_tail(r);
    return select(a < 0.0, q, 1.0 - q);
}

template <class V>
VANTELO_INLINE void cdf_array_lanes(const double* a, std::size_t count, double* out) {
    constexpr std::size_t n = kCount<V>;
    std::size_t i = 0;
    for (; i + n <= count; i += n) {
        store(out + i, cdf(load<V>(a + i)));
    }
    if (i < count) {
        double lanes[n] = {};
        std::memcpy(lanes, a + i, (count - i) * sizeof(double));
        store(lanes, cdf(load<V>(lanes)));
        std::memcpy(out + i, lanes, (count - i) * sizeof(double));
    }
}

// row[i] = Phi((bound - points[i]) / sigma) for i in [begin, end). The last few points go
// through the same vector steps (padded with the bound itself), so a point's value does not
// depend on where a range starts or ends.
template <class V>
VANTELO_INLINE void cdf_row_lanes(const double* points, std::size_t begin, std::size_t end,
                                  double sigma, double bound, double* row) {
    constexpr std::size_t n = kCount<V>;
    const double inv_sigma = 1.0 / sigma;
    const V b = splat<V>(bound);
    std::size_t i = begin;
    for (; i + n <= end; i += n) {
        store(row + i, cdf(quotient(b - load<V>(points + i), sigma, inv_sigma)));
    }
    if (i < end) {
        double lanes[n];
        for (std::size_t j = 0; j < n; ++j) {
            lanes[j] = i + j < end ? points[i + j] : bound;
        }
        store(lanes, cdf(quotient(b - load<V>(lanes), sigma, inv_sigma)));
        std::memcpy(row + i, lanes, (end - i) * sizeof(double));
    }
}

// Partial sums of weights[i] * (upper[i] - lower[i]) over i from `begin`, compensated: Kahan's
// scheme in two independent vectors of lanes (so that no lane waits on another). Writes the
// lane sums and the negated lane compensations (4 * lanes values) to `parts` and returns the
// index where it stopped, fewer than 2 * lanes terms before `end`.
template <class V>
VANTELO_INLINE std::size_t weighted_differences_lanes(const double* weights, const double* upper,
                                                      const double* lower, std::size_t begin,
                                                      std::size_t end, double* parts) {
    constexpr std::size_t n = kCount<V>;
    V s0 = splat<V>(0.0);
    V c0 = splat<V>(0.0);
    V s1 = splat<V>(0.0);
    V c1 = splat<V>(0.0);
    std::size_t i = begin;
    for (; i + 2 * n <= end; i += 2 * n) {
        const std::size_t k = i + n;
        const V y0 = load<V>(weights + i) * (load<V>(upper + i) - load<V>(lower + i)) - c0;
        const V y1 = load<V>(weights + k) * (load<V>(upper + k) - load<V>(lower + k)) - c1;
        const V t0 = s0 + y0;
        const V t1 = s1 + y1;
        c0 = (t0 - s0) - y0;
        c1 = (t1 - s1) - y1;
        s0 = t0;
        s1 = t1;
    }
    store(parts, s0);
    store(parts + n, -c0);
    store(parts + 2 * n, s1);
    store(parts + 3 * n, -c1);
    return i;
}

// Room for the parts of the widest vectors.
constexpr std::size_t kMaxParts = 4 * kCount<v8d>;

// The distribution function is compiled for the baseline instruction set and, on x86-64 with
// GCC 12 or later, also for x86-64-v3 (AVX2, FMA; four lanes) and x86-64-v4 (AVX-512; eight
// lanes); the widest the processor runs is used. Where a product and a sum fuse, results may
// differ in the last bit between these.
void cdf_array_base(const double* a, std::size_t count, double* out) {
    cdf_array_lanes<v2d>(a, count, out);
}

void cdf_row_base(const double* points, std::size_t begin, std::size_t end, double sigma,
                  double bound, double* row) {
    cdf_row_lanes<v2d>(points, begin, end, sigma, bound, row);
}

std::size_t weighted_differences_base(const double* weights, const double* upper,
                                      const double* lower, std::size_t begin, std::size_t end,
                                      double* parts, std::size_t& count) {
    count = 4 * kCount<v2d>;
    return weighted_differences_lanes<v2d>(weights, upper, lower, begin, end, parts);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#define VANTELO_WIDE_LANES 1

__attribute__((target("arch=x86-64-v3"))) void cdf_array_v3(const double* a, std::size_t count,
                                                            double* out) {
    cdf_array_lanes<v4d>(a, count, out);
}

__attribute__((target("arch=x86-64-v3"))) void cdf_row_v3(const double* points,
                                                          std::size_t begin, std::size_t end,
                                                          double sigma, double bound,
                                                          double* row) {
    cdf_row_lanes<v4d>(points, begin, end, sigma, bound, row);
}

__attribute__((target("arch=x86-64-v3"))) std::size_t weighted_differences_v3(
    const double* weights, const double* upper, const double* lower, std::size_t begin,
    std::size_t end, double* parts, std::size_t& count) {
    count = 4 * kCount<v4d>;
    return weighted_differences_lanes<v4d>(weights, upper, lower, begin, end, parts);
}

__attribute__((target("arch=x86-64-v4"))) void cdf_array_v4(const double* a, std::size_t count,
                                                            double* out) {
    cdf_array_lanes<v8d>(a, count, out);
}

__attribute__((target("arch=x86-64-v4"))) void cdf_row_v4(const double* points,
                                                          std::size_t begin, std::size_t end,
                                                          double sigma, double bound,
                                                          double* row) {
    cdf_row_lanes<v8d>(points, begin, end, sigma, bound, row);
}

__attribute__((target("arch=x86-64-v4"))) std::size_t weighted_differences_v4(
    const double* weights, const double* upper, const double* lower, std::size_t begin,
    std::size_t end, double* parts, std::size_t& count) {
    count = 4 * kCount<v8d>;
    return weighted_differences_lanes<v8d>(weights, upper, lower, begin, end, parts);
}
#endif

bool runs(Width w) {
#ifdef VANTELO_WIDE_LANES
    __builtin_cpu_init();
    switch (w) {
        case Width::v4:
            return __builtin_cpu_supports("x86-64-v4");
        case Width::v3:
            return __builtin_cpu_supports("x86-64-v3");
        default:
            return true;
    }
#else
    return w == Width::base;
#endif
}

// Decided once per process, on first use.
Width width() {
    static const Width chosen = runs(Width::v4)   ? Width::v4
                                : runs(Width::v3) ? Width::v3
                                                  : Width::base;
    return chosen;
}

void cdf_array(const double* a, std::size_t count, double* out, Width w) {
    switch (w) {
#ifdef VANTELO_WIDE_LANES
        case Width::v4:
            return cdf_array_v4(a, count, out);
        case Width::v3:
            return cdf_array_v3(a, count, out);
#endif
        default:
            return cdf_array_base(a, count, out);
    }
}

void cdf_row(const double* points, std::size_t begin, std::size_t end, double sigma, double bound,
             double* row) {
    switch (width()) {
#ifdef VANTELO_WIDE_LANES
        case Width::v4:
            return cdf_row_v4(points, begin, end, sigma, bound, row);
        case Width::v3:
            return cdf_row_v3(points, begin, end, sigma, bound, row);
#endif
        default:
            return cdf_row_base(points, begin, end, sigma, bound, row);
    }
}

std::size_t weighted_differences(const double* weights, const double* upper, const double* lower,
                                 std::size_t begin, std::size_t end, double* parts,
                                 std::size_t& count) {
    switch (width()) {
#ifdef VANTELO_WIDE_LANES
        case Width::v4:
            return weighted_differences_v4(weights, upper, lower, begin, end, parts, count);
        case Width::v3:
            return weighted_differences_v3(weights, upper, lower, begin, end, parts, count);
#endif
        default:
            return weighted_differences_base(weights, upper, lower, begin, end, parts, count);
    }
}

// Kahan-Babuska (Neumaier) summation: the sum and the low-order part it lost.
struct CompensatedSum {
    double sum = 0.0;
    double lost = 0.0;

    void add(double x) {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) {
            lost += (sum - t) + x;
        } else {
            lost += (x - t) + sum;
        }
        sum = t;
    }

    double value() const { return sum + lost; }
};

// Adds sum_i weights[i] * (upper[i] - lower[i]) over [begin, end) to `total`.
void add_weighted_differences(const double* weights, const double* upper, const double* lower,
                              std::size_t begin, std::size_t end, CompensatedSum& total) {
    double parts[kMaxParts];
    std::size_t count = 0;
    std::size_t i = weighted_differences(weights, upper, lower, begin, end, parts, count);
    for (std::size_t j = 0; j < count; ++j) {
        total.add(parts[j]);
    }
    for (; i < end; ++i) {
        total.add(weights[i] * (upper[i] - lower[i]));
    }
}

// From here Phi is exactly 1 (its tail is below half a unit in the last place of 1) ...
constexpr double kCdfOne = 8.3;
// ... and from minus this exactly 0 (r^2 / 2 is past kTailCut).
constexpr double kCdfZero = 38.0;
// The first truncation radius tried for the far side of an element, in bandwidths, and the depth
// of each further shell.
constexpr double kFirstRadius = 9.0;
constexpr double kShell = 0.5;
// Points beyond the truncation radius are left out once their mass cannot exceed this share of
// the mass summed so far: far below the rounding of the sum itself.
constexpr double kTruncation = 0x1p-56;

// The kernel's points in ascending order, with their weights and the running sums of the
// weights; the caller's arrays are used as they are when already sorted.
class SortedKernel {
   public:
    explicit SortedKernel(const GaussianKernel1d& kernel) : sigma_(kernel.bandwidth) {
        const std::size_t n = kernel.size;
        points_ = kernel.points;
        weights_ = kernel.weights;
        if (!std::is_sorted(kernel.points, kernel.points + n)) {
            std::vector<std::size_t> order(n);
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return kernel.points[a] < kernel.points[b];
            });
            sorted_points_.resize(n);
            sorted_weights_.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                sorted_points_[i] = kernel.points[order[i]];
                sorted_weights_[i] = kernel.weights[order[i]];
            }
            points_ = sorted_points_.data();
            weights_ = sorted_weights_.data();
        }
        cumulative_.resize(n + 1);
        cumulative_[0] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            cumulative_[i + 1] = cumulative_[i] + weights_[i];
        }
    }

    std::size_t size() const { return cumulative_.size() - 1; }
    const double* points() const { return points_; }
    const double* weights() const { return weights_; }
    double sigma() const { return sigma_; }

    // The first index whose standardised distance (bound - d) / sigma lies below `limit`; the
    // distance falls as d rises, so the indices before it are exactly those at or above.
    std::size_t first_below(double bound, double limit) const {
        const double* p = std::partition_point(
            points_, points_ + size(), [&](double d) { return (bound - d) / sigma_ >= limit; });
        return static_cast<std::size_t>(p - points_);
    }

    // An upper bound on the weight of the points in [begin, end).
    double weight_between(std::size_t begin, std::size_t end) const {
        const double w = cumulative_[end] - cumulative_[begin];
        return std::max(w, 0.0) + cumulative_.back() * 0x1p-40;
    }

   private:
    double sigma_;
    const double* points_ = nullptr;
    const double* weights_ = nullptr;
    std::vector<double> sorted_points_;
    std::vector<double> sorted_weights_;
    std::vector<double> cumulative_;
};

// Phi((bound - d_i) / sigma) for the points i in [begin, end) of a sorted kernel.
struct CdfRow {
    std::vector<double> values;
    double bound = 0.0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool set = false;

    bool holds(double b) const { return set && bound == b; }

    // Makes the row hold `bound` on at least [from, to); what it already holds is kept.
    void cover(const SortedKernel& kernel, double b, std::size_t from, std::size_t to) {
        if (from >= to) {
            return;
        }
        if (!holds(b)) {
            cdf_row(kernel.points(), from, to, kernel.sigma(), b, values.data());
            bound = b;
            begin = from;
            end = to;
            set = true;
            return;
        }
        if (from < begin) {
            cdf_row(kernel.points(), from, begin, kernel.sigma(), b, values.data());
            begin = from;
        }
        if (to > end) {
            cdf_row(kernel.points(), end, to, kernel.sigma(), b, values.data());
            end = to;
        }
    }
};

// The mass between low <= high. The points whose terms are exactly 0 (far below low, far above
// high) are skipped; of the rest, the points beyond `kFirstRadius` bandwidths above high are
// taken in shells `kShell` deep until what is left cannot matter (see kTruncation).
double mass_between(const SortedKernel& kernel, double low, double high, CdfRow& lower,
                    CdfRow& upper) {
    const std::size_t start = kernel.first_below(low, kCdfOne);
    const std::size_t zero_end = kernel.first_below(high, -kCdfZero);
    CompensatedSum total;
    std::size_t from = start;
    for (double radius = kFirstRadius; from < zero_end; radius += kShell) {
        const std::size_t to = radius >= kCdfZero
                                   ? zero_end
                                   : std::max(from, kernel.first_below(high, -radius));
        lower.cover(kernel, low, from, to);
        upper.cover(kernel, high, from, to);
        add_weighted_differences(kernel.weights(), upper.values.data(), lower.values.data(),
                                 from, to, total);
        from = to;
        if (from >= zero_end) {
            break;
        }
        // Every term left is below Phi(-radius) times its weight.
        const double rest = kernel.weight_between(from, zero_end) * normal_cdf(-radius);
        if (rest <= kTruncation * std::fabs(total.value())) {
            break;
        }
    }
    return total.value();
}

}  // namespace

Width native_width() { return width(); }

double normal_cdf(double a) {
    double out = 0.0;
    cdf_array(&a, 1, &out, width());
    return out;
}

void normal_cdf(const double* a, std::size_t count, double* out) {
    cdf_array(a, count, out, width());
}

void normal_cdf(const double* a, std::size_t count, double* out, Width w) {
    if (!runs(w)) {
        throw std::invalid_argument("this processor or build has no such width");
    }
    cdf_array(a, count, out, w);
}

void check_kernel(const GaussianKernel1d& kernel) {
    if (kernel.size == 0 || kernel.points == nullptr || kernel.weights == nullptr) {
        throw std::invalid_argument("the kernel density estimate has no data points");
    }
    if (!std::isfinite(kernel.bandwidth) || !(kernel.bandwidth > 0.0)) {
        throw std::invalid_argument("the bandwidth must be finite and positive, got " +
                                    std::to_string(kernel.bandwidth));
    }
    for (std::size_t i = 0; i < kernel.size; ++i) {
        if (!std::isfinite(kernel.points[i])) {
            throw std::invalid_argument("data point " + std::to_string(i) + " is not finite");
        }
        const double w = kernel.weights[i];
        if (!std::isfinite(w) || w < 0.0) {
            throw std::invalid_argument("weight " + std::to_string(i) +
                                        " must be finite and not negative");
        }
    }
}

void box_integrals(const GaussianKernel1d& kernel, const double* low, const double* high,
                   std::size_t count, double* out) {
    check_kernel(kernel);
    const SortedKernel sorted(kernel);
    // The elements with a mass to compute, as ascending bound pairs, taken in ascending order:
    // neighbours then share bounds (bins end to end, repeated or adjacent cells), and a row of
    // distribution values is kept for the next element when it shares the bound, whichever side
    // it is on. An element's mass does not depend on the order it is taken in.
    struct Element {
        double low;
        double high;
        std::size_t index;
        bool reversed;
    };
    std::vector<Element> elements;
    elements.reserve(count);
    for (std::size_t e = 0; e < count; ++e) {
        const double l = low[e];
        const double h = high[e];
        if (std::isnan(l) || std::isnan(h)) {
            out[e] = std::numeric_limits<double>::quiet_NaN();
        } else if (l == h) {
            out[e] = 0.0;
        } else if (h < l) {
            // Reversed bounds: every term changes sign, exactly.
            elements.push_back({h, l, e, true});
        } else {
            elements.push_back({l, h, e, false});
        }
    }
    std::stable_sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) {
        return a.low < b.low || (a.low == b.low && a.high < b.high);
    });
    CdfRow lower;
    CdfRow upper;
    lower.values.resize(kernel.size);
    upper.values.resize(kernel.size);
    for (const Element& element : elements) {
        if (!lower.holds(element.low) && (upper.holds(element.low) || lower.holds(element.high))) {
            std::swap(lower, upper);
        }
        const double mass = mass_between(sorted, element.low, element.high, lower, upper);
        out[element.index] = element.reversed ? -mass : mass;
    }
}

std::vector<double> box_integrals(const std::vector<double>& points,
                                  const std::vector<double>& weights, double bandwidth,
                                  const std::vector<double>& low, const std::vector<double>& high) {
    if (low.size() != high.size()) {
        throw std::invalid_argument("low and high must have the same size");
    }
    std::vector<double> equal;
    const std::vector<double>* w = &weights;
    if (weights.empty()) {
        equal.assign(points.size(),
                     points.empty() ? 0.0 : 1.0 / static_cast<double>(points.size()));
        w = &equal;
    } else if (weights.size() != points.size()) {
        throw std::invalid_argument("points and weights must have the same size");
    }
    GaussianKernel1d kernel;
    kernel.points = points.data();
    kernel.weights = w->data();
    kernel.size = points.size();
    kernel.bandwidth = bandwidth;
    std::vector<double> out(low.size());
    box_integrals(kernel, low.data(), high.data(), low.size(), out.data());
    return out;
}

namespace {

// numpy's pairwise summation of doubles (the order its add reduction uses over a contiguous
// axis): blocks of up to 128 values in eight running sums, longer runs split in halves.
double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            res += a[i];
        }
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) {
            r[j] = a[j];
        }
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                r[j] += a[i + j];
            }
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            res += a[i];
        }
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

bool all_equal(const double* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        if (!(a[i] == a[0])) {
            return false;
        }
    }
    return true;
}

// The Pearson correlation of a[0, n) and b[0, n), as numpy's corrcoef computes it; NaN when
// either window is constant.
double window_correlation(const double* a, const double* b, std::size_t n) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    if (n < 2 || all_equal(a, n) || all_equal(b, n)) {
        return kNaN;
    }
    const double count = static_cast<double>(n);
    const double mean_a = pairwise_sum(a, n) / count;
    const double mean_b = pairwise_sum(b, n) / count;
    double saa = 0.0;
    double sbb = 0.0;
    double sab = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - mean_a;
        const double db = b[i] - mean_b;
        saa += da * da;
        sbb += db * db;
        sab += da * db;
    }
    const double fact = count - 1.0;
    const double r = (sab / fact) / std::sqrt(saa / fact) / std::sqrt(sbb / fact);
    if (std::isnan(r)) {
        return r;
    }
    return std::min(1.0, std::max(-1.0, r));
}

}  // namespace

void lagged_correlation(const LaggedWindows& input, double* out) {
    if (input.window < 0) {
        throw std::invalid_argument("window must not be negative, got " +
                                    std::to_string(input.window));
    }
    const auto window = static_cast<std::uint64_t>(input.window);
    // Every window must lie inside its series; checked for all offsets before any work.
    for (std::size_t k = 0; k < input.lags; ++k) {
        for (std::size_t s = 0; s < input.samples; ++s) {
            const std::int64_t o = input.offsets[k * input.samples + s];
            if (o < 0 || static_cast<std::uint64_t>(o) + k + window > input.x_size ||
                static_cast<std::uint64_t>(o) + window > input.y_size) {
                throw std::invalid_argument("offset " + std::to_string(o) + " at lag " +
                                            std::to_string(k) +
                                            " puts a window outside the series");
            }
        }
    }
    const auto n = static_cast<std::size_t>(window);
    for (std::size_t k = 0; k < input.lags; ++k) {
        double total = 0.0;
        std::size_t used = 0;
        for (std::size_t s = 0; s < input.samples; ++s) {
            const auto o = static_cast<std::size_t>(input.offsets[k * input.samples + s]);
            const double r = window_correlation(input.x + o + k, input.y + o, n);
            if (!std::isnan(r)) {
                total += r;
                ++used;
            }
        }
        out[k] = used == 0 ? std::numeric_limits<double>::quiet_NaN()
                           : total / static_cast<double>(used);
    }
}

std::vector<double> lagged_correlation(const std::vector<double>& x, const std::vector<double>& y,
                                       const std::vector<std::int64_t>& offsets,
                                       std::size_t lags, std::int64_t window) {
    if (lags == 0 ? !offsets.empty() : offsets.size() % lags != 0) {
        throw std::invalid_argument("offsets must hold the same number of samples per lag");
    }
    LaggedWindows input;
    input.x = x.data();
    input.x_size = x.size();
    input.y = y.data();
    input.y_size = y.size();
    input.offsets = offsets.data();
    input.lags = lags;
    input.samples = lags == 0 ? 0 : offsets.size() / lags;
    input.window = window;
    std::vector<double> out(lags);
    lagged_correlation(input, out.data());
    return out;
}

}  // namespace vantelo::stats

namespace vantelo::stats {

std::vector<std::int64_t> functional_conflicts(const std::int64_t* determining,
                                               const std::int64_t* determined, std::size_t size,
                                               std::int64_t num_categories,
                                               std::size_t max_conflicts) {
    if (num_categories < 0) {
        throw std::invalid_argument("num_categories must not be negative");
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (determining[i] >= num_categories) {
            throw std::invalid_argument("a code of the determining column (" +
                                        std::to_string(determining[i]) +
                                        ") is not below num_categories (" +
                                        std::to_string(num_categories) + ")");
        }
    }
    // The first value of `determined` met with each category (-1: none yet, as the values
    // kept are never negative), and whether the category has already been reported.
    std::vector<std::int64_t> first(static_cast<std::size_t>(num_categories), -1);
    std::vector<char> reported(static_cast<std::size_t>(num_categories), 0);
    std::vector<std::int64_t> conflicts;
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t a = determining[i];
        const std::int64_t b = determined[i];
        if (a < 0 || b < 0) {
            continue;
        }
        const auto k = static_cast<std::size_t>(a);
        if (first[k] < 0) {
            first[k] = b;
        } else if (first[k] != b && !reported[k]) {
            reported[k] = 1;
            conflicts.push_back(a);
            if (conflicts.size() > max_conflicts) {
                break;
            }
        }
    }
    return conflicts;
}

}  // namespace vantelo::stats

namespace vantelo::stats {

void category_pair_counts(const std::int64_t* a, const std::int64_t* b, std::size_t size,
                          std::int64_t size_a, std::int64_t size_b, std::int64_t* out) {
    if (size_a < 0 || size_b < 0) {
        throw std::invalid_argument("the sizes of the columns must not be negative");
    }
    const auto cells = static_cast<std::size_t>(size_a) * static_cast<std::size_t>(size_b);
    std::fill(out, out + cells, std::int64_t{0});
    for (std::size_t i = 0; i < size; ++i) {
        const std::int64_t x = a[i];
        const std::int64_t y = b[i];
        if (x >= size_a || y >= size_b) {
            throw std::invalid_argument("a code (" + std::to_string(x >= size_a ? x : y) +
                                        ") is not below the size of its column (" +
                                        std::to_string(x >= size_a ? size_a : size_b) + ")");
        }
        if (x < 0 || y < 0) {
            continue;
        }
        ++out[static_cast<std::size_t>(x) * static_cast<std::size_t>(size_b) +
              static_cast<std::size_t>(y)];
    }
}

}  // namespace vantelo::stats
