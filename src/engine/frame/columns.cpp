/*
 * Builds typed column batches from streamed sheet cells, and later reads them back or converts
 * them. Builder::add_row hands each parsed cell to add, which maps the parser's value to a kind
 * plus an integer, double or text and calls put. Values it cannot map natively go to add_object as
 * host objects. put appends at the column's next row and pads skipped rows with nulls. When kinds
 * clash, put promotes integers to doubles or rewrites the whole column as text. finish pads every
 * column to the batch's row count, sizes the validity bitmaps and packs booleans to bits; only
 * after that may value_object and cast be used on the batch.
 */
#include "frame/columns.hpp"

#include "base/dates.hpp"
#include "base/g16.hpp"

#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvel::frame {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
// 86,400,000,000 microseconds; every timestamp and duration here is a count of these units from
// 1970-01-01 or from zero.
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting the year from March puts the leap day at the end of the year, so the month formula
    // below needs no leap test. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080,
    // and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years, so dates before year
    // 0 land in the right 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil; the 719468 shift counts from 0000-03-01. Trace for z=0: era=4,
// doe=135080, yoe=369, doy=306, mp=10, so d=1, m=1 and y=369+1600+1=1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Removes the era's leap days before dividing by 365, so the last day of a leap year still
    // maps to that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// No range check is made; callers pass fields the host's datetime types or the date parts already
// keep in range.
std::int64_t time_micros(std::int64_t h, std::int64_t mi, std::int64_t s, std::int64_t us) {
    return ((h * 60 + mi) * 60 + s) * kMicrosPerSecond + us;
}

// `kind` and `micros` of representable date parts.
void parts_value(const dates::DateParts& p, Kind& kind, std::int64_t& micros) {
    // The time of day is computed for both tags; any tag other than kTime is stored as days since
    // 1970 plus that time of day.
    const std::int64_t tod = time_micros(p.hour, p.minute, p.second, p.microsecond);
    if (p.tag == dates::DateParts::kTime) {
        kind = Kind::Time;
        micros = tod;
    } else {
        kind = Kind::DateTime;
        micros = days_from_civil(p.year, p.month, p.day) * kMicrosPerDay + tod;
    }
}

// ---- the host's str() of a value -----------------------------------------------

void put2(std::string& out, unsigned v) {
    // Writes exactly two digits, so v must be below 100.
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
}

// "HH:MM:SS[.ffffff]" of a time of day in microseconds; hours unpadded when
// `short_hours` (as timedelta writes them).
void clock_text(std::int64_t micros, std::string& out, bool short_hours) {
    // Expects a non-negative count; callers pass a floor_divmod remainder or a stored time of day.
    // For 3,723,000,500 this writes "01:02:03.000500".
    const std::int64_t us = micros % kMicrosPerSecond;
    std::int64_t secs = micros / kMicrosPerSecond;
    const unsigned h = static_cast<unsigned>(secs / 3600);
    if (short_hours)
        out += std::to_string(h);
    else
        put2(out, h);
    out += ':';
    put2(out, static_cast<unsigned>(secs / 60 % 60));
    out += ':';
    put2(out, static_cast<unsigned>(secs % 60));
    // The fraction is left out when it is zero, as the host's str() leaves it out.
    if (us) {
        char buf[8];
        // ".%06u" needs seven characters plus the terminator, which fills the eight-byte buffer.
        std::snprintf(buf, sizeof buf, ".%06u", static_cast<unsigned>(us));
        out += buf;
    }
}

// Floor division: the remainder always has the sign of b. For a=-1 and b=kMicrosPerDay this gives
// q=-1 and r=86,399,999,999, the last microsecond of 1969-12-31.
void floor_divmod(std::int64_t a, std::int64_t b, std::int64_t& q, std::int64_t& r) {
    q = a / b;
    r = a % b;
    if (r < 0) {
        r += b;
        --q;
    }
}

void append_int(std::string& out, std::int64_t v) {
    // The longest int64 text, with its minus sign, is 20 characters, so 24 bytes always suffice.
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void append_real(std::string& out, double v) {
    // NaN and infinities take the host's spellings before the general formatter runs.
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[g16::kMaxChars];
    const std::size_t n = g16::float_chars(v, buf);
    const std::string_view t(buf, n);
    out += t;
    // The cell writer's form leaves out the ".0" of an integral value.
    if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Appends the host's str() of a value of kind `k` held as `i` or `f`.
void append_text(std::string& out, Kind k, std::int64_t i, double f) {
    // Null and Text add nothing; text values are copied by the callers and never reach this switch
    // with content.
    switch (k) {
        case Kind::Int: append_int(out, i); break;
        case Kind::Float: append_real(out, f); break;
        case Kind::Bool: out += i ? "True" : "False"; break;
        // A stored 0 is written "1970-01-01 00:00:00"; floor_divmod keeps times before 1970 on the
        // previous day with a positive time of day.
        case Kind::DateTime: {
            std::int64_t days, tod, y;
            unsigned m, d;
            floor_divmod(i, kMicrosPerDay, days, tod);
            civil_from_days(days, y, m, d);
            char buf[16];
            // The year is padded to at least four digits, as the host's datetime writes it.
            std::snprintf(buf, sizeof buf, "%04lld-", static_cast<long long>(y));
            out += buf;
            put2(out, m);
            out += '-';
            put2(out, d);
            out += ' ';
            clock_text(tod, out, false);
            break;
        }
        case Kind::Time: clock_text(i, out, false); break;
        // Written in timedelta's form: -1 microsecond gives days=-1 and rest=86,399,999,999, so
        // the text is "-1 day, 23:59:59.999999".
        case Kind::Duration: {
            std::int64_t days, rest;
            floor_divmod(i, kMicrosPerDay, days, rest);
            if (days) {
                append_int(out, days);
                out += days == 1 || days == -1 ? " day, " : " days, ";
            }
            clock_text(rest, out, true);
            break;
        }
        case Kind::Null:
        case Kind::Text: break;
    }
}

// ---- placing values ---------------------------------------------------------------

// Rows len..at-1 become nulls.
void pad(Column& c, std::int64_t at) {
    // Rows from len to at-1 are counted as nulls. Their validity bits stay unset; bit() reads a
    // missing byte as 0, so the bitmap need not grow here.
    if (at <= c.len) return;
    const std::size_t n = static_cast<std::size_t>(at);
    switch (c.kind) {
        case Kind::Null: break;
        case Kind::Float: c.reals.resize(n, 0.0); break;
        // Repeating the last offset gives each padded row an empty slice; a Text column always has
        // at least one offset, because begin and to_text write offset 0.
        case Kind::Text: c.offsets.resize(n + 1, c.offsets.back()); break;
        default: c.ints.resize(n, 0); break;
    }
    c.nulls += at - c.len;
    c.len = at;
}

// Gives a column that held only nulls its first real kind, filling zero placeholders for the rows
// already counted. Reserves room for the expected rows so that later appends rarely reallocate.
void begin(Column& c, Kind k) {
    const std::size_t n = static_cast<std::size_t>(c.len);
    const std::size_t room = std::max(n, static_cast<std::size_t>(c.expect));
    c.kind = k;
    switch (k) {
        case Kind::Null: break;
        case Kind::Float:
            c.reals.reserve(room);
            c.reals.assign(n, 0.0);
            break;
        case Kind::Text:
            c.offsets.reserve(room + 1);
            c.offsets.assign(n + 1, 0);
            break;
        default:
            c.ints.reserve(room);
            c.ints.assign(n, 0);
            break;
    }
}

// Bytes past the end read as 0, so a row beyond the bitmap counts as null.
bool bit(const std::vector<std::uint8_t>& bits, std::int64_t i) {
    const std::size_t byte = static_cast<std::size_t>(i >> 3);
    return byte < bits.size() && (bits[byte] >> (i & 7) & 1);
}

void set_bit(std::vector<std::uint8_t>& bits, std::int64_t i) {
    const std::size_t byte = static_cast<std::size_t>(i >> 3);
    // Grows with about a quarter extra, so setting bits row by row costs amortised constant time.
    // For byte 8 the bitmap becomes 11 bytes.
    if (bits.size() <= byte) bits.resize(byte + 1 + (byte >> 2), 0);
    bits[byte] = static_cast<std::uint8_t>(bits[byte] | (1u << (i & 7)));
}

bool is_valid(const Column& c, std::int64_t i) { return bit(c.valid, i); }

void push_text(Column& c, std::string_view s) {
    c.text.append(s);
    c.offsets.push_back(static_cast<std::int64_t>(c.text.size()));
}

// Every value written as text; nulls stay null.
void to_text(Column& c) {
    // Builds the new offsets and bytes beside the old values and swaps them in at the end; null
    // rows get empty slices.
    std::vector<std::int64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(c.len) + 1);
    offsets.push_back(0);
    std::string text;
    for (std::int64_t i = 0; i < c.len; ++i) {
        if (is_valid(c, i)) {
            const std::size_t u = static_cast<std::size_t>(i);
            // A double that came from an integer is written as that integer, so 3 stays "3" rather
            // than "3.0".
            if (c.kind == Kind::Float && bit(c.was_int, i))
                append_int(text, static_cast<std::int64_t>(c.reals[u]));
            else
                append_text(text, c.kind, c.kind == Kind::Float ? 0 : c.ints[u], c.kind == Kind::Float ? c.reals[u] : 0);
        }
        offsets.push_back(static_cast<std::int64_t>(text.size()));
    }
    c.kind = Kind::Text;
    c.offsets = std::move(offsets);
    c.text = std::move(text);
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<std::uint8_t>().swap(c.was_int);
    std::vector<std::int64_t>().swap(c.ints);
    std::vector<double>().swap(c.reals);
}

// A finished boolean column's values, one bit per row as Arrow keeps them.
void pack_bits(Column& c) {
    // The bits are sized from the validity bitmap, so this must run once valid already covers
    // every row, as finish and cast ensure.
    c.bits.assign(c.valid.size(), 0);
    for (std::size_t i = 0; i < c.ints.size(); ++i)
        if (c.ints[i]) c.bits[i >> 3] = static_cast<std::uint8_t>(c.bits[i >> 3] | (1u << (i & 7)));
    std::vector<std::int64_t>().swap(c.ints);
}

// Integers become doubles, each remembered as an integer when `remember`.
void to_float(Column& c, bool remember) {
    // Reserves up to the expected rows, so later doubles can be appended without regrowing.
    c.reals.reserve(std::max(c.ints.size(), static_cast<std::size_t>(c.expect)));
    c.reals.resize(c.ints.size());
    for (std::size_t i = 0; i < c.ints.size(); ++i) {
        c.reals[i] = static_cast<double>(c.ints[i]);
        // Only valid rows are marked; padded nulls stay unmarked.
        if (remember && is_valid(c, static_cast<std::int64_t>(i))) set_bit(c.was_int, static_cast<std::int64_t>(i));
    }
    std::vector<std::int64_t>().swap(c.ints);
    c.kind = Kind::Float;
}

// Places a value of kind `k` (`i`, `f` or `s` by kind) at row `at`.
Status put(Column& c, std::int64_t at, Kind k, std::int64_t i, double f, std::string_view s) {
    // The common case: the next row of a column of this kind.
    if (c.kind == k && at == c.len) [[likely]] {
        switch (k) {
            case Kind::Float: c.reals.push_back(f); break;
            case Kind::Text: push_text(c, s); break;
            default: c.ints.push_back(i); break;
        }
        set_bit(c.valid, at);
        c.len = at + 1;
        return Status();
    }
    // Rows must come in increasing order within a column. A cell at a row below len is rejected,
    // since it would overwrite a value already placed.
    if (at < c.len) return Status::unsupported("a cell listed twice");
    // Rows skipped since the last value become nulls before the new value lands at `at`.
    pad(c, at);
    // Promotion rules: a null column takes the new kind; Int meeting Float becomes Float and
    // remembers its integers; a Float column takes an Int as a double; a Text column keeps any
    // value as text. Every other clash rewrites the column as text. For example, an Int column
    // given a Bool becomes "1", ..., "True".
    if (c.kind != k) {
        if (c.kind == Kind::Null)
            begin(c, k);
        else if (c.kind == Kind::Int && k == Kind::Float)
            to_float(c, true);
        else if (!(c.kind == Kind::Float && k == Kind::Int) && c.kind != Kind::Text)
            to_text(c);
    }
    switch (c.kind) {
        case Kind::Float:
            // An Int placed in a Float column is marked in was_int, so a later conversion to text
            // writes it without a fraction.
            c.reals.push_back(k == Kind::Int ? static_cast<double>(i) : f);
            if (k == Kind::Int) set_bit(c.was_int, at);
            break;
        case Kind::Text:
            if (k == Kind::Text) {
                push_text(c, s);
            } else {
                std::string t;
                // A non-text value placed in a Text column is written as the host's str() of it.
                append_text(t, k, i, f);
                push_text(c, t);
            }
            break;
        // Every other kind keeps its value in ints: booleans as 0/1 and dates, times and durations
        // as microseconds.
        default: c.ints.push_back(i); break;
    }
    set_bit(c.valid, at);
    c.len = at + 1;
    return Status();
}

}  // namespace

std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Int: return "int64";
        case Kind::Float: return "float64";
        case Kind::Bool: return "bool";
        case Kind::Text: return "string";
        case Kind::DateTime: return "timestamp";
        case Kind::Time: return "time";
        case Kind::Duration: return "duration";
    }
    // Reached only for a value outside the enumerators.
    return "null";
}

// Linear search over the eight kinds; false leaves `out` untouched.
bool kind_of_name(std::string_view name, Kind& out) {
    for (Kind k : {Kind::Null, Kind::Int, Kind::Float, Kind::Bool, Kind::Text, Kind::DateTime, Kind::Time,
                   Kind::Duration})
        if (kind_name(k) == name) {
            out = k;
            return true;
        }
    return false;
}

// ---- shared texts -----------------------------------------------------------------

Status SharedTexts::look_up(PyObject* table, std::int64_t i, std::string_view& out) {
    const std::size_t u = static_cast<std::size_t>(i);
    Ref item;
    // An exact list within range is read directly; any other table is indexed through __getitem__
    // with an int.
    if (PyList_CheckExact(table) && i < PyList_GET_SIZE(table)) {
        item = Ref::borrow(PyList_GET_ITEM(table, static_cast<Py_ssize_t>(i)));
    } else {
        Ref idx = Ref::steal(PyLong_FromLongLong(i));
        item = idx ? Ref::steal(PyObject_GetItem(table, idx.get())) : Ref();
    }
    // Non-str entries are stored as their str(), so every cached entry is UTF-8 text.
    if (item && !PyUnicode_Check(item.get())) item = Ref::steal(PyObject_Str(item.get()));
    if (!item) return Status::from_python();
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(item.get(), &n);
    if (!p) return Status::from_python();
    // Grows to the index; entries in between stay empty, and get falls back to look_up for them.
    if (u >= strs_.size()) strs_.resize(u + 1);
    // The Ref keeps the str object alive, since `text` points into the UTF-8 buffer it owns.
    strs_[u] = Entry{std::move(item), std::string_view(p, static_cast<std::size_t>(n))};
    out = strs_[u].text;
    return Status();
}

int SharedTexts::traverse(visitproc visit, void* arg) const {
    // Reports each cached str to the garbage collector.
    for (const Entry& e : strs_) Py_VISIT(e.str.get());
    return 0;
}

// ---- the builder ------------------------------------------------------------------

Builder::Builder(std::int64_t first_row, std::int64_t first_col, std::int64_t last_col, bool errors_as_text,
                 std::int64_t reserve_rows)
    : b_(std::make_shared<Batch>()), last_col_(last_col), errors_as_text_(errors_as_text),
      reserve_rows_(reserve_rows) {
    b_->first_row = first_row;
    b_->first_col = first_col;
}

Column& Builder::column(std::int64_t col) {
    // The index is relative to first_col, so with first_col=3, sheet column 5 is cols[2]. Callers
    // filter out columns below first_col before calling.
    const std::size_t i = static_cast<std::size_t>(col - b_->first_col);
    if (i < b_->cols.size()) [[likely]] return b_->cols[i];
    return grow(i);
}

Column& Builder::grow(std::size_t i) {
    // Columns skipped by the resize stay Null with no rows until finish pads them; only column i
    // gets a reservation.
    b_->cols.resize(i + 1);
    // Room for the expected rows' values and offsets, within a bound on the
    // address space taken.
    constexpr std::int64_t kMaxReserved = std::int64_t{1} << 31;
    Column& c = b_->cols[i];
    // Counts about 16 bytes per expected row. With reserve_rows=1,000,000 each column takes
    // 16,000,000, so about 134 columns get reservations before the 2^31 bound stops further ones.
    if (reserve_rows_ > 0 && reserved_ + reserve_rows_ * 16 <= kMaxReserved) {
        reserved_ += reserve_rows_ * 16;
        c.expect = reserve_rows_;
        // One validity byte per eight expected rows, plus one.
        c.valid.reserve(static_cast<std::size_t>(reserve_rows_ / 8 + 1));
    }
    return c;
}

Status Builder::add_row(const sheet::CellList& cells, std::int64_t at, sheet::SheetParser& parser,
                        PyObject* shared_table, SharedTexts& shared, bool& placed) {
    placed = false;
    // `placed` is true once any cell reports a value; a failing cell stops the row and returns its
    // status.
    for (const sheet::CellRec& c : cells) {
        bool one;
        CORVEL_TRY(add(c, at, parser, shared_table, shared, one));
        placed = placed || one;
    }
    return Status();
}

Status Builder::add(const sheet::CellRec& c, std::int64_t at, sheet::SheetParser& parser, PyObject* shared_table,
                    SharedTexts& shared, bool& placed) {
    placed = false;
    // A last_col_ of 0 puts no upper bound on the columns.
    if (c.col < b_->first_col || (last_col_ && c.col > last_col_)) return Status();
    const sheet::Val& v = c.value;
    switch (v.kind) {
        case sheet::Val::None: return Status();
        case sheet::Val::Int: placed = true; return put(column(c.col), at, Kind::Int, v.i, 0, {});
        case sheet::Val::Float: placed = true; return put(column(c.col), at, Kind::Float, 0, v.f, {});
        // Booleans are stored as 0 or 1, whatever nonzero value the parser holds.
        case sheet::Val::Bool: placed = true; return put(column(c.col), at, Kind::Bool, v.i != 0, 0, {});
        case sheet::Val::SharedStr: {
            std::string_view s;
            // Each shared-string index is converted to UTF-8 once; later cells reuse the cached
            // view.
            CORVEL_TRY(shared.get(shared_table, v.i, s));
            placed = true;
            return put(column(c.col), at, Kind::Text, 0, 0, s);
        }
        case sheet::Val::Text:
            // An error cell counts as placed even when its text is dropped, so the row still reads
            // as holding a value.
            placed = true;
            if (c.dtype.code == kDtE && !errors_as_text_) return Status();
            return put(column(c.col), at, Kind::Text, 0, 0, v.text);
        case sheet::Val::DateInt:
            // A whole serial past 1900-02-28 (and before year 9999) is the
            // epoch plus that many days, in either date system.
            if (v.i >= 61 && v.i <= 2957003) [[likely]] {
                // The base is computed once per builder from serial 61 and the parser's epoch,
                // then moved back 61 days; serial n then maps to date_base_ + n days. For example,
                // serial 100 is the base plus 100 days.
                if (!has_date_base_) {
                    Kind k;
                    parts_value(dates::from_excel_int(61, *parser.settings().native_epoch), k, date_base_);
                    date_base_ -= 61 * kMicrosPerDay;
                    has_date_base_ = true;
                }
                placed = true;
                return put(column(c.col), at, Kind::DateTime, date_base_ + v.i * kMicrosPerDay, 0, {});
            }
            // Whole serials outside that range take the general conversion below.
            [[fallthrough]];
        case sheet::Val::DateFloat: {
            const dates::Epoch& epoch = *parser.settings().native_epoch;
            // A serial with no day part yields a time of day and becomes a Time value; other
            // serials become timestamps.
            const dates::DateParts p = v.kind == sheet::Val::DateInt ? dates::from_excel_int(v.i, epoch)
                                                                     : dates::from_excel_float(v.f, epoch);
            if (p.tag == dates::DateParts::kNotRepresentable) break;  // the host's error, below
            Kind k;
            std::int64_t micros;
            parts_value(p, k, micros);
            placed = true;
            return put(column(c.col), at, k, micros, 0, {});
        }
        default: break;
    }
    // Remaining value kinds, and dates the epoch cannot represent, become host objects through the
    // parser and are placed as such.
    Ref obj;
    CORVEL_TRY(parser.val_to_py(v, obj));
    return add_object(at, c.col, obj.get(), c.dtype.code == kDtE, placed);
}

Status Builder::add_object(std::int64_t at, std::int64_t col, PyObject* value, bool is_error, bool& placed) {
    placed = false;
    // A None counts as no value and leaves `placed` false.
    if (col < b_->first_col || (last_col_ && col > last_col_) || value == Py_None) return Status();
    placed = true;
    // As in add, a dropped error cell still counts as placed.
    if (is_error && !errors_as_text_) return Status();
    // The datetime C API is imported on first use; its macros below need it.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return Status::from_python();
    }
    Column& c = column(col);
    // Checked before the int test, since the host's bool is a subclass of int.
    if (PyBool_Check(value)) return put(c, at, Kind::Bool, value == Py_True, 0, {});
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (i == -1 && PyErr_Occurred()) return Status::from_python();
        // An integer beyond 64 bits falls through to its decimal text at the end.
        if (!overflow) return put(c, at, Kind::Int, i, 0, {});
    } else if (PyFloat_Check(value)) {
        return put(c, at, Kind::Float, 0, PyFloat_AS_DOUBLE(value), {});
    } else if (PyDateTime_Check(value)) {
        // Only naive datetimes are stored; one with a tzinfo raises ValueError.
        if (reinterpret_cast<PyDateTime_DateTime*>(value)->hastzinfo &&
            reinterpret_cast<PyDateTime_DateTime*>(value)->tzinfo != Py_None) {
            PyErr_SetString(PyExc_ValueError, "a date with a time zone cannot be stored in a timestamp column");
            return Status::from_python();
        }
        const std::int64_t micros =
            days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value)) *
                kMicrosPerDay +
            time_micros(PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                        PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
        return put(c, at, Kind::DateTime, micros, 0, {});
    } else if (PyDate_Check(value)) {
        const std::int64_t days =
            days_from_civil(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
        return put(c, at, Kind::DateTime, days * kMicrosPerDay, 0, {});
    } else if (PyTime_Check(value)) {
        const std::int64_t micros =
            time_micros(PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                        PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
        return put(c, at, Kind::Time, micros, 0, {});
    } else if (PyDelta_Check(value)) {
        std::int64_t micros;
        // The day count times a day's microseconds, plus seconds and microseconds, each checked
        // for overflow; a timedelta that does not fit is stored as its text.
        if (!__builtin_mul_overflow(static_cast<std::int64_t>(PyDateTime_DELTA_GET_DAYS(value)), kMicrosPerDay,
                                    &micros) &&
            !__builtin_add_overflow(micros,
                                    static_cast<std::int64_t>(PyDateTime_DELTA_GET_SECONDS(value)) * kMicrosPerSecond +
                                        PyDateTime_DELTA_GET_MICROSECONDS(value),
                                    &micros))
            return put(c, at, Kind::Duration, micros, 0, {});
    }
    // Strings are used as they are; any other object by its str().
    Ref s = PyUnicode_Check(value) ? Ref::borrow(value) : Ref::steal(PyObject_Str(value));
    if (!s) return Status::from_python();
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) return Status::from_python();
    return put(c, at, Kind::Text, 0, 0, std::string_view(p, static_cast<std::size_t>(n)));
}

std::shared_ptr<Batch> Builder::finish(std::int64_t rows) {
    // The order matters: padding brings every column to `rows`, the bitmap is then sized to
    // ceil(rows/8) bytes (2 for 10 rows), and only then can booleans pack against it.
    Batch& b = *b_;
    b.rows = rows;
    for (Column& c : b.cols) {
        pad(c, rows);
        c.valid.resize(static_cast<std::size_t>((rows + 7) / 8), 0);
        if (c.kind == Kind::Bool) pack_bits(c);
    }
    b.finished = true;
    // Moving b_ out leaves the builder without a batch, so nothing may be added after finish.
    return std::move(b_);
}

Ref value_object(const Column& c, std::int64_t i) {
    // Invalid rows, and any row of a Null column, read as None.
    if (!is_valid(c, i) || c.kind == Kind::Null) return Ref::borrow(Py_None);
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return Ref();
    }
    const std::size_t u = static_cast<std::size_t>(i);
    switch (c.kind) {
        case Kind::Int: return Ref::steal(PyLong_FromLongLong(c.ints[u]));
        case Kind::Float: return Ref::steal(PyFloat_FromDouble(c.reals[u]));
        // Reads the packed bits, so this holds only for a finished column.
        case Kind::Bool: return Ref::borrow((c.bits[u >> 3] >> (u & 7) & 1) ? Py_True : Py_False);
        case Kind::Text:
            // "surrogatepass" lets texts taken from host strings that held lone surrogates decode
            // back unchanged.
            return Ref::steal(PyUnicode_DecodeUTF8(c.text.data() + c.offsets[u],
                                                   c.offsets[u + 1] - c.offsets[u], "surrogatepass"));
        case Kind::DateTime: {
            std::int64_t days, tod, y;
            unsigned m, d;
            // Floor division keeps dates before 1970 on the right day with a non-negative time of
            // day.
            floor_divmod(c.ints[u], kMicrosPerDay, days, tod);
            civil_from_days(days, y, m, d);
            const std::int64_t secs = tod / kMicrosPerSecond;
            return Ref::steal(PyDateTime_FromDateAndTime(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                                                         static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                                                         static_cast<int>(secs % 60),
                                                         static_cast<int>(tod % kMicrosPerSecond)));
        }
        case Kind::Time: {
            const std::int64_t v = c.ints[u], secs = v / kMicrosPerSecond;
            return Ref::steal(PyTime_FromTime(static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                                              static_cast<int>(secs % 60), static_cast<int>(v % kMicrosPerSecond)));
        }
        case Kind::Duration: {
            std::int64_t days, rest;
            floor_divmod(c.ints[u], kMicrosPerDay, days, rest);
            // The remainder is non-negative and below a day, so it splits into seconds and
            // microseconds within timedelta's field ranges.
            return Ref::steal(PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / kMicrosPerSecond),
                                              static_cast<int>(rest % kMicrosPerSecond)));
        }
        case Kind::Null: break;
    }
    return Ref::borrow(Py_None);
}

// ---- conversions -------------------------------------------------------------------

namespace {

std::string_view trimmed(std::string_view s) {
    // Only ASCII whitespace is stripped; a text of whitespace alone becomes empty and then fails
    // every numeric parse.
    const char* ws = " \t\n\r\f\v";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::string cell_name(std::int64_t row, std::int64_t col) {
    std::string letters;
    // Letters in bijective base 26: column 28 gives 'B', then 'A', so row 5 is named "AB5".
    for (std::int64_t c = col; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row);
}

}  // namespace

bool cast(Batch& b, std::size_t ci, Kind to, const dates::Epoch* epoch, std::string& failure) {
    Column& c = b.cols[ci];
    // Converting to the same kind does nothing.
    if (c.kind == to) return true;
    // A column holding only nulls just takes the new kind with zero placeholders; a Bool target
    // packs them to bits at once.
    if (c.kind == Kind::Null) {
        begin(c, to);
        if (to == Kind::Bool) pack_bits(c);
        return true;
    }
    // Booleans are unpacked to 0/1 integers here, and each path below treats them as ints.
    if (c.kind == Kind::Bool) {  // unpacked again for the conversions below
        c.ints.assign(static_cast<std::size_t>(c.len), 0);
        for (std::size_t i = 0; i < c.ints.size(); ++i) c.ints[i] = c.bits[i >> 3] >> (i & 7) & 1;
        std::vector<std::uint8_t>().swap(c.bits);
    }
    if (to == Kind::Text) {
        to_text(c);
        return true;
    }
    // Integers and booleans convert to doubles without marking was_int, so a later text conversion
    // writes them with ".0".
    if (to == Kind::Float && (c.kind == Kind::Int || c.kind == Kind::Bool)) {
        to_float(c, false);
        return true;
    }
    // Value by value; `fail` names the first that does not convert.
    std::vector<std::int64_t> ints;
    std::vector<double> reals;
    const std::size_t n = static_cast<std::size_t>(c.len);
    // The new values go into separate vectors that replace the column's storage only after every
    // valid value has converted.
    if (to == Kind::Float)
        reals.assign(n, 0.0);
    else
        ints.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Null rows are skipped and keep a zero placeholder.
        if (!is_valid(c, static_cast<std::int64_t>(i))) continue;
        bool ok = false;
        std::int64_t iv = 0;
        double fv = 0;
        std::string_view s;
        if (c.kind == Kind::Text) s = trimmed(std::string_view(c.text).substr(
                                      static_cast<std::size_t>(c.offsets[i]),
                                      static_cast<std::size_t>(c.offsets[i + 1] - c.offsets[i])));
        switch (to) {
            case Kind::Float:
                if (c.kind == Kind::Text) {
                    auto r = std::from_chars(s.data(), s.data() + s.size(), fv);
                    // The whole trimmed text must parse, so "12abc" and "" fail.
                    ok = !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
                }
                break;
            case Kind::Int:
                if (c.kind == Kind::Float) {
                    fv = c.reals[i];
                    // Only integral doubles in [-2^63, 2^63) convert; 3.0 gives 3, while 3.5 or
                    // 1e19 fails.
                    ok = fv == std::trunc(fv) && fv >= -9.2233720368547758e18 && fv < 9.2233720368547758e18;
                    iv = ok ? static_cast<std::int64_t>(fv) : 0;
                } else if (c.kind == Kind::Bool) {
                    iv = c.ints[i];
                    ok = true;
                } else if (c.kind == Kind::Text) {
                    auto r = std::from_chars(s.data(), s.data() + s.size(), iv);
                    // The whole text must be digits with an optional minus sign; "1.0" and "+5"
                    // fail.
                    ok = !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
                }
                break;
            case Kind::Bool:
                if (c.kind == Kind::Int || c.kind == Kind::Float) {
                    fv = c.kind == Kind::Int ? static_cast<double>(c.ints[i]) : c.reals[i];
                    // Only exactly 0 or 1 converts; 2 or 0.5 fails.
                    ok = fv == 0 || fv == 1;
                    iv = fv == 1;
                } else if (c.kind == Kind::Text) {
                    // `iv` is set after the true spellings alone, so it is 1 only for them; the
                    // second loop then extends `ok` to the false spellings.
                    for (std::string_view t : {"TRUE", "True", "true", "1"}) ok = ok || s == t;
                    iv = ok;
                    for (std::string_view t : {"FALSE", "False", "false", "0"}) ok = ok || s == t;
                }
                break;
            case Kind::DateTime:
                // Only numbers convert to timestamps, and only with an epoch; texts and other
                // kinds fail here.
                if (epoch && (c.kind == Kind::Int || c.kind == Kind::Float)) {
                    const dates::DateParts p = c.kind == Kind::Int ? dates::from_excel_int(c.ints[i], *epoch)
                                                                   : dates::from_excel_float(c.reals[i], *epoch);
                    if (p.tag != dates::DateParts::kNotRepresentable) {
                        dates::DateParts q = p;
                        // A serial with only a time of day is anchored to 1899-12-30, so it still
                        // yields a timestamp.
                        if (q.tag == dates::DateParts::kTime) q.year = 1899, q.month = 12, q.day = 30;
                        Kind k;
                        parts_value(q, k, iv);
                        ok = true;
                    }
                }
                break;
            default: break;
        }
        if (!ok) {
            std::string shown;
            // Texts are cut to their first 40 bytes and quoted; other kinds are written as the
            // host's str(), giving for example "the value 'abc' in B7 cannot be read as int64".
            if (c.kind == Kind::Text)
                shown.assign(s.substr(0, 40));
            else
                append_text(shown, c.kind, c.kind == Kind::Float ? 0 : c.ints[i], c.kind == Kind::Float ? c.reals[i] : 0);
            failure = "the value " + (c.kind == Kind::Text ? "'" + shown + "'" : shown) + " in " +
                      cell_name(b.first_row + static_cast<std::int64_t>(i), b.first_col + static_cast<std::int64_t>(ci)) +
                      " cannot be read as " + std::string(kind_name(to));
            return false;
        }
        if (to == Kind::Float)
            reals[i] = fv;
        else
            ints[i] = iv;
    }
    // The column takes the new values and drops the storage of its old kind.
    c.kind = to;
    c.ints = std::move(ints);
    c.reals = std::move(reals);
    std::vector<std::uint8_t>().swap(c.was_int);
    std::vector<std::int64_t>().swap(c.offsets);
    std::string().swap(c.text);
    // Boolean results are packed to bits, the same layout finish leaves.
    if (to == Kind::Bool) pack_bits(c);
    return true;
}

}  // namespace corvel::frame
