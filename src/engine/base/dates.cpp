/*
 * Converts Excel serial numbers to civil date and time parts relative to an Epoch kept as days
 * from 0001-01-01 plus a time of day in microseconds. from_excel_int and from_excel_float split a
 * serial into whole days and milliseconds and apply the 1900 leap-day shift. They pass both to
 * finish, which adds them with overflow checks and turns the day count back into a civil date.
 * Every failure returns a default DateParts, tagged kNotRepresentable.
 */
#include "base/dates.hpp"

#include <cmath>

namespace corvel::dates {
namespace {

constexpr std::int64_t kDayMicros = 86'400'000'000;
constexpr std::int64_t kMaxDay = 3'652'058;  // 9999-12-31 counted from 0001-01-01
constexpr double kDayLimit = 999'999'999.0;  // timedelta's own limit on days

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Turns truncating division into floor division, e.g. floor_div(-1, 86400000000) is -1 rather
    // than 0, so floor_mod stays non-negative for a positive divisor.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

DateParts time_of_day(std::int64_t micros) {
    DateParts r;
    r.hour = static_cast<std::uint8_t>(micros / 3'600'000'000);
    r.minute = static_cast<std::uint8_t>((micros / 60'000'000) % 60);
    r.second = static_cast<std::uint8_t>((micros / 1'000'000) % 60);
    r.microsecond = static_cast<std::uint32_t>(micros % 1'000'000);
    return r;
}

// Adds whole days and milliseconds to the epoch; every overflow is "not representable".
DateParts finish(std::int64_t ed, std::int64_t em, std::int64_t days, std::int64_t ms) {
    DateParts bad;
    std::int64_t d1;
    if (__builtin_add_overflow(ed, days, &d1) || __builtin_add_overflow(d1, floor_div(em, kDayMicros), &d1))
        return bad;
    if (d1 < 0 || d1 > kMaxDay) return bad;
    std::int64_t t;
    if (__builtin_mul_overflow(ms, std::int64_t{1000}, &t) || __builtin_add_overflow(t, floor_mod(em, kDayMicros), &t))
        return bad;
    // Milliseconds can span whole days or be negative; their whole days move into d1, and t is
    // reduced to one day's microseconds before the second range check.
    std::int64_t d2 = d1 + floor_div(t, kDayMicros);
    t = floor_mod(t, kDayMicros);
    if (d2 < 0 || d2 > kMaxDay) return bad;

    // Civil date from a day count (March-based years, 400-year eras).
    std::int64_t z = d2 + 306;
    // Adding 306 makes z count from 0000-03-01, so each leap day falls at the end of a March-based
    // year; an era is 400 years of 146097 days.
    std::int64_t era = floor_div(z, 146097);
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the next
    // calendar year.
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;

    DateParts r = time_of_day(t);
    r.tag = DateParts::kDateTime;
    r.year = static_cast<std::int32_t>(y);
    r.month = static_cast<std::uint8_t>(m);
    r.day = static_cast<std::uint8_t>(d);
    return r;
}

}  // namespace

Epoch Epoch::make(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                  std::int64_t second, std::int64_t microsecond, bool windows) {
    // January and February count in the previous year so that doy runs from 1 March; e.g.
    // 0001-01-01 gives y 0 and doy 306, so days is 0.
    std::int64_t y = month <= 2 ? year - 1 : year;
    std::int64_t era = floor_div(y, 400);
    std::int64_t yoe = y - era * 400;
    std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    Epoch e;
    e.days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 306;
    e.micros = ((hour * 3600 + minute * 60 + second) * 1'000'000) + microsecond;
    e.windows = windows;
    return e;
}

DateParts from_excel_int(std::int64_t value, const Epoch& epoch) {
    if (value == 0) {
        DateParts r = time_of_day(0);
        r.tag = DateParts::kTime;
        return r;
    }
    if (value > 0 && value < 60 && epoch.windows) ++value;
    if (value > 999'999'999 || value < -999'999'999) return DateParts();
    return finish(epoch.days, epoch.micros, value, 0);
}

DateParts from_excel_float(double value, const Epoch& epoch) {
    if (!std::isfinite(value)) return DateParts();
    // divmod(value, 1.0) as Python computes it
    double mod = std::fmod(value, 1.0);
    double div = value - mod;
    if (mod != 0.0) {
        if (mod < 0.0) {
            mod += 1.0;
            div -= 1.0;
        }
    } else {
        mod = std::copysign(0.0, 1.0);
    }
    double day;
    if (div != 0.0) {
        day = std::floor(div);
        if (div - day > 0.5) day += 1.0;
    } else {
        day = std::copysign(0.0, value);
    }
    double prod = mod * 86400.0;
    prod = prod * 1000.0;
    if (!std::isfinite(prod)) return DateParts();
    double msd = std::nearbyint(prod);  // default rounding mode: half to even
    auto ms = static_cast<std::int64_t>(msd);
    // A fraction below 1 whose milliseconds round to less than a full day is a pure time; one that
    // rounds up to 86400000 falls through and becomes midnight of the next day.
    if (value >= 0.0 && value < 1.0 && ms < 86'400'000) {
        DateParts r = time_of_day(ms * 1000);
        r.tag = DateParts::kTime;
        return r;
    }
    if (value > 0.0 && value < 60.0 && epoch.windows) day += 1.0;
    if (std::fabs(day) > kDayLimit) return DateParts();
    return finish(epoch.days, epoch.micros, static_cast<std::int64_t>(day), ms);
}

}  // namespace corvel::dates
