// Excel serial dates: days (and fractions) counted from the workbook's epoch.
//
// Converts serials to plain date parts exactly as the host computes
// `epoch + timedelta(days=day) + timedelta(milliseconds=ms)`, and reports
// kNotRepresentable exactly where that Python expression would raise
// OverflowError or ValueError.  No allocation, no Python call.
#pragma once

#include <cstdint>

namespace corvel::dates {

struct Epoch {
    std::int64_t days = 0;    // days from 0001-01-01 (proleptic Gregorian)
    std::int64_t micros = 0;  // time of day of the epoch, in microseconds
    bool windows = false;     // the 1900 system: serials 1..59 skip the fictitious 1900-02-29

    static Epoch make(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                      std::int64_t minute, std::int64_t second, std::int64_t microsecond, bool windows);
};

struct DateParts {
    enum Tag : std::uint8_t { kDateTime = 0, kTime = 1, kNotRepresentable = 2 };
    Tag tag = kNotRepresentable;
    std::int32_t year = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t microsecond = 0;
};

DateParts from_excel_int(std::int64_t value, const Epoch& epoch);
DateParts from_excel_float(double value, const Epoch& epoch);

}  // namespace corvel::dates
