// Worksheet reading: the error boundary, the host's helpers and parser
// settings, and the worksheet parser with its cell interpretation.
//
// fallback_err is the single place where an engine Status becomes a Python
// exception: Malformed and Unsupported become NativeFallback("malformed: ..." /
// "unsupported: ..."), a carried Python exception is restored unchanged.
//
// SheetParser turns a worksheet part into items: rows of interpreted cells
// (values kept in native form until a consumer needs the Python object),
// raw copies of every other element, and the end.  It reproduces the
// package's Python reader and gives up with NativeFallback where that reader's
// walk could not be reproduced (dispatched elements inside rows or cells).
#pragma once

#include "dates.hpp"
#include "error.hpp"
#include "formula.hpp"
#include "text.hpp"
#include "utils.hpp"
#include "xml.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace corvel {

// The process-wide NativeFallback class, created on first use.  Returns a
// borrowed reference, or null with an exception set when it cannot be made.
PyObject* native_fallback_type();
// Lets a second extension built from these sources (the test-only module)
// share the public module's class instead of creating its own.
void adopt_native_fallback_type(PyObject* type);

namespace sheet {

// Raises the Python exception for a failed Status and returns null, so that
// callers can `return sheet::fallback_err(std::move(st));`.
PyObject* fallback_err(Status st);

// Python list of (prefix, uri) 2-tuples for captured elements.
Ref ns_list(const xml::NsList& ns);

// Captures the whole element whose Start or Empty event (`ev`) was just
// returned: on success `snippet` spans its verbatim bytes (valid until the
// reader reads again).  `check_nested(reader)` runs at every nested Start or
// Empty event and may veto it with a non-ok Status.
template <class CheckNested>
Status capture_element(xml::Reader& r, xml::Event ev, std::string_view& snippet, CheckNested&& check_nested) {
    r.start_capture();
    xml::Event e;
    if (ev == xml::Empty) {
        CORVEL_TRY(r.next(e));
    } else {
        const std::size_t depth = r.depth();
        for (;;) {
            CORVEL_TRY(r.next(e));
            if (e == xml::End) {
                if (r.depth() < depth) break;
            } else if (e == xml::Start || e == xml::Empty) {
                CORVEL_TRY(check_nested(r));
            } else if (e == xml::Eof) [[unlikely]] {
                return Status::malformed("unexpected eof");
            }
        }
    }
    snippet = r.end_capture();
    return Status();
}

// Scans to the worksheet's dimension element (main namespace) before the end
// of sheetData.  On success `out` is None or (snippet bytes, namespaces).
Status find_dimension(xml::Reader& r, Ref& out);

}  // namespace sheet
}  // namespace corvel

// ============================================================================
// Host helpers and parser settings
// ============================================================================

namespace corvel {

using IdSet = std::unordered_set<std::int64_t>;

// The readers' helpers dict as a record: strong references to the host's
// callables and classes, plus the two dangerous-name sets as byte strings.
struct Helpers {
    Ref int_, float_, coordinate_to_tuple, row_index, from_excel, from_ISO8601, date_warning, ArrayFormula,
        DataTableFormula, Translator, TokenizerError, TranslatorError, text_content, rich_inline, validate_rpr;
    ByteSet text_dangerous, rich_dangerous;

    // `dict` must be a dict (exact lookups; a subclass's __missing__ is not used).
    // A missing key is TypeError("missing helper <key>").
    static Status from_dict(PyObject* dict, Helpers& out);
};

// The host worksheet parser's options, read once per load.
struct Settings {
    Ref epoch;
    std::optional<dates::Epoch> native_epoch;  // only for a naive, exact datetime.datetime
    bool formula_and_value = false;
    Ref shared_strings;
    std::optional<Py_ssize_t> shared_count;  // only when shared_strings is exactly a list
    bool data_only = false;
    bool rich_text = false;
    IdSet date_formats, timedelta_formats;

    static Status from_parser(PyObject* parser, Settings& out);
};

// Signed 64-bit ints of an iterable: items that are not int (or are bool) or
// do not fit are skipped; an error of the iteration itself is returned.
Status int_set(PyObject* obj, IdSet& out);

}  // namespace corvel

// ============================================================================
// Worksheet parsing: cells, rows and raw elements
// ============================================================================

namespace corvel::sheet {

enum DTCode : std::int8_t { kDtN, kDtS, kDtF, kDtB, kDtE, kDtD, kDtInline, kDtOther = -1 };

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
};

struct CellRec {
    StyleId style;
    Val value;
    // Only in formula-and-value mode, so kept out of line to keep the
    // record small for the common case.
    std::unique_ptr<Val> formula_value;
    std::unique_ptr<Val> cached;
    DType dtype;
    std::int64_t row = 0, col = 0;
    bool is_formula = false;
};

struct Shared {
    bool native = false;
    formula::Translator tr;
    Ref py;
};

struct Item {
    enum Kind : std::uint8_t { Row, Element, End };
    Kind kind = End;
    std::int64_t row = 0;
    std::vector<CellRec> cells;
    std::string bytes;
    xml::NsList ns;
    // Date warnings of the row's cells, kept with the row so that a consumer
    // that holds rows back still reports them in document order.
    std::vector<Ref> warnings;
};

// Raw texts of one cell, reused from cell to cell.
struct CellBufs {
    std::string r, s, t, v, f, f_t, f_ref, f_si;
    bool has_r, has_s, has_t, has_v, has_f, has_f_t, has_f_ref, has_f_si;
    Ref table_attrs;  // dict of the <f t="dataTable"> attributes
    std::optional<Val> inline_value;
};

class SheetParser {
public:
    SheetParser(PyObject* source, Helpers&& helpers, Settings&& settings, PyObject* actions, PyObject* row_dims);
    Status init();  // interned type strings; call once before next_item

    Status next_item(Item& out);
    Status val_to_py(const Val& v, Ref& out);
    PyObject* dt_str(std::int8_t code) const noexcept { return dt_[code].get(); }
    Ref dtype_py(const DType& d) const;
    Ref style_py(const StyleId& s) const;
    xml::Reader& reader() noexcept { return r_; }
    const Settings& settings() const noexcept { return s_; }

private:
    Status capture_checked(xml::Event ev, Item& out);
    Status parse_row(xml::Event ev, Item& out);
    Status parse_cell(xml::Event ev, CellRec& out);
    void reset_cell();
    // The common <c r=".." s=".." t=".."><v>text</v></c> (or <c .../>) read
    // straight from the buffer; `handled` is false when the cell needs the
    // general path, which then starts from the same position.
    Status fast_cell(Item& row, bool& handled);
    Status interpret(CellRec& out);
    Status value_rules(std::string_view v, bool has_v, const StyleId& style, DType& dtype, Val& val);
    Status number(std::string_view v, Val& val);
    Status style_of(bool has, std::string_view s, StyleId& out);
    Status date_value(Val& num, const StyleId& style, DType& dtype);
    Status shared_formula(const std::string& ftext, bool has_pos, std::int64_t row, std::int64_t col, Val& val);
    Status formula_err(const formula::FormulaError& e);
    Status attr_dict(Ref& out);

    xml::Reader r_;
    Helpers h_;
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
    CellBufs cb_;
    std::string scratch_;
};

}  // namespace corvel::sheet
