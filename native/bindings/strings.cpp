#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "module.hpp"
#include "vantelo/strings.hpp"

namespace py = pybind11;

namespace vantelo::bindings {

namespace {

// Rows handled per pass: small enough that a pass's texts stay in cache between reading them,
// splitting or joining them without the GIL, and making the result objects.
constexpr std::size_t kChunk = 2048;
// Parts handled per pass at most: with many part positions a pass takes fewer rows.
constexpr std::size_t kChunkParts = kChunk * 16;

// The items of a one-dimensional input: a list, a tuple, a 1-D numpy array, a pandas series
// or index (read as the numpy array of its values), or any other sequence (copied into a list
// first). Items are read with the GIL held. A typed numpy array gives its numpy scalars, which
// are written as pandas writes a column of that dtype; dates and durations are refused, as
// pandas writes them column by column (the same instant has more than one text). With
// `columns`, the items are themselves sequences: a 2-D numpy array gives its rows, anything
// else is read as a sequence.
class Items {
   public:
    Items(py::handle values, const char* what, bool columns = false) {
        PyObject* object = values.ptr();
        if (object == Py_None || PyUnicode_Check(object) || PyBytes_Check(object) ||
            PyByteArray_Check(object)) {
            throw py::type_error(std::string(what) + " must be a sequence of values, not " +
                                 Py_TYPE(object)->tp_name);
        }
        py::object source = py::reinterpret_borrow<py::object>(values);
        // (Not for columns: the numpy array of a data frame holds its rows.)
        if (!columns && !PyList_Check(object) && !PyTuple_Check(object) &&
            !py::isinstance<py::array>(values) && PyObject_HasAttrString(object, "__array__")) {
            source = py::module_::import("numpy").attr("asarray")(values);
        }
        if (py::isinstance<py::array>(source)) {
            auto array = py::reinterpret_borrow<py::array>(source);
            const py::ssize_t dimensions = columns ? 2 : 1;
            if (array.ndim() != 1 && array.ndim() != dimensions) {
                throw py::value_error(std::string(what) + " must be one-dimensional, got " +
                                      std::to_string(array.ndim()) + " dimensions");
            }
            const char kind = array.dtype().kind();
            if (array.ndim() == 1 && kind == 'O') {
                owner_ = array;
                data_ = static_cast<const char*>(array.data());
                stride_ = array.strides(0);
                size_ = static_cast<std::size_t>(array.shape(0));
                kind_ = Kind::array;
                return;
            }
            if (array.ndim() == 1 && kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' &&
                kind != 'c' && kind != 'U' && kind != 'S') {
                throw py::type_error(std::string(what) + " of dtype " +
                                     std::string(py::str(array.dtype())) +
                                     " must be written as text first");
            }
            object = source.ptr();
        }
        if (PyTuple_Check(object)) {
            owner_ = py::reinterpret_borrow<py::object>(object);
            kind_ = Kind::tuple;
        } else if (PyList_Check(object)) {
            owner_ = py::reinterpret_borrow<py::object>(object);
            kind_ = Kind::list;
        } else {
            if (!PySequence_Check(object)) {
                throw py::type_error(std::string(what) + " must be a sequence of values, not " +
                                     Py_TYPE(object)->tp_name);
            }
            PyObject* copy = PySequence_List(object);
            if (copy == nullptr) {
                throw py::error_already_set();
            }
            owner_ = py::reinterpret_steal<py::object>(copy);
            kind_ = Kind::list;
        }
        size_ = static_cast<std::size_t>(Py_SIZE(owner_.ptr()));
    }

    std::size_t size() const { return size_; }

    // Item `i` as a borrowed reference; an empty slot of an object array reads as None.
    PyObject* get(std::size_t i) const {
        switch (kind_) {
            case Kind::tuple:
                return PyTuple_GET_ITEM(owner_.ptr(), static_cast<Py_ssize_t>(i));
            case Kind::list:
                // Another thread may change the list while the GIL is released between chunks.
                if (static_cast<std::size_t>(PyList_GET_SIZE(owner_.ptr())) != size_) {
                    throw py::value_error("a list changed size during the call");
                }
                return PyList_GET_ITEM(owner_.ptr(), static_cast<Py_ssize_t>(i));
            case Kind::array:
            default: {
                PyObject* item;
                std::memcpy(&item, data_ + static_cast<py::ssize_t>(i) * stride_, sizeof item);
                return item == nullptr ? Py_None : item;
            }
        }
    }

   private:
    enum class Kind { tuple, list, array };
    py::object owner_;
    Kind kind_ = Kind::list;
    const char* data_ = nullptr;
    py::ssize_t stride_ = 0;
    std::size_t size_ = 0;
};

// A new 1-D numpy array of `n` objects, every slot empty (NULL) until filled: numpy frees
// NULL slots cleanly, should an error leave some unfilled.
py::array new_object_array(std::size_t n, PyObject**& slots) {
    auto out = py::reinterpret_borrow<py::array>(
        py::module_::import("numpy").attr("empty")(n, py::dtype("O")));
    slots = static_cast<PyObject**>(out.mutable_data());
    for (std::size_t i = 0; i < n; ++i) {
        Py_CLEAR(slots[i]);  // numpy fills a new object array with None
    }
    return out;
}

// UTF-8 view of a str. A text with lone surrogates has no strict UTF-8 form: it is encoded with
// "surrogatepass" into a bytes object that `keep` holds for as long as the view is used.
std::string_view utf8_view(PyObject* text, std::vector<py::object>& keep) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {  // the common case: the characters are the UTF-8
        return {static_cast<const char*>(PyUnicode_DATA(text)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data != nullptr) {
        return {data, static_cast<std::size_t>(size)};
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    keep.push_back(py::reinterpret_steal<py::object>(bytes));
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// numpy's floating-point scalar type (float16 to longdouble), which pandas writes by str().
PyTypeObject* numpy_floating() {
    const py::object floating = py::module_::import("numpy").attr("floating");
    return reinterpret_cast<PyTypeObject*>(floating.ptr());  // numpy keeps the type alive
}

// The text that pandas writes for a value that is not a str (`astype(str)`): bytes decoded as
// UTF-8, a float (a Python float or a numpy floating-point scalar, `floating`) by str(), which
// writes a float32 0.1 as "0.1" where format() would widen it to "0.10000000149011612",
// anything else by format(value, "").
PyObject* text_of(PyObject* item, PyTypeObject* floating) {
    if (PyBytes_Check(item)) {
        return PyUnicode_FromEncodedObject(item, "utf-8", "strict");
    }
    if (PyFloat_Check(item) || PyObject_TypeCheck(item, floating)) {
        return PyObject_Str(item);
    }
    return PyObject_Format(item, nullptr);
}

// View of an item as text: None is "no value", a str is itself, anything else is written as
// pandas writes it. The view stays valid while `keep` holds its objects. `ascii` tells whether
// the text is ASCII.
std::optional<std::string_view> item_text(PyObject* item, PyTypeObject* floating,
                                          std::vector<py::object>& keep, bool& ascii) {
    ascii = true;
    if (item == Py_None) {
        return std::nullopt;
    }
    PyObject* text;
    if (PyUnicode_Check(item)) {
        text = item;
        keep.push_back(py::reinterpret_borrow<py::object>(item));
    } else {
        text = text_of(item, floating);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        keep.push_back(py::reinterpret_steal<py::object>(text));
    }
    ascii = PyUnicode_IS_COMPACT_ASCII(text);
    return utf8_view(text, keep);
}

// A new reference to a str made from UTF-8 text; `ascii` says the text is known to be ASCII,
// which skips the decoder ("surrogatepass" undoes what `utf8_view` did to lone surrogates).
PyObject* new_text(std::string_view text, bool ascii) {
    PyObject* out;
    if (ascii) {
        out = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
        if (out != nullptr && !text.empty()) {
            std::memcpy(PyUnicode_DATA(out), text.data(), text.size());
        }
    } else {
        out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                   "surrogatepass");
    }
    if (out == nullptr) {
        throw py::error_already_set();
    }
    return out;
}

// A fast hash of a short text (parts of addresses are a few dozen bytes at most).
inline std::uint32_t hash_text(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    const char* data = text.data();
    std::size_t n = text.size();
    for (; n >= 8; n -= 8, data += 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) {
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
    }
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Shares one str object among equal part texts of one column within a call. Address parts
// such as house numbers, streets, cities or countries repeat a lot, and a shared object saves an
// allocation and its memory per repeat. A column whose texts turn out mostly distinct stops
// using the cache after a short trial.
//
// The references that hits hand out are counted in the cache and added to the objects' reference
// counts in one go when the cache is flushed (at the latest by its destructor): touching every
// shared object once per hit would cost a cache miss each. Until then the objects must stay
// where only the caller's result arrays can reach them, and the cache must be destroyed or
// flushed before those arrays are released.
//
// The table is allocated on the first lookup, sized for the column's rows (a column of a few
// rows gets a few slots), and grows as texts arrive: a call with many part positions and few
// rows costs little per position.
class TextCache {
   public:
    // A cache for a column of `rows` texts.
    explicit TextCache(std::size_t rows) : enabled_(rows > 1) {
        while (capacity_ < kMaxInitial && capacity_ < 2 * rows) {
            capacity_ *= 2;
        }
    }
    TextCache(const TextCache&) = delete;
    TextCache& operator=(const TextCache&) = delete;
    TextCache(TextCache&& other) noexcept { swap(other); }
    TextCache& operator=(TextCache&& other) noexcept {
        flush();
        swap(other);
        return *this;
    }
    ~TextCache() { flush(); }

    // A reference to a str holding `text`, for the caller to store.
    PyObject* get(std::string_view text, bool ascii) {
        // A slot keeps a text's size in 32 bits: a longer text is not shared.
        if (!enabled_ || text.empty() || text.size() > UINT32_MAX) {
            return new_text(text, ascii);
        }
        if (slots_.empty()) {
            slots_.resize(capacity_);
        }
        ++lookups_;
        const std::uint32_t hash = hash_text(text);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        for (; slots_[i].object != nullptr; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.hash == hash && slot.size == text.size() &&
                std::memcmp(keys_.data() + slot.offset, text.data(), text.size()) == 0) {
                ++hits_;
                ++slot.pending;
                return slot.object;
            }
        }
        PyObject* object = new_text(text, ascii);
        if (lookups_ == kTrial && hits_ * 4 < lookups_) {
            flush();  // mostly distinct: not worth the lookups
            enabled_ = false;
            std::vector<Slot>().swap(slots_);
            std::string().swap(keys_);
            return object;
        }
        slots_[i] = Slot{hash, static_cast<std::uint32_t>(text.size()), object, 0, keys_.size()};
        keys_.append(text);
        if (++used_ * 2 > slots_.size()) {
            grow();
        }
        return object;
    }

    // Adds the references handed out by hits to the objects' reference counts.
    void flush() {
        for (Slot& slot : slots_) {
            for (; slot.pending > 0; --slot.pending) {
                Py_INCREF(slot.object);
            }
        }
    }

   private:
    // The texts are copied into `keys_`: comparing against the first row that held a text would
    // touch that row's memory again on every hit.
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t size = 0;
        PyObject* object = nullptr;  // borrowed: the result arrays own it
        std::size_t pending = 0;     // references handed out but not yet counted
        std::size_t offset = 0;      // the text is keys_[offset, offset + size)
    };
    static constexpr std::size_t kTrial = 4096;
    static constexpr std::size_t kMaxInitial = 1024;  // slots at first, at most

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.object != nullptr) {
                std::size_t i = slot.hash & mask;
                while (slots_[i].object != nullptr) {
                    i = (i + 1) & mask;
                }
                slots_[i] = slot;
            }
        }
    }

    void swap(TextCache& other) noexcept {
        slots_.swap(other.slots_);
        keys_.swap(other.keys_);
        std::swap(used_, other.used_);
        std::swap(lookups_, other.lookups_);
        std::swap(hits_, other.hits_);
        std::swap(enabled_, other.enabled_);
        std::swap(capacity_, other.capacity_);
    }

    std::vector<Slot> slots_;  // empty until the first lookup
    std::size_t capacity_ = 4;
    std::string keys_;
    std::size_t used_ = 0;
    std::size_t lookups_ = 0;
    std::size_t hits_ = 0;
    bool enabled_ = true;
};

std::string utf8_arg(const py::str& text) {
    std::vector<py::object> keep;
    return std::string(utf8_view(text.ptr(), keep));
}

py::list split_parts_py(py::handle values, const py::object& parts_arg, const py::str& sep_arg,
                        py::object replace) {
    const std::int64_t parts = int64_arg(parts_arg, "parts");
    if (parts < 0) {
        throw py::value_error("parts must not be negative");
    }
    const std::string sep = utf8_arg(sep_arg);
    // Parts whose whole text is a key of `replace` become its value.
    std::vector<std::pair<std::string, py::object>> replacements;
    if (!replace.is_none()) {
        if (!PyDict_Check(replace.ptr())) {
            throw py::type_error("replace must be a dict from text to value");
        }
        for (auto item : py::reinterpret_borrow<py::dict>(replace)) {
            if (!PyUnicode_Check(item.first.ptr())) {
                throw py::type_error("the keys of replace must be str");
            }
            replacements.emplace_back(utf8_arg(py::reinterpret_borrow<py::str>(item.first)),
                                      py::reinterpret_borrow<py::object>(item.second));
        }
    }

    const Items items(values, "values");
    const std::size_t n = items.size();
    const std::size_t k = static_cast<std::size_t>(parts);
    // Per part position an array object, its list slot and a cache; per part a slot.
    refuse_beyond_memory(static_cast<long double>(k) * (256 + sizeof(TextCache)) +
                             static_cast<long double>(k) * n * sizeof(PyObject*),
                         "split_parts of " + std::to_string(n) + " values into " +
                             std::to_string(k) + " parts");
    PyTypeObject* const floating = numpy_floating();

    auto columns = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(k)));
    if (!columns) {
        throw py::error_already_set();
    }
    std::vector<PyObject**> slots(k);
    for (std::size_t p = 0; p < k; ++p) {
        py::array column = new_object_array(n, slots[p]);
        PyList_SET_ITEM(columns.ptr(), static_cast<Py_ssize_t>(p), column.release().ptr());
    }
    // One cache per part position, as each position has its own mix of repeated texts.
    // Declared after `columns`, so that it is flushed before they can be released.
    std::vector<TextCache> caches;
    caches.reserve(k);
    for (std::size_t p = 0; p < k; ++p) {
        caches.emplace_back(n);
    }

    // Chunk by chunk, so that a row's text is still in cache when its parts are made; with
    // many part positions a chunk takes fewer rows, so that its table of parts stays small.
    const std::size_t chunk = std::clamp<std::size_t>(kChunkParts / std::max<std::size_t>(k, 1),
                                                      1, kChunk);
    std::vector<py::object> keep;  // holds this chunk's texts while the GIL is released
    std::vector<std::optional<std::string_view>> rows;
    std::vector<char> ascii_rows;
    std::vector<strings::Part> table;
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t count = std::min(chunk, n - start);
        keep.clear();
        rows.assign(count, std::nullopt);
        ascii_rows.assign(count, 1);
        for (std::size_t i = 0; i < count; ++i) {
            bool ascii = true;
            rows[i] = item_text(items.get(start + i), floating, keep, ascii);
            ascii_rows[i] = ascii;
        }
        {
            py::gil_scoped_release release;
            table = strings::split_parts(rows, k, sep);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const strings::Part* row = table.data() + i * k;
            const std::size_t at = start + i;
            for (std::size_t p = 0; p < k; ++p) {
                PyObject* value = Py_None;
                if (row[p].present()) {
                    const std::string_view text = rows[i]->substr(row[p].offset, row[p].size);
                    value = nullptr;
                    for (const auto& [key, replacement] : replacements) {
                        if (key.size() == text.size() && (key.empty() || key[0] == text[0]) &&
                            std::memcmp(key.data(), text.data(), text.size()) == 0) {
                            value = replacement.ptr();
                            break;
                        }
                    }
                    if (value == nullptr) {
                        slots[p][at] = caches[p].get(text, ascii_rows[i]);
                        continue;
                    }
                }
                Py_INCREF(value);
                slots[p][at] = value;
            }
        }
    }
    return columns;
}

py::array join_parts_py(py::handle columns_arg, const py::str& sep_arg, const py::str& na_arg) {
    const std::string sep = utf8_arg(sep_arg);
    const std::string na_rep = utf8_arg(na_arg);
    const bool ascii_affixes =
        PyUnicode_IS_COMPACT_ASCII(sep_arg.ptr()) && PyUnicode_IS_COMPACT_ASCII(na_arg.ptr());
    const Items outer(columns_arg, "columns", true);
    PyTypeObject* const floating = numpy_floating();
    std::vector<Items> parts;
    parts.reserve(outer.size());
    for (std::size_t p = 0; p < outer.size(); ++p) {
        parts.emplace_back(outer.get(p), "every column");
        if (parts.back().size() != parts.front().size()) {
            throw py::value_error("all part columns must have the same length");
        }
    }
    const std::size_t k = parts.size();
    const std::size_t n = parts.empty() ? 0 : parts.front().size();

    PyObject** slots = nullptr;
    py::array out = new_object_array(n, slots);
    std::vector<py::object> keep;  // holds this chunk's texts while the GIL is released
    std::vector<std::vector<std::optional<std::string_view>>> columns(k);
    std::vector<char> ascii_rows;
    strings::JoinedRows joined;
    // Chunk by chunk, so that the parts are still in cache when their row is joined.
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        keep.clear();
        ascii_rows.assign(count, ascii_affixes);
        for (std::size_t p = 0; p < k; ++p) {
            columns[p].assign(count, std::nullopt);
            for (std::size_t i = 0; i < count; ++i) {
                bool ascii = true;
                columns[p][i] = item_text(parts[p].get(start + i), floating, keep, ascii);
                ascii_rows[i] = ascii_rows[i] && ascii;
            }
        }
        {
            py::gil_scoped_release release;
            joined = strings::join_parts(columns, sep, na_rep);
        }
        const std::string_view text(joined.text);
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* value;
            if (joined.missing[i]) {
                Py_INCREF(Py_None);
                value = Py_None;
            } else {
                value = new_text(
                    text.substr(joined.bounds[i], joined.bounds[i + 1] - joined.bounds[i]),
                    ascii_rows[i]);
            }
            slots[start + i] = value;
        }
    }
    return out;
}

// A hash key: a bytes object of exactly 16 bytes.
strings::HashKey hash_key_arg(py::handle key) {
    if (!PyBytes_Check(key.ptr())) {
        throw py::type_error(std::string("key must be bytes, not ") + Py_TYPE(key.ptr())->tp_name);
    }
    const Py_ssize_t size = PyBytes_GET_SIZE(key.ptr());
    if (size != 16) {
        throw py::value_error("key must be 16 bytes, got " + std::to_string(size));
    }
    strings::HashKey out;
    std::memcpy(out.data(), PyBytes_AS_STRING(key.ptr()), out.size());
    return out;
}

py::array keyed_hashes_py(py::handle texts, py::handle key_arg) {
    const strings::HashKey key = hash_key_arg(key_arg);
    const Items items(texts, "texts");
    const std::size_t n = items.size();
    py::array_t<std::uint64_t> out(static_cast<py::ssize_t>(n));
    std::uint64_t* const hashes = out.mutable_data();
    std::vector<py::object> keep;  // holds this chunk's texts while the GIL is released
    std::vector<std::string_view> views;
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t count = std::min(kChunk, n - start);
        keep.clear();
        views.clear();
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* item = items.get(start + i);
            if (!PyUnicode_Check(item)) {
                throw py::type_error("texts[" + std::to_string(start + i) +
                                     "] must be a str, not " + Py_TYPE(item)->tp_name);
            }
            keep.push_back(py::reinterpret_borrow<py::object>(item));
            views.push_back(utf8_view(item, keep));
        }
        py::gil_scoped_release release;
        strings::keyed_hashes(views.data(), count, key, hashes + start);
    }
    return out;
}

}  // namespace

void register_strings(py::module_& m) {
    m.def(
        "zero_padded_ids",
        [](const py::object& n_arg, const py::object& length_arg, const py::str& prefix_arg,
           const py::str& suffix_arg) {
            const std::int64_t n = int64_arg(n_arg, "n");
            std::optional<std::int64_t> length;
            if (!length_arg.is_none()) {
                length = int64_arg(length_arg, "length");
            }
            // Strict UTF-8: the ids are decoded as such again.
            const std::string prefix(prefix_arg);
            const std::string suffix(suffix_arg);
            if (n < 0) {
                throw py::value_error("n must not be negative");
            }
            const std::size_t digits = std::to_string(std::max<std::int64_t>(n - 1, 0)).size();
            const std::uint64_t number_width = std::max<std::uint64_t>(
                static_cast<std::uint64_t>(std::max<std::int64_t>(length.value_or(0), 0)),
                digits);
            // At the end each id lives twice: as a C++ string and as a str of the result.
            const long double width =
                static_cast<long double>(number_width) + prefix.size() + suffix.size();
            refuse_beyond_memory(
                static_cast<long double>(n) * (2 * width + 128),
                "zero_padded_ids of " + std::to_string(n) + " ids of " +
                    std::to_string(number_width + py::len(prefix_arg) + py::len(suffix_arg)) +
                    " characters");
            std::vector<std::string> ids;
            {
                py::gil_scoped_release release;
                ids = strings::zero_padded_ids(n, length, prefix, suffix);
            }
            return ids;
        },
        py::arg("n"), py::arg("length"), py::arg("prefix") = "", py::arg("suffix") = "",
        "Identifiers '0'..'n-1' left-padded with zeros to `length` (None: no padding), with "
        "prefix and suffix. TypeError for an `n` or `length` that is not an int (a bool is "
        "not one), ValueError for a negative `n`, MemoryError, before anything is made, for "
        "more ids than memory holds.");

    m.def("split_parts", &split_parts_py, py::arg("values"), py::arg("parts"),
          py::arg("sep") = "|", py::arg("replace") = py::none(),
          "Split every text at the first `parts - 1` occurrences of `sep` (literal) into "
          "exactly `parts` parts.\n\n"
          "`values` is a list, tuple, 1-D numpy array or pandas series. Returns a list of "
          "`parts` 1-D object arrays, one per part position. The last part keeps the rest of "
          "the text. A text with fewer separators gets None in its trailing parts; a None "
          "value gets None in every part; any other value that is not a str is split as "
          "pandas writes it as text (`astype(str)`: a float32 0.1 is '0.1'). A part whose "
          "whole text is a key of `replace` (a dict) becomes that key's value. TypeError for "
          "a bare text, a `parts` that is not an int, or an array of dates or durations "
          "(write them as text first); ValueError for an array of more dimensions; "
          "MemoryError, before anything is made, for more parts than memory holds.");

    m.def("keyed_hashes", &keyed_hashes_py, py::arg("texts"), py::arg("key"),
          "SipHash-2-4 (64-bit output) of the UTF-8 bytes of every text under a 16-byte key.\n\n"
          "`texts` is a list, tuple or 1-D numpy array of str; a lone surrogate is encoded as "
          "`str.encode('utf-8', 'surrogatepass')` does, so every str hashes. Returns a uint64 "
          "array, one hash per text in order. TypeError for a bare text, a key that is not "
          "bytes, or an element that is not a str (naming its index); ValueError for a key "
          "that is not exactly 16 bytes.");

    m.def("join_parts", &join_parts_py, py::arg("columns"), py::arg("sep") = "|",
          py::arg("na_rep") = "<NA>",
          "Join row r of the part columns in `columns` with `sep`: the inverse of split_parts.\n\n"
          "`columns` is a sequence (or the rows of a 2-D array) of lists, tuples, 1-D numpy "
          "arrays or pandas series of equal length. "
          "Returns a 1-D object array. None marks an absent part: trailing absent parts are "
          "left out, an absent part before a present one is written `na_rep`, and a row "
          "without any present part gives None. Any other value that is not a str is written "
          "as pandas writes it as text (`astype(str)`).");
}

}  // namespace vantelo::bindings
