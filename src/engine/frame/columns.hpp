// Columns of a sheet's cells, built while its rows stream.
//
// A Batch holds a run of consecutive sheet rows as one typed column per sheet
// column: 64-bit integers, doubles, booleans, texts (Arrow's offsets and
// bytes), timestamps, times of day and durations (microseconds), each with a
// validity bitmap.  Texts have 64-bit offsets (Arrow's large strings), which
// pandas and polars keep as they are rather than copy.  A column takes the kind of its first value; a later value
// of another kind turns integers into doubles when it is a double (or the
// reverse) and turns the column into texts otherwise, each earlier value
// written as the host's str() writes it.  Building allocates per column,
// never per cell; only values the parser keeps as Python objects (dates of an
// unusual epoch, durations, translated shared formulas) go through Python.
#pragma once

#include "base/dates.hpp"
#include "base/error.hpp"
#include "read/sheet.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::frame {

enum class Kind : std::uint8_t { Null, Int, Float, Bool, Text, DateTime, Time, Duration };

// The host's names of the kinds ("null", "int64", "float64", "bool",
// "string", "timestamp", "time", "duration").
std::string_view kind_name(Kind k);
bool kind_of_name(std::string_view name, Kind& out);

struct Column {
    Kind kind = Kind::Null;
    std::int64_t len = 0;    // rows placed, nulls included
    std::int64_t nulls = 0;  // of those, nulls
    // One bit per placed row (least significant first), once the column
    // holds a value; empty while it holds only nulls.
    std::vector<std::uint8_t> valid;
    std::vector<std::int64_t> ints;  // Int, Bool (0/1), DateTime/Time/Duration (microseconds)
    std::vector<double> reals;       // Float
    // Float: one bit per row that held an integer (empty when none did), so
    // that such a value turned into text is written as the integer it was.
    std::vector<std::uint8_t> was_int;
    std::vector<std::int64_t> offsets;  // Text: len + 1 offsets into `text`
    std::string text;
    // Bool after Batch::finish: the values packed one bit per row.
    std::vector<std::uint8_t> bits;
    // The rows the column is expected to reach, reserved when it starts.
    std::int64_t expect = 0;
};

struct Batch {
    std::int64_t first_row = 1;  // the sheet row of the batch's row 0
    std::int64_t first_col = 1;  // the sheet column of cols[0]
    std::int64_t rows = 0;
    std::vector<Column> cols;
    bool finished = false;
};

// The UTF-8 texts of the shared-string table, looked up once per index.
class SharedTexts {
public:
    // The text of entry `i` of `table` (a list, or any sequence).
    Status get(PyObject* table, std::int64_t i, std::string_view& out) {
        const std::size_t u = static_cast<std::size_t>(i);
        if (u < strs_.size() && strs_[u].str) [[likely]] {
            out = strs_[u].text;
            return Status();
        }
        return look_up(table, i, out);
    }
    int traverse(visitproc visit, void* arg) const;

private:
    Status look_up(PyObject* table, std::int64_t i, std::string_view& out);
    struct Entry {
        Ref str;  // keeps `text` valid
        std::string_view text;
    };
    std::vector<Entry> strs_;  // by index; empty where not met yet
};

// Fills a batch row by row.  Rows are placed by their index in the batch;
// cells within a row in any order.
class Builder {
public:
    // `reserve_rows`: the rows a column is expected to reach (0: unknown);
    // room for them is reserved when a column starts, which costs address
    // space alone until rows fill it, and saves growing the column again
    // and again.
    Builder(std::int64_t first_row, std::int64_t first_col, std::int64_t last_col, bool errors_as_text,
            std::int64_t reserve_rows = 0);

    // Places a parsed row's cells at batch row `at`; cells outside the
    // columns are ignored.  `placed` tells whether one of them held a value.
    Status add_row(const sheet::CellList& cells, std::int64_t at, sheet::SheetParser& parser,
                   PyObject* shared_table, SharedTexts& shared, bool& placed);
    // Places a host value (None, bool, int, float, str, datetime, date, time,
    // timedelta; anything else by its str()) at batch row `at`, sheet column
    // `col`; `is_error` marks an error cell's text.
    Status add_object(std::int64_t at, std::int64_t col, PyObject* value, bool is_error, bool& placed);
    // Pads every column to `rows` rows and hands the batch over.
    std::shared_ptr<Batch> finish(std::int64_t rows);

private:
    Status add(const sheet::CellRec& c, std::int64_t at, sheet::SheetParser& parser, PyObject* shared_table,
               SharedTexts& shared, bool& placed);
    Column& column(std::int64_t col);
    Column& grow(std::size_t i);
    std::shared_ptr<Batch> b_;
    std::int64_t last_col_;
    bool errors_as_text_;
    std::int64_t reserve_rows_;
    std::int64_t reserved_ = 0;  // bytes reserved so far
    // Microseconds from 1970 of the epoch's day 0, for whole serials in the
    // range where a date is the epoch plus that many days; once known.
    std::int64_t date_base_ = 0;
    bool has_date_base_ = false;
};

// Row `i` of a finished column as the host's value (None for a null), or
// null with an exception set.
Ref value_object(const Column& c, std::int64_t i);

// Converts column `c` of a finished batch to kind `to`, in place.  Texts
// read as numbers, booleans or nothing else; numbers as dates through
// `epoch` when given.  Touches no Python object (callers let other threads
// run meanwhile); false, with `failure` naming the sheet cell and the value
// of the first value that does not convert, leaving the column as it was.
bool cast(Batch& b, std::size_t c, Kind to, const dates::Epoch* epoch, std::string& failure);

}  // namespace corvel::frame
