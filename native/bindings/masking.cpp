/*
 * Binds two masking kernels to Python: shifting dates by drawn day counts and redacting stretches
 * of text. Both shift entry points meet in `run_shift`, which turns Python arguments into private
 * int64 arrays and runs the kernel through `shift_without_gil`; they differ only in the draw
 * source, operating system randomness or a replayed script. Redaction works in chunks of three
 * passes: collect texts with the GIL held, plan stretches and character widths without it, then
 * build the new strings with it again. Data used while the GIL is released is either a private
 * copy or memory kept alive by a held reference.
 */
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/masking.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

// Draws replayed from a script: the k-th draw from [a, b] is a + picks[k] mod (b - a + 1).
// Lets tests follow the walk exactly; the mask itself draws from OsRandom.
class ScriptedDraws : public masking::DrawSource {
public:
    // Borrows `picks` without copying, so the array behind it must outlive this object;
    // `run_scripted` keeps both as locals for that reason.
    ScriptedDraws(const std::uint64_t* picks, std::size_t size) : picks_(picks), size_(size) {}

    // For example, draw(5, 7) with a pick of 10 has span 2, offset 10 % 3 = 1 and returns 6. A
    // call that throws consumes no pick, so `used` counts only draws that returned a value.
    std::int64_t draw(std::int64_t a, std::int64_t b) override {
        if (a > b) {
            throw masking::EmptyChoice();
        }
        // `shift_without_gil` turns this length_error into a ValueError, so a script that is too
        // short fails visibly instead of repeating picks.
        if (next_ >= size_) {
            throw std::length_error("the script of draws ran out after " +
                                    std::to_string(size_) + " draws");
        }
        // The subtraction is unsigned because b - a can exceed the int64 maximum, for instance
        // when a is negative and b is near the top of the range; signed overflow would be
        // undefined.
        const std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
        const std::uint64_t pick = picks_[next_++];
        // When [a, b] covers all of int64, span + 1 wraps to 0 and the modulo would divide by
        // zero. Each 64-bit pick is then already a valid offset.
        const std::uint64_t offset = span == UINT64_MAX ? pick : pick % (span + 1);
        // The sum wraps modulo 2^64, which gives the right signed value for a negative a: with a =
        // -3 and offset 1 the result is -2.
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + offset);
    }

    std::size_t used() const { return next_; }

private:
    const std::uint64_t* picks_;
    std::size_t size_;
    std::size_t next_ = 0;
};

// Accepts an empty float array because numpy reads a Python [] as float64, and an empty column is
// valid input.
Int64Array one_dimensional_int64(const py::object& value, const std::string& name) {
    return integer_array(value, name, 1, /*empty_float_ok=*/true);
}

// Follows Python truthiness, so 0, None and empty containers count as false. An object whose truth
// test raises, such as an array of several elements, passes its own exception on.
bool truth(const py::object& value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result != 0;
}

// Runs a shift kernel with the GIL released and raises its failure as the Python error of its
// kind once the GIL is held again.
template <class Body>
void shift_without_gil(const char* kernel, Body&& body) {
    // The failure is carried out of the unlocked block as a type and a message, because setting a
    // Python error needs the GIL. An exception of a kind not caught below still propagates, and
    // the destructor of `release` takes the GIL back during unwinding.
    PyObject* error_type = nullptr;
    std::string message;
    {
        py::gil_scoped_release release;
        try {
            body();
        } catch (const masking::EmptyChoice& error) {
            error_type = PyExc_IndexError;
            message = error.what();
        } catch (const std::overflow_error& error) {
            error_type = PyExc_OverflowError;
            message = error.what();
        } catch (const std::invalid_argument& error) {
            error_type = PyExc_ValueError;
            message = error.what();
        } catch (const std::length_error& error) {
            error_type = PyExc_ValueError;
            message = error.what();
        } catch (const std::bad_alloc&) {
            // The text is built from `kernel` since bad_alloc's own message would not tell the
            // user which call failed.
            error_type = PyExc_MemoryError;
            message = std::string(kernel) + " ran out of memory";
        } catch (const std::system_error& error) {
            error_type = PyExc_OSError;
            message = error.what();
        }
    }
    // Reached after `release` has been destroyed, so the GIL is held again here.
    if (error_type != nullptr) {
        convert_detail::raise(error_type, message);
    }
}

Int64Array run_shift(const py::object& values_in, const py::object& codes_in,
                     const py::object& groups_in, const py::object& low_in,
                     const py::object& high_in, const py::object& maintain_diff_in,
                     const py::object& maintain_order_in, const py::object& day_ticks_in,
                     masking::DrawSource& source) {
    // `integer_array` returns a private copy, so the pointer given to the kernel stays valid and
    // its contents fixed while other Python threads run.
    const Int64Array values = one_dimensional_int64(values_in, "values");
    masking::ShiftSettings settings;
    settings.low = int64_arg(low_in, "low");
    settings.high = int64_arg(high_in, "high");
    settings.maintain_diff = truth(maintain_diff_in);
    settings.maintain_order = truth(maintain_order_in);
    settings.day_ticks = int64_arg(day_ticks_in, "day_ticks");
    // Declared outside the branch so that the array behind `codes_data` lives until the kernel
    // returns. With codes of None the pointer stays null, groups stays 0, and `groups_in` is not
    // looked at.
    Int64Array codes;
    const std::int64_t* codes_data = nullptr;
    std::int64_t groups = 0;
    if (!codes_in.is_none()) {
        codes = one_dimensional_int64(codes_in, "codes");
        // The kernel is given a single length, that of the values, so a shorter codes array would
        // be read past its end.
        if (codes.size() != values.size()) {
            throw py::value_error("codes must have one entry per value");
        }
        groups = int64_arg(groups_in, "groups");
        codes_data = codes.data();
        // Per entity a shift and a flag, or a start of the walk's counting sort: refused before
        // those tables are made when they would not fit in memory.
        if (groups > 0) {
            // Nine bytes per group: an 8-byte shift plus a 1-byte flag, so 1,000,000,000 groups
            // are estimated at 9e9 bytes. The product is taken in long double because a huge
            // `groups` times 9 could overflow int64.
            refuse_beyond_memory(static_cast<long double>(groups) * 9,
                                 "shift_dates of " + std::to_string(groups) + " groups");
        }
    }
    std::vector<std::int64_t> shifted;
    shift_without_gil("shift_dates", [&] {
        shifted = masking::shift_dates(values.data(), static_cast<std::size_t>(values.size()),
                                       codes_data, groups, settings, source);
    });
    // The result array is made only now because allocating a numpy array needs the GIL, which the
    // kernel ran without.
    Int64Array out(static_cast<py::ssize_t>(shifted.size()));
    std::copy(shifted.begin(), shifted.end(), out.mutable_data());
    return out;
}

// Parameters are plain objects so that pybind11 converts nothing on the way in and the checks in
// `run_shift` see exactly what the caller passed.
Int64Array shift_dates_py(const py::object& values, const py::object& codes,
                          const py::object& groups, const py::object& low,
                          const py::object& high, const py::object& maintain_diff,
                          const py::object& maintain_order, const py::object& day_ticks) {
    masking::OsRandom source;
    return run_shift(values, codes, groups, low, high, maintain_diff, maintain_order, day_ticks,
                     source);
}

// Runs a shift on the scripted draws ``picks_in`` (tests replay chosen draws): the result and
// how many draws it used.
template <class Run>
py::tuple run_scripted(const py::object& picks_in, Run&& run) {
    // The dtype is checked on numpy's own reading before the cast to uint64, since that cast would
    // silently truncate floats. Signed integers are let through, and a negative one wraps: -1
    // becomes 2^64 - 1.
    const py::array raw = convert_detail::as_array(picks_in, "picks");
    const char kind = raw.dtype().kind();
    if (kind != 'u' && kind != 'i' && !(raw.size() == 0 && kind == 'f')) {
        convert_detail::raise(PyExc_TypeError, "picks must hold unsigned integers");
    }
    const auto picks = convert_detail::private_copy<std::uint64_t>(raw);
    ScriptedDraws source(picks.data(), static_cast<std::size_t>(picks.size()));
    // `run` has to finish before `used` is read, because the count grows with each draw the kernel
    // makes.
    Int64Array out = run(source);
    return py::make_tuple(out, source.used());
}

py::tuple shift_dates_scripted_py(const py::object& values, const py::object& codes,
                                  const py::object& groups, const py::object& low,
                                  const py::object& high, const py::object& maintain_diff,
                                  const py::object& maintain_order, const py::object& day_ticks,
                                  const py::object& picks_in) {
    // Capturing by reference is enough: `run_scripted` calls the lambda before it returns and does
    // not store it.
    return run_scripted(picks_in, [&](masking::DrawSource& source) {
        return run_shift(values, codes, groups, low, high, maintain_diff, maintain_order,
                         day_ticks, source);
    });
}

// The code points of a str as (kind, data, length), read without the GIL later on.
struct TextView {
    // `kind` is the number of bytes per code point (1, 2 or 4). `ascii` is kept apart from it
    // because the one-byte kind also covers U+0080 to U+00FF.
    int kind;
    const void* data;
    std::size_t length;
    bool ascii;
};

// Takes no reference: the view is valid only while someone else keeps `text` alive. Needs the GIL,
// since readying a string may allocate and set an error.
TextView view_of(PyObject* text) {
    if (PyUnicode_READY(text) < 0) {
        throw py::error_already_set();
    }
    return {PyUnicode_KIND(text), PyUnicode_DATA(text),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), PyUnicode_IS_ASCII(text) != 0};
}

std::uint32_t code_point(const TextView& view, std::size_t i) {
    // Reads raw memory according to the kind, without calling into the interpreter, which is why
    // the planning pass may use it with the GIL released.
    return PyUnicode_READ(view.kind, view.data, static_cast<Py_ssize_t>(i));
}

// One-byte text into a one-byte result: copies and one run of asterisks.
bool fill_bytes(const TextView& text, masking::Stretch stretch, const TextView* replacement,
                Py_UCS1* out) {
    // Checked before anything is written, so after a false return the caller can start over with
    // `fill`. A wider text can still lead to a one-byte result, when its wide characters all lie
    // in the masked stretch.
    if (text.kind != PyUnicode_1BYTE_KIND ||
        (replacement != nullptr && replacement->kind != PyUnicode_1BYTE_KIND)) {
        return false;
    }
    const auto* chars = static_cast<const Py_UCS1*>(text.data);
    std::memcpy(out, chars, stretch.begin);
    out += stretch.begin;
    if (replacement == nullptr) {
        std::memset(out, '*', stretch.end - stretch.begin);
        out += stretch.end - stretch.begin;
    } else {
        std::memcpy(out, replacement->data, replacement->length);
        out += replacement->length;
    }
    std::memcpy(out, chars + stretch.end, text.length - stretch.end);
    return true;
}

// Picks the character types of the text and the replacement at run time, so each combination of
// widths gets its own typed loop. Narrowing into `Out` loses nothing because the result's width
// was chosen from the largest code point planned for it.
template <class Out>
void fill(const TextView& text, masking::Stretch stretch, const TextView* replacement, Out* out) {
    auto with_text = [&](auto* chars) {
        if (replacement == nullptr) {
            // The null pointer's type only selects a template instance; with length 0 there is no
            // replacement to read.
            masking::write_redacted(chars, text.length, stretch,
                                    static_cast<const Py_UCS1*>(nullptr), 0, out);
            return;
        }
        switch (replacement->kind) {
            case PyUnicode_1BYTE_KIND:
                masking::write_redacted(chars, text.length, stretch,
                                        static_cast<const Py_UCS1*>(replacement->data),
                                        replacement->length, out);
                break;
            case PyUnicode_2BYTE_KIND:
                masking::write_redacted(chars, text.length, stretch,
                                        static_cast<const Py_UCS2*>(replacement->data),
                                        replacement->length, out);
                break;
            default:
                masking::write_redacted(chars, text.length, stretch,
                                        static_cast<const Py_UCS4*>(replacement->data),
                                        replacement->length, out);
        }
    };
    switch (text.kind) {
        case PyUnicode_1BYTE_KIND:
            with_text(static_cast<const Py_UCS1*>(text.data));
            break;
        case PyUnicode_2BYTE_KIND:
            with_text(static_cast<const Py_UCS2*>(text.data));
            break;
        default:
            with_text(static_cast<const Py_UCS4*>(text.data));
    }
}

// Only what stays outside the stretch matters: masking the euro sign of a two-byte text "ab€"
// leaves "ab", and the result fits in one byte per character.
std::uint32_t kept_max(const TextView& text, masking::Stretch stretch) {
    switch (text.kind) {
        case PyUnicode_1BYTE_KIND:
            return masking::kept_max_char(static_cast<const Py_UCS1*>(text.data), text.length,
                                          stretch);
        case PyUnicode_2BYTE_KIND:
            return masking::kept_max_char(static_cast<const Py_UCS2*>(text.data), text.length,
                                          stretch);
        default:
            return masking::kept_max_char(static_cast<const Py_UCS4*>(text.data), text.length,
                                          stretch);
    }
}

// The object array of texts redacted by position (see masking::redaction_stretch): the stretch
// of each text becomes `replacement` (a str, taken literally) or, when None, one "*" per code
// point. None when a value is not a str: the caller converts the values to text first.
py::object redact_positions_py(const py::object& values_in, const py::object& portion_in,
                              const py::object& mask_start_in, const py::object& replacement_in) {
    const double portion = real_arg(portion_in, "portion");
    const bool mask_start = truth(mask_start_in);
    TextView replacement{};
    const TextView* replacement_view = nullptr;
    std::uint32_t replacement_max = '*';
    if (!replacement_in.is_none()) {
        if (!PyUnicode_Check(replacement_in.ptr())) {
            throw py::type_error(std::string("replacement must be a str or None, not ") +
                                 Py_TYPE(replacement_in.ptr())->tp_name);
        }
        replacement = view_of(replacement_in.ptr());
        replacement_view = &replacement;
        // An upper bound for the replacement's storage class (0x7F, 0xFF, 0xFFFF or 0x10FFFF)
        // rather than its exact largest character, which is enough to choose the result's width.
        replacement_max = PyUnicode_MAX_CHAR_VALUE(replacement_in.ptr());
        if (replacement.length == 0) {
            replacement_max = 0;
        }
    }
    // NaN and infinity are refused along with negatives. A portion above 1 is accepted, as the
    // stretch is capped at the text's length.
    if (!std::isfinite(portion) || portion < 0.0) {
        throw py::value_error("portion must be a finite number of at least 0, got " +
                              std::string(py::repr(portion_in)));
    }
    const py::array array = convert_detail::as_array(values_in, "values");
    if (array.dtype().kind() != 'O' || array.ndim() != 1) {
        throw py::type_error("values must be a one-dimensional object array of str");
    }
    const auto size = static_cast<std::size_t>(array.size());
    // The array may be the caller's own, including a slice with a step or a reversed view, so
    // items are located through the stride instead of assuming adjacent pointers.
    const py::ssize_t stride = array.strides(0);
    const char* base = static_cast<const char*>(array.data());
    py::array out(py::dtype("O"), py::array::ShapeContainer{static_cast<py::ssize_t>(size)});
    PyObject** slots = static_cast<PyObject**>(out.mutable_data());
    // A chunk at a time, so that the plan stays in cache: read the texts, plan the stretches
    // and the result's largest code point without the GIL, then build the results.
    constexpr std::size_t kChunk = 4096;
    // The chunk's texts, each with a reference of its own: the views point into them while the
    // GIL is released, and the caller's array may change meanwhile.
    std::vector<py::object> held(kChunk);
    PyObject* items[kChunk];
    TextView views[kChunk];
    masking::Stretch stretches[kChunk];
    std::uint32_t max_chars[kChunk];
    for (std::size_t start = 0; start < size; start += kChunk) {
        const std::size_t chunk = std::min(kChunk, size - start);
        for (std::size_t k = 0; k < chunk; ++k) {
            PyObject* item = *reinterpret_cast<PyObject* const*>(
                base + static_cast<py::ssize_t>(start + k) * stride);
            if (!PyUnicode_Check(item)) {
                // Results already built are released together with `out`, so a non-str late in the
                // array leaves nothing behind.
                return py::none();  // the caller converts the values to text first
            }
            held[k] = py::reinterpret_borrow<py::object>(item);
            items[k] = item;
            views[k] = view_of(item);
        }
        {
            py::gil_scoped_release release;
            for (std::size_t k = 0; k < chunk; ++k) {
                const TextView& view = views[k];
                // The length test comes first because length - 1 would wrap around for an empty
                // text.
                const bool line_feed = !mask_start && view.length > 0 &&
                                       code_point(view, view.length - 1) == '\n';
                const masking::Stretch stretch =
                    masking::redaction_stretch(view.length, line_feed, portion, mask_start);
                stretches[k] = stretch;
                // CPython expects a string to use the narrowest storage for its contents, so the
                // maximum must not be overstated across a width boundary. ASCII texts skip the
                // scan, since 0x7F already selects the narrowest form.
                std::uint32_t largest = view.ascii ? 0x7F : kept_max(view, stretch);
                if (view.ascii && stretch.begin == 0 && stretch.end == view.length) {
                    largest = 0;
                }
                // A replacement is inserted even where the stretch is empty, so its characters
                // count in that case too; asterisks count only when at least one is written.
                if (replacement_view != nullptr || stretch.end > stretch.begin) {
                    largest = std::max(largest, replacement_max);
                }
                max_chars[k] = largest;
            }
        }
        for (std::size_t k = 0; k < chunk; ++k) {
            const TextView& view = views[k];
            const masking::Stretch stretch = stretches[k];
            const std::size_t replaced = stretch.end - stretch.begin;
            PyObject* result;
            // Sharing is sound because str is immutable. An instance of a str subclass is rebuilt
            // instead, so the results are plain str objects.
            if (replacement_view == nullptr && replaced == 0 && PyUnicode_CheckExact(items[k])) {
                result = items[k];  // nothing to replace: the text itself
                Py_INCREF(result);
            } else {
                const std::size_t inserted = replacement_view ? replacement.length : replaced;
                // For instance, 8 code points with 3 replaced by a 2-character text give 8 - 3 + 2
                // = 7.
                const std::size_t length = view.length - replaced + inserted;
                result = PyUnicode_New(static_cast<Py_ssize_t>(length), max_chars[k]);
                if (result == nullptr) {
                    throw py::error_already_set();
                }
                void* data = PyUnicode_DATA(result);
                // Dispatches on the result's width, which may differ from the source's either way:
                // an ASCII text with an emoji as replacement needs four bytes per character.
                switch (PyUnicode_KIND(result)) {
                    case PyUnicode_1BYTE_KIND:
                        if (!fill_bytes(view, stretch, replacement_view,
                                        static_cast<Py_UCS1*>(data))) {
                            fill(view, stretch, replacement_view, static_cast<Py_UCS1*>(data));
                        }
                        break;
                    case PyUnicode_2BYTE_KIND:
                        fill(view, stretch, replacement_view, static_cast<Py_UCS2*>(data));
                        break;
                    default:
                        fill(view, stretch, replacement_view, static_cast<Py_UCS4*>(data));
                }
            }
            // The slot takes over the reference owned by `result`, so no further increment is
            // needed; whatever the new array held there before, NULL or None, is released first.
            PyObject*& slot = slots[start + k];
            Py_XDECREF(slot);
            slot = result;
        }
    }
    return out;
}

}  // namespace

void register_masking(py::module_& m) {
    m.def("shift_dates", &shift_dates_py, py::arg("values"), py::arg("codes"), py::arg("groups"),
          py::arg("low"), py::arg("high"), py::arg("maintain_diff"), py::arg("maintain_order"),
          py::arg("day_ticks"),
          "Date-times (int64 ticks, NaT the smallest int64) shifted by whole days drawn from "
          "[low, high] by the operating system's strong random source. codes (None: one column) "
          "and groups give each row's entity. maintain_diff: one shift per entity or column; "
          "else, with entities or maintain_order, the order-keeping walk; else one shift per "
          "row. IndexError for an empty interval, OverflowError when a value leaves the range.");
    // A script that runs out of picks raises ValueError, and surplus picks are ignored, which the
    // returned count lets a test detect.
    m.def("shift_dates_scripted", &shift_dates_scripted_py, py::arg("values"), py::arg("codes"),
          py::arg("groups"), py::arg("low"), py::arg("high"), py::arg("maintain_diff"),
          py::arg("maintain_order"), py::arg("day_ticks"), py::arg("picks"),
          "shift_dates with replayed draws: draw k from [a, b] is a + picks[k] % (b - a + 1). "
          "Returns the shifted values and the number of draws made. For tests.");
    m.def("redact_positions", &redact_positions_py, py::arg("values"), py::arg("portion"),
          py::arg("mask_start"), py::arg("replacement"),
          "An object array of the texts with ceil(length * portion) code points (at most the "
          "text's; a final line feed stays outside when masking the end) replaced: the first "
          "ones when mask_start, else the last; each by '*', or all by replacement (a str). "
          "None when a value is not a str.");
}

}  // namespace vantelo::bindings
