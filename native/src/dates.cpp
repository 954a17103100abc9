#include "vantelo/dates.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace vantelo::dates {

namespace {

constexpr std::size_t kMaxFormatLength = 1024;
constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);
// Most white-space runs and directives in one format (each directive may appear once).
constexpr std::size_t kMaxChoices = 64;

constexpr std::array<std::string_view, 12> kMonthAbbreviations = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The ASCII characters that the regex class \s matches in a str pattern.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int digit(char c) { return c - '0'; }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

auto as_tuple(const DateTimeFields& f) {
    return std::make_tuple(f.year, f.month, f.day, f.hour, f.minute, f.second, f.microsecond);
}

// A nanosecond timestamp holds 1677-09-21 00:12:43.145224193 at the earliest; a datetime
// carries whole microseconds, so .145224 is already too early and .145225 is the first fit.
constexpr DateTimeFields kEarliest{1677, 9, 21, 0, 12, 43, 145225};
constexpr DateTimeFields kLatest{2262, 4, 11, 23, 47, 16, 854775};

// Characters by class for the directives' regexes: a digit is its value, then space, other.
constexpr int kSpaceClass = 10;
constexpr int kOtherClass = 11;
constexpr int kClassCount = 12;

constexpr std::array<std::uint8_t, 256> kCharClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        classes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
            c >= '0' && c <= '9' ? c - '0' : c == ' ' ? kSpaceClass : kOtherClass);
    }
    return classes;
}();

int char_class(char c) { return kCharClasses[static_cast<unsigned char>(c)]; }

// Which alternatives of a one- or two-digit directive match at a position, by the classes of
// its first two characters. The regex tries a two-digit alternative first (at most one of them
// can match), then the one-character one ([1-9] or \d) or, for %d only, " [1-9]".
constexpr std::uint8_t kTwoDigits = 1;
constexpr std::uint8_t kOneDigit = 2;
constexpr std::uint8_t kSpaceDigit = 4;
constexpr std::uint8_t kShort = kOneDigit | kSpaceDigit;

using AlternativeTable =
    std::array<std::array<std::array<std::uint8_t, kClassCount>, kClassCount>,
               FormatProgram::slot_count>;

constexpr std::uint8_t alternatives_of(FormatProgram::Slot slot, int c0, int c1) {
    const bool d0 = c0 <= 9;
    const bool d1 = c1 <= 9;
    const bool nonzero0 = d0 && c0 >= 1;
    const bool nonzero1 = d1 && c1 >= 1;
    bool two = false;
    bool one = false;
    bool space = false;
    switch (slot) {
        case FormatProgram::day:  // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
            two = (c0 == 3 && (c1 == 0 || c1 == 1)) || ((c0 == 1 || c0 == 2) && d1) ||
                  (c0 == 0 && nonzero1);
            one = nonzero0;
            space = c0 == kSpaceClass && nonzero1;
            break;
        case FormatProgram::month:  // 1[0-2]|0[1-9]|[1-9]
            two = (c0 == 1 && d1 && c1 <= 2) || (c0 == 0 && nonzero1);
            one = nonzero0;
            break;
        case FormatProgram::hour:  // 2[0-3]|[0-1]\d|\d
            two = (c0 == 2 && d1 && c1 <= 3) || ((c0 == 0 || c0 == 1) && d1);
            one = d0;
            break;
        case FormatProgram::minute:  // [0-5]\d|\d
            two = d0 && c0 <= 5 && d1;
            one = d0;
            break;
        case FormatProgram::second:  // 6[0-1]|[0-5]\d|\d
            two = (c0 == 6 && (c1 == 0 || c1 == 1)) || (d0 && c0 <= 5 && d1);
            one = d0;
            break;
        default:
            break;
    }
    return static_cast<std::uint8_t>((two ? kTwoDigits : 0) | (one ? kOneDigit : 0) |
                                     (space ? kSpaceDigit : 0));
}

constexpr AlternativeTable make_alternative_table() {
    AlternativeTable table{};
    for (int slot = 0; slot < FormatProgram::slot_count; ++slot) {
        for (int c0 = 0; c0 < kClassCount; ++c0) {
            for (int c1 = 0; c1 < kClassCount; ++c1) {
                table[static_cast<std::size_t>(slot)][static_cast<std::size_t>(c0)]
                     [static_cast<std::size_t>(c1)] =
                         alternatives_of(static_cast<FormatProgram::Slot>(slot), c0, c1);
            }
        }
    }
    return table;
}

constexpr AlternativeTable kAlternatives = make_alternative_table();

// The month (1 to 12) of an English abbreviation in any letter case, 0 for other text.
// (2 * c0 + 9 * c1 + c2) % 32 over the lower-cased letters tells the twelve apart.
int month_number(const char* abbr) {
    static constexpr std::array<std::int8_t, 32> by_hash = [] {
        std::array<std::int8_t, 32> table{};
        for (std::size_t m = 0; m < kMonthAbbreviations.size(); ++m) {
            const std::string_view name = kMonthAbbreviations[m];
            table[static_cast<std::size_t>((2 * name[0] + 9 * name[1] + name[2]) % 32)] =
                static_cast<std::int8_t>(m + 1);
        }
        return table;
    }();
    const char a = lower(abbr[0]);
    const char b = lower(abbr[1]);
    const char c = lower(abbr[2]);
    const int hash = (2 * static_cast<unsigned char>(a) + 9 * static_cast<unsigned char>(b) +
                      static_cast<unsigned char>(c)) %
                     32;
    const int month = by_hash[static_cast<std::size_t>(hash)];
    if (month == 0) {
        return 0;
    }
    const std::string_view name = kMonthAbbreviations[static_cast<std::size_t>(month - 1)];
    return a == name[0] && b == name[1] && c == name[2] ? month : 0;
}

}  // namespace

bool operator==(const DateTimeFields& a, const DateTimeFields& b) {
    return as_tuple(a) == as_tuple(b);
}

bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool within_nanosecond_bounds(const DateTimeFields& fields) {
    const auto t = as_tuple(fields);
    return as_tuple(kEarliest) <= t && t <= as_tuple(kLatest);
}

FormatProgram::FormatProgram(std::string_view format) : format_(format) {
    if (format.size() > kMaxFormatLength) {
        throw std::invalid_argument("format is longer than 1024 characters");
    }
    if (!is_ascii(format)) {
        throw std::invalid_argument("format is not ASCII: " + format_);
    }
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (is_space(c)) {
            // strptime turns every run of white space into \s+.
            while (i + 1 < format.size() && is_space(format[i + 1])) {
                ++i;
            }
            tokens_.push_back({Op::space, ' ', slot_count});
            continue;
        }
        if (c != '%') {
            tokens_.push_back({Op::literal, lower(c), slot_count});
            continue;
        }
        if (i + 1 == format.size()) {
            throw std::invalid_argument("stray % in format '" + format_ + "'");
        }
        const char d = format[++i];
        Slot slot;
        switch (d) {
            case '%':
                tokens_.push_back({Op::literal, '%', slot_count});
                continue;
            case 'd': slot = day; break;
            case 'm': slot = month; break;
            case 'b': slot = month_abbr; break;
            case 'y': slot = year2; break;
            case 'Y': slot = year4; break;
            case 'H': slot = hour; break;
            case 'M': slot = minute; break;
            case 'S': slot = second; break;
            case 'f': slot = fraction; break;
            default:
                throw std::invalid_argument(std::string("unsupported directive '%") + d +
                                            "' in format '" + format_ + "'");
        }
        const std::uint32_t bit = 1u << slot;
        if (slots_used_ & bit) {
            throw std::invalid_argument(std::string("directive '%") + d +
                                        "' used twice in format '" + format_ + "'");
        }
        slots_used_ |= bit;
        if (slot == year2 || slot == year4) {
            year_slot_ = slot;
        } else if (slot == month || slot == month_abbr) {
            month_slot_ = slot;
        }
        tokens_.push_back({Op::directive, '\0', slot});
    }
    std::size_t choices = 0;
    for (const Token& token : tokens_) {
        choices += token.op != Op::literal;
    }
    if (choices > kMaxChoices) {
        throw std::invalid_argument("format has more than 64 directives and white-space runs");
    }
}

// Walks the token program over one text in the order the regex engine tries it: each
// directive's alternatives left to right, \s+ and the fraction's {1,6} longest first, and
// backtracking into the latest choice when a later token fails. The choices made so far are
// kept on a small stack instead of the call stack.
class FormatProgram::Matcher {
   public:
    Matcher(const std::vector<Token>& tokens, std::string_view text)
        : tokens_(tokens), text_(text) {}

    // End of the first match the regex engine finds from the start of the text, or kNoMatch.
    std::size_t run() {
        struct Choice {
            std::uint32_t token;
            std::uint32_t pos;
            std::uint32_t alternative;
        };
        std::array<Choice, kMaxChoices> choices;
        std::size_t depth = 0;
        std::size_t i = 0;
        std::size_t pos = 0;
        std::size_t k = 0;  // the alternative to try at token i
        const std::size_t n = tokens_.size();
        for (;;) {
            while (i < n) {
                const Token& token = tokens_[i];
                if (token.op == Op::literal) {
                    if (pos < text_.size() && lower(text_[pos]) == token.literal) {
                        ++pos;
                        ++i;
                        continue;
                    }
                    break;
                }
                std::size_t length;
                if (!alternative(token, pos, k, length)) {
                    break;
                }
                choices[depth++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(pos),
                                    static_cast<std::uint32_t>(k)};
                pos += length;
                ++i;
                k = 0;
            }
            if (i == n) {
                return pos;
            }
            if (depth == 0) {
                return kNoMatch;
            }
            const Choice& last = choices[--depth];
            i = last.token;
            pos = last.pos;
            k = last.alternative + 1;
        }
    }

    // The engine's first attempt takes the first matching alternative of every token; when
    // that path gets through the whole program, it is the match the engine returns. kNoMatch
    // when some token has no alternative on it (then only run() can tell).
    std::size_t first_path() {
        std::size_t pos = 0;
        const std::size_t size = text_.size();
        for (const Token& token : tokens_) {
            if (token.op == Op::literal) {
                if (pos >= size || lower(text_[pos]) != token.literal) {
                    return kNoMatch;
                }
                ++pos;
                continue;
            }
            if (token.op == Op::space) {
                const std::size_t start = pos;
                while (pos < size && is_space(text_[pos])) {
                    ++pos;
                }
                if (pos == start) {
                    return kNoMatch;
                }
                continue;
            }
            std::size_t length;
            if (token.slot == year4) {
                if (pos + 4 > size) {
                    return kNoMatch;
                }
                int value = 0;
                for (std::size_t d = 0; d < 4; ++d) {
                    const int c = char_class(text_[pos + d]);
                    if (c > 9) {
                        return kNoMatch;
                    }
                    value = 10 * value + c;
                }
                values[year4] = value;
                length = 4;
            } else if (token.slot == month_abbr) {
                if (pos + 3 > size) {
                    return kNoMatch;
                }
                values[month_abbr] = month_number(text_.data() + pos);
                if (values[month_abbr] == 0) {
                    return kNoMatch;
                }
                length = 3;
            } else if (token.slot == fraction || token.slot == year2) {
                if (!alternative(token, pos, 0, length)) {
                    return kNoMatch;
                }
            } else {
                const int c0 = char_class(at(pos));
                const int c1 = char_class(at(pos + 1));
                const std::uint8_t flags = kAlternatives[token.slot][c0][c1];
                if (flags & kTwoDigits) {
                    values[token.slot] = 10 * c0 + c1;
                    length = 2;
                } else if (flags & kOneDigit) {
                    values[token.slot] = c0;
                    length = 1;
                } else if (flags & kSpaceDigit) {
                    values[token.slot] = c1;
                    length = 2;
                } else {
                    return kNoMatch;
                }
            }
            pos += length;
        }
        return pos;
    }

    std::array<int, slot_count> values{};

   private:
    char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

    // The k-th alternative (in the regex's order) of `token` that matches at `pos`: its length,
    // with the directive's value stored. False when there are fewer than k + 1.
    bool alternative(const Token& token, std::size_t pos, std::size_t k, std::size_t& length) {
        if (token.op == Op::space) {
            std::size_t run = 0;
            while (pos + run < text_.size() && is_space(text_[pos + run])) {
                ++run;
            }
            if (k >= run) {
                return false;
            }
            length = run - k;
            return true;
        }
        if (token.slot == fraction) {
            std::size_t run = 0;
            while (run < 6 && is_digit(at(pos + run))) {
                ++run;
            }
            if (k >= run) {
                return false;
            }
            length = run - k;
            int value = 0;
            for (std::size_t d = 0; d < 6; ++d) {
                value = value * 10 + (d < length ? digit(text_[pos + d]) : 0);
            }
            values[fraction] = value;
            return true;
        }
        const int c0 = char_class(at(pos));
        const int c1 = char_class(at(pos + 1));
        switch (token.slot) {
            case year2:  // \d\d
                if (k > 0 || c0 > 9 || c1 > 9) {
                    return false;
                }
                values[year2] = 10 * c0 + c1;
                length = 2;
                return true;
            case year4: {  // \d\d\d\d
                const int c2 = char_class(at(pos + 2));
                const int c3 = char_class(at(pos + 3));
                if (k > 0 || c0 > 9 || c1 > 9 || c2 > 9 || c3 > 9) {
                    return false;
                }
                values[year4] = 1000 * c0 + 100 * c1 + 10 * c2 + c3;
                length = 4;
                return true;
            }
            case month_abbr:  // jan|feb|...|dec, any letter case
                if (k > 0 || pos + 3 > text_.size()) {
                    return false;
                }
                values[month_abbr] = month_number(text_.data() + pos);
                length = 3;
                return values[month_abbr] != 0;
            default: {
                const std::uint8_t flags = kAlternatives[token.slot][c0][c1];
                const std::size_t count = (flags & kTwoDigits ? 1 : 0) + (flags & kShort ? 1 : 0);
                if (k >= count) {
                    return false;
                }
                if (k == 0 && (flags & kTwoDigits)) {
                    values[token.slot] = 10 * c0 + c1;
                    length = 2;
                } else if (flags & kSpaceDigit) {
                    values[token.slot] = c1;
                    length = 2;
                } else {
                    values[token.slot] = c0;
                    length = 1;
                }
                return true;
            }
        }
    }

    const std::vector<Token>& tokens_;
    std::string_view text_;
};

std::optional<DateTimeFields> FormatProgram::parse_ascii(std::string_view text) const {
    Matcher matcher(tokens_, text);
    // The first match the regex finds must consume the text ("unconverted data remains").
    std::size_t end = matcher.first_path();
    if (end == kNoMatch) {
        end = matcher.run();
    }
    if (end != text.size()) {
        return std::nullopt;
    }
    const auto& v = matcher.values;
    auto used = [this](Slot slot) { return (slots_used_ >> slot) & 1u; };
    DateTimeFields f;
    // With both forms of the year (or of the month) in one format, the later one wins, as
    // strptime reads the fields in the order of the format.
    if (year_slot_ == year4) {
        f.year = v[year4];
    } else if (year_slot_ == year2) {
        f.year = v[year2] + (v[year2] <= 68 ? 2000 : 1900);
    }
    if (month_slot_ != slot_count) {
        f.month = v[month_slot_];
    }
    if (used(day)) {
        f.day = v[day];
    }
    if (used(hour)) {
        f.hour = v[hour];
    }
    if (used(minute)) {
        f.minute = v[minute];
    }
    if (used(second)) {
        f.second = v[second];
    }
    if (used(fraction)) {
        f.microsecond = v[fraction];
    }
    // What the date and datetime constructors refuse: year 0, a day past the month's end and
    // the leap seconds 60 and 61 that the regex lets through.
    if (f.year < 1 || f.day > days_in_month(f.year, f.month) || f.second > 59) {
        return std::nullopt;
    }
    return f;
}

std::optional<DateTimeFields> FormatProgram::parse(std::string_view text) const {
    if (!is_ascii(text)) {
        throw std::invalid_argument("text is not ASCII");
    }
    return parse_ascii(text);
}

Fit FormatProgram::fit(std::string_view text) const {
    if (!is_ascii(text)) {
        return Fit::undecided;
    }
    const auto fields = parse_ascii(text);
    return fields && within_nanosecond_bounds(*fields) ? Fit::yes : Fit::no;
}

FormatTable::FormatTable(const std::vector<std::string>& formats) {
    programs_.reserve(formats.size());
    for (const auto& format : formats) {
        programs_.emplace_back(format);
    }
}

SearchResult FormatTable::search(const std::vector<std::string_view>& texts) const {
    const std::size_t n = programs_.size();
    std::vector<std::uint64_t> alive((n + 63) / 64, ~std::uint64_t{0});
    if (n % 64 != 0) {
        alive.back() = (std::uint64_t{1} << (n % 64)) - 1;
    }
    std::size_t remaining = n;
    SearchResult result;
    for (std::size_t j = 0; j < texts.size() && remaining > 0; ++j) {
        const std::string_view text = texts[j];
        if (!is_ascii(text)) {
            result.undecided.push_back(j);
            continue;
        }
        for (std::size_t w = 0; w < alive.size(); ++w) {
            std::uint64_t bits = alive[w];
            while (bits) {
                const int b = __builtin_ctzll(bits);
                bits &= bits - 1;
                const std::size_t index = w * 64 + static_cast<std::size_t>(b);
                const auto fields = programs_[index].parse_ascii(text);
                if (!fields || !within_nanosecond_bounds(*fields)) {
                    alive[w] &= ~(std::uint64_t{1} << b);
                    --remaining;
                }
            }
        }
    }
    for (std::size_t w = 0; w < alive.size(); ++w) {
        std::uint64_t bits = alive[w];
        while (bits) {
            const int b = __builtin_ctzll(bits);
            bits &= bits - 1;
            result.candidates.push_back(w * 64 + static_cast<std::size_t>(b));
        }
    }
    return result;
}

std::optional<std::size_t> FormatTable::first_fit(
    const std::vector<std::string_view>& texts) const {
    const SearchResult result = search(texts);
    if (result.candidates.empty()) {
        return std::nullopt;
    }
    if (!result.undecided.empty()) {
        throw std::invalid_argument("non-ASCII text: the first fitting format is undecided");
    }
    return result.candidates.front();
}

}  // namespace vantelo::dates
