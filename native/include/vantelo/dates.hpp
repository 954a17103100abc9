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
// The same compiled programs also convert between texts and nanosecond timestamps (numpy
// datetime64[ns] as int64, NaT = INT64_MIN) the way pandas does for one given format:
// `to_nanoseconds` reads a text as `pd.to_datetime(text, format=...)` (pandas' ISO 8601 parser
// first for the formats it takes, then its strptime rules, which differ from Python's in
// reading up to nine fraction digits and in letting seconds 60 and 61 roll over), and `write`
// writes a timestamp as `Series.dt.strftime(format)`.
//
// Only ASCII texts are decided; any other text is reported as undecided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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

// The missing timestamp of numpy's datetime64[ns]: the smallest int64.
inline constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();

// How pandas' reading of one text with a format ends.
enum class Parsed : std::uint8_t {
    value,      // a timestamp (INT64_MIN itself reads as NaT, without an error)
    missing,    // "", "NaT", "nat", "NAT", "nan", "NaN" or "NAN": NaT without an error
    invalid,    // no match, no such date, or outside the nanosecond range: an error
    undecided,  // non-ASCII text, or "now" / "today" (read from the clock)
};

// Whether pandas hands `format` to its ISO 8601 parser first: the format is a prefix of
// "%Y<d>%m<d>%d<t>%H:%M:%S<f>" for a date separator <d> of " / \\ - ." or none, <t> " " or
// "T" and <f> none, "%z", ".%f" or ".%f%z", and is not "%Y%m".
bool is_iso_format(std::string_view format);

// The days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day);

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

    // Whether pandas reads this format with its ISO 8601 parser first (is_iso_format).
    bool iso() const { return iso_; }

    // How `pd.to_datetime(text, format=format)` reads one text; `ns` holds the timestamp
    // when the result is Parsed::value and NaT otherwise.
    Parsed to_nanoseconds(std::string_view text, std::int64_t& ns) const;
    // The same for a text known to be ASCII.
    Parsed to_nanoseconds_ascii(std::string_view text, std::int64_t& ns) const;

    // Whether `write` can write this format: false when it holds a NUL character, which
    // strftime refuses.
    bool writable() const { return writable_; }

    // The length of every text `write` writes (all directives have a fixed width within the
    // nanosecond range).
    std::size_t width() const { return width_; }

    // Writes what `Series.dt.strftime(format)` gives for the timestamp `ns` (not NaT) into
    // `out`, which has room for `width()` characters; returns `width()`.
    std::size_t write(std::int64_t ns, char* out) const;

    // True when the written text depends on the calendar day alone (no %H %M %S %f).
    bool writes_days_only() const { return days_only_; }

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
    // What `write` writes: the format's own characters (with %% as %), or a directive.
    struct Piece {
        Slot slot;          // slot_count for literal text
        std::size_t begin;  // literal text: [begin, end) of literals_
        std::size_t end;
    };
    class Matcher;
    friend class FormatTable;

    // The fields of the first match the regex finds when it covers the whole text, before any
    // check of the date; the fraction directive takes up to `max_fraction` digits and
    // `nanosecond` receives the fraction as nine digits. False when there is no such match.
    bool match(std::string_view text, std::size_t max_fraction, DateTimeFields& fields,
               int& nanosecond) const;
    std::optional<DateTimeFields> parse_ascii(std::string_view text) const;
    // pandas' strptime rules (nine fraction digits, seconds not checked) for an ASCII text.
    Parsed parse_pandas(std::string_view text, std::int64_t& ns) const;

    // Reads a text laid out exactly as `write` writes it (every field at its written width,
    // every literal as written, each field within the range both of pandas' parsers read the
    // same way): false for any other text, which the full parsers then read.
    bool read_written(std::string_view text, std::int64_t& ns, Parsed& parsed) const;

    std::string format_;
    std::vector<Token> tokens_;
    std::vector<Piece> pieces_;
    bool written_layout_ = true;  // whether read_written may be used for this format
    std::string literals_;
    std::size_t width_ = 0;
    bool writable_ = true;
    bool days_only_ = true;
    bool iso_ = false;
    std::uint32_t slots_used_ = 0;
    Slot year_slot_ = slot_count;   // the year directive read last, if any
    Slot month_slot_ = slot_count;  // the month directive read last, if any
};

// Formats every decided text fits, and the texts that could not be decided.
struct SearchResult {
    std::vector<std::size_t> candidates;  // indices into the table, ascending
    std::vector<std::size_t> undecided;   // positions of non-ASCII texts
};

// The day of a timestamp: nanoseconds floor-divided by the length of a day.
std::int64_t day_of(std::int64_t ns);

// How many ranges (and threads) `n` items are split into: the hardware's threads, at most 16,
// and no more than leave `min_per_range` items to each.
std::size_t range_count(std::size_t n, std::size_t min_per_range);

// Runs `work(index, begin, end)` for the `count` contiguous ranges, of equal length but for
// the last, that split [0, n): the calling thread takes the first, one thread each the
// others (the calling thread too, should no thread be had). Returns once all are done.
// `work` must not throw.
void run_in_ranges(std::size_t n, std::size_t count,
                   const std::function<void(std::size_t, std::size_t, std::size_t)>& work);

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
