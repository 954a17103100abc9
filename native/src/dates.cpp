#include "vantelo/dates.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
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

// Written widths of the directives by slot (years of the nanosecond range have four digits).
constexpr std::array<std::size_t, FormatProgram::slot_count> kSlotWidths = {2, 2, 3, 2, 4,
                                                                            2, 2, 2, 6};

FormatProgram::Slot slot_of_directive(char d) {
    switch (d) {
        case 'd': return FormatProgram::day;
        case 'm': return FormatProgram::month;
        case 'b': return FormatProgram::month_abbr;
        case 'y': return FormatProgram::year2;
        case 'Y': return FormatProgram::year4;
        case 'H': return FormatProgram::hour;
        case 'M': return FormatProgram::minute;
        case 'S': return FormatProgram::second;
        case 'f': return FormatProgram::fraction;
        default: return FormatProgram::slot_count;
    }
}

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

// Texts pandas reads as a missing timestamp, whatever the format: "NaT", "nat", "NAT",
// "nan", "NaN" and "NAN".
bool is_nat_string(std::string_view text) {
    if (text.size() != 3) {
        return false;
    }
    const char a = text[0];
    const char b = text[1];
    const char c = text[2];
    if (a == 'n') {
        return b == 'a' && (c == 't' || c == 'n');
    }
    return a == 'N' && (b == 'a' || b == 'A') && (c == 'T' || c == 'N');
}

// The C library's isspace and isdigit in the C locale, as pandas' ISO parser uses them.
bool c_isspace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// pandas' ISO 8601 parser with a format that must be matched exactly: each part of the text
// is checked against the format's next characters ("%Y", "-", "%m", ...). Fields of a text
// it reads; true when it reads the text.
struct IsoFields {
    std::int64_t year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t microsecond = 0;
    std::int64_t picosecond = 0;
};

class IsoParser {
   public:
    IsoParser(std::string_view text, std::string_view format) : text_(text), format_(format) {}

    bool parse(IsoFields& out) {
        out = IsoFields{};
        bool has_ymd_sep = false;
        char ymd_sep = '\0';
        bool has_hms_sep = false;
        bool hour_two_digits = false;
        while (pos_ < text_.size() && c_isspace(text_[pos_])) {
            ++pos_;
            if (!take(" ")) {
                return false;
            }
        }
        if (at(pos_) == '-') {
            ++pos_;
        }
        if (pos_ == text_.size()) {
            return false;
        }
        // The year: four digits, or none (then it stays 0 and the text is read on).
        if (!take("%Y")) {
            return false;
        }
        if (left() >= 4 && is_digit(at(pos_)) && is_digit(at(pos_ + 1)) &&
            is_digit(at(pos_ + 2)) && is_digit(at(pos_ + 3))) {
            out.year = 1000 * digit(at(pos_)) + 100 * digit(at(pos_ + 1)) +
                       10 * digit(at(pos_ + 2)) + digit(at(pos_ + 3));
            pos_ += 4;
        }
        if (text_[0] == '-') {
            out.year = -out.year;
        }
        const bool leap = out.year % 4 == 0 && (out.year % 100 != 0 || out.year % 400 == 0);
        if (left() == 0) {
            return format_.empty();
        }
        if (!is_digit(at(pos_))) {
            const char c = at(pos_);
            if (c != '-' && c != '.' && c != '/' && c != '\\' && c != ' ') {
                return false;
            }
            has_ymd_sep = true;
            ymd_sep = c;
            ++pos_;
            if (!take(std::string_view(&ymd_sep, 1))) {
                return false;
            }
            if (left() == 0 || !is_digit(at(pos_))) {
                return false;
            }
        }
        // The month: one digit, a second one optional after a separator.
        if (!take("%m")) {
            return false;
        }
        out.month = digit(at(pos_++));
        if (is_digit(at(pos_))) {
            out.month = 10 * out.month + digit(at(pos_++));
        } else if (!has_ymd_sep) {
            return false;
        }
        if (out.month < 1 || out.month > 12) {
            return false;
        }
        if (left() == 0) {
            return has_ymd_sep && format_.empty();
        }
        if (has_ymd_sep) {
            if (at(pos_) != ymd_sep || left() == 1) {
                return false;
            }
            ++pos_;
            if (!take(std::string_view(&ymd_sep, 1))) {
                return false;
            }
        }
        // The day.
        if (!take("%d")) {
            return false;
        }
        if (!is_digit(at(pos_))) {
            return false;
        }
        out.day = digit(at(pos_++));
        if (is_digit(at(pos_))) {
            out.day = 10 * out.day + digit(at(pos_++));
        } else if (!has_ymd_sep) {
            return false;
        }
        static constexpr std::array<int, 12> month_days = {31, 28, 31, 30, 31, 30,
                                                           31, 31, 30, 31, 30, 31};
        const int last_day = out.month == 2 && leap ? 29 : month_days[out.month - 1];
        if (out.day < 1 || out.day > last_day) {
            return false;
        }
        if (left() == 0) {
            return format_.empty();
        }
        // 'T' or ' ' between the date and the time.
        if ((at(pos_) != 'T' && at(pos_) != ' ') || left() == 1) {
            return false;
        }
        if (!take(text_.substr(pos_, 1))) {
            return false;
        }
        ++pos_;
        // The hour.
        if (!take("%H")) {
            return false;
        }
        if (!is_digit(at(pos_))) {
            return false;
        }
        out.hour = digit(at(pos_++));
        if (is_digit(at(pos_))) {
            hour_two_digits = true;
            out.hour = 10 * out.hour + digit(at(pos_++));
            if (out.hour >= 24) {
                return false;
            }
        }
        if (left() == 0) {
            return hour_two_digits && format_.empty();
        }
        if (at(pos_) == ':') {
            has_hms_sep = true;
            ++pos_;
            if (!take(":")) {
                return false;
            }
            if (left() == 0 || !is_digit(at(pos_))) {
                return false;
            }
        } else if (!is_digit(at(pos_))) {
            return hour_two_digits && time_zone();
        }
        // The minute.
        if (!take("%M")) {
            return false;
        }
        out.minute = digit(at(pos_++));
        if (is_digit(at(pos_))) {
            out.minute = 10 * out.minute + digit(at(pos_++));
            if (out.minute >= 60) {
                return false;
            }
        } else if (!has_hms_sep) {
            return false;
        }
        if (left() == 0) {
            return format_.empty();
        }
        if (has_hms_sep && at(pos_) == ':') {
            if (!take(":")) {
                return false;
            }
            ++pos_;
            if (left() == 0 || !is_digit(at(pos_))) {
                return false;
            }
        } else if (has_hms_sep || !is_digit(at(pos_))) {
            return time_zone();
        }
        // The second.
        if (!take("%S")) {
            return false;
        }
        out.second = digit(at(pos_++));
        if (is_digit(at(pos_))) {
            out.second = 10 * out.second + digit(at(pos_++));
            if (out.second >= 60) {
                return false;
            }
        } else if (!has_hms_sep) {
            return false;
        }
        if (left() > 0 && at(pos_) == '.') {
            ++pos_;
            if (!take(".")) {
                return false;
            }
        } else {
            return time_zone();
        }
        // The fraction: up to six digits each of micro-, pico- and attoseconds.
        if (!take("%f")) {
            return false;
        }
        out.microsecond = digits6();
        if (left() == 0 || !is_digit(at(pos_))) {
            return time_zone();
        }
        out.picosecond = digits6();
        if (left() == 0 || !is_digit(at(pos_))) {
            return time_zone();
        }
        digits6();
        return time_zone();
    }

   private:
    std::size_t left() const { return text_.size() - pos_; }
    char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

    // The format's next characters must be `part`; they are consumed.
    bool take(std::string_view part) {
        if (format_.size() < part.size()) {
            return false;
        }
        for (std::size_t i = 0; i < part.size(); ++i) {
            if (format_[i] != part[i]) {
                return false;
            }
        }
        format_.remove_prefix(part.size());
        return true;
    }

    std::int64_t digits6() {
        std::int64_t value = 0;
        for (int i = 0; i < 6; ++i) {
            value *= 10;
            if (left() > 0 && is_digit(at(pos_))) {
                value += digit(at(pos_++));
            }
        }
        return value;
    }

    // The end of the text: white space, then a time zone (which a format without %z refuses),
    // then white space; each white-space character must stand in the format too.
    bool time_zone() {
        while (left() > 0 && c_isspace(at(pos_))) {
            ++pos_;
            if (!take(" ")) {
                return false;
            }
        }
        // A time zone ("Z", "+01:00") needs %z in the format, which no program has; any
        // other character left over fails too.
        return left() == 0 && format_.empty();
    }

    std::string_view text_;
    std::string_view format_;
    std::size_t pos_ = 0;
};

// Days from 1970-01-01 (Hinnant's algorithm over 400-year eras starting on March 1st).
inline std::int64_t civil_days(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The timestamp of a date and a time of day (the parts of a second in [0, 1e9)); false when
// the exact sum lies outside the int64 range of nanoseconds.
inline bool combine(std::int64_t year, int month, int day, int hour, int minute, int second,
                    std::int64_t subsecond_ns, std::int64_t& ns) {
    // Years have at most four digits, so the seconds fit easily.
    const std::int64_t seconds =
        ((civil_days(year, month, day) * 24 + hour) * 60 + minute) * 60 + second;
    // Before the epoch, count from the next whole second down, so that the earliest instants
    // (whose whole second alone lies below the range) are still reached.
    std::int64_t whole;
    const bool before = seconds < 0;
    if (__builtin_mul_overflow(seconds + before, std::int64_t{1000000000}, &whole)) {
        return false;
    }
    return !__builtin_add_overflow(whole, subsecond_ns - before * 1000000000, &ns);
}

void write_digits(char* out, int value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    return civil_days(year, month, day);
}

bool is_iso_format(std::string_view format) {
    if (format == "%Y%m") {
        return false;
    }
    static constexpr std::array<std::string_view, 6> date_seps = {" ", "/", "\\", "-", ".", ""};
    static constexpr std::array<std::string_view, 2> time_seps = {" ", "T"};
    static constexpr std::array<std::string_view, 4> endings = {"", "%z", ".%f", ".%f%z"};
    for (const auto date_sep : date_seps) {
        for (const auto time_sep : time_seps) {
            for (const auto ending : endings) {
                std::string iso = "%Y";
                iso.append(date_sep).append("%m").append(date_sep).append("%d");
                iso.append(time_sep).append("%H:%M:%S").append(ending);
                if (iso.compare(0, format.size(), format) == 0 && format.size() <= iso.size()) {
                    return true;
                }
            }
        }
    }
    return false;
}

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
    // The writing program keeps the format's characters as they are (strftime copies white
    // space and letters unchanged) and reads %% as one %.
    auto add_literal = [this](char c) {
        if (pieces_.empty() || pieces_.back().slot != slot_count) {
            pieces_.push_back({slot_count, literals_.size(), literals_.size()});
        }
        literals_.push_back(c);
        pieces_.back().end = literals_.size();
        ++width_;
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        writable_ = writable_ && c != '\0';
        if (c != '%') {
            add_literal(c);
            continue;
        }
        const char d = format[++i];
        if (d == '%') {
            add_literal('%');
            continue;
        }
        const Slot slot = slot_of_directive(d);
        days_only_ = days_only_ && slot != hour && slot != minute && slot != second &&
                     slot != fraction;
        pieces_.push_back({slot, 0, 0});
        width_ += kSlotWidths[slot];
    }
    iso_ = is_iso_format(format);
    // The written layout reads as the regex reads it unless the fraction (which takes up to
    // nine digits) is followed by a digit of the next field.
    for (std::size_t p = 0; p + 1 < pieces_.size(); ++p) {
        if (pieces_[p].slot == fraction && pieces_[p + 1].slot != slot_count &&
            pieces_[p + 1].slot != month_abbr) {
            written_layout_ = false;
        }
    }
}

// Walks the token program over one text in the order the regex engine tries it: each
// directive's alternatives left to right, \s+ and the fraction's {1,6} longest first, and
// backtracking into the latest choice when a later token fails. The choices made so far are
// kept on a small stack instead of the call stack.
class FormatProgram::Matcher {
   public:
    Matcher(const std::vector<Token>& tokens, std::string_view text, std::size_t max_fraction)
        : tokens_(tokens), text_(text), max_fraction_(max_fraction) {}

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
            while (run < max_fraction_ && is_digit(at(pos + run))) {
                ++run;
            }
            if (k >= run) {
                return false;
            }
            length = run - k;
            int value = 0;  // the digits read, padded to nine (nanoseconds)
            for (std::size_t d = 0; d < 9; ++d) {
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
    std::size_t max_fraction_;
};

bool FormatProgram::match(std::string_view text, std::size_t max_fraction, DateTimeFields& f,
                          int& nanosecond) const {
    Matcher matcher(tokens_, text, max_fraction);
    // The first match the regex finds must consume the text ("unconverted data remains").
    std::size_t end = matcher.first_path();
    if (end == kNoMatch) {
        end = matcher.run();
    }
    if (end != text.size()) {
        return false;
    }
    const auto& v = matcher.values;
    auto used = [this](Slot slot) { return (slots_used_ >> slot) & 1u; };
    f = DateTimeFields{};
    nanosecond = 0;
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
        nanosecond = v[fraction];
        f.microsecond = nanosecond / 1000;
    }
    return true;
}

std::optional<DateTimeFields> FormatProgram::parse_ascii(std::string_view text) const {
    DateTimeFields f;
    int nanosecond;
    if (!match(text, 6, f, nanosecond)) {
        return std::nullopt;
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

Parsed FormatProgram::parse_pandas(std::string_view text, std::int64_t& ns) const {
    DateTimeFields f;
    int nanosecond;
    if (!match(text, 9, f, nanosecond)) {
        return Parsed::invalid;
    }
    // pandas builds a date from the fields (year 0 and a day past the month's end fail) and
    // then adds the time of day as it stands, so that seconds 60 and 61 roll over.
    if (f.year < 1 || f.day > days_in_month(f.year, f.month)) {
        return Parsed::invalid;
    }
    if (!combine(f.year, f.month, f.day, f.hour, f.minute, f.second, nanosecond, ns)) {
        ns = kNaT;
        return Parsed::invalid;
    }
    return Parsed::value;
}

Parsed FormatProgram::to_nanoseconds(std::string_view text, std::int64_t& ns) const {
    return is_ascii(text) ? to_nanoseconds_ascii(text, ns)
                          : (ns = kNaT, text.empty() ? Parsed::missing : Parsed::undecided);
}

bool FormatProgram::read_written(std::string_view text, std::int64_t& ns, Parsed& parsed) const {
    if (!written_layout_ || text.size() != width_) {
        return false;
    }
    const char* p = text.data();
    int v[slot_count] = {};
    for (const Piece& piece : pieces_) {
        switch (piece.slot) {
            case month_abbr:
                v[month_abbr] = month_number(p);
                if (v[month_abbr] == 0) {
                    return false;
                }
                p += 3;
                break;
            case slot_count:
                for (std::size_t i = piece.begin; i < piece.end; ++i) {
                    if (*p++ != literals_[i]) {
                        return false;
                    }
                }
                break;
            default: {
                const std::size_t width = kSlotWidths[piece.slot];
                int value = 0;
                for (std::size_t i = 0; i < width; ++i) {
                    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
                    if (d > 9) {
                        return false;
                    }
                    value = value * 10 + static_cast<int>(d);
                }
                v[piece.slot] = value;
                p += width;
                break;
            }
        }
    }
    auto used = [this](Slot slot) { return (slots_used_ >> slot) & 1u; };
    // Each two-digit field must be one the regex reads as two digits at its first try (and
    // pandas' ISO parser reads alike): then the regex's first match is this layout.
    int year = 1900;
    if (year_slot_ == year4) {
        year = v[year4];
    } else if (year_slot_ == year2) {
        year = v[year2] + (v[year2] <= 68 ? 2000 : 1900);
    }
    const int month_of_year = month_slot_ == slot_count ? 1 : v[month_slot_];
    const int day_of_month = used(day) ? v[day] : 1;
    const bool month_digits_ok = !used(month) || (v[month] >= 1 && v[month] <= 12);
    if (year < 1 || !month_digits_ok || month_of_year < 1 || month_of_year > 12 ||
        day_of_month < 1 || day_of_month > days_in_month(year, month_of_year) || v[hour] > 23 ||
        v[minute] > 59 || v[second] > 59) {
        return false;
    }
    const std::int64_t subsecond = static_cast<std::int64_t>(v[fraction]) * 1000;
    parsed = combine(year, month_of_year, day_of_month, v[hour], v[minute], v[second], subsecond,
                     ns)
                 ? Parsed::value
                 : (ns = kNaT, Parsed::invalid);
    return true;
}

Parsed FormatProgram::to_nanoseconds_ascii(std::string_view text, std::int64_t& ns) const {
    ns = kNaT;
    if (text.empty() || is_nat_string(text)) {
        return Parsed::missing;
    }
    if (text == "now" || text == "today") {
        return Parsed::undecided;
    }
    Parsed parsed;
    if (read_written(text, ns, parsed)) {
        return parsed;
    }
    if (iso_) {
        IsoFields f;
        if (IsoParser(text, format_).parse(f)) {
            // Read by the ISO parser: out of range is an error, not a second try.
            const std::int64_t subsecond = f.microsecond * 1000 + f.picosecond / 1000;
            if (!combine(f.year, f.month, f.day, f.hour, f.minute, f.second, subsecond, ns)) {
                ns = kNaT;
                return Parsed::invalid;
            }
            return Parsed::value;
        }
    }
    return parse_pandas(text, ns);
}

std::size_t FormatProgram::write(std::int64_t ns, char* out) const {
    constexpr std::int64_t kDay = 86400LL * 1000000000LL;
    std::int64_t days = ns / kDay;
    std::int64_t rest = ns % kDay;
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    // Hinnant's civil_from_days.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    const int day_of_month = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    const int month_of_year = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(year_of_era + era * 400 + (month_of_year <= 2));
    const std::int64_t seconds = rest / 1000000000;
    const int microsecond = static_cast<int>(rest % 1000000000 / 1000);
    char* p = out;
    for (const Piece& piece : pieces_) {
        switch (piece.slot) {
            case day: write_digits(p, day_of_month, 2); p += 2; break;
            case month: write_digits(p, month_of_year, 2); p += 2; break;
            case month_abbr:
                std::memcpy(p, kMonthNames[static_cast<std::size_t>(month_of_year - 1)].data(), 3);
                p += 3;
                break;
            case year2: write_digits(p, year % 100, 2); p += 2; break;
            case year4: write_digits(p, year, 4); p += 4; break;
            case hour: write_digits(p, static_cast<int>(seconds / 3600), 2); p += 2; break;
            case minute: write_digits(p, static_cast<int>(seconds / 60 % 60), 2); p += 2; break;
            case second: write_digits(p, static_cast<int>(seconds % 60), 2); p += 2; break;
            case fraction: write_digits(p, microsecond, 6); p += 6; break;
            default:
                std::memcpy(p, literals_.data() + piece.begin, piece.end - piece.begin);
                p += piece.end - piece.begin;
                break;
        }
    }
    return static_cast<std::size_t>(p - out);
}

std::int64_t day_of(std::int64_t ns) {
    constexpr std::int64_t kDay = 86400LL * 1000000000LL;
    const std::int64_t days = ns / kDay;
    return ns % kDay < 0 ? days - 1 : days;
}

std::size_t range_count(std::size_t n, std::size_t min_per_range) {
    const unsigned hardware = std::thread::hardware_concurrency();
    const std::size_t threads = std::min<std::size_t>(hardware == 0 ? 1 : hardware, 16);
    return std::max<std::size_t>(1, std::min(threads, n / std::max<std::size_t>(min_per_range, 1)));
}

void run_in_ranges(std::size_t n, std::size_t count,
                   const std::function<void(std::size_t, std::size_t, std::size_t)>& work) {
    count = std::max<std::size_t>(count, 1);
    const std::size_t step = (n + count - 1) / count;
    auto run = [&](std::size_t index) {
        const std::size_t begin = std::min(n, index * step);
        work(index, begin, std::min(n, begin + step));
    };
    std::vector<std::thread> helpers;
    helpers.reserve(count - 1);
    std::size_t index = 1;
    for (; index < count; ++index) {
        try {
            helpers.emplace_back(run, index);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the calling thread does the rest
        }
    }
    run(0);
    for (; index < count; ++index) {
        run(index);
    }
    for (auto& helper : helpers) {
        helper.join();
    }
}

}  // namespace vantelo::dates
