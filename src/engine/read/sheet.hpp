// The worksheet parser with its cell interpretation.
//
// SheetParser turns a worksheet part into items: rows of interpreted cells
// (values kept in native form until a consumer needs the Python object),
// raw copies of every other element, and the end.  It reproduces the
// package's Python reader and gives up with NativeFallback where that reader's
// walk could not be reproduced (dispatched elements inside rows or cells).
#pragma once

#include "base/dtype.hpp"
#include "base/formula.hpp"
#include "glue/settings.hpp"
#include "read/text.hpp"
#include "base/xml.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// ============================================================================
// Worksheet parsing: cells, rows and raw elements
// ============================================================================

namespace corvel::sheet {

struct DType {
    std::int8_t code = kDtN;
    Ref other;  // the t text of any other type
};

struct StyleId {
    bool is_int = true;
    std::int64_t i = 0;
    Ref obj;
};

struct Val {
    enum Kind : std::uint8_t { None, Int, Float, Bool, SharedStr, Text, SharedRef, DateInt, DateFloat, Obj };
    Kind kind = None;
    std::int64_t i = 0;  // Int, Bool, DateInt; SharedStr and SharedRef index
    double f = 0;        // Float, DateFloat
    bool has_pos = false;
    std::int64_t row = 0, col = 0;  // SharedRef position
    std::string text;    // Text
    Ref obj;             // Obj

    int traverse(visitproc visit, void* arg) const;
};

struct CellRec {
    // User-provided so that `cells.emplace_back()` runs the member
    // initializers alone instead of zero-filling the record first.
    CellRec() noexcept {}

    StyleId style;
    Val value;
    // Only in formula-and-value mode, so kept out of line to keep the
    // record small for the common case.
    std::unique_ptr<Val> formula_value;
    std::unique_ptr<Val> cached;
    // keep_results: the cell's t, a NUL and its <v> text (empty: none);
    // its buffer is kept from row to row.
    std::string kept_result;
    // keep_results: the attributes of a shared formula's <f> for writing it
    // back in its shared form (t, ref for the group's first cell, si).
    std::string shared_form;
    DType dtype;
    std::int64_t row = 0, col = 0;
    bool is_formula = false;

    int traverse(visitproc visit, void* arg) const;
    // Back to the state of a new record, keeping the text's buffer; the
    // record must hold no Python object and no out-of-line value
    // (CellList::clear has dropped them).
    void reset() noexcept {
        style.is_int = true;
        style.i = 0;
        value.kind = Val::None;
        value.i = 0;
        value.f = 0;
        value.has_pos = false;
        value.row = value.col = 0;
        value.text.clear();
        dtype.code = kDtN;
        row = col = 0;
        is_formula = false;
        kept_result.clear();
        shared_form.clear();
    }
};

// The cells of a row.  Records are kept when the list is cleared and handed
// out again by emplace_back, so that a list reused from row to row
// constructs, frees and allocates nothing per cell (a formula's text keeps
// its buffer).  Clearing drops the Python objects and out-of-line values the
// records hold: records past size() hold none.
class CellList {
public:
    CellList() = default;
    CellList(CellList&& o) noexcept : recs_(std::move(o.recs_)), n_(std::exchange(o.n_, 0)) {}
    CellList& operator=(CellList&& o) noexcept {
        if (this != &o) {
            clear();
            recs_ = std::move(o.recs_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~CellList() = default;

    // A record in the state of a new one, at the end of the list.
    CellRec& emplace_back() {
        if (n_ < recs_.size()) [[likely]] {
            CellRec& r = recs_[n_++];
            r.reset();
            return r;
        }
        return grow();
    }
    void clear() noexcept;
    void reserve(std::size_t n) { recs_.reserve(n); }
    // Records held, in use or kept for reuse.
    std::size_t capacity() const noexcept { return recs_.size(); }
    std::size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    CellRec& back() noexcept { return recs_[n_ - 1]; }
    const CellRec& back() const noexcept { return recs_[n_ - 1]; }
    CellRec* begin() noexcept { return recs_.data(); }
    CellRec* end() noexcept { return recs_.data() + n_; }
    const CellRec* begin() const noexcept { return recs_.data(); }
    const CellRec* end() const noexcept { return recs_.data() + n_; }

private:
    CellRec& grow();
    std::vector<CellRec> recs_;  // the first n_ are the list
    std::size_t n_ = 0;
};

struct Shared {
    bool native = false;
    formula::Translator tr;
    Ref py;
};

// Rows first..last whose start tags carry the same attributes besides r
// (spans, attributes of other namespaces), written as markup at
// text_off..text_off+text_len of a text kept beside the runs.
struct RowRun {
    std::int64_t first = 0, last = 0;
    std::size_t text_off = 0, text_len = 0;
};

// The runs of a sheet, sorted by first row; `text` holds their markup.
struct RowRuns {
    std::vector<RowRun> runs;
    std::string text;
    // The markup of `row`'s attributes, or empty.
    std::string_view find(std::int64_t row) const;
};

struct Item {
    enum Kind : std::uint8_t { Row, Element, End };
    Kind kind = End;
    std::int64_t row = 0;
    CellList cells;
    std::string bytes;
    xml::NsList ns;
    // Date warnings of the row's cells, kept with the row so that a consumer
    // that holds rows back still reports them in document order.
    std::vector<Ref> warnings;

    int traverse(visitproc visit, void* arg) const;
};

// Raw texts of one cell, reused from cell to cell.
struct CellBufs {
    // The cell's texts: views into the reader's buffer (fast path, valid
    // until the reader reads again) or into the decoded copies below.
    std::string_view r, s, t, v, f;
    std::string r_buf, s_buf, t_buf, v_buf, f_buf, f_t, f_ref, f_si;
    bool has_r, has_s, has_t, has_v, has_f, has_f_t, has_f_ref, has_f_si;
    Ref table_attrs;  // dict of the <f t="dataTable"> attributes
    std::optional<Val> inline_value;
    // keep_results: "is", a NUL and the markup of an inline text with runs.
    std::string inline_form;
};

// A datetime.time or datetime.datetime of representable date parts (the
// datetime C API is loaded by SheetParser::init).
Ref date_obj(const dates::DateParts& p);

class SheetParser {
public:
    SheetParser(PyObject* source, Helpers&& helpers, Settings&& settings, PyObject* actions, PyObject* row_dims);
    Status init();  // interned type strings; call once before next_item

    Status next_item(Item& out);
    // Visits every Python object the parser holds.
    int traverse(visitproc visit, void* arg) const;
    // The value as a Python object; numbers and shared strings inline.
    Status val_to_py(const Val& v, Ref& out) {
        switch (v.kind) {
            case Val::Int: out = Ref::steal(PyLong_FromLongLong(v.i)); break;
            case Val::Float: out = Ref::steal(PyFloat_FromDouble(v.f)); break;
            case Val::SharedStr: {
                // The bound is checked again because host code may have
                // shrunk the list since the value was read.
                PyObject* ss = s_.shared_strings.get();
                if (!PyList_CheckExact(ss) || v.i >= PyList_GET_SIZE(ss)) return val_to_py_other(v, out);
                out = Ref::borrow(PyList_GET_ITEM(ss, static_cast<Py_ssize_t>(v.i)));
                break;
            }
            default: return val_to_py_other(v, out);
        }
        return out ? Status() : Status::from_python();
    }
    Ref dtype_py(const DType& d) const;
    Ref style_py(const StyleId& s) const;
    xml::Reader& reader() noexcept { return r_; }
    const Settings& settings() const noexcept { return s_; }
    // The shared-formula masters met so far, handed over at the end of a load.
    std::vector<Shared> take_shared() { return std::move(shared_); }
    // Keeps the stored result of each formula cell, when formulas are the
    // values, as `kept_result`: the cell's t, a NUL and its <v> text.
    // Also keeps, for the rows whose attributes besides r are all of those
    // a row's own dictionary leaves out (spans, other namespaces), those
    // attributes as markup, handed over by take_row_runs.
    void keep_results() noexcept { keep_results_ = true; }
    RowRuns take_row_runs();

private:
    Status capture_checked(xml::Event ev, Item& out);
    Status parse_row(xml::Event ev, Item& out);
    Status parse_cell(xml::Event ev, CellRec& out);
    void reset_cell();
    // The common <c r=".." s=".." t=".."><f>text</f><v>text</v></c> (both
    // children optional, or <c .../>) read straight from the buffer, for a
    // cell that common_cell declined;
    // `handled` is false when the cell needs the general path, which then
    // starts from the same position.
    Status fast_cell(Item& row, bool& handled);
    // After fast_cell's scan: appends the record of a cell that needs no
    // rule beyond the commonest ones (a number, a date in the native epoch
    // or an in-range shared string with a plain style and coordinate, no
    // formula), or returns false for interpret() to do the work.
    bool express_cell(Item& row);
    // The commonest cell written the commonest way, read in one pass:
    // <c r="A1" s="7" t="s"><v>number</v></c> (s and t optional, t "s" or
    // "n", in any order) or its self-closing form, needing no rule beyond
    // express_cell's; when only stored values are read, a simple <f> child
    // may come before the <v>.  Takes such cells as long as they follow one
    // another, appending their records and accepting their tags; false when
    // it took none (nothing changed).
    bool common_cell(Item& row);
    // common_cell's formula cell when formulas are the values: a plain
    // <f>text</f> at `p`, an optional plain <v>, then </c>.
    bool formula_cell(Item& row, std::size_t lt, std::size_t p, std::int64_t r, std::int64_t c, std::int64_t style,
                      std::string_view t);
    // keep_results' record of a formula cell's stored result.
    void keep_result(CellRec& rec, std::string_view t, std::string_view v);
    // keep_results' record of an inline text's markup, at buffer offsets
    // begin..end, in cb_.inline_form when it is to be kept.
    void keep_inline_form(std::size_t begin, std::size_t end);
    // The value of a number (`real`: it has a '.' or an exponent) or of a
    // shared-string index by the simple scanners alone; false when a helper
    // or the date rules would be needed.  A date format in the native epoch
    // gives a date value (code kDtD).
    bool simple_value(std::string_view text, bool is_s, bool real, std::int64_t style, Val& v,
                      std::int8_t& code) const;
    // Appends the record of a number, date or shared-string cell.
    void push_simple(Item& row, std::int64_t r, std::int64_t c, std::int64_t style, std::int8_t code,
                     const Val& v);
    Status interpret(CellRec& out);
    Status value_rules(std::string_view v, bool has_v, const StyleId& style, DType& dtype, Val& val);
    Status number(std::string_view v, Val& val);
    Status style_of(bool has, std::string_view s, StyleId& out);
    Status date_value(Val& num, const StyleId& style, DType& dtype);
    // `first` is set when the cell starts a group (its formula is the one
    // the others are shifted copies of), cleared when it belongs to one.
    Status shared_formula(const std::string& ftext, bool has_pos, std::int64_t row, std::int64_t col, Val& val,
                          std::optional<bool>& first);
    Status formula_err(const formula::FormulaError& e);
    Status attr_dict(Ref& out);

    xml::Reader r_;
    Helpers h_;
    // val_to_py for the kinds it does not take inline.
    Status val_to_py_other(const Val& v, Ref& out);
    Settings s_;
    Ref dt_[7];
    text::TextCtx tctx_;
    std::vector<Shared> shared_;
    std::unordered_map<std::string, std::uint32_t> shared_by_si_;
    std::optional<std::uint32_t> shared_nosi_;
    Ref actions_, row_dims_;
    Item* cur_ = nullptr;  // the row being parsed
    std::size_t last_row_cells_ = 8;
    std::int64_t row_ = 0, col_ = 0;
    bool in_sheet_data_ = false;
    bool keep_results_ = false;
    // The row-attribute runs kept so far, and the markup of the row being
    // read; the prefix of each namespace id met (empty: not bound at the root).
    RowRuns row_runs_;
    std::string row_markup_;
    std::unordered_map<std::uint32_t, std::string> prefixes_;
    Status keep_row_attributes();
    CellBufs cb_;
    std::string scratch_;
};

}  // namespace corvel::sheet
