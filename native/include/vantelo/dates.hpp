// Date-format kernels: strptime-compatible matching of texts against a table of formats.
//
// A format is compiled once into a token program. Matching a text reproduces what
// `datetime.strptime` does with the directives %d %m %b %y %Y %H %M %S %f (and %%): the
// format's regular expression is matched from the start of the text in the regex engine's
// order (alternatives left to right, greedy repeats longest first, backtracking on failure),
// the first match found must cover the whole text, letters compare case-insensitively, a run of
// white space in the format matches one or more white-space characters, and the fields must
// make a valid date and time of day. `fit` adds the range check of nanosecond timestamps.
//
// Only ASCII texts are decided; any other text is reported as undecided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantelo::dates {

// Fields of a parsed text; fields the format does not name keep strptime's defaults.
struct DateTimeFields {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

bool operator==(const DateTimeFields& a, const DateTimeFields& b);

// How a text relates to a format.
enum class Fit : std::uint8_t { no, yes, undecided };

// True when every byte of `text` is ASCII.
bool is_ascii(std::string_view text);

// True when the date and time lie within the range of nanosecond timestamps
// (1677-09-21 00:12:43.145224193 to 2262-04-11 23:47:16.854775807), compared at microsecond
// precision as the conversion of a datetime to such a timestamp does.
bool within_nanosecond_bounds(const DateTimeFields& fields);

// One strptime format compiled into a token program.
class FormatProgram {
   public:
    // Throws std::invalid_argument for a directive other than %d %m %b %y %Y %H %M %S %f %%,
    // a directive used twice, a stray %, non-ASCII text or a format longer than 1024 bytes.
    explicit FormatProgram(std::string_view format);

    const std::string& format() const { return format_; }

    // The fields `datetime.strptime(text, format)` returns, or nullopt where it raises a
    // ValueError. Throws std::invalid_argument when `text` is not ASCII.
    std::optional<DateTimeFields> parse(std::string_view text) const;

    // yes when `text` parses and its date-time is within the nanosecond range, no when it does
    // not, undecided when `text` is not ASCII.
    Fit fit(std::string_view text) const;

    // Value slots of the directives, one per directive kind.
    enum Slot : std::uint8_t {
        day,
        month,
        month_abbr,
        year2,
        year4,
        hour,
        minute,
        second,
        fraction,
        slot_count
    };

   private:
    enum class Op : std::uint8_t { literal, space, directive };
    struct Token {
        Op op;
        char literal;  // lower-cased literal character, for Op::literal
        Slot slot;     // for Op::directive
    };
    class Matcher;
    friend class FormatTable;

    std::optional<DateTimeFields> parse_ascii(std::string_view text) const;

    std::string format_;
    std::vector<Token> tokens_;
    std::uint32_t slots_used_ = 0;
    Slot year_slot_ = slot_count;   // the year directive read last, if any
    Slot month_slot_ = slot_count;  // the month directive read last, if any
};

// Formats every decided text fits, and the texts that could not be decided.
struct SearchResult {
    std::vector<std::size_t> candidates;  // indices into the table, ascending
    std::vector<std::size_t> undecided;   // positions of non-ASCII texts
};

// An ordered table of compiled formats.
class FormatTable {
   public:
    explicit FormatTable(const std::vector<std::string>& formats);

    std::size_t size() const { return programs_.size(); }
    const FormatProgram& operator[](std::size_t index) const { return programs_[index]; }

    // One pass over `texts`, keeping the set of formats every text seen so far fits; the pass
    // stops once no format is left (then `candidates` is empty and `undecided` holds the
    // non-ASCII texts met until then).
    SearchResult search(const std::vector<std::string_view>& texts) const;

    // The first format of the table that every text fits, or nullopt when none does. Throws
    // std::invalid_argument when a non-ASCII text leaves the answer undecided.
    std::optional<std::size_t> first_fit(const std::vector<std::string_view>& texts) const;

   private:
    std::vector<FormatProgram> programs_;
};

}  // namespace vantelo::dates
