#include "write/writer.hpp"

#include "base/dtype.hpp"
#include "base/formula.hpp"
#include "base/g16.hpp"
#include "base/utf8.hpp"
#include "edit/cellstore.hpp"
#include "glue/args.hpp"
#include "glue/borrow.hpp"
#include "glue/settings.hpp"
#include "glue/slots.hpp"

#include <datetime.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <unordered_set>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::writer {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kInitialCapacity = 1'052'672;  // 1 MiB + 4 KiB
constexpr std::size_t kFlushAt = 1'048'576;
constexpr std::int64_t kMaxColumn = 18278;

// ============================================================================
// Values as text
// ============================================================================

struct Classified {
    enum Kind : std::uint8_t { NoValue, Str, Num, Other };
    Kind kind = NoValue;
    std::string_view text;  // borrowed from the value, or from `num`
    char num[g16::kMaxChars];  // the text of a number
    // esc_bits(text) when the caller knows it already (a text met before),
    // or -1.
    int known_bits = -1;

    Classified() = default;
    Classified(const Classified&) = delete;  // `text` may point into the object
    Classified& operator=(const Classified&) = delete;

    void set_int(std::int64_t i) { set_num(g16::int_chars(i, num)); }
    void set_float(double x) { set_num(g16::float_chars(x, num)); }

private:
    void set_num(std::size_t n) {
        kind = Num;
        text = std::string_view(num, n);
    }
};

// The UTF-8 text of a str, or null with an exception set: read from the
// object itself when it is compact ASCII (its characters are its UTF-8
// bytes), as nearly every cell's text and data type is.
inline const char* utf8_of(PyObject* s, Py_ssize_t& n) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        n = PyUnicode_GET_LENGTH(s);
        return static_cast<const char*>(PyUnicode_DATA(s));
    }
    return PyUnicode_AsUTF8AndSize(s, &n);
}

// The value of an int (exact or a subclass), as PyLong_AsLongLongAndOverflow
// gives it, read from the object when it has a single digit.
inline long long int_of(PyObject* v, int& overflow) {
    auto* l = reinterpret_cast<PyLongObject*>(v);
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(l)) {
        overflow = 0;
        return static_cast<long long>(PyUnstable_Long_CompactValue(l));
    }
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size >= -1 && size <= 1) {
        overflow = 0;
        return size ? size * static_cast<long long>(l->ob_digit[0]) : 0;
    }
#endif
    return PyLong_AsLongLongAndOverflow(v, &overflow);
}

// The shape of a value the writer can reproduce; -1 with an exception set.
int classify(PyObject* v, Classified& out) {
    if (v == Py_None) {
        out.kind = Classified::NoValue;
    } else if (PyUnicode_CheckExact(v)) {
        Py_ssize_t n;
        const char* s = utf8_of(v, n);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();  // lone surrogates: the host decides
            out.kind = Classified::Other;
            return 0;
        }
        out.kind = Classified::Str;
        out.text = std::string_view(s, static_cast<std::size_t>(n));
    } else if (PyBool_Check(v)) {
        out.kind = Classified::Num;
        out.text = v == Py_True ? "1" : "0";
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long i = int_of(v, overflow);
        if (i == -1 && PyErr_Occurred()) return -1;
        if (overflow) {
            out.kind = Classified::Other;
            return 0;
        }
        out.set_int(i);
    } else if (PyFloat_CheckExact(v)) {
        const double x = PyFloat_AS_DOUBLE(v);
        // NaN and infinities have no number form: the host applies the
        // workbook's rule for them (refuse, an error value, an empty cell).
        if (!std::isfinite(x))
            out.kind = Classified::Other;
        else
            out.set_float(x);
    } else {
        out.kind = Classified::Other;
    }
    return 0;
}

// What each byte asks of the escapes: bits for text and attribute values in
// both serialiser modes, control characters (written as _xHHHH_) and '_'
// (which may start a literal _xHHHH_).
enum : std::uint8_t {
    kTextEsc = 1, kTextEscLxml = 2, kAttrEsc = 4, kAttrEscLxml = 8, kCtrl = 16, kUnder = 32
};
constexpr std::array<std::uint8_t, 256> kEscBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 32; ++c) t[c] = kAttrEsc | (c == 9 || c == 10 || c == 13 ? 0 : kCtrl);
    for (int c : {'&', '<', '>'}) t[c] |= kTextEsc | kAttrEsc;
    t['"'] |= kAttrEsc;
    // A carriage return is written as a reference in both modes: XML readers
    // read a literal one as a line feed.
    t['\r'] |= kTextEsc;
    t['_'] |= kUnder;
    for (int c = 0x80; c < 256; ++c) t[c] = kTextEscLxml | kAttrEscLxml;
    return t;
}();

// Whether a data type is the one-letter type `c`: two comparisons, where a
// string comparison would call memcmp.
bool is_type(std::string_view dt, char c) { return dt.size() == 1 && dt[0] == c; }

// The t attribute a cell of data type `dt` is written with: none for a
// formula, "inlineStr" for text (always written inline), else the type.
// A date written as its serial number is then given "n".
std::optional<std::string_view> t_attribute(std::string_view dt) {
    if (is_type(dt, 'f')) return std::nullopt;
    return is_type(dt, 's') ? "inlineStr"sv : dt;
}

// The si of a shared formula's kept <f> attributes (the text of si="...").
std::string_view group_of(std::string_view form) {
    const std::size_t at = form.find(" si=\"");
    if (at == std::string_view::npos) return {};
    const std::string_view rest = form.substr(at + 5);
    return rest.substr(0, rest.find('"'));
}

// Copies n bytes.  The pieces of a cell's markup are mostly a few bytes
// long: up to sixteen they are copied as two overlapping fixed-size moves,
// which the compiler inlines, instead of through a call to memcpy.
inline void copy_short(char* d, const char* s, std::size_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(d, s, n);
            return;
        }
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// The union of the bytes' bits.
std::uint8_t esc_bits(std::string_view s) {
    std::uint8_t seen = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them has a bit: as signed
    // bytes, control characters and non-ASCII bytes are those below 0x20.
    const __m128i low = _mm_set1_epi8(0x20), amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'),
                  gt = _mm_set1_epi8('>'), quote = _mm_set1_epi8('"'), under = _mm_set1_epi8('_');
    auto any_hit = [&](__m128i v) {
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(v, low), _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt))),
            _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, under))));
        return _mm_movemask_epi8(hit) != 0;
    };
    for (; i + 16 <= s.size(); i += 16)
        if (any_hit(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)))) break;
    if (i < s.size() && s.size() - i < 16) {
        // The last few bytes, copied over plain ones so that sixteen can be
        // tested at once (most texts are shorter than sixteen bytes).
        alignas(16) char tail[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tail), _mm_set1_epi8('a'));
        copy_short(tail, s.data() + i, s.size() - i);
        if (!any_hit(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)))) return seen;
    }
#endif
    for (; i < s.size(); ++i) seen |= kEscBytes[static_cast<unsigned char>(s[i])];
    return seen;
}

// Whether every byte is ASCII: eight at a time, four words to a test.
bool all_ascii(const char* p, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & kHigh) return false;
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & kHigh) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) & 0x80) return false;
    return true;
}

// SpreadsheetML text carries what XML cannot as _xHHHH_, so a literal
// _xHHHH_ must have its underscore escaped (_x005F_) to read back as itself.
bool is_x_escape(std::string_view s, std::size_t i) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    return i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && hex(s[i + 2]) && hex(s[i + 3]) && hex(s[i + 4]) &&
           hex(s[i + 5]) && s[i + 6] == '_';
}

bool needs_x_escape(std::string_view s, std::uint8_t bits) {
    if (bits & kCtrl) return true;
    if (!(bits & kUnder)) return false;
    for (std::size_t i = s.find("_x"); i != std::string_view::npos; i = s.find("_x", i + 1))
        if (is_x_escape(s, i)) return true;
    return false;
}

std::string x_escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 && c != 9 && c != 10 && c != 13) {
            out += "_x00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += '_';
        } else if (c == '_' && is_x_escape(s, i)) {
            out += "_x005F_";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The writer's output buffer: appends are inline (a capacity test and a
// copy the compiler sizes), which matters at a dozen appends per cell.
class OutBuf {
public:
    OutBuf() : data_(static_cast<char*>(std::malloc(kInitial))), cap_(kInitial) {
        if (!data_) throw std::bad_alloc();
    }
    ~OutBuf() { std::free(data_); }
    OutBuf(const OutBuf&) = delete;
    OutBuf& operator=(const OutBuf&) = delete;

    void append(const char* p, std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        std::memcpy(data_ + len_, p, n);
        len_ += n;
    }
    void push_back(char c) {
        if (len_ == cap_) grow(1);
        data_[len_++] = c;
    }
    OutBuf& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    OutBuf& operator+=(char c) {
        push_back(c);
        return *this;
    }
    void reserve(std::size_t n) {
        if (n > cap_) grow(n - len_);
    }
    // Room for at least n more bytes, written from the pointer returned;
    // commit(end) then takes the bytes up to `end`.
    char* claim(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return data_ + len_;
    }
    void commit(const char* end) noexcept { len_ = static_cast<std::size_t>(end - data_); }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    void clear() noexcept { len_ = 0; }
    // Drops what was appended after the buffer held n bytes.
    void truncate(std::size_t n) noexcept {
        if (n < len_) len_ = n;
    }

private:
    static constexpr std::size_t kInitial = std::size_t{1} << 16;
    void grow(std::size_t n) {
        const std::size_t want = std::max(cap_ * 2, len_ + n);
        auto* d = static_cast<char*>(std::realloc(data_, want));
        if (!d) throw std::bad_alloc();
        data_ = d;
        cap_ = want;
    }
    char* data_;
    std::size_t len_ = 0;
    std::size_t cap_;
};

// The letters of a column (1 to 18278), right-aligned in `out`; their count.
int column_letters(std::uint64_t col, char (&out)[3]) {
    int k = 3;
    while (col > 0 && k > 0) {
        --col;
        out[--k] = static_cast<char>('A' + col % 26);
        col /= 26;
    }
    return 3 - k;
}

// The date parts of an exact datetime.date or naive datetime.datetime;
// false for anything else (the host's date_value decides those).
bool naive_date_parts(PyObject* v, dates::DateParts& out) {
    if (PyDateTime_CheckExact(v)) {
        if (reinterpret_cast<PyDateTime_DateTime*>(v)->hastzinfo) return false;
        out.hour = static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(v));
        out.minute = static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(v));
        out.second = static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(v));
        out.microsecond = static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(v));
    } else if (!PyDate_CheckExact(v)) {
        return false;
    }
    out.tag = dates::DateParts::kDateTime;
    out.year = PyDateTime_GET_YEAR(v);
    out.month = static_cast<std::uint8_t>(PyDateTime_GET_MONTH(v));
    out.day = static_cast<std::uint8_t>(PyDateTime_GET_DAY(v));
    return true;
}

double serial_of(const dates::DateParts& p, const dates::Epoch& e);

// ============================================================================
// The writer
// ============================================================================

struct StyleKey {
    std::array<std::int32_t, 9> v;
    bool operator==(const StyleKey&) const = default;
};
struct StyleKeyHash {
    std::size_t operator()(const StyleKey& k) const noexcept {
        std::uint64_t h = 0;
        for (std::int32_t x : k.v) h = (h ^ static_cast<std::uint32_t>(x)) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    }
};

struct Writer {
    OutBuf buf;
    std::optional<dates::Epoch> epoch;
    Ref ws, write;
    Ref n_value, n_style, n_data_type, n_row, n_column, n_stored, n_row_dimensions;
    // The cell attributes above, in this order, read from the slots of the
    // cell class where it keeps them there.
    enum { kValue, kStyle, kDataType, kRow, kColumn, kStored };
    std::unique_ptr<AttrCache> attrs;
    Ref cell_styles;
    std::unordered_map<StyleKey, Ref, StyleKeyHash> style_cache;
    Ref style_array, write_cell, date_value, date_value_raw;
    bool lxml = false;
    bool iso_dates = false;
    long borrow = 0;  // see borrow.hpp
    // The text of the stored formula being written (write_store).
    std::string formula_text;
    // The style id last written by write_one and its text.
    Ref last_style_id;
    std::string last_style_text;
    bool last_style_plain = true;  // the text needs no escaping in an attribute
    // The decimal text of the row last written, reused by its cells.
    std::int64_t text_row = -1;
    std::string row_text = "-1";
    // The row layout of set_layout: per column, the exact type a value must
    // have and the cell whose style, data type and column it takes (None for
    // a column whose values are None).
    std::vector<Ref> layout_types, layout_cells;
    bool layout_texts_as_text = false;
    // While write_values writes a cell: the value, row and data type it
    // stands for (the cell's own attributes are set only when a host helper
    // is to read them).
    PyObject* pending_value = nullptr;
    long long pending_row = 0;
    std::string_view pending_dt;

    int traverse(visitproc visit, void* arg) const {
        for (const Ref* r : {&ws, &write, &cell_styles, &style_array, &write_cell, &date_value, &date_value_raw,
                             &last_style_id})
            Py_VISIT(r->get());
        for (const Ref& r : layout_types) Py_VISIT(r.get());
        for (const Ref& r : layout_cells) Py_VISIT(r.get());
        for (const auto& kv : style_cache) Py_VISIT(kv.second.get());
        if (attrs) return attrs->traverse(visit, arg);
        return 0;
    }

    // ---- output ------------------------------------------------------------------

    int flush_buf();

    int end_row() {
        buf += "</row>"sv;
        return buf.size() >= kFlushAt ? flush_buf() : 0;
    }

    void esc_attr(std::string_view s);

    void esc_text(std::string_view s) { esc_text(s, esc_bits(s)); }

    // `bits` is esc_bits(s).
    void esc_text(std::string_view s, std::uint8_t bits);

    // ---- rows and cells ------------------------------------------------------------

    // `markup`: attributes written as they are after r when `dims` is null.
    int write_row_start(std::string_view row_text, PyObject* dims, std::string_view markup = {});
    // The row-attribute runs of the store being written (write_store).
    sheet::RowRuns row_runs;

    // ---- one cell's tag --------------------------------------------------------------

    // Markup: an inline text's <is> element copied as it was read.
    enum Shape { Value, Empty, Formula, Inline, Markup };

    // What a cell's tag is made of: the coordinate's letters (with the row's
    // text in `row_text`), the attributes, the shape and the text inside.
    struct CellParts {
        char col[3];
        int col_len = 0;
        const std::string_view* style = nullptr;
        const std::string_view* t = nullptr;
        Shape shape = Empty;
        std::string_view body;
        std::uint8_t body_bits = 0;  // esc_bits(body)
        bool preserve = false;       // an inline text that needs xml:space="preserve"
        std::string_view result;     // a formula's stored result, when it has one
        bool has_result = false;
        std::string_view f_attrs;    // a shared formula's <f> attributes (markup), when kept
        bool f_member = false;       // ... of a cell that is not its group's first
    };

    // The <f> attributes the next formula emitted is written with, in its
    // shared form (set and cleared around emit, as pending_result), and the
    // groups (si) whose first cell is unchanged: only their cells keep the
    // shared form (write_store).
    std::optional<std::string_view> pending_shared;
    std::unordered_set<std::string> intact_groups;

    // The stored result the next formula emitted is written with: the
    // cell's t, a NUL and the <v> text, as loaded.  Set just before emit
    // (nothing runs Python code in between) and cleared after it.
    std::optional<std::string_view> pending_result;
    // The cell object's stored result (see pending_result), or nothing.
    int cell_result(PyObject* cell, Ref& kept);

    // Sinks for cell_markup: lit() takes markup, attr() attribute values and
    // text() element text.  RawSink copies into claimed space (everything
    // known to need no escaping); EscapingSink appends with the escapes.
    struct RawSink {
        char* p;
        void lit(std::string_view s) {
            copy_short(p, s.data(), s.size());
            p += s.size();
        }
        void attr(std::string_view s) { lit(s); }
        void text(std::string_view s, std::uint8_t) { lit(s); }
    };
    struct EscapingSink {
        Writer& w;
        void lit(std::string_view s) { w.buf += s; }
        void attr(std::string_view s) { w.esc_attr(s); }
        void text(std::string_view s, std::uint8_t bits) { w.esc_text(s, bits); }
    };

    template <class Sink>
    void cell_markup(Sink& out, const CellParts& c);

    // 1 written, 0 nothing written (the caller falls back), -1 error.
    // `attrs_plain`: the caller knows that `t` and `style` need no escaping.
    int emit(std::int64_t row, std::uint64_t column, std::string_view dtype, const std::string_view* t,
             const Classified& value, const std::string_view* style, bool attrs_plain = false);
    // A date cell written with the ISO 8601 text it was read with (`stored`:
    // "d", a NUL and the text); 0 when `stored` is not that.
    int emit_date_text(std::int64_t row, std::uint64_t column, std::string_view stored, const std::string_view* style);
    // A text cell written with the <is> markup it was read with (`stored`:
    // "is", a NUL and the markup); 0 when `stored` is not that.
    int emit_inline_form(std::int64_t row, std::uint64_t column, std::string_view stored,
                         const std::string_view* style);
    // A text cell written as its index into the shared-string table.
    int emit_shared(std::int64_t row, std::uint64_t column, long long index, const std::string_view* style);

    // Whether a style array marks the cell as styled; -1 with an exception set.
    int has_style(PyObject* style);

    // The style id object of a style array (new reference), or null.
    PyObject* style_id(PyObject* style);

    int push_fallback(PyObject* cell, bool styled);
    // Gives the cell write_values is writing the value, row and data type it
    // stands for, before a host helper reads them.
    int sync_pending(PyObject* cell);

    int write_one(PyObject* cell);
    // The cells of a row of values (a list or tuple) laid out as set_layout
    // said, each value's type checked by the caller; -1 error.
    int write_values(PyObject* values, long long row);

    int write_cells(PyObject* cells);

    int write_store(const ModuleState& ms, PyObject* store_obj, PyObject* row_dims);
    int write_dict(PyObject* cells, PyObject* row_dims, bool& done);
    int write_fallback(PyObject* rows_fallback, PyObject* row_dims);

    // Writes every row that holds cells or has attributes, in order, each
    // with its attributes from `row_dims` (whose row numbers, sorted, are
    // `dim_rows`): `next_cells(r)` gives the next row holding cells (false
    // when none is left), `gather(r, any)` takes that row's cells
    // (`any`: one is left to write) and `write_gathered(r)` writes them.
    template <class NextCells, class Gather, class WriteGathered>
    int merge_rows(PyObject* row_dims, const std::vector<std::int64_t>& dim_rows, NextCells next_cells,
                   Gather gather, WriteGathered write_gathered);

    // ---- the cell store ------------------------------------------------------------
    struct StoreWrite;
    int store_cell(StoreWrite& sw, std::uint64_t key, const store::Loc& loc);
    // The written form of a style id of the store, worked out once per id;
    // null with an exception set.
    struct StyleEntry;
    const StyleEntry* store_style(StoreWrite& sw, std::int32_t style);
    // A date cell: its serial, or the host's date_value_raw of its value.
    int store_date(StoreWrite& sw, const store::Entry& e, const store::Loc& loc, std::int64_t row,
                   std::uint64_t col, std::string_view dt, const std::string_view* style, bool attrs_plain,
                   PyObject* kept_value);
    // The value of any other cell, classified; `pyval` keeps a borrowed
    // text alive.  -1 with an exception set.
    int store_value(StoreWrite& sw, const store::Entry& e, const store::Loc& loc, std::int64_t row,
                    std::uint64_t col, PyObject* kept_value, Classified& cls, Ref& pyval);
};

int Writer::flush_buf() {
    if (buf.empty()) return 0;
    const auto n = static_cast<Py_ssize_t>(buf.size());
    Ref piece;
    if (lxml) {
        piece = Ref::steal(PyBytes_FromStringAndSize(buf.data(), n));
    } else if (all_ascii(buf.data(), buf.size())) {
        // Mostly so: a copy into an ASCII str, where decoding would check
        // and copy byte by byte.
        piece = Ref::steal(PyUnicode_New(n, 127));
        if (piece) std::memcpy(PyUnicode_DATA(piece.get()), buf.data(), buf.size());
    } else {
        piece = Ref::steal(PyUnicode_DecodeUTF8(buf.data(), n, nullptr));
    }
    if (!piece) return -1;
    Ref res = Ref::steal(PyObject_CallOneArg(write.get(), piece.get()));
    if (!res) return -1;
    buf.clear();
    return 0;
}

void Writer::esc_attr(std::string_view s) {
    if (!(esc_bits(s) & (lxml ? kAttrEsc | kAttrEscLxml : kAttrEsc))) {
        buf += s;
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        const std::uint8_t c = *p;
        switch (c) {
            case '\t': buf += lxml ? "&#9;"sv : "&#09;"sv; ++p; continue;
            case '\n': buf += "&#10;"sv; ++p; continue;
            case '\r': buf += "&#13;"sv; ++p; continue;
            case '"': buf += "&quot;"sv; ++p; continue;
            case '&': buf += "&amp;"sv; ++p; continue;
            case '<': buf += "&lt;"sv; ++p; continue;
            case '>': buf += "&gt;"sv; ++p; continue;
            default: break;
        }
        if (c < 0x80 || !lxml) {
            buf.push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        std::uint32_t cp;
        p += utf8::decode_one(p, cp);
        buf += "&#"sv;
        buf += std::to_string(cp);
        buf += ';';
    }
}

void Writer::esc_text(std::string_view s, std::uint8_t bits) {
    if (!(bits & (lxml ? kTextEsc | kTextEscLxml : kTextEsc))) {
        buf += s;
        return;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        const std::uint8_t c = *p;
        if (c == '&') buf += "&amp;"sv;
        else if (c == '<') buf += "&lt;"sv;
        else if (c == '>') buf += "&gt;"sv;
        else if (c == '\r') buf += "&#13;"sv;
        else if (c >= 0x80 && lxml) {
            std::uint32_t cp;
            p += utf8::decode_one(p, cp);
            buf += "&#"sv;
            buf += std::to_string(cp);
            buf += ';';
            continue;
        } else {
            buf.push_back(static_cast<char>(c));
        }
        ++p;
    }
}

int Writer::write_row_start(std::string_view row_text, PyObject* dims, std::string_view markup) {
    buf += "<row"sv;
    if (!dims) {
        buf += " r=\""sv;
        esc_attr(row_text);
        buf += '"';
        if (!markup.empty()) buf += markup;
        buf += '>';
        return 0;
    }
    Ref d = Ref::steal(PyDict_New());
    Ref r = d ? Ref::steal(PyUnicode_FromStringAndSize(row_text.data(), static_cast<Py_ssize_t>(row_text.size())))
              : Ref();
    if (!r || PyDict_SetItemString(d.get(), "r", r.get()) < 0) return -1;
    Ref upd = Ref::steal(PyObject_CallMethod(d.get(), "update", "O", dims));
    if (!upd) return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d.get(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k) || !PyUnicode_Check(v)) {
            PyErr_Format(PyExc_TypeError, "row attributes must be str, not %.200s",
                         Py_TYPE(PyUnicode_Check(k) ? v : k)->tp_name);
            return -1;
        }
        Py_ssize_t kn, vn;
        const char* ks = PyUnicode_AsUTF8AndSize(k, &kn);
        if (!ks) return -1;
        const char* vs = PyUnicode_AsUTF8AndSize(v, &vn);
        if (!vs) return -1;
        buf += ' ';
        esc_attr(std::string_view(ks, static_cast<std::size_t>(kn)));
        buf += "=\""sv;
        esc_attr(std::string_view(vs, static_cast<std::size_t>(vn)));
        buf += '"';
    }
    buf += '>';
    return 0;
}

template <class Sink>
void Writer::cell_markup(Sink& out, const CellParts& c) {
    out.lit("<c r=\""sv);
    out.lit(std::string_view(c.col + 3 - c.col_len, static_cast<std::size_t>(c.col_len)));
    out.lit(row_text);
    out.lit("\""sv);
    if (c.style) {
        out.lit(" s=\""sv);
        out.attr(*c.style);
        out.lit("\""sv);
    }
    if (c.t) {
        out.lit(" t=\""sv);
        out.attr(*c.t);
        out.lit("\""sv);
    }
    const std::string_view empty_v = lxml ? "<v></v>"sv : "<v />"sv;
    switch (c.shape) {
        case Value:
            out.lit(">"sv);
            if (c.body.empty()) {
                out.lit(empty_v);
            } else {
                out.lit("<v>"sv);
                out.text(c.body, c.body_bits);
                out.lit("</v>"sv);
            }
            out.lit("</c>"sv);
            break;
        case Empty: out.lit(lxml ? "></c>"sv : " />"sv); break;
        case Markup:
            out.lit(">"sv);
            out.lit(c.body);
            out.lit("</c>"sv);
            break;
        case Formula:
            out.lit(">"sv);
            if (!c.f_attrs.empty()) {
                out.lit("<f "sv);
                out.lit(c.f_attrs);
                if (c.f_member) {
                    out.lit("/>"sv);
                } else {
                    out.lit(">"sv);
                    out.text(c.body, c.body_bits);
                    out.lit("</f>"sv);
                }
            } else if (!lxml && c.body.empty()) {
                out.lit("<f />"sv);
            } else {
                out.lit("<f>"sv);
                out.text(c.body, c.body_bits);
                out.lit("</f>"sv);
            }
            if (c.has_result) {
                // Spaces at either end of a text result are kept as the file
                // kept them: readers drop them otherwise.
                auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
                const bool keep = !c.result.empty() && (space(c.result.front()) || space(c.result.back()));
                out.lit(keep ? "<v xml:space=\"preserve\">"sv : "<v>"sv);
                out.text(c.result, esc_bits(c.result));
                out.lit("</v>"sv);
            } else {
                out.lit(empty_v);
            }
            out.lit("</c>"sv);
            break;
        case Inline:
            if (c.body.empty()) {
                // An empty text is still a text: the cell reads back as ''.
                out.lit(lxml ? "><is><t></t></is></c>"sv : "><is><t /></is></c>"sv);
                break;
            }
            out.lit("><is><t"sv);
            if (c.preserve) out.lit(" xml:space=\"preserve\""sv);
            out.lit(">"sv);
            out.text(c.body, c.body_bits);
            out.lit("</t></is></c>"sv);
            break;
    }
}

int Writer::emit(std::int64_t row, std::uint64_t column, std::string_view dtype, const std::string_view* t,
         const Classified& value, const std::string_view* style, bool attrs_plain) {
    Shape shape;
    const bool f_or_s = is_type(dtype, 'f') || is_type(dtype, 's');
    // esc_bits of a formula's or a value's text: it tells whether the
    // text has a control character, and what its body needs escaped.
    std::uint8_t text_bits = 0;
    switch (value.kind) {
        case Classified::Str:
            if (f_or_s) {
                shape = is_type(dtype, 'f') ? Formula : Inline;
                if (shape == Formula && ((text_bits = esc_bits(value.text)) & kCtrl)) return 0;
            } else if (value.text.empty()) {
                shape = Empty;
            } else {
                if ((text_bits = esc_bits(value.text)) & kCtrl) return 0;
                shape = Value;
            }
            break;
        case Classified::Num:
            if (f_or_s) return 0;
            shape = Value;
            break;
        case Classified::NoValue: shape = Empty; break;
        default: return 0;
    }
    if (row != text_row) {
        text_row = row;
        row_text = std::to_string(row);
    }
    CellParts parts;
    parts.col_len = column_letters(column, parts.col);
    parts.shape = shape;
    parts.style = style;
    // A number is a cell's default type: no t for it.
    parts.t = t && *t == "n"sv ? nullptr : t;
    std::string escaped;  // an inline text with _xHHHH_ escapes
    switch (shape) {
        case Value:
            parts.body = value.text;
            // Numbers are written by this module: never anything to escape.
            parts.body_bits = text_bits;
            break;
        case Empty: break;
        case Formula:
            if (!value.text.empty()) {
                // The formula without its first character (the "="), in
                // characters, not bytes.
                const auto lead = static_cast<unsigned char>(value.text[0]);
                const std::size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
                parts.body = value.text.substr(std::min(first, value.text.size()));
                // A plain first character adds no bits to the body's.
                parts.body_bits = kEscBytes[lead] == 0 ? text_bits : esc_bits(parts.body);
            } else {
                parts.shape = Empty;
            }
            break;
        case Inline: {
            if (value.text.empty()) break;  // written as an empty text
            std::string_view text = value.text;
            std::uint8_t bits = value.known_bits >= 0 ? static_cast<std::uint8_t>(value.known_bits) : esc_bits(text);
            if (needs_x_escape(text, bits)) {
                escaped = x_escape(text);
                text = escaped;
                bits = esc_bits(text);
            }
            // Text that starts and ends with a printable ASCII character
            // other than a space strips to itself.
            auto plain_end = [](char ch) { return ch > ' ' && static_cast<unsigned char>(ch) < 0x7F; };
            if (!plain_end(text.front()) || !plain_end(text.back())) {
                const std::string_view stripped = formula::py_strip(text);
                parts.preserve = stripped.size() != text.size() && (lxml || !stripped.empty());
            }
            parts.body = text;
            parts.body_bits = bits;
            break;
        }
    }
    std::string_view result_t;
    if (parts.shape == Formula && pending_result && pending_result->find('\0') != std::string_view::npos) {
        const std::size_t nul = pending_result->find('\0');
        result_t = pending_result->substr(0, nul);
        parts.result = pending_result->substr(nul + 1);
        parts.has_result = true;
        if (result_t != "n"sv) parts.t = &result_t;
        attrs_plain = false;
    }
    if (parts.shape == Formula && pending_shared) {
        parts.f_attrs = *pending_shared;
        parts.f_member = pending_shared->find(" ref=\"") == std::string_view::npos;
    }
    const std::uint8_t text_esc = lxml ? kTextEsc | kTextEscLxml : kTextEsc;
    const std::uint8_t attr_esc = lxml ? kAttrEsc | kAttrEscLxml : kAttrEsc;
    if (parts.has_result) parts.body_bits |= esc_bits(parts.result);
    const bool plain = !(parts.body_bits & text_esc) &&
                       (attrs_plain || ((!style || !(esc_bits(*style) & attr_esc)) &&
                                        (!parts.t || !(esc_bits(*parts.t) & attr_esc))));
    if (plain) {
        // Nothing to escape: the tag is copied into space claimed at once.
        const std::size_t most = 120 + row_text.size() + (style ? style->size() : 0) +
                                 (parts.t ? parts.t->size() : 0) + parts.body.size() + parts.result.size() +
                                 parts.f_attrs.size();
        RawSink out{buf.claim(most)};
        cell_markup(out, parts);
        buf.commit(out.p);
    } else {
        EscapingSink out{*this};
        cell_markup(out, parts);
    }
    return 1;
}

int Writer::cell_result(PyObject* cell, Ref& kept) {
    Ref stored = attrs->get(cell, kStored);
    if (!stored) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyBytes_CheckExact(stored.get())) return 0;
    // Only what a load keeps: a type, a NUL, then text XML can carry.
    const std::string_view raw(PyBytes_AS_STRING(stored.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(stored.get())));
    const std::size_t nul = raw.find('\0');
    if (nul == std::string_view::npos || nul == 0) return 0;
    const std::string_view text = raw.substr(nul + 1);
    utf8::Shape shape;
    if (utf8::check(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), shape) != 0 ||
        ((esc_bits(text) | esc_bits(raw.substr(0, nul))) & kCtrl) || text.find('\0') != std::string_view::npos)
        return 0;
    kept = std::move(stored);
    return 0;
}

int Writer::emit_date_text(std::int64_t row, std::uint64_t column, std::string_view stored,
                           const std::string_view* style) {
    const std::size_t nul = stored.find('\0');
    if (nul == std::string_view::npos || stored.substr(0, nul) != "d"sv) return 0;
    Classified cls;
    cls.kind = Classified::Str;
    cls.text = stored.substr(nul + 1);
    const std::string_view td = "d";
    return emit(row, column, "d", &td, cls, style, false);
}

int Writer::emit_inline_form(std::int64_t row, std::uint64_t column, std::string_view stored,
                             const std::string_view* style) {
    if (!stored.starts_with("is\0"sv)) return 0;
    // ElementTree writes an empty element as "<b />": the host writes such
    // markup, so that both routes give the same bytes.
    if (!lxml && stored.find("/>"sv) != std::string_view::npos) return 0;
    if (row != text_row) {
        text_row = row;
        row_text = std::to_string(row);
    }
    CellParts parts;
    parts.col_len = column_letters(column, parts.col);
    parts.shape = Markup;
    parts.style = style;
    const std::string_view t = "inlineStr";
    parts.t = &t;
    parts.body = stored.substr(3);
    const std::uint8_t attr_esc = lxml ? kAttrEsc | kAttrEscLxml : kAttrEsc;
    if (!style || !(esc_bits(*style) & attr_esc)) {
        const std::size_t most = 96 + row_text.size() + (style ? style->size() : 0) + parts.body.size();
        RawSink out{buf.claim(most)};
        cell_markup(out, parts);
        buf.commit(out.p);
    } else {
        EscapingSink out{*this};
        cell_markup(out, parts);
    }
    return 1;
}

int Writer::emit_shared(std::int64_t row, std::uint64_t column, long long index, const std::string_view* style) {
    Classified cls;
    cls.set_int(index);
    const std::string_view ts = "s";
    return emit(row, column, "n", &ts, cls, style, false);
}

int Writer::has_style(PyObject* style) {
    if (style == Py_None) return 0;
    if (reinterpret_cast<PyObject*>(Py_TYPE(style)) == style_array.get()) {
        Py_buffer view;
        if (PyObject_GetBuffer(style, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            int result = -2;
            if (view.itemsize == 4 && view.format && std::strcmp(view.format, "i") == 0) {
                result = 0;
                const auto* p = static_cast<const std::int32_t*>(view.buf);
                for (Py_ssize_t i = 0; i < view.len / 4; ++i)
                    if (p[i]) result = 1;
            }
            PyBuffer_Release(&view);
            if (result != -2) return result;
        } else {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
            PyErr_Clear();
        }
    }
    Ref it = Ref::steal(PyObject_GetIter(style));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        int t = PyObject_IsTrue(item.get());
        if (t != 0) return t;
    }
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* Writer::style_id(PyObject* style) {
    StyleKey key;
    bool cacheable = false;
    if (reinterpret_cast<PyObject*>(Py_TYPE(style)) == style_array.get()) {
        Py_buffer view;
        if (PyObject_GetBuffer(style, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
            if (view.itemsize == 4 && view.format && std::strcmp(view.format, "i") == 0 && view.len == 36) {
                std::memcpy(key.v.data(), view.buf, 36);
                cacheable = true;
            }
            PyBuffer_Release(&view);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            PyErr_Clear();
        }
    }
    if (cacheable) {
        auto hit = style_cache.find(key);
        if (hit != style_cache.end()) return Ref::borrow(hit->second.get()).release();
    }
    Ref id = Ref::steal(PyObject_CallMethod(cell_styles.get(), "add", "O", style));
    if (!id) return nullptr;
    if (cacheable) style_cache.emplace(key, Ref::borrow(id.get()));
    return id.release();
}

int Writer::sync_pending(PyObject* cell) {
    if (!pending_value) return 0;
    Ref row = Ref::steal(PyLong_FromLongLong(pending_row));
    Ref dt = Ref::steal(PyUnicode_FromStringAndSize(pending_dt.data(), static_cast<Py_ssize_t>(pending_dt.size())));
    if (!row || !dt || PyObject_SetAttr(cell, n_value.get(), pending_value) < 0 ||
        PyObject_SetAttr(cell, n_row.get(), row.get()) < 0 || PyObject_SetAttr(cell, n_data_type.get(), dt.get()) < 0)
        return -1;
    return 0;
}

int Writer::push_fallback(PyObject* cell, bool styled) {
    if (sync_pending(cell) < 0) return -1;
    Ref res = Ref::steal(PyObject_CallFunctionObjArgs(write_cell.get(), ws.get(), cell,
                                                      styled ? Py_True : Py_False, nullptr));
    if (!res) return -1;
    if (lxml) {
        if (!PyBytes_Check(res.get())) {
            PyErr_Format(PyExc_TypeError, "write_cell must return bytes, not %.200s", Py_TYPE(res.get())->tp_name);
            return -1;
        }
        buf.append(PyBytes_AS_STRING(res.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(res.get())));
        return 0;
    }
    if (!PyUnicode_Check(res.get())) {
        PyErr_Format(PyExc_TypeError, "write_cell must return str, not %.200s", Py_TYPE(res.get())->tp_name);
        return -1;
    }
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(res.get(), &n);
    if (s) {
        buf.append(s, static_cast<std::size_t>(n));
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
    PyErr_Clear();
    // Text that is not UTF-8 goes to `write` as it is, after what is pending.
    if (flush_buf() < 0) return -1;
    Ref r2 = Ref::steal(PyObject_CallOneArg(write.get(), res.get()));
    return r2 ? 0 : -1;
}

int Writer::write_one(PyObject* cell) {
    Ref value = pending_value ? Ref::borrow(pending_value) : attrs->get(cell, kValue);
    if (!value) return -1;
    Ref style = attrs->get(cell, kStyle);
    if (!style) return -1;
    const int styled = has_style(style.get());
    if (styled < 0) return -1;
    if (value.get() == Py_None && !styled) return 0;
    Ref column = attrs->get(cell, kColumn);
    if (!column) return -1;
    Ref dtype, row;
    if (!pending_value) {
        dtype = attrs->get(cell, kDataType);
        if (!dtype) return -1;
        row = attrs->get(cell, kRow);
        if (!row) return -1;
    }
    long long r = 0, c = 0;
    bool ok = pending_value ? PyLong_CheckExact(column.get())
                            : PyLong_CheckExact(row.get()) && PyLong_CheckExact(column.get()) &&
                                  PyUnicode_Check(dtype.get());
    if (ok) {
        int o1 = 0, o2 = 0;
        r = pending_value ? pending_row : int_of(row.get(), o1);
        c = int_of(column.get(), o2);
        ok = !o1 && !o2 && c >= 1 && c <= kMaxColumn;
    }
    std::string_view dt;
    if (ok && pending_value) {
        dt = pending_dt;
    } else if (ok) {
        Py_ssize_t n;
        const char* s = utf8_of(dtype.get(), n);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            ok = false;
        } else {
            dt = std::string_view(s, static_cast<std::size_t>(n));
        }
    }
    if (!ok) return push_fallback(cell, styled != 0);
    std::string_view style_sv;
    if (styled) {
        Ref id = Ref::steal(style_id(style.get()));
        if (!id) return -1;
        // Consecutive cells usually share a style id: its text is kept.
        if (id.get() != last_style_id.get()) {
            Ref text = Ref::steal(PyObject_Str(id.get()));
            if (!text) return -1;
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
            if (!s) return -1;
            last_style_text.assign(s, static_cast<std::size_t>(n));
            last_style_plain = !(esc_bits(last_style_text) & (lxml ? kAttrEsc | kAttrEscLxml : kAttrEsc));
            last_style_id = std::move(id);
        }
        style_sv = last_style_text;
    }
    std::optional<std::string_view> t = t_attribute(dt);
    if (is_type(dt, 's') && PyUnicode_Check(value.get())) {
        // A text read from the shared-string table and not set since keeps
        // its index: the table's item keeps its runs and phonetic text.
        Ref stored = attrs->get(cell, kStored);
        if (!stored) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
        } else if (PyBytes_CheckExact(stored.get()) && PyBytes_GET_SIZE(stored.get()) > 3 &&
                   std::memcmp(PyBytes_AS_STRING(stored.get()), "is\0", 3) == 0) {
            // An inline text with runs: the host checks and writes its markup.
            return push_fallback(cell, styled != 0);
        } else if (PyLong_CheckExact(stored.get())) {
            // An index a shared-string table can have, or none.
            int overflow = 0;
            const long long idx = PyLong_AsLongLongAndOverflow(stored.get(), &overflow);
            if (idx == -1 && PyErr_Occurred()) return -1;
            if (!overflow && idx >= 0 && idx <= 0x7FFFFFFF)
                return emit_shared(r, static_cast<std::uint64_t>(c), idx, styled ? &style_sv : nullptr);
        }
    }
    if (is_type(dt, 'd') && value.get() != Py_None) {
        Ref stored;
        if (cell_result(cell, stored) < 0) return -1;
        if (stored) {
            const int rc = emit_date_text(r, static_cast<std::uint64_t>(c),
                                          std::string_view(PyBytes_AS_STRING(stored.get()),
                                                           static_cast<std::size_t>(PyBytes_GET_SIZE(stored.get()))),
                                          styled ? &style_sv : nullptr);
            if (rc != 0) return rc < 0 ? -1 : 0;
        }
    }
    Ref shown = Ref::borrow(value.get());
    Classified cls;
    dates::DateParts parts;
    if (is_type(dt, 'd') && epoch && !iso_dates && naive_date_parts(value.get(), parts)) {
        // The serial of a plain date or naive datetime, as the host's
        // date_value computes it, without the call.
        cls.set_float(serial_of(parts, *epoch));
        t = "n";
    } else if (is_type(dt, 'd')) {
        if (sync_pending(cell) < 0) return -1;
        Ref pair = Ref::steal(PyObject_CallFunctionObjArgs(date_value.get(), ws.get(), cell, nullptr));
        if (!pair) return -1;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "date_value must return a (value, bool) pair");
            return -1;
        }
        const int iso = PyObject_IsTrue(PyTuple_GET_ITEM(pair.get(), 1));
        if (iso < 0) return -1;
        if (!iso) t = "n";
        shown = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    }
    if (cls.kind == Classified::NoValue && classify(shown.get(), cls) < 0) return -1;
    if (cls.kind == Classified::Other) return push_fallback(cell, styled != 0);
    // A one-letter data type that needs no escaping makes a t attribute
    // that needs none either (itself, "inlineStr", "n" or "d").
    const bool attrs_plain = dt.size() == 1 && kEscBytes[static_cast<unsigned char>(dt[0])] == 0 &&
                             (!styled || last_style_plain);
    Ref result;
    if (is_type(dt, 'f') && cls.kind == Classified::Str && cell_result(cell, result) < 0) return -1;
    if (result) pending_result = std::string_view(PyBytes_AS_STRING(result.get()),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(result.get())));
    const int rc = emit(r, static_cast<std::uint64_t>(c), dt, t ? &*t : nullptr, cls,
                        styled ? &style_sv : nullptr, attrs_plain);
    pending_result.reset();
    if (rc < 0) return -1;
    if (rc == 0) return push_fallback(cell, styled != 0);
    return 0;
}

int Writer::write_values(PyObject* values, long long row) {
    // The caller has checked the values against the layout's types.
    const std::size_t n = layout_types.size();
    PyObject** items = PySequence_Fast_ITEMS(values);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* cell = layout_cells[i].get();
        if (cell == Py_None) continue;
        std::string_view dt = "n";
        PyObject* v = items[i];
        if (PyUnicode_CheckExact(v)) {
            // ">" > text > "=": a text of two characters or more that starts
            // with "=" is a formula, unless the sheet keeps such texts as texts.
            Py_ssize_t len = PyUnicode_GET_LENGTH(v);
            dt = !layout_texts_as_text && len > 1 && PyUnicode_READ_CHAR(v, 0) == '=' ? "f" : "s";
        } else if (PyBool_Check(v)) {
            dt = "b";
        } else if (!PyLong_CheckExact(v) && !PyFloat_CheckExact(v)) {
            dt = "d";
        }
        pending_value = v;
        pending_row = row;
        pending_dt = dt;
        const int rc = write_one(cell);
        pending_value = nullptr;
        if (rc < 0) return -1;
    }
    return 1;
}

int Writer::write_cells(PyObject* cells) {
    Ref it = Ref::steal(PyObject_GetIter(cells));
    if (!it) return -1;
    while (Ref cell = Ref::steal(PyIter_Next(it.get())))
        if (write_one(cell.get()) < 0) return -1;
    return PyErr_Occurred() ? -1 : 0;
}

// The row numbers of `row_dims`, sorted; `odd` when a key is not an int
// that fits.  -1 with an exception set.
int dim_row_numbers(PyObject* row_dims, std::vector<std::int64_t>& out, bool& odd) {
    odd = false;
    Ref keys = Ref::steal(PyObject_CallMethod(row_dims, "keys", nullptr));
    if (!keys) return -1;
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    if (!it) return -1;
    while (Ref key = Ref::steal(PyIter_Next(it.get()))) {
        int o = 0;
        const long long r = PyLong_CheckExact(key.get()) ? PyLong_AsLongLongAndOverflow(key.get(), &o) : 0;
        if (!PyLong_CheckExact(key.get()) || o)
            odd = true;
        else
            out.push_back(r);
    }
    if (PyErr_Occurred()) return -1;
    std::sort(out.begin(), out.end());
    return 0;
}

template <class NextCells, class Gather, class WriteGathered>
int Writer::merge_rows(PyObject* row_dims, const std::vector<std::int64_t>& dim_rows, NextCells next_cells,
                       Gather gather, WriteGathered write_gathered) {
    std::size_t di = 0;
    for (;;) {
        std::int64_t r = 0;
        const bool cells_left = next_cells(r);
        if (!cells_left && di == dim_rows.size()) return 0;
        if (di < dim_rows.size()) r = cells_left ? std::min(r, dim_rows[di]) : dim_rows[di];
        bool any = false;
        if (gather(r, any) < 0) return -1;
        bool has_dim = false;
        while (di < dim_rows.size() && dim_rows[di] == r) {
            ++di;
            has_dim = true;
        }
        if (!any && !has_dim) continue;
        Ref d;
        if (has_dim) {
            Ref rint = Ref::steal(PyLong_FromLongLong(r));
            if (!rint) return -1;
            d = Ref::steal(PyObject_CallMethod(row_dims, "get", "O", rint.get()));
            if (!d) return -1;
        }
        const bool dict = d && d.get() != Py_None;
        // A row without attributes of its own may have those its start tag
        // had besides them (spans, other namespaces), kept by the store.
        const std::string_view kept = dict || row_runs.runs.empty() ? std::string_view() : row_runs.find(r);
        if (write_row_start(std::to_string(r), dict ? d.get() : nullptr, kept) < 0) return -1;
        if (write_gathered(r) < 0) return -1;
        if (end_row() < 0) return -1;
    }
}

// ---- dict of cells -----------------------------------------------------------------

int Writer::write_dict(PyObject* cells, PyObject* row_dims, bool& done) {
    done = false;
    struct Item {
        std::int64_t row, col;
        PyObject* cell;  // borrowed from the dict, which `held` keeps alive
    };
    std::vector<Item> items;
    Ref held = Ref::steal(PyDict_Copy(cells));
    if (!held) return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(held.get(), &pos, &k, &v)) {
        if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2) return 0;
        PyObject* a = PyTuple_GET_ITEM(k, 0);
        PyObject* b = PyTuple_GET_ITEM(k, 1);
        if (!PyLong_CheckExact(a) || !PyLong_CheckExact(b)) return 0;
        int o1 = 0, o2 = 0;
        const long long r = int_of(a, o1);
        const long long c = int_of(b, o2);
        if (o1 || o2) return 0;
        items.push_back({r, c, v});
    }
    std::vector<std::int64_t> dim_rows;
    bool odd;
    if (dim_row_numbers(row_dims, dim_rows, odd) < 0) return -1;
    if (odd) return 0;
    done = true;
    std::sort(items.begin(), items.end(),
              [](const Item& x, const Item& y) { return x.row != y.row ? x.row < y.row : x.col < y.col; });
    std::size_t i = 0;
    return merge_rows(
        row_dims, dim_rows,
        [&](std::int64_t& r) {
            if (i == items.size()) return false;
            r = items[i].row;
            return true;
        },
        [&](std::int64_t r, bool& any) {
            any = i < items.size() && items[i].row == r;
            return 0;
        },
        [&](std::int64_t r) {
            for (; i < items.size() && items[i].row == r; ++i)
                if (write_one(items[i].cell) < 0) return -1;
            return 0;
        });
}

// ---- the host's rows -----------------------------------------------------------------

int Writer::write_fallback(PyObject* rows_fallback, PyObject* row_dims) {
    Ref rows = Ref::steal(PyObject_CallNoArgs(rows_fallback));
    if (!rows) return -1;
    Ref it = Ref::steal(PyObject_GetIter(rows.get()));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyTuple_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "expected tuple, not %.200s", Py_TYPE(item.get())->tp_name);
            return -1;
        }
        if (PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                         PyTuple_GET_SIZE(item.get()));
            return -1;
        }
        PyObject* idx = PyTuple_GET_ITEM(item.get(), 0);
        Ref text = Ref::steal(PyObject_Str(idx));
        if (!text) return -1;
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
        if (!s) return -1;
        Ref d = Ref::steal(PyObject_CallMethod(row_dims, "get", "O", idx));
        if (!d) return -1;
        if (write_row_start(std::string_view(s, static_cast<std::size_t>(n)), d.get() == Py_None ? nullptr : d.get()) < 0)
            return -1;
        if (write_cells(PyTuple_GET_ITEM(item.get(), 1)) < 0) return -1;
        if (end_row() < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ---- the cell store ------------------------------------------------------------------

// The serial the host writes for the date parts of a stored date.
double serial_of(const dates::DateParts& p, const dates::Epoch& e) {
    const double frac =
        (static_cast<double>(p.hour * 3600 + p.minute * 60 + p.second) + p.microsecond / 1e6) / 86400.0;
    if (p.tag == dates::DateParts::kTime) return frac;
    const dates::Epoch day = dates::Epoch::make(p.year, p.month, p.day, 0, 0, 0, 0, false);
    constexpr __int128 kDay = 86'400'000'000;
    const __int128 total = static_cast<__int128>(day.days - e.days) * kDay +
                           (((static_cast<__int128>(p.hour) * 60 + p.minute) * 60 + p.second) * 1'000'000 +
                            p.microsecond - e.micros);
    __int128 n = total / kDay;
    if (total % kDay != 0 && total < 0) --n;
    if (e.windows && n >= 1 && n <= 60) --n;
    return static_cast<double>(n) + frac;
}

// What writing one store needs from cell to cell.
struct Writer::StyleEntry {
    bool known = false, styled = false;
    bool plain = true;  // `text` needs no escaping in an attribute
    std::string text;
};

struct Writer::StoreWrite {
    PyObject* store_obj;
    std::uint64_t mutations;  // the store's count when its rows were listed
    std::vector<StyleEntry> styles;
    // The shared strings written so far, by index: a table's texts repeat
    // from cell to cell, and their escape bits are worked out once.  The
    // str is held here, so that its text stays valid and a str met again
    // in the table is known by its identity.
    struct SharedText {
        Ref str;
        std::string_view text;
        std::uint8_t bits = 0;
    };
    std::vector<SharedText> shared_texts;
    // The first so many entries of the table (2 MiB of records at most).
    static constexpr std::size_t kSharedTextsMax = 65536;

    // Python code run while writing may change the store; the rows listed
    // at the start are only valid while it does not.
    bool changed(const store::Store& st) const {
        if (st.mutations == mutations) return false;
        PyErr_SetString(PyExc_RuntimeError, "cell store changed while it was being written");
        return true;
    }
};

int Writer::write_store(const ModuleState& ms, PyObject* store_obj, PyObject* row_dims) {
    std::vector<std::int64_t> dim_rows;
    bool odd;
    if (dim_row_numbers(row_dims, dim_rows, odd) < 0) return -1;
    if (odd) {
        PyErr_SetString(ms.native_fallback, "row dimension keys");
        return -1;
    }
    StoreWrite sw{store_obj, 0, {}, {}};
    std::vector<std::pair<std::uint64_t, store::Loc>> extras;
    std::vector<std::uint32_t> rows, row_starts;
    {
        cellstore::Shared s(store_obj);
        if (!s.ok()) return -1;
        for (std::size_t i = 0; i < s->extras.size(); ++i)
            if (s->extras[i].kind != store::kRemoved) extras.emplace_back(s->extras[i].key, store::Loc{store::Loc::Extra, 0, i});
        rows = s->base.rows;
        row_starts = s->base.row_starts;
        sw.mutations = s->mutations;
        row_runs = s->row_runs;
        // A shared formula's group keeps its form while its first cell is
        // as loaded: the other cells name it.
        s->shared_forms.each([&](std::uint64_t key, std::string_view form) {
            if (form.find(" ref=\"") == std::string_view::npos) return;
            const store::Loc loc = s->find_key(key);
            if (!loc) return;
            const store::Entry e = s->entry(loc);
            if (e.kind != store::kMaterialized && e.kind != store::kRemoved && e.kind != store::kObject &&
                e.code == kDtF)
                intact_groups.emplace(group_of(form));
        });
    }
    // The runs and groups serve this sheet only, whichever way the write ends.
    struct DropRuns {
        Writer& w;
        ~DropRuns() {
            w.row_runs = sheet::RowRuns();
            w.intact_groups.clear();
        }
    } drop_runs{*this};
    std::stable_sort(extras.begin(), extras.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // A row's cells come from the compact rows and from the cells kept
    // apart (added or changed since the load), merged by column.
    std::size_t bi = 0, ei = 0;
    std::vector<std::pair<std::uint64_t, store::Loc>> row_cells;
    auto next_cells = [&](std::int64_t& r) {
        if (bi == rows.size() && ei == extras.size()) return false;
        r = INT64_MAX;
        if (bi < rows.size()) r = rows[bi];
        if (ei < extras.size()) r = std::min<std::int64_t>(r, static_cast<std::int64_t>(store::key_row(extras[ei].first)));
        return true;
    };
    auto gather = [&](std::int64_t r, bool& any) {
        row_cells.clear();
        if (bi < rows.size() && rows[bi] == r) {
            cellstore::Shared s(store_obj);
            if (!s.ok() || sw.changed(*s)) return -1;
            for (std::size_t i = row_starts[bi]; i < row_starts[bi + 1]; ++i)
                if (s->base.records[i].kind != store::kRemoved)
                    row_cells.emplace_back(store::make_key(rows[bi], s->base.records[i].column),
                                           store::Loc{store::Loc::Compact, rows[bi], i});
            ++bi;
        }
        bool added = false;
        while (ei < extras.size() && store::key_row(extras[ei].first) == static_cast<std::uint64_t>(r)) {
            row_cells.push_back(extras[ei++]);
            added = true;
        }
        if (added)
            std::sort(row_cells.begin(), row_cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        any = !row_cells.empty();
        return 0;
    };
    auto write_gathered = [&](std::int64_t) {
        for (const auto& [key, loc] : row_cells)
            if (store_cell(sw, key, loc) < 0) return -1;
        return 0;
    };
    return merge_rows(row_dims, dim_rows, next_cells, gather, write_gathered);
}

const Writer::StyleEntry* Writer::store_style(StoreWrite& sw, std::int32_t style) {
    const auto id = static_cast<std::size_t>(style);
    if (id < sw.styles.size() && sw.styles[id].known) return &sw.styles[id];
    Ref idx = Ref::steal(PyLong_FromLong(style));
    Ref sa = idx ? Ref::steal(PyObject_GetItem(cell_styles.get(), idx.get())) : Ref();
    if (!sa) return nullptr;
    const int st = has_style(sa.get());
    if (st < 0) return nullptr;
    StyleEntry entry;
    entry.known = true;
    entry.styled = st != 0;
    if (entry.styled) {
        Ref copy = Ref::steal(PyObject_CallOneArg(style_array.get(), sa.get()));
        Ref sid = copy ? Ref::steal(style_id(copy.get())) : Ref();
        Ref text = sid ? Ref::steal(PyObject_Str(sid.get())) : Ref();
        if (!text) return nullptr;
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
        if (!s) return nullptr;
        entry.text.assign(s, static_cast<std::size_t>(n));
        entry.plain = !(esc_bits(entry.text) & (lxml ? kAttrEsc | kAttrEscLxml : kAttrEsc));
    }
    // Sized after the calls above, which may have run Python code.
    if (id >= sw.styles.size()) sw.styles.resize(id + 1);
    sw.styles[id] = std::move(entry);
    return &sw.styles[id];
}

// Writes one record: through the emitter when its value and type allow,
// else as the cell object the store makes of it.  -1 with an exception set.
int Writer::store_cell(StoreWrite& sw, std::uint64_t key, const store::Loc& loc) {
    PyObject* const store_obj = sw.store_obj;
    const std::int64_t row = store::key_row(key);
    const std::uint64_t col = store::key_col(key);
    store::Entry e;
    Ref obj;
    {
        cellstore::Shared s(store_obj);
        if (!s.ok() || sw.changed(*s)) return -1;
        e = s->entry(loc);
        if (e.kind == store::kMaterialized) obj = Ref::borrow(s->objects[e.value].get());
    }
    if (obj) return write_one(obj.get());
    auto materialize_and_write = [&]() -> int {
        Ref cell;
        {
            cellstore::Exclusive s(store_obj);
            if (!s.ok() || sw.changed(*s)) return -1;
            cell = Ref::steal(s->materialize(loc));
        }
        return cell ? write_one(cell.get()) : -1;
    };
    const StyleEntry* style = nullptr;
    if (e.style != -1 && !(style = store_style(sw, e.style))) return -1;
    const bool styled = style && style->styled;
    // The seven known data types and their written forms need no escaping.
    const bool attrs_plain = e.code < 7 && (!styled || style->plain);
    // `sw.styles` does not change again during this cell.
    const std::string_view style_sv = styled ? std::string_view(style->text) : std::string_view();
    Ref kept_value;
    if (e.kind == store::kNone && !styled) return 0;
    if (e.kind == store::kObject) {
        cellstore::Shared s(store_obj);
        if (!s.ok() || sw.changed(*s)) return -1;
        kept_value = Ref::steal(s->value_obj(loc));
        if (!kept_value) return -1;
        if (kept_value.get() == Py_None && !styled) return 0;
    }
    if (col < 1 || col > static_cast<std::uint64_t>(kMaxColumn)) return materialize_and_write();
    std::string dt_text;  // only for data types beyond the seven known ones
    std::string_view dt;
    if (e.code < 7) {
        dt = kDtNames[e.code];
    } else {
        Ref dto;
        {
            cellstore::Shared s(store_obj);
            if (!s.ok() || sw.changed(*s)) return -1;
            if (e.code - 7u < s->extra_dtypes.size()) dto = Ref::borrow(s->extra_dtypes[e.code - 7u].get());
        }
        if (!dto || !PyUnicode_Check(dto.get())) return materialize_and_write();
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(dto.get(), &n);
        if (!s) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
            PyErr_Clear();
            return materialize_and_write();
        }
        dt_text.assign(s, static_cast<std::size_t>(n));
        dt = dt_text;
    }
    int rc;
    // A date stored as ISO 8601 text, an inline text with runs: as read.
    std::optional<std::string_view> as_read;
    if (is_type(dt, 'd') || (is_type(dt, 's') && e.kind != store::kSharedStr)) {
        cellstore::Shared s(store_obj);
        if (!s.ok() || sw.changed(*s)) return -1;
        as_read = s->result(key);
    }
    if (e.kind == store::kSharedStr && is_type(dt, 's')) {
        rc = emit_shared(row, col, static_cast<long long>(e.value), styled ? &style_sv : nullptr);
    } else if (as_read && is_type(dt, 's') && as_read->starts_with("is\0"sv)) {
        rc = emit_inline_form(row, col, *as_read, styled ? &style_sv : nullptr);
    } else if (as_read && is_type(dt, 'd')) {
        rc = emit_date_text(row, col, *as_read, styled ? &style_sv : nullptr);
    } else if (is_type(dt, 'd')) {
        rc = store_date(sw, e, loc, row, col, dt, styled ? &style_sv : nullptr, attrs_plain, kept_value.get());
    } else {
        const std::optional<std::string_view> t = t_attribute(dt);
        Classified cls;
        Ref pyval;
        if (store_value(sw, e, loc, row, col, kept_value.get(), cls, pyval) < 0) return -1;
        if (cls.kind == Classified::Other) return materialize_and_write();
        if (is_type(dt, 'f') && cls.kind == Classified::Str) {
            cellstore::Shared s(store_obj);
            if (!s.ok() || sw.changed(*s)) return -1;
            pending_result = s->result(key);
            if (!intact_groups.empty()) {
                pending_shared = s->shared_forms.find(key);
                if (pending_shared && !intact_groups.count(std::string(group_of(*pending_shared))))
                    pending_shared.reset();
            }
        }
        rc = emit(row, col, dt, t ? &*t : nullptr, cls, styled ? &style_sv : nullptr, attrs_plain);
        pending_result.reset();
        pending_shared.reset();
    }
    if (rc < 0) return -1;
    return rc ? 0 : materialize_and_write();
}

int Writer::store_date(StoreWrite& sw, const store::Entry& e, const store::Loc& loc, std::int64_t row,
                       std::uint64_t col, std::string_view dt, const std::string_view* style, bool attrs_plain,
                       PyObject* kept_value) {
    Classified cls;
    if (epoch && !iso_dates && (e.kind == store::kDateInt || e.kind == store::kDateFloat)) {
        store::ExcelDate parts;
        {
            cellstore::Shared s(sw.store_obj);
            if (!s.ok() || sw.changed(*s)) return -1;
            parts = s->excel_date(loc);
        }
        if (parts.is_date && parts.parts.tag != dates::DateParts::kNotRepresentable) {
            cls.set_float(serial_of(parts.parts, *epoch));
            const std::string_view tn = "n";
            return emit(row, col, dt, &tn, cls, style, attrs_plain);
        }
    }
    Ref v = kept_value ? Ref::borrow(kept_value) : Ref();
    if (!v) {
        cellstore::Shared s(sw.store_obj);
        if (!s.ok() || sw.changed(*s)) return -1;
        v = Ref::steal(s->value_obj(loc));
        if (!v) return -1;
    }
    Ref pair = Ref::steal(PyObject_CallFunctionObjArgs(date_value_raw.get(), ws.get(), v.get(), nullptr));
    if (!pair) return -1;
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "date_value_raw must return a (value, bool) pair");
        return -1;
    }
    const int iso = PyObject_IsTrue(PyTuple_GET_ITEM(pair.get(), 1));
    if (iso < 0) return -1;
    Ref shown = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
    if (classify(shown.get(), cls) < 0) return -1;
    if (cls.kind == Classified::Other) return 0;  // the caller writes the cell object
    const std::string_view td = iso ? "d" : "n";
    return emit(row, col, dt, &td, cls, style, attrs_plain);
}

int Writer::store_value(StoreWrite& sw, const store::Entry& e, const store::Loc& loc, std::int64_t row,
                        std::uint64_t col, PyObject* kept_value, Classified& cls, Ref& pyval) {
    {
        cellstore::Shared s(sw.store_obj);
        if (!s.ok() || sw.changed(*s)) return -1;
        switch (e.kind) {
            case store::kNone: cls.kind = Classified::NoValue; return 0;
            case store::kInt: cls.set_int(static_cast<std::int64_t>(e.value)); return 0;
            case store::kFloat: {
                const double x = std::bit_cast<double>(e.value);
                if (std::isfinite(x)) cls.set_float(x);
                else cls.kind = Classified::Other;  // see classify
                return 0;
            }
            case store::kBool: cls.kind = Classified::Num, cls.text = e.value ? "1" : "0"; return 0;
            case store::kText:
                // A view of the store's text: nothing runs Python code (or
                // changes the store) before the cell is emitted.
                cls.kind = Classified::Str;
                cls.text = std::string_view(s->text).substr(e.value >> 24, e.value & (store::kTextTooLong - 1));
                return 0;
            case store::kSharedAt:
            case store::kSharedNoPos:
            case store::kTemplate: {
                // Rendered into the writer's own string (its room kept
                // from cell to cell); emitted before the next is rendered.
                std::string& out = formula_text;
                out.clear();
                bool ok;
                if (e.kind == store::kTemplate) {
                    ok = e.value < s->templates.size() &&
                         ftemplate::render_into(s->templates[e.value], row, static_cast<std::int64_t>(col), out);
                } else {
                    formula::FormulaError err;
                    std::optional<std::pair<std::int64_t, std::int64_t>> dest;
                    if (e.kind == store::kSharedAt) dest = std::make_pair(row, static_cast<std::int64_t>(col));
                    ok = e.value < s->shared.size() && s->shared[e.value].native &&
                         s->shared[e.value].tr.translate_into(dest, out, err);
                }
                if (!ok) {
                    PyErr_SetString(PyExc_SystemError, "internal: stored formula cannot be rendered");
                    return -1;
                }
                cls.kind = Classified::Str;
                cls.text = out;
                return 0;
            }
            case store::kSharedStr: {
                // The table's own str, as value_obj gives it, without
                // reading the record again.
                PyObject* ss = s->shared_strings.get();
                if (ss && PyList_CheckExact(ss) && e.value < static_cast<std::uint64_t>(PyList_GET_SIZE(ss))) {
                    PyObject* str = PyList_GET_ITEM(ss, static_cast<Py_ssize_t>(e.value));
                    const auto at = static_cast<std::size_t>(e.value);
                    auto& known = sw.shared_texts;
                    if (at < known.size() && known[at].str.get() == str) {
                        cls.kind = Classified::Str;
                        cls.text = known[at].text;
                        cls.known_bits = known[at].bits;
                        return 0;
                    }
                    pyval = Ref::borrow(str);
                    if (at < StoreWrite::kSharedTextsMax && PyUnicode_CheckExact(str) && PyUnicode_IS_COMPACT_ASCII(str)) {
                        // Remembered only where the text is the str's
                        // own characters (nothing kept beside it).
                        if (at >= known.size())
                            known.resize(std::min(StoreWrite::kSharedTextsMax, std::max(at + 1, 2 * known.size())));
                        StoreWrite::SharedText& st = known[at];
                        st.str = Ref::borrow(str);
                        st.text = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                                                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
                        st.bits = esc_bits(st.text);
                    }
                    break;
                }
                [[fallthrough]];
            }
            default:
                pyval = kept_value ? Ref::borrow(kept_value) : Ref::steal(s->value_obj(loc));
                if (!pyval) return -1;
                break;
        }
    }
    return classify(pyval.get(), cls);
}

// ============================================================================
// The Python type
// ============================================================================

struct WriterObject {
    PyObject_HEAD
    Writer* w;
};

Writer* writer_of(PyObject* self) { return reinterpret_cast<WriterObject*>(self)->w; }

// Exclusive use of the writer for one method call.
template <class Body>
PyObject* with_writer(PyObject* self, Body&& body) {
    Writer* w = writer_of(self);
    if (!w) {
        PyErr_SetString(PyExc_ValueError, "SheetWriter has been cleared");
        return nullptr;
    }
    borrow::Exclusive held(w->borrow);
    if (!held.ok()) return nullptr;
    return call_guarded([&]() -> PyObject* {
        if (body(*w) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

int helper(PyObject* helpers, const char* key, Ref& out) {
    PyObject* v = PyDict_GetItemString(helpers, key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "missing helper %s", key);
        return -1;
    }
    out = Ref::borrow(v);
    return 0;
}

int attr(PyObject* obj, const char* name, Ref& out) {
    out = Ref::steal(PyObject_GetAttrString(obj, name));
    return out ? 0 : -1;
}

PyObject* sw_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* const kNames[] = {"ws", "write", "lxml", "helpers", nullptr};
    PyObject* a[4];
    if (!args::bind("SheetWriter", kNames, 4, args, kwargs, a)) return nullptr;
    PyObject *ws = a[0], *write = a[1], *lxml = a[2], *helpers = a[3];
    if (!PyBool_Check(lxml)) {
        PyErr_Format(PyExc_TypeError, "SheetWriter() argument 'lxml' must be bool, not %.200s", Py_TYPE(lxml)->tp_name);
        return nullptr;
    }
    if (!PyDict_Check(helpers)) {
        PyErr_Format(PyExc_TypeError, "SheetWriter() argument 'helpers' must be dict, not %.200s",
                     Py_TYPE(helpers)->tp_name);
        return nullptr;
    }
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;  // for the dates written natively
        if (!PyDateTimeAPI) return nullptr;
    }
    return call_guarded([&]() -> PyObject* {
        auto w = std::make_unique<Writer>();
        w->buf.reserve(kInitialCapacity);
        const char* names[6] = {"_value", "_style", "data_type", "row", "column", "_stored"};
        Ref* slots[6] = {&w->n_value, &w->n_style, &w->n_data_type, &w->n_row, &w->n_column, &w->n_stored};
        for (int i = 0; i < 6; ++i) {
            *slots[i] = Ref::steal(PyUnicode_InternFromString(names[i]));
            if (!*slots[i]) return nullptr;
        }
        w->n_row_dimensions = Ref::steal(PyUnicode_InternFromString("row_dimensions"));
        if (!w->n_row_dimensions) return nullptr;
        w->attrs = std::make_unique<AttrCache>(std::vector<PyObject*>{
            w->n_value.get(), w->n_style.get(), w->n_data_type.get(), w->n_row.get(), w->n_column.get(),
            w->n_stored.get()});
        Ref wb;
        if (attr(ws, "parent", wb) < 0 || attr(wb.get(), "_cell_styles", w->cell_styles) < 0) return nullptr;
        if (helper(helpers, "StyleArray", w->style_array) < 0) return nullptr;
        if (helper(helpers, "write_cell", w->write_cell) < 0 ||
            helper(helpers, "date_value", w->date_value) < 0 ||
            helper(helpers, "date_value_raw", w->date_value_raw) < 0)
            return nullptr;
        Ref epoch;
        if (attr(wb.get(), "epoch", epoch) < 0) return nullptr;
        Status st = native_epoch_of(epoch.get(), w->epoch);
        if (!st.ok()) return fallback_err(type_state(type), std::move(st));
        Ref iso;
        if (attr(wb.get(), "iso_dates", iso) < 0) return nullptr;
        const int t = PyObject_IsTrue(iso.get());
        if (t < 0) return nullptr;
        w->iso_dates = t != 0;
        w->ws = Ref::borrow(ws);
        w->write = Ref::borrow(write);
        w->lxml = lxml == Py_True;
        PyObject* self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
        reinterpret_cast<WriterObject*>(self)->w = w.release();
        return self;
    });
}

PyObject* sw_write_sheet_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"rows_fallback", nullptr};
    PyObject* a[1] = {};
    if (!args::bind("write_sheet_data", kNames, 1, args, nargs, kwnames, a)) return nullptr;
    const ModuleState& ms = type_state(Py_TYPE(self));
    return with_writer(self, [&](Writer& w) -> int {
        Ref cells, dims;
        if (attr(w.ws.get(), "_cells", cells) < 0 || attr(w.ws.get(), "row_dimensions", dims) < 0) return -1;
        w.buf += "<sheetData>"sv;
        bool written = false;
        if (cellstore::check(ms, cells.get())) {
            int dict_mode;
            {
                cellstore::Shared s(cells.get());
                if (!s.ok()) return -1;
                dict_mode = s->dict ? 1 : 0;
            }
            if (!dict_mode) {
                if (w.write_store(ms, cells.get(), dims.get()) < 0) return -1;
                written = true;
            }
        } else if (PyDict_Check(cells.get())) {
            if (w.write_dict(cells.get(), dims.get(), written) < 0) return -1;
        }
        if (!written && w.write_fallback(a[0], dims.get()) < 0) return -1;
        w.buf += "</sheetData>"sv;
        return w.flush_buf();
    });
}

// One row, `row_key` (an int) numbered `row_idx`, with the sheet's attributes
// for it, its cells written by `cells()`.  A row that fails part way leaves
// nothing behind: a half-written row would make the rows after it malformed.
template <class Cells>
int write_one_row(Writer& w, PyObject* row_key, long long row_idx, Cells cells) {
    Ref dims = Ref::steal(PyObject_GetAttr(w.ws.get(), w.n_row_dimensions.get()));
    if (!dims) return -1;
    Ref d;
    if (PyDict_CheckExact(dims.get())) {
        // dict.get without the method call.
        PyObject* got = PyDict_GetItemWithError(dims.get(), row_key);
        if (!got && PyErr_Occurred()) return -1;
        d = Ref::borrow(got ? got : Py_None);
    } else {
        d = Ref::steal(PyObject_CallMethod(dims.get(), "get", "O", row_key));
        if (!d) return -1;
    }
    const std::size_t mark = w.buf.size();
    if (w.write_row_start(std::to_string(row_idx), d.get() == Py_None ? nullptr : d.get()) < 0 || cells() < 0 ||
        w.end_row() < 0) {
        w.buf.truncate(mark);
        return -1;
    }
    return 0;
}

PyObject* sw_write_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"cells", "row_idx", nullptr};
    PyObject* a[2] = {};
    if (!args::bind("write_row", kNames, 2, args, nargs, kwnames, a)) return nullptr;
    long long row_idx;
    if (!args::as_i64(a[1], "row_idx", row_idx)) return nullptr;
    return with_writer(self, [&](Writer& w) -> int {
        return write_one_row(w, a[1], row_idx, [&] { return w.write_cells(a[0]); });
    });
}

PyObject* sw_set_layout(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"types", "cells", "texts_as_text", nullptr};
    PyObject* a[3] = {};
    if (!args::bind("set_layout", kNames, 3, args, nargs, kwnames, a)) return nullptr;
    if (!PyTuple_Check(a[0]) || !PyList_Check(a[1]) || PyTuple_GET_SIZE(a[0]) != PyList_GET_SIZE(a[1])) {
        PyErr_SetString(PyExc_TypeError, "set_layout takes a tuple of types and a list of cells of the same length");
        return nullptr;
    }
    const int texts = PyObject_IsTrue(a[2]);
    if (texts < 0) return nullptr;
    std::vector<Ref> types, cells;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a[0]); ++i) {
        PyObject* t = PyTuple_GET_ITEM(a[0], i);
        if (!PyType_Check(t)) {
            PyErr_SetString(PyExc_TypeError, "set_layout takes types");
            return nullptr;
        }
        types.push_back(Ref::borrow(t));
        cells.push_back(Ref::borrow(PyList_GET_ITEM(a[1], i)));
    }
    return with_writer(self, [&](Writer& w) -> int {
        w.layout_types = std::move(types);
        w.layout_cells = std::move(cells);
        w.layout_texts_as_text = texts != 0;
        return 0;
    });
}

PyObject* sw_write_values(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"values", "row_idx", nullptr};
    PyObject* a[2] = {};
    if (!args::bind("write_values", kNames, 2, args, nargs, kwnames, a)) return nullptr;
    long long row_idx;
    if (!args::as_i64(a[1], "row_idx", row_idx)) return nullptr;
    int written = 0;
    PyObject* done = with_writer(self, [&](Writer& w) -> int {
        // The types are compared before anything is written: a row that does
        // not fit the layout is left to the caller whole.
        const std::size_t n = w.layout_types.size();
        PyObject* v = a[0];
        if ((!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) || n == 0 ||
            static_cast<std::size_t>(PySequence_Fast_GET_SIZE(v)) != n)
            return 0;
        PyObject** items = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < n; ++i)
            if (reinterpret_cast<PyObject*>(Py_TYPE(items[i])) != w.layout_types[i].get()) return 0;
        if (write_one_row(w, a[1], row_idx, [&] { return w.write_values(v, row_idx); }) < 0) return -1;
        written = 1;
        return 0;
    });
    if (!done) return nullptr;
    Py_DECREF(done);
    return PyBool_FromLong(written);
}

PyObject* sw_flush(PyObject* self, PyObject*) {
    return with_writer(self, [](Writer& w) { return w.flush_buf(); });
}

int sw_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (Writer* w = writer_of(self)) return w->traverse(visit, arg);
    return 0;
}

int sw_clear(PyObject* self) {
    Writer* w = writer_of(self);
    if (w && w->borrow == 0) {
        reinterpret_cast<WriterObject*>(self)->w = nullptr;
        delete w;
    }
    return 0;
}

void sw_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Writer* w = writer_of(self);
    reinterpret_cast<WriterObject*>(self)->w = nullptr;
    delete w;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyDoc_STRVAR(write_sheet_data_doc,
             "write_sheet_data($self, rows_fallback)\n--\n\n"
             "Write the whole `<sheetData>` element for `ws` (Worksheet._write_xml).\n"
             "`rows_fallback` is `Worksheet._rows` used when cell keys are not\n"
             "plain integer tuples.");
PyDoc_STRVAR(set_layout_doc,
             "set_layout(types, cells, texts_as_text)\n--\n\n"
             "Lays out the rows write_values takes: per column the exact type of its\n"
             "values and the cell whose style, data type and column they take (None\n"
             "for a column of None values); texts starting with '=' are formulas\n"
             "unless texts_as_text.  An empty tuple clears the layout.");
PyDoc_STRVAR(write_values_doc,
             "write_values(values, row_idx)\n--\n\n"
             "Writes a row of values (a list or tuple) laid out as set_layout said and\n"
             "returns True; False, writing nothing, when the values do not fit the\n"
             "layout (their number or a type differs).");
PyDoc_STRVAR(write_row_doc,
             "write_row($self, cells, row_idx)\n--\n\n"
             "Write one `<row>` from an iterable of cells (write-only worksheets).");
PyDoc_STRVAR(flush_doc, "flush($self)\n--\n\n");
PyDoc_STRVAR(writer_doc, "SheetWriter(ws, write, lxml, helpers)\n--\n\n");

PyMethodDef kMethods[] = {
    {"write_sheet_data", CORVEL_PYCFUNC(sw_write_sheet_data), METH_FASTCALL | METH_KEYWORDS, write_sheet_data_doc},
    {"write_row", CORVEL_PYCFUNC(sw_write_row), METH_FASTCALL | METH_KEYWORDS, write_row_doc},
    {"set_layout", CORVEL_PYCFUNC(sw_set_layout), METH_FASTCALL | METH_KEYWORDS, set_layout_doc},
    {"write_values", CORVEL_PYCFUNC(sw_write_values), METH_FASTCALL | METH_KEYWORDS, write_values_doc},
    {"flush", sw_flush, METH_NOARGS, flush_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sw_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sw_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(sw_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(sw_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(writer_doc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    "corvel._corvel.SheetWriter", sizeof(WriterObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots,
};

}  // namespace

int add_type(PyObject* module, ModuleState& state) {
    PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
    if (!type) return -1;
    state.sheet_writer_type = type;
    return PyModule_AddObjectRef(module, "SheetWriter", type);
}

}  // namespace corvel::writer
