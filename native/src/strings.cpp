/*
 * Builds id strings, cuts texts into a fixed number of parts, joins part columns back into rows,
 * and hashes texts under a 16-byte key. Splitting copies no text: it yields a flat, row-by-row
 * table of offsets and sizes that refer to the caller's rows. Joining takes the parts column by
 * column and writes one shared text buffer, with bounds that mark off each row. The hashing of
 * many texts goes through the single-text hash, so both give the same values. No state is kept
 * between calls.
 */
#include "vantelo/strings.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantelo::strings {

std::vector<std::string> zero_padded_ids(std::int64_t n, std::optional<std::int64_t> length,
                                         std::string_view prefix, std::string_view suffix) {
    // Must come before the reserve: a negative count cast to an unsigned size would ask for a huge
    // allocation.
    if (n < 0) {
        throw std::invalid_argument("n must not be negative");
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    // An absent, zero or negative length gives width 0, which means no padding.
    const std::size_t width = length && *length > 0 ? static_cast<std::size_t>(*length) : 0;
    std::string digits;
    for (std::int64_t i = 0; i < n; ++i) {
        digits = std::to_string(i);
        std::string id;
        id.reserve(prefix.size() + std::max(width, digits.size()) + suffix.size());
        id.append(prefix);
        // The test also keeps the unsigned subtraction from wrapping. With width 3, 7 becomes
        // "007", while 1000 is longer than the width and stays whole.
        if (digits.size() < width) {
            id.append(width - digits.size(), '0');
        }
        id.append(digits);
        id.append(suffix);
        out.push_back(std::move(id));
    }
    return out;
}

// Part p of row r lands at index r * parts + p, with its offset counted from the start of that
// row's own text. At most parts - 1 splits are made, so "a|b|c|d" in 3 parts gives (0,1), (2,1)
// and (4,3), the last one still holding a separator.
std::vector<Part> split_parts(const std::vector<std::optional<std::string_view>>& rows,
                              std::size_t parts, std::string_view sep) {
    // An empty separator would match at every position without moving start forward. It is refused
    // even when no parts are asked for.
    if (sep.empty()) {
        throw std::invalid_argument("empty separator");
    }
    std::vector<Part> out;
    if (parts == 0) {
        return out;
    }
    out.reserve(rows.size() * parts);
    const bool one_char = sep.size() == 1;
    for (const auto& row : rows) {
        std::size_t p = 0;
        if (row) {
            const std::string_view text = *row;
            std::size_t start = 0;
            for (; p + 1 < parts; ++p) {
                std::size_t found;
                if (one_char) {
                    // After a trailing separator, or for an empty text, start equals the size.
                    // memchr is skipped then, since an empty view may hold a null pointer.
                    const void* hit =
                        start == text.size()
                            ? nullptr
                            : std::memchr(text.data() + start, sep[0], text.size() - start);
                    found = hit == nullptr ? std::string_view::npos
                                           : static_cast<std::size_t>(
                                                 static_cast<const char*>(hit) - text.data());
                } else {
                    found = text.find(sep, start);
                }
                if (found == std::string_view::npos) {
                    break;
                }
                out.push_back(Part{start, found - start});
                // Skips the whole separator, so matches do not overlap and start stays at or below
                // the text size.
                start = found + sep.size();
            }
            // The part after the last split taken: the rest of the text.
            out.push_back(Part{start, text.size() - start});
            ++p;
        }
        // A missing row arrives with p at 0, so all its parts become absent. A present but empty
        // text has already stored one part of size 0, which keeps the two apart.
        for (; p < parts; ++p) {
            out.push_back(Part{0, Part::absent});
        }
    }
    return out;
}

// Row r of the result is the text from bounds[r] up to bounds[r + 1]. A row without a present part
// has equal bounds, just like an empty text, so the missing flag is what tells them apart.
JoinedRows join_parts(const std::vector<std::vector<std::optional<std::string_view>>>& columns,
                      std::string_view sep, std::string_view na_rep) {
    JoinedRows out;
    const std::size_t n = columns.empty() ? 0 : columns.front().size();
    for (const auto& column : columns) {
        if (column.size() != n) {
            throw std::invalid_argument("all part columns must have the same length");
        }
    }
    // An upper bound: it counts a separator for each part and also the trailing absent parts that
    // are not written, so the appends below need no regrowth.
    std::size_t total = 0;
    for (const auto& column : columns) {
        for (const auto& part : column) {
            total += (part ? part->size() : na_rep.size()) + sep.size();
        }
    }
    out.text.reserve(total);
    out.bounds.reserve(n + 1);
    out.missing.assign(n, false);
    out.bounds.push_back(0);
    for (std::size_t r = 0; r < n; ++r) {
        // Trailing absent parts are dropped, not written as na_rep: "a", absent, "c", absent gives
        // last = 3 and "a|<NA>|c" for the separator "|".
        std::size_t last = columns.size();  // one past the last present part
        while (last > 0 && !columns[last - 1][r]) {
            --last;
        }
        if (last == 0) {
            out.missing[r] = true;
        }
        for (std::size_t p = 0; p < last; ++p) {
            if (p > 0) {
                out.text.append(sep);
            }
            const auto& part = columns[p][r];
            out.text.append(part ? *part : na_rep);
        }
        // Pushed for missing rows too, so that bounds keeps n + 1 entries.
        out.bounds.push_back(out.text.size());
    }
    return out;
}

namespace {

// The 8 bytes at `p` as a little-endian word (compilers make one load of it on such machines).
inline std::uint64_t load_le64(const unsigned char* p) {
    // Starts with p[7], which ends up in the top byte, so the result does not depend on the
    // machine's byte order.
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) {
        word = (word << 8) | p[i];
    }
    return word;
}

// b must lie in 1..63, because a shift by 64 is undefined; the rounds pass constants from 13 to
// 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    // One message word: two compression rounds.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

// SipHash with two rounds per message word and four at the end. The key must supply 16 bytes, read
// as two little-endian words.
std::uint64_t siphash24(std::string_view data, const HashKey& key) {
    const std::uint64_t k0 = load_le64(key.data());
    const std::uint64_t k1 = load_le64(key.data() + 8);
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
               k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    // For 20 bytes whole is 16: two full words, then a last word with 4 bytes and the length 20. A
    // size divisible by 8 still absorbs a last word, holding just the length byte.
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        s.absorb(load_le64(bytes + i));
    }
    // The last word: the remaining 0..7 bytes, the length modulo 256 in its top byte.
    std::uint64_t last = static_cast<std::uint64_t>(size & 0xff) << 56;
    for (std::size_t i = whole; i < size; ++i) {
        last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        s.round();
    }
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The caller provides room for count results in out; out[i] belongs to texts[i].
void keyed_hashes(const std::string_view* texts, std::size_t count, const HashKey& key,
                  std::uint64_t* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = siphash24(texts[i], key);
    }
}

std::vector<std::uint64_t> keyed_hashes(const std::vector<std::string_view>& texts,
                                        const HashKey& key) {
    std::vector<std::uint64_t> out(texts.size());
    keyed_hashes(texts.data(), texts.size(), key, out.data());
    return out;
}

}  // namespace vantelo::strings
