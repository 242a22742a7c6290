// SPDX-License-Identifier: MIT
// The support library's text, number, time and date routines.
#include "support/support.h"
#include "tests/skip.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <clocale>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the support routines for text, numbers, times and dates against tables of inputs and
// expected results. Several of them return a pointer to a buffer that a later call overwrites, and
// the tests pin down when that happens. The tests also change state of the whole process: errno,
// the locale and the time zone, which is set through TZ followed by tzset. Tests that change the
// zone end by setting UTC again, so that later ones start from a known zone.
void use_zone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

TEST(ErrorText, KnownAndUnknownNumbers)
{
    errno = 2;
    EXPECT_EQ(std::string(xerrtext()), std::string("(2) ") + strerror(2));
    const char *buffer = xerrtext();
    // An unknown number returns a constant text from elsewhere, so the pointer taken before still
    // shows the message for 2.
    for (int number : {-1, 100000}) {
        errno = number;
        EXPECT_STREQ(xerrtext(), "Unknown");
    }
    EXPECT_EQ(std::string(buffer), std::string("(2) ") + strerror(2)) << "the buffer keeps its text";
}

TEST(Copies, Xstrcopy)
{
    char buffer[8];
    // The filler shows which bytes a call has written.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(xstrcopy(buffer, "abc", 0), buffer);
    EXPECT_EQ(buffer[0], 'x') << "limit 0 writes nothing";
    xstrcopy(buffer, "abc", 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(buffer[1], 'x');
    // The limit includes the terminator: 5 leaves room for four letters, and 1 for the terminator
    // alone.
    xstrcopy(buffer, "abcdefghij", 5);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(buffer[5], 'x') << "nothing padded";
    // A null source counts as an empty text, while a null destination is handed back untouched.
    xstrcopy(buffer, nullptr, 8);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(xstrcopy(nullptr, "abc", 8), nullptr);
}

TEST(Text, LeadingSpaceAndLowercase)
{
    // The six ASCII space characters count, up to the first other one. The byte 0xa0, a no-break
    // space in Latin-1, does not, and null counts as empty.
    struct Case {
        const char *text;
        int count;
    } cases[] = {{nullptr, 0}, {"", 0}, {" \t\n\v\f\r", 6}, {"a b", 0}, {"  x ", 2}, {"\xa0x", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(xleading_space(c.text), c.count);

    // The signs @ [ ` { are the direct neighbours of A, Z, a and z in ASCII, so a range off by one
    // would change them. The bytes of Ä stay as they are because just ASCII letters are converted.
    // The text is an array since the change is made in place.
    char text[] = "MiXeD 09 !@[`{ ÄZ";
    xlowercase(text);
    EXPECT_STREQ(text, "mixed 09 !@[`{ Äz");
    char empty[] = "";
    xlowercase(empty);
    EXPECT_STREQ(empty, "");
    // Null must be accepted without a crash; there is no result to compare.
    xlowercase(nullptr);
}

TEST(Numbers, NumberText)
{
    // The smallest 32-bit number has no positive counterpart in 32 bits, so simply negating it
    // before writing the digits would overflow.
    const char *first = xnumtext(INT32_MIN);
    EXPECT_STREQ(first, "-2147483648");
    xnumtext(42);
    EXPECT_STREQ(first, "42") << "a second call overwrites the first result";
}

TEST(Numbers, Ratios)
{
    // A zero divisor, of either sign, gives -1. That is also the true ratio of -3 to 3, so a
    // caller can take -1 as "no ratio" only where neither number can be negative.
    EXPECT_EQ(xratio(1, 0), -1.0);
    EXPECT_EQ(xratio(1, -0.0), -1.0);
    EXPECT_EQ(xratio(-3, 3), -1.0);
    EXPECT_EQ(xratio(0, 5), 0.0);
    EXPECT_TRUE(std::isnan(xratio(1, NAN)));
    EXPECT_EQ(xpercent_of(1, 4), 25.0);
    // The -1 for a zero whole is passed on as it is, not scaled to -100.
    EXPECT_EQ(xpercent_of(5, 0), -1.0);

    // Halves round away from zero: 1 of 8 is 12.5 and gives 13, -3 of 200 is -1.5 and gives -2.
    // Results too large for an int stop at its limits, and NaN gives -1 here, although xratio
    // passes it through.
    struct Case {
        double part, whole;
        int percent;
    } cases[] = {
        {7, 0, -1},   {1, 3, 33},   {2, 3, 67},       {1, 8, 13},     {-1, 8, -13},
        {1, 200, 1},  {-1, 200, -1}, {1, 400, 0},  {199, 200, 100}, {-3, 200, -2},  {1e300, 1, INT_MAX}, {-1e300, 1, INT_MIN}, {1, NAN, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(xpercent_rounded(c.part, c.whole), c.percent) << c.part << "/" << c.whole;
}

TEST(TimeDifferences, Truncation)
{
    // Milliseconds are cut from the difference of the microsecond parts before the seconds are
    // added. From {10, 999} to {11, 0} that is 1000 + (-999 / 1000) = 1000, although the full
    // difference is 999001 us.
    struct Case {
        TimeStamp start, end;
        int32_t ms, us;
        double secs;
    } cases[] = {
        {{10, 900000}, {11, 100000}, 200, 200000, 0.2},
        {{11, 100000}, {10, 900000}, -200, -200000, -0.2},
        {{10, 999}, {11, 0}, 1000, 999001, 0.999001},
        {{10, 1999}, {10, 0}, -1, -1999, -0.001999},
        {{10, 750000}, {12, 250000}, 1500, 1500000, 1.5},
        {{5, 5}, {5, 5}, 0, 0, 0.0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tv_diff_ms(c.start, c.end), c.ms);
        EXPECT_EQ(tv_diff_us(c.start, c.end), c.us);
        EXPECT_NEAR(tv_diff_secs(c.start, c.end), c.secs, 1e-9);
    }
}

TEST(HttpDateText, FixedForm)
{
    const char *first = http_date_text(0);
    EXPECT_STREQ(first, "Thu, 01 Jan 1970 00:00:00 GMT");
    // The result is ignored on purpose: the call is made for its effect on the buffer that first
    // points to.
    http_date_text(784111777);
    EXPECT_STREQ(first, "Sun, 06 Nov 1994 08:49:37 GMT") << "the buffer is shared";
    EXPECT_STREQ(http_date_text(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// The names stay English whatever locale the calling program has set.
TEST(HttpDateText, EnglishInAnyLocale)
{
    // An array and not a literal pointer, since mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/client-locale-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string locale_dir = std::string(dir) + "/de_DE.UTF-8";
    std::string command = "localedef -c -i de_DE -f UTF-8 " + locale_dir + " >/dev/null 2>&1";
    int made = system(command.c_str());
    (void)made; // warnings give a status too: the directory tells
    struct stat status {};
    // Whether the locale exists decides, not the exit status of localedef.
    bool made_locale = stat(locale_dir.c_str(), &status) == 0;
    // Must come before the next line, which may return from the test; the directory is removed
    // here while it is still empty.
    if (!made_locale)
        rmdir(dir);
    SKIP_UNLESS(made_locale, "no locale tools here (localedef and the de_DE source: Debian package locales)");
    // The C library looks in LOCPATH when setlocale loads a locale, so it has to be set first.
    setenv("LOCPATH", dir, 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    struct tm tuesday {};
    // Weekdays count from Sunday as 0 and months from January as 0, so this is a Tuesday in
    // December. Both names differ between German and English.
    tuesday.tm_wday = 2;
    tuesday.tm_mon = 11;
    char translated[32];
    strftime(translated, sizeof translated, "%a %b", &tuesday);
    // Proves that the German names are really in force; without it, the English results below
    // would show nothing.
    EXPECT_STREQ(translated, "Di Dez") << "the locale translates";

    EXPECT_STREQ(http_date_text(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(http_date_text(786703777), "Tue, 06 Dec 1994 08:49:37 GMT");
    use_zone("UTC0");
    const time_t t = 786703777;
    EXPECT_STREQ(log_time_text(&t), "06/Dec/1994:08:49:37 +0000");

    // The locale belongs to the whole process, so it is put back for the tests that follow.
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::string cleanup = "rm -rf " + std::string(dir);
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// A time the calendar cannot convert gives the empty text, also right after
// a text was written; the last second it can convert still has its date.
TEST(TimeTexts, EmptyBeyondTheCalendar)
{
    // The calendar structure keeps the year as an int counted from 1900, so one second later the
    // year would no longer fit.
    constexpr time_t LAST_CONVERTIBLE = 67768036191676799; // the year INT_MAX + 1900
    struct Case {
        const char *zone;
        time_t t;
        const char *http_date;
        const char *log_time;
    } cases[] = {
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 GMT", "01/Jan/1970:00:00:00 +0000"},
        {"UTC0", INT64_MAX, "", ""},
        {"UTC0", LAST_CONVERTIBLE, "Wed, 31 Dec 2147485547 23:59:59 GMT", "31/Dec/2147485547:23:59:59 +0000"},
        {"UTC0", LAST_CONVERTIBLE + 1, "", ""},
        {"EST5", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "06/Nov/1994:03:49:37 -0500"},
        {"UTC0", INT64_MIN, "", ""},
        // Local time fourteen hours east lies beyond the last year: UTC does not.
        {"XXX-14", LAST_CONVERTIBLE, "Wed, 31 Dec 2147485547 23:59:59 GMT", ""},
    };
    for (const auto &c : cases) {
        use_zone(c.zone);
        EXPECT_STREQ(http_date_text(c.t), c.http_date) << c.t;
        EXPECT_STREQ(log_time_text(&c.t), c.log_time) << c.t << " in " << c.zone;
    }
    use_zone("UTC0");
}

TEST(LogTime, LocalTimeWithOffset)
{
    // In these zone texts a positive number lies west of Greenwich, so EST5 is written as -0500
    // and IST-5:30 as +0530. The last two rows cross into another year, one forward and one back.
    struct Case {
        const char *zone;
        time_t t;
        const char *text;
    } cases[] = {
        {"UTC0", 784111777, "06/Nov/1994:08:49:37 +0000"},
        {"EST5", 784111777, "06/Nov/1994:03:49:37 -0500"},
        {"IST-5:30", 784111777, "06/Nov/1994:14:19:37 +0530"},
        {"NST3:30", 784111777, "06/Nov/1994:05:19:37 -0330"},
        {"CET-1", 1609457400, "01/Jan/2021:00:30:00 +0100"},
        {"EST5", 1609459200, "31/Dec/2020:19:00:00 -0500"},
    };
    for (const auto &c : cases) {
        use_zone(c.zone);
        EXPECT_STREQ(log_time_text(&c.t), c.text) << c.zone;
    }
    use_zone("UTC0");
}

constexpr time_t NOV_6_1994 = 784111777; // 08:49:37 UTC

// A text that cannot be read has the value -1. The last second of 1969, whose time would be -1
// itself, is therefore no different from a failure.
struct DateCase {
    const char *text;
    time_t value;
};

// Some rows fix lenient behaviour that callers may meet: an unknown month reads as January, 31 Feb
// 1994 becomes 3 March, and two-digit years run from 70 as 1970 to 69 as 2069. The high-byte row
// works out as follows: 0xd6 is 214 - 256 = -42, less 48 for the digit 0 is -90, and 9 * 10 - 90
// is minute 0. With 0xb6 after a 4 the sum is -82, which is out of range.
const DateCase DATE_CASES[] = {
    // The three forms of one moment.
    {"Sun, 06 Nov 1994 08:49:37 GMT", NOV_6_1994},
    {"Sunday, 06-Nov-94 08:49:37 GMT", NOV_6_1994},
    {"Sun Nov  6 08:49:37 1994", NOV_6_1994},
    {"Sun Nov 06 08:49:37 1994", NOV_6_1994},
    {"  Sun Nov  6 08:49:37 1994", NOV_6_1994},
    // One-digit days and blanks behind the comma.
    {"Sun, 6 Nov 1994 08:49:37 GMT", NOV_6_1994},
    {"Sun,6 Nov 1994 08:49:37 GMT", NOV_6_1994},
    {"Sunday, 6-Nov-94 08:49:37 GMT", NOV_6_1994},
    {"Sun,    06 Nov 1994 08:49:37 GMT", NOV_6_1994},
    {"Sun Nov 6 08:49:37 1994", -1},
    // Month letters.
    {"Sun, 06 nov 1994 08:49:37 GMT", NOV_6_1994},
    {"Sun, 06 NOV 1994 08:49:37 GMT", NOV_6_1994},
    {"Sun, 06 nOv 1994 08:49:37 GMT", NOV_6_1994},
    {"Sun, 06 Xyz 1994 08:49:37 GMT", 757846177},
    {"Thu, 06 Jan 1994 08:49:37 GMT", 757846177},
    // Year bounds.
    {"Fri, 02 Jan 1970 00:00:00 GMT", 86400},
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"Thu, 31 Dec 2020 23:59:59 GMT", 1609459199},
    {"Fri, 01 Jan 2021 00:00:00 GMT", 1609459200},
    {"Sun, 20 Dec 2026 12:00:00 GMT", 1797768000},
    {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
    {"Thu Jan  1 00:00:00 1970", 0},
    {"Wed Dec 31 23:59:59 1969", -1},
    {"Fri Jan  1 00:00:00 2021", 1609459200},
    {"Fri Dec 31 23:59:59 9999", 253402300799},
    {"Sat Jan  1 00:00:00 10000", -1},
    {"Sun Nov  6 08:49:37 99999999999999999999", -1},
    // Each form's year has its own width: four digits, two in RFC 850.
    {"Sun, 06 Nov 94 08:49:37 GMT", -1},
    {"Sun, 06 Nov 994 08:49:37 GMT", -1},
    {"Sun, 06 Nov 01994 08:49:37 GMT", -1},
    {"Thu, 01 Jan 19700 00:00:00 GMT", -1},
    {"Sun, 06 Nov 1994x08:49:37 GMT", NOV_6_1994},
    {"Sunday, 06-Nov-1994 08:49:37 GMT", -1},
    {"Sunday, 06-Nov-4 08:49:37 GMT", -1},
    {"Sunday, 06-Nov-940 08:49:37 GMT", -1},
    {"Sun Nov  6 08:49:37  1994", -1},
    {"Sun Nov  6 08:49:37 +1994", -1},
    {"Sun Nov  6 08:49:37 19940", -1},
    {"Sun Nov  6 08:49:37 0994", -1},
    {"Sun Nov  6 08:49:37 1994 GMT", NOV_6_1994},
    // Two-digit years.
    {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
    {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
    {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
    {"Thursday, 31-Dec-20 23:59:59 GMT", 1609459199},
    {"Friday, 01-Jan-21 00:00:00 GMT", 1609459200},
    {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
    // Minimum lengths.
    {"Sun, 06 Nov 1994 08:49:37", NOV_6_1994},
    {"Sun, 06 Nov 1994 08:49:3", -1},
    {"Sunday, 06-Nov-94 08:49:37", NOV_6_1994},
    {"Sunday, 06-Nov-94 08:49:3", -1},
    {"Sun Nov  6 08:49:37 199", -1},
    // Tabs are not blanks; a hyphen selects the RFC 850 form.
    {"Sun,\t06 Nov 1994 08:49:37 GMT", -1},
    {"\tSun Nov  6 08:49:37 1994", -1},
    {"Sun, 06 Nov 1994 08:49:37 -0500", -1},
    // Only the first comma counts.
    {"Sun, 06 Nov 1994 08:49:37 GMT, extra", NOV_6_1994},
    {"Sun Nov  6 08:49:37 1994, x", -1},
    // Field ranges and normalisation.
    {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
    {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
    {"Sun, 06 Nov 1994 08:49:60 GMT", -1},
    {"Sun, 00 Nov 1994 08:49:37 GMT", -1},
    {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
    {"Sun, 31 Feb 1994 08:49:37 GMT", 762684577},
    {"Sun, 06 Nov 1994 08:4\xb6:37 GMT", -1},
    // A high byte counts as its code minus 256: 9 and 0xd6 give minute 0.
    {"Sun, 06 Nov 1994 08:9\xd6:37 GMT", 784108837},
    // Daylight-saving time in the zones below changes nothing.
    {"Sun, 01 Jul 2001 12:00:00 GMT", 993988800},
    {"Sun, 11 Mar 2001 02:30:00 GMT", 984277800},
    // Too short.
    {"", -1},
    {"Sun,", -1},
    {"x", -1},
};

// In the second and fourth zones the clocks skip from 02:00 to 03:00 on 11 March 2001, so the
// 02:30 of that day in the table does not exist as local time. A parser that went through local
// time would get it wrong.
const char *const ZONES[] = {
    "UTC0",
    "EST5EDT,M3.2.0,M11.1.0",
    "IST-5:30",
    "NST3:30NDT,M3.2.0,M11.1.0",
    "LHST-10:30LHDT-11,M10.1.0,M4.1.0", // a half-hour daylight shift
    "XXX-14",
};

TEST(HttpDateParse, EveryFormInEveryZone)
{
    for (const char *zone : ZONES) {
        use_zone(zone);
        // The expected value is the same in every zone, as the texts are read as UTC.
        for (const auto &c : DATE_CASES)
            EXPECT_EQ(http_date_parse(c.text), c.value) << c.text << " in " << zone;
        EXPECT_EQ(http_date_parse(nullptr), -1);
    }
    use_zone("UTC0");
}

TEST(HttpDateParse, LeavesErrnoAlone)
{
    // The overlong year is the likely place for a number conversion to set errno, so it is tried
    // first, followed by a date that can be read.
    errno = EACCES;
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 99999999999999999999"), -1);
    EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_EQ(errno, EACCES);
}

TEST(HttpDateParse, ReadsBackEveryWrittenDate)
{
    // A fixed start makes the same 20,000 times come up in each run, so a failure can be repeated.
    uint64_t state = 12345;
    for (int i = 0; i < 20000; i++) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The low bits of such a generator repeat after short cycles, so 20 are dropped. The 44
        // left still reach far beyond the limit, and the remainder runs from 0 to 253402300799,
        // the last second of the year 9999.
        time_t t = static_cast<time_t>((state >> 20) % 253402300800u);
        // Stops at the first mismatch, so that one fault does not print thousands of failures.
        ASSERT_EQ(http_date_parse(http_date_text(t)), t) << http_date_text(t);
    }
}

} // namespace
