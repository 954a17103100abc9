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

bool parses_to(const FormatProgram& p, std::string_view text, DateTimeFields want) {
    const auto got = p.parse(text);
    return got && *got == want;
}

bool rejects(std::string_view format) {
    try {
        FormatProgram program(format);
    } catch (const std::invalid_argument&) {
        return true;
    }
    return false;
}

}  // namespace

void test_dates() {
    const FormatProgram iso("%Y-%m-%d %H:%M:%S");
    expect(parses_to(iso, "2020-01-05 10:20:30", {2020, 1, 5, 10, 20, 30, 0}), "iso date-time");
    expect(parses_to(iso, "2020-1-5\t\n 1:2:3", {2020, 1, 5, 1, 2, 3, 0}),
           "one-digit fields, a run of white space");
    expect(!iso.parse("2020-02-30 00:00:00"), "no 30th of February");
    expect(!iso.parse("2020-01-05 10:20:60"), "leap second refused");
    expect(!iso.parse("2020-01-05 10:20:30 "), "trailing text");
    expect(!iso.parse("0000-01-05 10:20:30"), "year 0");

    // The regex takes the first alternative that lets the rest match: in "%d%m" the day
    // "12" leaves "1" for the month; in "%m%d" with "111" the month is 11, the day 1.
    const FormatProgram packed("%d%m%Y");
    expect(parses_to(packed, "1212020", {2020, 1, 12, 0, 0, 0, 0}), "backtracking %d%m");
    expect(parses_to(FormatProgram("%m%d"), "111", {1900, 11, 1, 0, 0, 0, 0}), "%m%d");
    // The first match found must consume the text: "%H%M" on "123" matches 12 and 3; on "1234"
    // it matches 12 and 34; "%M" can never take "60".
    expect(parses_to(FormatProgram("%H%M"), "123", {1900, 1, 1, 12, 3, 0, 0}), "%H%M short");
    expect(!FormatProgram("%H%M").parse("1260"), "first match leaves data");

    const FormatProgram day_first("%d/%b/%y");
    expect(parses_to(day_first, " 5/JAN/69", {1969, 1, 5, 0, 0, 0, 0}), "space day, %y pivot");
    expect(parses_to(day_first, "05/dec/68", {2068, 12, 5, 0, 0, 0, 0}), "%y pivot 68");

    const FormatProgram fraction("%H:%M:%S.%f");
    expect(parses_to(fraction, "1:2:3.5", {1900, 1, 1, 1, 2, 3, 500000}), "fraction padded");
    expect(!fraction.parse("1:2:3.1234567"), "seven fraction digits");

    const FormatProgram zulu("%Y-%m-%dT%H:%M:%SZ");
    expect(zulu.fit("2020-01-05t10:20:30z") == Fit::yes, "literals in any case");
    expect(zulu.fit("2020-01-05T10:20:30\xc3\x9a") == Fit::undecided, "non-ASCII undecided");

    const FormatProgram full("%Y-%m-%d %H:%M:%S.%f");
    expect(full.fit("1677-09-21 00:12:43.145224") == Fit::no, "before the earliest timestamp");
    expect(full.fit("1677-09-21 00:12:43.145225") == Fit::yes, "earliest timestamp");
    expect(full.fit("2262-04-11 23:47:16.854775") == Fit::yes, "latest timestamp");
    expect(full.fit("2262-04-11 23:47:16.854776") == Fit::no, "after the latest timestamp");

    expect(rejects("%Y-%j"), "unsupported directive");
    expect(rejects("%d %d"), "directive used twice");
    expect(rejects("%Y%"), "stray %");

    const FormatTable table({"%Y-%m-%d %H:%M:%S", "%Y-%d-%m", "%Y-%m-%d"});
    const std::vector<std::string_view> small_days = {"2020-01-05", "2020-03-07"};
    expect(table.first_fit(small_days) == std::optional<std::size_t>(1), "year-day-month first");
    const std::vector<std::string_view> big_day = {"2020-01-05", "2020-01-25"};
    expect(table.first_fit(big_day) == std::optional<std::size_t>(2), "year-month-day");
    const std::vector<std::string_view> mixed = {"2020-01-05", "05/01/2020"};
    expect(!table.first_fit(mixed), "no format fits");
    expect(table.first_fit({}) == std::optional<std::size_t>(0), "no values: the first format");
    const auto result = table.search({"2020-01-05", "2020-\xc3\xa9", "2020-01-25"});
    expect(result.candidates == std::vector<std::size_t>{2} &&
               result.undecided == std::vector<std::size_t>{1},
           "search reports undecided texts");
}

}  // namespace vantelo::tests
