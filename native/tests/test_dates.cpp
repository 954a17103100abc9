/*
 * Checks date format programs: parsing texts into fields, testing whether texts fit, choosing a
 * format from a table, and converting between texts and nanosecond timestamps. Small helpers
 * reduce each library call to a bool, an optional or a string that a single expectation can
 * compare. The field and format checks run first, followed by the timestamp conversions and the
 * splitting of work into ranges. Many cases sit right at a limit, with one value just inside and
 * its neighbour just outside.
 */
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "vantelo/dates.hpp"

namespace vantelo::tests {

namespace {

using dates::DateTimeFields;
using dates::Fit;
using dates::FormatProgram;
using dates::FormatTable;

// A text that fails to parse also gives false, so refusals are checked on parse itself and not by
// negating this helper.
bool parses_to(const FormatProgram& p, std::string_view text, DateTimeFields want) {
    const auto got = p.parse(text);
    return got && *got == want;
}

// The timestamp `to_nanoseconds` reads, or nullopt where pandas fails (raises or coerces).
std::optional<std::int64_t> read(const FormatProgram& p, std::string_view text) {
    // Left unset here and returned only when the outcome is neither invalid nor undecided. A
    // missing text therefore comes back as a value, not as nullopt.
    std::int64_t ns;
    const dates::Parsed parsed = p.to_nanoseconds(text, ns);
    if (parsed == dates::Parsed::invalid || parsed == dates::Parsed::undecided) {
        return std::nullopt;
    }
    return ns;
}

// The buffer gets width() characters, and the count that write returns trims it. A position
// counted but not written would show up as '?'.
std::string written(const FormatProgram& p, std::int64_t ns) {
    std::string out(p.width(), '?');
    out.resize(p.write(ns, out.data()));
    return out;
}

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kDay = 86400 * kSecond;

// Only std::invalid_argument counts as a rejection; another exception type would escape and end
// the test run.
bool rejects(std::string_view format) {
    try {
        FormatProgram program(format);
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

// The conversions between texts and nanosecond timestamps that pandas makes.
void test_date_conversions() {
    expect(dates::days_from_civil(1970, 1, 1) == 0, "epoch day");
    // 30 years of 365 days plus 7 leap days give 10957 for the first of January 2000; 31 and 29
    // more days give 11017.
    expect(dates::days_from_civil(2000, 3, 1) == 11017, "2000-03-01");
    expect(dates::days_from_civil(1677, 9, 21) == -106752, "first day of the range");
    // One nanosecond before the epoch belongs to day -1; division that truncates toward zero would
    // say 0.
    expect(dates::day_of(-1) == -1 && dates::day_of(kDay) == 1, "days floor");

    expect(dates::is_iso_format("%Y-%m-%d %H:%M:%S") && dates::is_iso_format("%Y/%m/%d") &&
               dates::is_iso_format("%Y-%m-%d %H:%M:%S.%f") && dates::is_iso_format("%Y"),
           "ISO formats");
    expect(!dates::is_iso_format("%Y%m") && !dates::is_iso_format("%d/%m/%Y") &&
               !dates::is_iso_format("%Y-%m-%dT%H:%M:%SZ") &&
               !dates::is_iso_format("%Y-%m-%d %H.%M"),
           "formats pandas reads with strptime rules only");

    // Reading as pandas does.
    const FormatProgram iso("%Y-%m-%d %H:%M:%S.%f");
    expect(read(iso, "1970-01-01 00:00:01.5") == std::optional<std::int64_t>(kSecond * 3 / 2),
           "ISO read");
    expect(read(iso, "1970-01-01 00:00:00.") == std::optional<std::int64_t>(0),
           "ISO parser takes an empty fraction");
    // The first nine of the thirteen digits are 000000001, hence 1 ns; the remaining 1234 is
    // dropped.
    expect(read(iso, "1970-01-01 00:00:00.0000000011234") == std::optional<std::int64_t>(1),
           "ISO parser cuts the fraction at nanoseconds");
    expect(read(iso, "1970-01-01  00:00:00.000000001") == std::optional<std::int64_t>(1),
           "strptime rules read two spaces");
    // Second 60 of the last minute of 1969 is midnight of the epoch, so the half second is all
    // that remains.
    expect(read(iso, "1969-12-31 23:59:60.5") == std::optional<std::int64_t>(kSecond / 2),
           "second 60 rolls over");
    // This instant is the smallest 64-bit value, the same number as kNaT. It must come back as a
    // value, whereas the text one nanosecond earlier, checked next, must fail.
    expect(read(iso, "1677-09-21 00:12:43.145224192") == std::optional<std::int64_t>(dates::kNaT),
           "the instant equal to NaT");
    expect(!read(iso, "1677-09-21 00:12:43.145224191"), "before the range");
    expect(!read(iso, "2262-04-11 23:47:16.854775808"), "after the range");
    expect(read(iso, "2262-04-11 23:47:16.854775807") ==
               std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()),
           "last instant");
    expect(!read(iso, "2020-02-30 00:00:00.0") && !read(iso, " 2020-01-01 00:00:00.0"),
           "no such day, no leading space");
    std::int64_t ns;
    // The operands run left to right, so the final test of ns sees what the call with the empty
    // text stored.
    expect(iso.to_nanoseconds("NaT", ns) == dates::Parsed::missing &&
               iso.to_nanoseconds("", ns) == dates::Parsed::missing && ns == dates::kNaT,
           "missing texts");
    expect(iso.to_nanoseconds("now", ns) == dates::Parsed::undecided &&
               iso.to_nanoseconds("2020-01-01 00:00:00.\xc3\xa9", ns) == dates::Parsed::undecided,
           "clock and non-ASCII texts are left to pandas");

    const FormatProgram day_first("%d/%b/%y %H:%M");
    // One minute after the epoch, which also shows that %y reads 70 as 1970.
    expect(read(day_first, "01/JAN/70 00:01") == std::optional<std::int64_t>(60 * kSecond),
           "month names in any case");
    expect(read(day_first, " 1/jan/70 0:1") == std::optional<std::int64_t>(60 * kSecond),
           "one-digit fields and a space-padded day");
    expect(!read(day_first, "01/Jan/70 24:00"), "hour 24");
    const FormatProgram fraction("%d/%m/%Y %H:%M:%S.%f");
    expect(read(fraction, "01/01/1970 00:00:00.123456789") ==
               std::optional<std::int64_t>(123456789),
           "strptime rules read nine fraction digits");
    // Here a tenth digit makes the text fail, whereas the ISO format above accepts extra digits
    // and cuts them off.
    expect(!read(fraction, "01/01/1970 00:00:00.1234567891"), "but not ten");

    // Writing as strftime does.
    const FormatProgram full("%d/%b/%y %H:%M:%S.%f %%");
    expect(written(full, 0) == "01/Jan/70 00:00:00.000000 %", "epoch written");
    // The instant has 999999999 ns in its second; %f writes six digits, cut and not rounded, so
    // the text does not spill into 1970.
    expect(written(full, -1) == "31/Dec/69 23:59:59.999999 %", "floor before the epoch");
    expect(written(FormatProgram("%Y-%m-%d"), dates::days_from_civil(2000, 2, 29) * kDay) ==
               "2000-02-29",
           "leap day written");
    // The largest timestamp carries a fraction of .854775807, which this format has no field for
    // and leaves out.
    expect(written(FormatProgram("%Y-%m-%d %H:%M:%S"),
                   std::numeric_limits<std::int64_t>::max()) == "2262-04-11 23:47:16",
           "last instant written");
    expect(FormatProgram("%Y-%m-%d").writes_days_only() &&
               !FormatProgram("%Y-%m-%d %H").writes_days_only(),
           "day-only formats");
    // The explicit length 3 keeps the NUL in the view; built from the literal alone, it would end
    // after "%Y".
    expect(!FormatProgram(std::string_view("%Y\0", 3)).writable(), "NUL is not written");

    // Ranges cover every item once.
    std::vector<std::atomic<int>> seen(100000);
    // Counting visits, rather than setting a flag, catches an index handled twice as well as one
    // skipped. The counters are atomic because ranges may run on several threads.
    dates::run_in_ranges(seen.size(), 7, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            seen[i].fetch_add(1);
        }
    });
    bool once = true;
    for (const auto& count : seen) {
        once = once && count.load() == 1;
    }
    expect(once, "ranges cover each item once");
    expect(dates::range_count(10, 32768) == 1, "small inputs stay on one thread");
}


}  // namespace

void test_dates() {
    const FormatProgram iso("%Y-%m-%d %H:%M:%S");
    expect(parses_to(iso, "2020-01-05 10:20:30", {2020, 1, 5, 10, 20, 30, 0}), "iso date-time");
    expect(parses_to(iso, "2020-1-5\t\n 1:2:3", {2020, 1, 5, 1, 2, 3, 0}),
           "one-digit fields, a run of white space");
    expect(!iso.parse("2020-02-30 00:00:00"), "no 30th of February");
    // parse refuses second 60, unlike to_nanoseconds, which rolls it over in the conversion
    // checks.
    expect(!iso.parse("2020-01-05 10:20:60"), "leap second refused");
    expect(!iso.parse("2020-01-05 10:20:30 "), "trailing text");
    expect(!iso.parse("0000-01-05 10:20:30"), "year 0");

    // The regex takes the first alternative that lets the rest match: in "%d%m" the day
    // "12" leaves "1" for the month; in "%m%d" with "111" the month is 11, the day 1.
    const FormatProgram packed("%d%m%Y");
    // The month first tries "12", which leaves "020", too short for %Y; falling back to "1" leaves
    // "2020".
    expect(parses_to(packed, "1212020", {2020, 1, 12, 0, 0, 0, 0}), "backtracking %d%m");
    expect(parses_to(FormatProgram("%m%d"), "111", {1900, 11, 1, 0, 0, 0, 0}), "%m%d");
    // The first match found must consume the text: "%H%M" on "123" matches 12 and 3; on "1234"
    // it matches 12 and 34; "%M" can never take "60".
    expect(parses_to(FormatProgram("%H%M"), "123", {1900, 1, 1, 12, 3, 0, 0}), "%H%M short");
    // The hour takes 12 and the minute can take only the 6, so the 0 is left over and the text is
    // refused.
    expect(!FormatProgram("%H%M").parse("1260"), "first match leaves data");

    const FormatProgram day_first("%d/%b/%y");
    // The two-digit year turns between 68 and 69: 69 means 1969, while 68 in the next check means
    // 2068.
    expect(parses_to(day_first, " 5/JAN/69", {1969, 1, 5, 0, 0, 0, 0}), "space day, %y pivot");
    expect(parses_to(day_first, "05/dec/68", {2068, 12, 5, 0, 0, 0, 0}), "%y pivot 68");

    const FormatProgram fraction("%H:%M:%S.%f");
    // The fraction is padded on the right to six digits, so .5 is 500000 microseconds.
    expect(parses_to(fraction, "1:2:3.5", {1900, 1, 1, 1, 2, 3, 500000}), "fraction padded");
    expect(!fraction.parse("1:2:3.1234567"), "seven fraction digits");

    const FormatProgram zulu("%Y-%m-%dT%H:%M:%SZ");
    expect(zulu.fit("2020-01-05t10:20:30z") == Fit::yes, "literals in any case");
    expect(zulu.fit("2020-01-05T10:20:30\xc3\x9a") == Fit::undecided, "non-ASCII undecided");

    const FormatProgram full("%Y-%m-%d %H:%M:%S.%f");
    // The smallest timestamp ends in .145224192, so microsecond 145224 lies just before it and
    // 145225 is the first that fits. At the other end the limit is .854775807, so 854775 fits and
    // 854776 does not.
    expect(full.fit("1677-09-21 00:12:43.145224") == Fit::no, "before the earliest timestamp");
    expect(full.fit("1677-09-21 00:12:43.145225") == Fit::yes, "earliest timestamp");
    expect(full.fit("2262-04-11 23:47:16.854775") == Fit::yes, "latest timestamp");
    expect(full.fit("2262-04-11 23:47:16.854776") == Fit::no, "after the latest timestamp");

    expect(rejects("%Y-%j"), "unsupported directive");
    expect(rejects("%d %d"), "directive used twice");
    expect(rejects("%Y%"), "stray %");

    // Order matters: results are indexes into this list, and the lowest index that fits all values
    // wins.
    const FormatTable table({"%Y-%m-%d %H:%M:%S", "%Y-%d-%m", "%Y-%m-%d"});
    const std::vector<std::string_view> small_days = {"2020-01-05", "2020-03-07"};
    // Both days also read as months, so formats 1 and 2 fit and the earlier one is returned.
    expect(table.first_fit(small_days) == std::optional<std::size_t>(1), "year-day-month first");
    const std::vector<std::string_view> big_day = {"2020-01-05", "2020-01-25"};
    // 25 cannot be a month, which rules out year-day-month and leaves index 2.
    expect(table.first_fit(big_day) == std::optional<std::size_t>(2), "year-month-day");
    const std::vector<std::string_view> mixed = {"2020-01-05", "05/01/2020"};
    expect(!table.first_fit(mixed), "no format fits");
    // With no values nothing can rule a format out, so index 0 is returned.
    expect(table.first_fit({}) == std::optional<std::size_t>(0), "no values: the first format");
    // The non-ASCII text is reported by its index, 1, and does not rule out format 2; the 25 in
    // the third text is what removes format 1.
    const auto result = table.search({"2020-01-05", "2020-\xc3\xa9", "2020-01-25"});
    expect(result.candidates == std::vector<std::size_t>{2} &&
               result.undecided == std::vector<std::size_t>{1},
           "search reports undecided texts");
    test_date_conversions();
}


}  // namespace vantelo::tests
