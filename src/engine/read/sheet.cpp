/*
 * Reads a worksheet's XML through an xml::Reader and hands it out one item at a time: a row with
 * its parsed cells, or any other element as raw markup together with its in-scope namespaces.
 * Cells in a row are tried against three paths in turn. common_cell scans the most common byte
 * shapes directly, fast_cell reads simple attribute and child forms from the buffer, and
 * parse_cell walks reader events for everything else. All three finish in push_simple, or in
 * interpret with value_rules, date_value and shared_formula, and they call the host helpers in h_
 * whenever native parsing declines. Per-cell text lives in cb_ and is reset before each cell, row_
 * and col_ carry the position from cell to cell, and shared_ keeps shared-formula translators for
 * the whole sheet. init must succeed before any parsing.
 */
#include "read/sheet.hpp"

#include "read/strings.hpp"

#include "glue/boundary.hpp"
#include "base/utils.hpp"

#include <datetime.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

// ============================================================================
// Worksheet parser
// ============================================================================

namespace corvel::sheet {

namespace {

// Maps a t attribute to its index among the seven names in kDtNames; that index is also the slot
// in dt_. Any other name gives kDtOther, and its text is then kept in DType::other.
std::int8_t known_type(std::string_view t) {
    for (std::int8_t i = 0; i < 7; ++i)
        if (t == kDtNames[i]) return i;
    return kDtOther;
}

// Every str built from parsed bytes is made here. Callers treat a null result as a set Python
// error.
Ref str_of(std::string_view s) { return utils::str_from_valid_utf8(s); }

// Calls `fn(arg)` with one str argument.
Ref call_str(PyObject* fn, std::string_view arg) {
    // A failed str conversion is returned as the null result, so callers need only one check.
    Ref a = str_of(arg);
    if (!a) return a;
    return Ref::steal(PyObject_CallOneArg(fn, a.get()));
}

// Compares namespace id and local name, so any prefix bound to the main namespace matches.
bool is_main(const xml::Reader& r, std::string_view local) { return r.ns() == xml::kNsMain && r.local_name() == local; }
}  // namespace

// The parser keeps actions and row_dims as Refs for as long as it lives. tctx_ gets the two danger
// flags that text::parse_text reads for inline strings.
SheetParser::SheetParser(PyObject* source, Helpers&& helpers, Settings&& settings, PyObject* actions,
                         PyObject* row_dims)
    : r_(source), h_(std::move(helpers)), s_(std::move(settings)),
      actions_(Ref::borrow(actions)), row_dims_(Ref::borrow(row_dims)) {
    tctx_.text_dangerous = h_.text_dangerous;
    tctx_.rich_dangerous = h_.rich_dangerous;
}

// Interns the seven type names once, so that dtype_py can hand out the same str objects each time.
// It also loads the datetime C API that date_obj needs. This must succeed before any value is
// converted.
Status SheetParser::init() {
    for (int i = 0; i < 7; ++i) {
        dt_[i] = Ref::steal(PyUnicode_InternFromString(kDtNames[i].data()));
        if (!dt_[i]) return Status::from_python();
    }
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return Status::from_python();
    }
    return Status();
}

// A negative code means a type outside the seven names, and that type's own str is used instead.
Ref SheetParser::dtype_py(const DType& d) const {
    return d.code >= 0 ? Ref::borrow(dt_[d.code].get()) : Ref::borrow(d.other.get());
}

// A native integer style becomes a new int. Any other style is the object that style_of kept.
Ref SheetParser::style_py(const StyleId& s) const {
    return s.is_int ? Ref::steal(PyLong_FromLongLong(s.i)) : Ref::borrow(s.obj.get());
}

// Skips the root element, returns each direct child of the root outside sheetData as an Element
// item, and returns each row inside sheetData as a Row item. Reaching the end of the document
// gives an End item.
Status SheetParser::next_item(Item& out) {
    // The Item is reused from call to call, so the previous row's cells and warnings are dropped
    // first.
    out.cells.clear();
    out.warnings.clear();
    for (;;) {
        xml::Event ev;
        CORVEL_TRY(r_.next(ev));
        if (ev == xml::Eof) {
            out.kind = Item::End;
            return Status();
        }
        if (ev == xml::End) {
            // An End event that brings the depth back to 1 closes sheetData. The elements after it
            // are root children again.
            if (in_sheet_data_ && r_.depth() == 1) in_sheet_data_ = false;
            continue;
        }
        if (ev == xml::Text) continue;
        const std::size_t depth = r_.depth();
        // The root's own start tag is no item.
        if (depth == 1) continue;
        if (!in_sheet_data_ && depth == 2) {
            if (is_main(r_, "sheetData")) {
                // The event after a self-closing sheetData is read and dropped, as parse_row and
                // parse_cell also do for self-closing elements. The sheet then simply has no rows.
                if (ev == xml::Empty) {
                    xml::Event e;
                    CORVEL_TRY(r_.next(e));
                } else {
                    in_sheet_data_ = true;
                }
                continue;
            }
            // Any sibling of sheetData, for example a merge or print setting element, is handed
            // over whole.
            return capture_checked(ev, out);
        }
        if (in_sheet_data_ && depth == 3) {
            // Inside sheetData every row element is parsed. Any other element at that depth is
            // handed over as markup.
            if (is_main(r_, "row")) return parse_row(ev, out);
            return capture_checked(ev, out);
        }
        // Only elements that none of the branches above consumed can get here. The streaming
        // parser declines them.
        return Status::unsupported("unexpected nesting");
    }
}

// capture_element consumes the whole subtree and accepts every nested element. The snippet is a
// view into reader data, so it is copied into out.bytes together with the namespaces in scope, and
// the host can then reparse it on its own.
Status SheetParser::capture_checked(xml::Event ev, Item& out) {
    std::string_view snippet;
    CORVEL_TRY(xml::capture_element(r_, ev, snippet, [](const xml::Reader&) { return Status(); }));
    out.kind = Item::Element;
    out.bytes.assign(snippet);
    out.ns = r_.in_scope_namespaces();
    return Status();
}

// Builds a str-to-str dict of every attribute of the current element, with the values decoded. On
// a failure it returns at once with the Python error set.
Status SheetParser::attr_dict(Ref& out) {
    out = Ref::steal(PyDict_New());
    if (!out) return Status::from_python();
    for (const xml::Attr& a : r_.attrs()) {
        Ref k = str_of(r_.attr_key(a));
        Ref v = k ? str_of(r_.decode_attr(a, scratch_)) : Ref();
        if (!v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return Status::from_python();
    }
    return Status();
}

// Serialises the row's namespaced attributes and spans as markup text and records it per row in
// row_runs_. It is reached only for rows without other plain attributes, since those rows go to
// attr_dict instead. r is left out because the row number is stored apart from the markup.
Status SheetParser::keep_row_attributes() {
    std::string& m = row_markup_;
    m.clear();
    for (const xml::Attr& a : r_.attrs()) {
        const std::string_view local = r_.view(a.local_start, a.local_end);
        if (a.ns == xml::kNsNone) {
            if (local == "r") continue;
        } else {
            // prefixes_ caches one prefix per namespace id for the whole sheet. An empty entry
            // means the namespace cannot be written back.
            auto found = prefixes_.find(a.ns);
            if (found == prefixes_.end()) {
                // The prefix the root binds to the namespace, looked up once.
                std::string prefix;
                // The xml namespace always has the prefix xml and needs no lookup.
                if (a.ns == xml::kNsXml) {
                    prefix = "xml";
                } else {
                    const std::string& uri = r_.uri(a.ns);
                    Ref key = Ref::steal(PyUnicode_FromStringAndSize(uri.data(), static_cast<Py_ssize_t>(uri.size())));
                    if (!key) return Status::from_python();
                    // namespace_prefixes maps a URI to its prefix. A missing entry or a non-str
                    // value leaves the prefix empty, so attributes in that namespace are dropped.
                    PyObject* p = PyDict_GetItemWithError(s_.namespace_prefixes.get(), key.get());
                    if (!p && PyErr_Occurred()) return Status::from_python();
                    if (p && PyUnicode_Check(p)) {
                        Py_ssize_t n;
                        const char* u = PyUnicode_AsUTF8AndSize(p, &n);
                        if (!u) return Status::from_python();
                        prefix.assign(u, static_cast<std::size_t>(n));
                        // A prefix is a name: anything else is not written.
                        auto name_char = [](unsigned char ch) {
                            // Bytes of 0x80 and above are allowed so that non-ASCII name
                            // characters pass through.
                            return std::isalnum(ch) || ch == '_' || ch == '-' || ch == '.' || ch >= 0x80;
                        };
                        // For example, x14ac is kept, while 1ab, -a, xmlns and the empty string
                        // are cleared.
                        if (prefix.empty() || !std::all_of(prefix.begin(), prefix.end(), name_char) || prefix == "xmlns" ||
                            std::isdigit(static_cast<unsigned char>(prefix.front())) || prefix.front() == '-' ||
                            prefix.front() == '.')
                            prefix.clear();
                    }
                }
                found = prefixes_.emplace(a.ns, std::move(prefix)).first;
            }
            // Bound below the root only: cannot be written back.
            if (found->second.empty()) continue;
            m += ' ';
            m += found->second;
            m += ':';
            m += local;
            m += "=\"";
            utils::escape_attr_into(r_.decode_attr(a, scratch_), m);
            m += '"';
            continue;
        }
        m += ' ';
        m += local;
        m += "=\"";
        utils::escape_attr_into(r_.decode_attr(a, scratch_), m);
        m += '"';
    }
    // A row whose attributes left no markup adds no run at all.
    if (m.empty()) return Status();
    RowRuns& rr = row_runs_;
    // Only the last run is compared. Identical markup on the next row number extends that run.
    // Identical markup on a later row gets a new run that points at the same text. For example,
    // rows 3, 4 and 7 with one text and row 8 with another give the runs {3,4,off 0}, {7,7,off 0}
    // and {8,8,new offset}.
    if (!rr.runs.empty()) {
        RowRun& last = rr.runs.back();
        const std::string_view last_text = std::string_view(rr.text).substr(last.text_off, last.text_len);
        if (last_text == m) {
            if (last.last + 1 == row_) {
                last.last = row_;
            } else {
                rr.runs.push_back({row_, row_, last.text_off, last.text_len});
            }
            return Status();
        }
    }
    rr.runs.push_back({row_, row_, rr.text.size(), m.size()});
    rr.text += m;
    return Status();
}

// Moves the runs out to the caller.
RowRuns SheetParser::take_row_runs() {
    RowRuns out = std::move(row_runs_);
    // Rows listed out of order: the runs are looked up by row.
    std::stable_sort(out.runs.begin(), out.runs.end(), [](const RowRun& a, const RowRun& b) { return a.first < b.first; });
    return out;
}

std::string_view RowRuns::find(std::int64_t row) const {
    // Binary search: upper_bound finds the first run that starts after row, so the run just before
    // it is the only one that can hold row. With runs {3,4} and {7,7}, row 5 lands on {3,4} and
    // then fails 5 > 4, which gives the empty view.
    auto it = std::upper_bound(runs.begin(), runs.end(), row, [](std::int64_t r, const RowRun& run) { return r < run.first; });
    if (it == runs.begin()) return {};
    --it;
    if (row > it->last) return {};
    return std::string_view(text).substr(it->text_off, it->text_len);
}

// Parses one row element into out: its number, its attribute side data, and then each of its
// cells. cur_ points at out so that date_value can add warnings to this row.
Status SheetParser::parse_row(xml::Event ev, Item& out) {
    cur_ = &out;
    bool has_r = false, dims = false;
    std::string r_text;
    bool passive = false;  // attributes the dictionary leaves out
    // Sorts the attributes into groups. Namespaced ones and spans are passive. r gives the number.
    // Any other plain attribute means the row has dimension data.
    for (const xml::Attr& a : r_.attrs()) {
        if (a.ns != xml::kNsNone) {
            passive = true;
            continue;
        }
        std::string_view name = r_.view(a.local_start, a.local_end);
        if (name == "spans") {
            passive = true;
            continue;
        }
        // The text of r is copied because decode_attr returns a view into scratch_.
        if (name == "r") {
            has_r = true;
            r_text.assign(r_.decode_attr(a, scratch_));
        } else {
            dims = true;
        }
    }
    // A row without r follows the previous row, starting after row 0, and is limited to kMaxRow.
    if (!has_r) {
        if (row_ >= utils::kMaxRow) return Status::unsupported("row index");
        ++row_;
    } else {
        std::int64_t v;
        // A plain decimal within the limit is used directly. Anything else, such as a leading plus
        // sign or a huge number, is left to the host's row_index helper, which may raise.
        if (utils::parse_i64_simple(r_text, v) && v <= utils::kMaxRow) {
            row_ = v;
        } else {
            Ref res = call_str(h_.row_index.get(), r_text);
            if (!res) return Status::from_python();
            long long x = PyLong_AsLongLong(res.get());
            if (x == -1 && PyErr_Occurred()) return Status::from_python();
            row_ = x;
        }
    }
    // Cells without r in this row then count from column 1.
    col_ = 0;
    // All attributes of the row go into row_dims_ under the row number as a decimal str key. For
    // example, row 12 is stored under "12".
    if (dims) {
        Ref d;
        CORVEL_TRY(attr_dict(d));
        Ref key = Ref::steal(PyUnicode_FromFormat("%lld", static_cast<long long>(row_)));
        if (!key || PyObject_SetItem(row_dims_.get(), key.get(), d.get()) < 0) return Status::from_python();
    } else if (passive && keep_results_ && s_.namespace_prefixes) {
        // Runs are collected only when results are kept and namespace prefixes were supplied.
        CORVEL_TRY(keep_row_attributes());
    }
    out.kind = Item::Row;
    out.row = row_;
    // A self-closing row has no cells. The following event is read and dropped.
    if (ev == xml::Empty) {
        xml::Event e;
        return r_.next(e);
    }
    const std::size_t depth = r_.depth();
    // Reserves space for as many cells as the previous row had, to avoid regrowing on sheets with
    // uniform rows.
    out.cells.reserve(last_row_cells_);
    // The byte-level paths match unprefixed names such as <c and <v literally. They are only
    // correct when the main namespace is the default, and they are not used when rich text must be
    // built.
    const bool fast = !s_.rich_text && r_.default_ns() == xml::kNsMain;
    for (;;) {
        // A row holds at most one cell per column: past that many the row is
        // left to the general path, which reports it, before it takes memory
        // without bound.
        if (out.cells.size() > static_cast<std::size_t>(utils::kMaxColumn)) [[unlikely]]
            return Status::unsupported("more cells in a row than a sheet has columns");
        // common_cell takes as many cells as it can match in a row. fast_cell then tries one cell.
        // Only if both decline does the event path read the next event.
        if (fast) {
            if (common_cell(out)) continue;
            bool handled;
            CORVEL_TRY(fast_cell(out, handled));
            if (handled) continue;
        }
        xml::Event e;
        CORVEL_TRY(r_.next(e));
        if (e == xml::End) {
            if (r_.depth() < depth) {
                // An End below the row's own depth closes the row. The cell count is remembered
                // for the next reserve, with 8 used for an empty row.
                last_row_cells_ = out.cells.size() ? out.cells.size() : 8;
                return Status();
            }
            continue;
        }
        if (e == xml::Text) continue;
        if (e == xml::Eof) return Status::malformed("eof in row");
        if (text::forbid_dispatch(r_.ns(), r_.local_name())) return Status::unsupported("dispatch tag inside row");
        // Any main-path element inside a row is parsed as a cell, whatever its name.
        out.cells.emplace_back();
        CORVEL_TRY(parse_cell(e, out.cells.back()));
    }
}

// Clears the flags and views of the previous cell. Views and flags must be cleared before a cell
// is read, because interpret trusts them as they stand.
void SheetParser::reset_cell() {
    CellBufs& c = cb_;
    c.has_r = c.has_s = c.has_t = c.has_v = c.has_f = c.has_f_t = c.has_f_ref = c.has_f_si = false;
    c.inline_form.clear();
    c.r = c.s = c.t = c.v = c.f = std::string_view();
    c.table_attrs.reset();
    c.inline_value.reset();
}

namespace {

// Plain text from `t0` up to the end tag </X> (X one letter): plain bytes
// only, so that it needs no decoding.  On success the text ends at `t1` and
// `p` is past the end tag.
bool plain_text(const std::uint8_t* d, std::size_t n, std::size_t t0, char x, std::size_t& t1, std::size_t& p) {
    // seen collects the classes of bytes that are neither plain nor quotes. The kHigh bit then
    // tells whether non-ASCII bytes must be checked as UTF-8. Any byte the table marks bad ends
    // the fast read with false, except tab and newline.
    std::uint8_t seen = 0;
    std::size_t q = t0;
    for (; q < n; ++q) {
        const std::uint8_t b = d[q];
        const std::uint8_t k = xml::kFastBytes.v[b];
        if (k == xml::kPlain || k == xml::kQuote) continue;
        if (k == xml::kLess) break;
        if (k == xml::kBad && b != '\t' && b != '\n') return false;
        seen |= k;
    }
    const bool high = seen & xml::kHigh;
    t1 = q;
    // The text must be followed at once by </x>. Running off the end of the data without a '<'
    // also fails here, because then n - q is 0.
    if (n - q < 4 || d[q + 1] != '/' || d[q + 2] != static_cast<std::uint8_t>(x) || d[q + 3] != '>') return false;
    // UTF-8 is validated only when a high byte was seen, so pure ASCII text is never scanned
    // twice.
    if (high && !xml::validate_chars(d + t0, t1 - t0).ok()) return false;
    p = q + 4;
    return true;
}

// The text of a child written as <X>text</X> (X one letter) at `p`, as
// plain_text reads it.  On success [t0, t1) is the text and `p` is past the
// end tag.
bool plain_child(const std::uint8_t* d, std::size_t n, std::size_t& p, char x, std::size_t& t0,
                 std::size_t& t1) {
    // Only a child written exactly as <x>, with no attributes or spaces, matches. On failure p is
    // left where it was.
    if (n - p < 3 || d[p] != '<' || d[p + 1] != static_cast<std::uint8_t>(x) || d[p + 2] != '>') return false;
    t0 = p + 3;
    return plain_text(d, n, t0, x, t1, p);
}

// A formula child at `p` (<f .../> or <f ...>text</f>, simple attributes and
// plain text) passed over without keeping it, for a reader that keeps only
// the stored values.  On success `p` is past it.
bool skip_formula(const std::uint8_t* d, std::size_t n, std::size_t& p) {
    // Any attribute is accepted because its content is thrown away. A formula written with an open
    // tag must still end in plain text followed by </f>.
    if (n - p < 3 || d[p] != '<' || d[p + 1] != 'f') return false;
    auto [end, res] = xml::fast_attrs(d, n, p + 2, [](std::string_view, std::size_t, std::size_t) { return true; });
    if (res == xml::kFastDecline) return false;
    if (res == xml::kFastSelfClosing) {
        p = end;
        return true;
    }
    std::size_t t1;
    return plain_text(d, n, end, 'f', t1, p);
}

}  // namespace

namespace {
// Classes of the bytes of a number as the simple scanners accept it.
enum : std::uint8_t { kNumDigit = 1, kNumDot = 2, kNumExp = 4, kNumSign = 8, kNumReal = kNumDot | kNumExp };
// Classes for the bytes a number may contain. Every other byte, including the '<', '"' and NUL
// that end a value, has class 0 and stops the scans.
constexpr std::array<std::uint8_t, 256> kNumBytes = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kNumDigit;
    t['.'] = kNumDot;
    t['e'] = t['E'] = kNumExp;
    t['+'] = t['-'] = kNumSign;
    return t;
}();

// Each of these is exactly representable as a double. Dividing an exact integer by one of them is
// therefore one correctly rounded operation.
constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Eight bytes as one word loaded from memory would hold them.
constexpr std::uint64_t word8(const char (&s)[9]) {
    // Lays the eight characters out in memory order. A value compared with this must be loaded
    // with memcpy, as load8 does, so both have the same byte order.
    std::array<char, 8> a{};
    for (int i = 0; i < 8; ++i) a[i] = s[i];
    return std::bit_cast<std::uint64_t>(a);
}

std::uint64_t load8(const std::uint8_t* p) {
    // memcpy allows an unaligned read. The caller must make sure eight bytes are readable at p.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// How many of the eight bytes of `w`, first byte first, are ASCII digits
// before the first one that is not (8 when all are).  A byte is a digit when
// both it and it plus 6 have the high nibble 3; a carry out of a non-digit
// only reaches later bytes, which do not count.
unsigned digit_run8(std::uint64_t w) {
    // For example, '9' is 0x39 and 0x39 + 6 = 0x3F, so its high nibble is still 3. ':' is 0x3A and
    // 0x3A + 6 = 0x40, so it is marked bad. countr_zero finds the lowest marked bit, and shifting
    // right by 3 turns that bit position into a byte index.
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kThree = 0x3030303030303030ULL;
    const std::uint64_t bad = ((w & kHigh) ^ kThree) | (((w + 0x0606060606060606ULL) & kHigh) ^ kThree);
    return bad ? static_cast<unsigned>(std::countr_zero(bad)) >> 3 : 8;
}

// The value of the first `m` (1 to 8) digits of `w`: shifted up so that the
// bytes below them read as leading zeros, then combined in pairs, fours and
// eights by three multiplications.
std::uint64_t digits_value8(std::uint64_t w, unsigned m) {
    // For m = 3 with "123xxxxx", shifting by 40 bits drops the five bytes after the digits and
    // leaves the bytes 0,0,0,0,0,1,2,3. The mask then turns ASCII into digit values.
    w = (w << (8 * (8 - m))) & 0x0F0F0F0F0F0F0F0FULL;
    // 2561 is 10*256 + 1, so each byte pair becomes ten times the first digit plus the second. For
    // example, "12" becomes 12.
    w = (w * 2561) >> 8;
    // 6553601 is 100*65536 + 1, which joins neighbouring two-digit groups into four-digit groups.
    w = ((w & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    // 42949672960001 is 10000*2^32 + 1, which joins the two four-digit groups into the eight-digit
    // value in the top half. For example, "12345678" gives 12345678.
    return ((w & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}
}  // namespace

// Returns whether it took at least one cell. The reader moves only through accept_fast_tag after a
// cell has matched completely. On the first cell it cannot match, the position is left at that
// cell's '<' for the other paths.
bool SheetParser::common_cell(Item& row) {
    // The data stay where they are while cells are taken from them: only the
    // reader's position moves.
    const std::uint8_t* d = r_.data();
    const std::size_t n = r_.size();
    bool any = false;
    for (;;) {
        const std::size_t lt = r_.pos();
        // The next tag must start with <c. fast_cell rechecks the byte after it.
        if (n - lt < 3 || d[lt] != '<' || d[lt + 1] != 'c') return any;
        // This is the same column limit as in parse_row, so the general path reports a row with
        // too many cells.
        if (row.cells.size() > static_cast<std::size_t>(utils::kMaxColumn)) [[unlikely]] return any;
        std::size_t p = lt + 2;
        std::int64_t rr = 0, cc = 0, style = 0;
        bool has_r = false, has_s = false, has_t = false, is_s = false;
        // Attributes: single spaces, one-letter names r, s, t, each at most once,
        // values in the exact forms the simple scanners accept.  The value scans
        // stop at the buffer's NUL sentinel at the latest.
        while (p + 4 < n && d[p] == ' ') {
            // An attribute name is a single letter followed at once by =". Longer names or spaces
            // around '=' end the fast path.
            const std::uint8_t name = d[p + 1];
            if (d[p + 2] != '=' || d[p + 3] != '"') return any;
            std::size_t k = p + 4;
            if (name == 'r' && !has_r) {
                // The column letters must be uppercase, at most three of them. For example, AB
                // gives 1*26 + 2 = 28. The row must start with a digit from 1 to 9, so a leading
                // zero declines.
                const std::size_t k0 = k;
                while (k - k0 < 3 && d[k] >= 'A' && d[k] <= 'Z') cc = cc * 26 + (d[k++] - 'A' + 1);
                if (k == k0 || cc > utils::kMaxColumn || d[k] < '1' || d[k] > '9') return any;
                const unsigned m = n - k >= 8 ? digit_run8(load8(d + k)) : 8;
                if (m < 8) {
                    rr = static_cast<std::int64_t>(digits_value8(load8(d + k), m));
                    k += m;
                } else {
                    // When there are 8 or more digits, or fewer than eight bytes remain, digits
                    // are read one at a time up to nine. A tenth digit then fails the
                    // closing-quote check.
                    const std::size_t k1 = k;
                    while (k - k1 < 9 && d[k] >= '0' && d[k] <= '9') rr = rr * 10 + (d[k++] - '0');
                }
                if (rr > utils::kMaxRow) return any;  // the general path reports it
                has_r = true;
            } else if (name == 's' && !has_s) {
                // Up to 18 digits, so the style always fits in int64. Leading zeros are allowed
                // here.
                const std::size_t k0 = k;
                while (k - k0 < 18 && d[k] >= '0' && d[k] <= '9') style = style * 10 + (d[k++] - '0');
                if (k == k0) return any;
                has_s = true;
            } else if (name == 't' && !has_t) {
                // Only the one-letter types s and n are taken. Types like str or inlineStr fail
                // the closing-quote check after their first letter.
                if (d[k] != 's' && d[k] != 'n') return any;
                is_s = d[k++] == 's';
                has_t = true;
            } else {
                return any;
            }
            if (d[k] != '"') return any;
            p = k + 1;
        }
        // Without r the column would come from col_, which only the other paths keep track of.
        if (!has_r || p + 1 >= n) return any;
        std::size_t end;
        Val v;
        // The code follows t. A self-closing cell keeps the default Val and so becomes an empty
        // cell of that type.
        std::int8_t code = is_s ? kDtS : kDtN;
        if (d[p] == '/' && d[p + 1] == '>') {
            end = p + 2;
        } else if (d[p] == '>') {
            ++p;
            if (n - p > 2 && d[p] == '<' && d[p + 1] == 'f') {
                // When both formula and value are wanted, the cell needs the general path. When
                // only stored values are wanted, the formula is skipped. Otherwise formula_cell
                // builds the cell, with "s" or "n" recorded as the type of the kept result.
                if (s_.formula_and_value) return any;
                // A reader of stored values passes over the formula; otherwise
                // the formula is the value.
                if (!s_.data_only) {
                    if (!formula_cell(row, lt, p, rr, cc, style, std::string_view(is_s ? "s" : "n")))
                        return any;
                    any = true;
                    continue;
                }
                if (!skip_formula(d, n, p)) return any;
            }
            // The value must be a bare <v> right after the start tag or after the skipped formula.
            const std::size_t t0 = p + 3;
            if (n - p < 3 || d[p] != '<' || d[p + 1] != 'v' || d[p + 2] != '>') return any;
            // The number's bytes, read as an unsigned integer on the way (the
            // value when they are all digits); the buffer's NUL sentinel ends
            // the scan at the end of the data.
            std::size_t k = t0, dot = 0;
            std::uint8_t seen = 0;
            std::uint64_t digits = 0;
            // Up to seven digits, and as many after a '.', a word at a time; the
            // byte loop takes every other form (and the end of the data).
            if (n - t0 >= 17) {
                // Seventeen bytes cover the first word, a '.', and a second word read from after
                // it. For example, with "3.25</v></c>", m = 1 and digits = 3. Then m2 = 2 and
                // digits = 3*100 + 25 = 325, with dot at t0 + 1 and k at t0 + 4.
                static constexpr std::uint32_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
                const std::uint64_t w = load8(d + t0);
                const unsigned m = digit_run8(w);
                // Unsigned wrap-around makes this true only for m from 1 to 7. No digits at all (m
                // = 0) and a full run of eight both fall through.
                if (m - 1 < 7) {
                    digits = digits_value8(w, m);
                    k = t0 + m;
                    seen = kNumDigit;
                    if (d[k] == '.') {
                        const std::uint64_t w2 = load8(d + k + 1);
                        const unsigned m2 = digit_run8(w2);
                        if (m2 - 1 < 7) {
                            digits = digits * kScale[m2] + digits_value8(w2, m2);
                            dot = k;
                            k += 1 + m2;
                            seen |= kNumDot;
                        }
                    }
                }
                // If the word path stopped on a byte that still belongs to the number, such as an
                // eighth digit, an 'e', a sign or a second '.', everything is reset so that the
                // byte loop rescans from t0.
                if (kNumBytes[d[k]] != 0) k = t0, dot = 0, seen = 0, digits = 0;
            }
            if (k == t0) {
                // Digits are accumulated as the scan goes. The result is used only as an integer
                // when the length limits checked below hold.
                for (std::uint8_t cls; (cls = kNumBytes[d[k]]) != 0; ++k) {
                    if (cls == kNumDigit) {
                        digits = digits * 10 + static_cast<std::uint8_t>(d[k] - '0');
                    } else if (cls == kNumDot) {
                        // Marking a second '.' as a sign makes seen match neither quick form. For
                        // example, 1.2.3 then goes to simple_value, which decides about it.
                        if (seen & kNumDot) cls = kNumSign;  // a second '.': not a number for the quick rules
                        dot = k;
                    }
                    seen |= cls;
                }
            }
            // The value must be followed at once by </v></c>. Whitespace or any other child after
            // <v> declines the cell.
            static constexpr std::uint64_t kClose = word8("</v></c>");
            std::uint64_t close;
            // An empty <v></v> also declines and is left to the general path.
            if (k == t0 || n - k < 8) return any;
            std::memcpy(&close, d + k, 8);
            if (close != kClose) return any;
            // An integer of at most 18 digits fits in int64. A shared string index must be below
            // the known count. A number with a date style goes to simple_value so it can be
            // converted to a date.
            if (seen == kNumDigit && k - t0 <= 18 && (is_s || !s_.is_date_style(style))) {
                v.i = static_cast<std::int64_t>(digits);
                if (is_s) {
                    if (!s_.shared_count || v.i >= *s_.shared_count) return any;
                    v.kind = Val::SharedStr;
                } else {
                    v.kind = Val::Int;
                }
            } else if (seen == (kNumDigit | kNumDot) && k - t0 <= 16 && !is_s && !s_.is_date_style(style)) {
                // At most fifteen digits: an integer below 2^53 divided by an
                // exact power of ten, one correctly rounded operation.
                v.kind = Val::Float;
                // With one '.' and at most 16 bytes, there are at most fifteen digits. For 3.25, k
                // - dot - 1 = 2, so 325 / 1e2 = 3.25.
                v.f = static_cast<double>(digits) / kPow10[k - dot - 1];
            } else {
                // Exponents, signs, date styles and out-of-range forms all go to simple_value. If
                // it fails, the whole cell is left to the general path.
                const std::string_view text(reinterpret_cast<const char*>(d) + t0, k - t0);
                if (!simple_value(text, is_s, seen & kNumReal, style, v, code)) return any;
            }
            end = k + 8;
        } else {
            return any;
        }
        // Moves the reader past the cell and only then records it, so a cell is never stored
        // twice.
        r_.accept_fast_tag(lt, end);
        push_simple(row, rr, cc, style, code, v);
        any = true;
    }
}

// Handles only <f>text</f> with no attributes, an optional <v>, and then </c>. If anything else is
// there it returns false without moving the reader, and the caller stops its fast scan there.
bool SheetParser::formula_cell(Item& row, std::size_t lt, std::size_t p, std::int64_t r, std::int64_t c,
                               std::int64_t style, std::string_view t) {
    const std::uint8_t* d = r_.data();
    const std::size_t n = r_.size();
    std::size_t f0, f1, v0, v1;
    if (!plain_child(d, n, p, 'f', f0, f1)) return false;
    const bool has_v = plain_child(d, n, p, 'v', v0, v1);
    if (n - p < 4 || std::memcmp(d + p, "</c>", 4) != 0) return false;
    r_.accept_fast_tag(lt, p + 4);
    CellRec& rec = row.cells.emplace_back();
    rec.style.i = style;
    rec.dtype.code = kDtF;
    rec.is_formula = true;
    rec.value.kind = Val::Text;
    rec.value.text.reserve(f1 - f0 + 1);
    rec.value.text += '=';
    // The formula text is stored with a leading '=', so <f>A1+1</f> becomes =A1+1.
    rec.value.text.append(reinterpret_cast<const char*>(d) + f0, f1 - f0);
    rec.row = r;
    rec.col = col_ = c;
    // An empty <v></v> keeps no cached result.
    if (keep_results_ && has_v && v1 > v0)
        keep_result(rec, t, std::string_view(reinterpret_cast<const char*>(d) + v0, v1 - v0));
    return true;
}

void SheetParser::keep_inline_form(std::size_t begin, std::size_t end) {
    // Kept when worth keeping (runs or a phonetic guide beside the text)
    // and written so that it reads the same wherever it is put: the main
    // namespace's prefix taken off the names, no other prefix on a name,
    // no namespace declaration.
    const std::string_view m = r_.view(begin, end);
    // Any namespace declaration anywhere in the markup means nothing is kept. So does a first
    // element whose prefix is not bound to the main namespace.
    if (m.find("xmlns") != std::string_view::npos) return;
    std::string_view prefix;  // with its ':'
    const std::size_t first_end = m.find_first_of(" \t\r\n/>", 1);
    if (first_end == std::string_view::npos) return;
    const std::string_view first = m.substr(1, first_end - 1);
    if (const std::size_t colon = first.find(':'); colon != std::string_view::npos) {
        std::uint32_t ns;
        if (!r_.lookup_prefix(first.substr(0, colon), ns) || ns != xml::kNsMain) return;
        prefix = first.substr(0, colon + 1);
    }
    std::string& out = cb_.inline_form;
    // The kept form starts with "is" and a NUL, the same type-then-value shape that keep_result
    // writes.
    out.assign("is");
    out += '\0';
    bool runs = false;
    std::size_t copied = 0;
    for (std::size_t lt = m.find('<'); lt != std::string_view::npos; lt = m.find('<', lt + 1)) {
        // CDATA sections, comments and processing instructions are skipped whole. The closing
        // token is chosen by the second or third character, and a missing close means nothing is
        // kept.
        if (m.compare(lt, 9, "<![CDATA[") == 0 || m.compare(lt, 4, "<!--") == 0 || m.compare(lt, 2, "<?") == 0) {
            const std::size_t close = m.find(m[lt + 1] == '?' ? "?>" : m[lt + 2] == '[' ? "]]>" : "-->", lt);
            if (close == std::string_view::npos) return out.clear();
            lt = close;
            continue;
        }
        // A closing tag's name starts after "</". The bytes between names are copied as they are,
        // so attributes and text stay untouched.
        const std::size_t at = lt + 1 + (m.size() > lt + 1 && m[lt + 1] == '/');
        const std::size_t name_end = m.find_first_of(" \t\r\n/>", at);
        if (name_end == std::string_view::npos) return out.clear();
        std::string_view name = m.substr(at, name_end - at);
        out.append(m.substr(copied, at - copied));
        if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
        // A name left with a prefix after the main prefix is removed belongs to another namespace,
        // so nothing is kept. For example, with x bound to main,
        // <x:is><x:r><x:t>a</x:t></x:r></x:is> becomes <is><r><t>a</t></r></is>.
        if (name.find(':') != std::string_view::npos) return out.clear();
        if (name == "r" || name == "rPh") runs = true;
        out += name;
        copied = name_end;
    }
    out.append(m.substr(copied));
    // Plain text without r or rPh is not kept, and neither is markup whose first element is not
    // is. substr(3) skips the "is" and its NUL.
    if (!runs || !std::string_view(out).substr(3).starts_with("<is")) out.clear();
}

void SheetParser::keep_result(CellRec& rec, std::string_view t, std::string_view v) {
    std::string& kept = rec.kept_result;
    // Format: the type, a NUL, then the raw value text. For example, t "n" and v "42" give "n" NUL
    // "42".
    kept.assign(t);
    kept += '\0';
    kept += v;
}

// Parses a value for the fast paths without calling the host. real picks float or integer parsing.
// A false result means the cell goes to a path that can call helpers.
bool SheetParser::simple_value(std::string_view text, bool is_s, bool real, std::int64_t style, Val& v,
                               std::int8_t& code) const {
    if (is_s) {
        // A negative index, an index past the table, or no known count all decline. The general
        // path then reports these cases.
        if (!utils::parse_i64_simple(text, v.i) || !s_.shared_count || v.i < 0 || v.i >= *s_.shared_count)
            return false;
        v.kind = Val::SharedStr;
        code = kDtS;
        return true;
    }
    code = kDtN;
    if (real) {
        v.kind = Val::Float;
        if (!utils::parse_float_simple(text, v.f)) return false;
    } else {
        v.kind = Val::Int;
        if (!utils::parse_i64_simple(text, v.i)) return false;
    }
    // Only date-styled numbers need more work.
    if (!s_.is_date_style(style)) return true;
    // A serial date in the native epoch; durations, other epochs and
    // serials outside the calendar take the general path.
    if (!s_.native_epoch || s_.is_timedelta_style(style)) return false;
    // Only checks that the serial gives a calendar date. The value itself stays numeric, and the
    // Date kind makes val_to_py_other build the object later.
    const dates::DateParts p = real ? dates::from_excel_float(v.f, *s_.native_epoch)
                                    : dates::from_excel_int(v.i, *s_.native_epoch);
    if (p.tag == dates::DateParts::kNotRepresentable) return false;
    v.kind = real ? Val::DateFloat : Val::DateInt;
    code = kDtD;
    return true;
}

void SheetParser::push_simple(Item& row, std::int64_t r, std::int64_t c, std::int64_t style, std::int8_t code,
                              const Val& v) {
    CellRec& rec = row.cells.emplace_back();
    rec.style.i = style;
    rec.dtype.code = code;
    rec.value.kind = v.kind;
    rec.value.i = v.i;
    rec.value.f = v.f;
    rec.row = r;
    // col_ follows the last cell placed, so a later cell without r takes the next column.
    rec.col = col_ = c;
}

// Handles one <c> whose attributes fast_attrs can put into the r, s and t slots. The only children
// it accepts are an optional plain <f>, an optional plain <v>, and then </c>. handled is true only
// once the reader has moved past the cell.
Status SheetParser::fast_cell(Item& row, bool& handled) {
    handled = false;
    const std::uint8_t* d = r_.data();
    const std::size_t n = r_.size(), lt = r_.pos();
    // The byte after <c must end the name, so tags such as <col> are not taken for cells.
    if (n - lt < 3 || d[lt] != '<' || d[lt + 1] != 'c' || !(d[lt + 2] == ' ' || d[lt + 2] == '/' || d[lt + 2] == '>'))
        return Status();
    xml::CellSlots slots;
    auto [end, res] = xml::fast_attrs(d, n, lt + 2, slots);
    if (res == xml::kFastDecline) return Status();
    std::size_t cell_end = end, f0 = 0, f1 = 0, v0 = 0, v1 = 0;
    bool has_f = false, has_v = false;
    // The order is fixed: a formula must come before the value. Any other child, or a formula with
    // attributes such as t="shared", makes the </c> check fail and the cell declines.
    if (res == xml::kFastOpen) {
        std::size_t p = end;
        has_f = plain_child(d, n, p, 'f', f0, f1);
        has_v = plain_child(d, n, p, 'v', v0, v1);
        if (n - p < 4 || std::memcmp(d + p, "</c>", 4) != 0) return Status();
        cell_end = p + 4;
    }
    reset_cell();
    CellBufs& c = cb_;
    auto view = [d](std::size_t a, std::size_t b) {
        return std::string_view(reinterpret_cast<const char*>(d) + a, b - a);
    };
    // An empty r counts as absent, so the column is taken from col_.
    if (slots.r.present) c.r = view(slots.r.start, slots.r.end), c.has_r = !c.r.empty();
    if (slots.s.present) c.s = view(slots.s.start, slots.s.end), c.has_s = true;
    if (slots.t.present) c.t = view(slots.t.start, slots.t.end), c.has_t = true;
    if (has_f) c.f = view(f0, f1), c.has_f = true;
    // An empty <v></v> counts as no value.
    if (has_v && v1 > v0) c.v = view(v0, v1), c.has_v = true;
    r_.accept_fast_tag(lt, cell_end);
    handled = true;
    // express_cell places a simple cell natively. Otherwise the record is built through style_of
    // and interpret, which may call the host.
    if (express_cell(row)) return Status();
    row.cells.emplace_back();
    CellRec& rec = row.cells.back();
    CORVEL_TRY(style_of(c.has_s, c.s, rec.style));
    return interpret(rec);
}

bool SheetParser::express_cell(Item& row) {
    const CellBufs& c = cb_;
    // Only cells without a formula, with r, and with type s, n or no type are taken.
    if (c.has_f || !c.has_r) return false;
    const bool is_s = c.has_t && c.t == "s";
    if (c.has_t && !is_s && c.t != "n") return false;
    std::int64_t style = 0, r, col;
    // A style that is not a plain integer, such as an empty s, declines here. style_of later turns
    // it into an object.
    if (c.has_s && !utils::parse_i64_simple(c.s, style)) return false;
    if (!utils::parse_coordinate(c.r, r, col)) return false;
    Val v;
    std::int8_t code = is_s ? kDtS : kDtN;
    // A '.' or an exponent letter means float parsing. A missing value leaves the default Val.
    if (c.has_v && !simple_value(c.v, is_s, c.v.find_first_of(".eE") != std::string_view::npos, style, v, code))
        return false;
    push_simple(row, r, col, style, code, v);
    return true;
}

// The general cell path reads through events. Attributes are decoded into owned buffers, then each
// child is read, then interpret fills rec.
Status SheetParser::parse_cell(xml::Event ev, CellRec& rec) {
    CellBufs& c = cb_;
    reset_cell();
    for (const xml::Attr& a : r_.attrs()) {
        // Only unprefixed one-letter attributes r, s and t are used. A repeated one overwrites the
        // earlier value.
        if (a.ns != xml::kNsNone || a.local_end - a.local_start != 1) continue;
        char n = static_cast<char>(r_.data()[a.local_start]);
        std::string* dst = n == 'r' ? &c.r_buf : n == 's' ? &c.s_buf : n == 't' ? &c.t_buf : nullptr;
        if (!dst) continue;
        dst->assign(r_.decode_attr(a, scratch_));
        (n == 'r' ? c.has_r : n == 's' ? c.has_s : c.has_t) = true;
    }
    if (c.has_r) c.r = c.r_buf;
    if (c.has_s) c.s = c.s_buf;
    if (c.has_t) c.t = c.t_buf;
    // An empty r counts as absent, as in fast_cell.
    if (c.has_r && c.r.empty()) c.has_r = false;
    c.v_buf.clear();
    c.f_buf.clear();
    // The style is resolved before the children are read, so that date_value can check it while
    // interpret runs.
    CORVEL_TRY(style_of(c.has_s, c.s, rec.style));
    if (ev == xml::Start) {
        const std::size_t depth = r_.depth();
        bool seen_v = false, seen_is = false;
        for (;;) {
            xml::Event e;
            CORVEL_TRY(r_.next(e));
            if (e == xml::End) {
                if (r_.depth() < depth) break;
                continue;
            }
            if (e == xml::Text) continue;
            if (e == xml::Eof) return Status::malformed("eof in cell");
            if (text::forbid_dispatch(r_.ns(), r_.local_name())) return Status::unsupported("dispatch tag inside cell");
            if (r_.ns() != xml::kNsMain) {
                CORVEL_TRY(text::skip_checked(r_, e, text::forbid_dispatch));
                continue;
            }
            std::string_view name = r_.local_name();
            // Only the first <v> is read. Later ones are skipped through the last branch.
            if (name == "v" && !seen_v) {
                seen_v = true;
                bool present;
                CORVEL_TRY(text::leading_text(r_, e, text::forbid_dispatch, c.v_buf, scratch_, present));
                c.has_v = present;
            } else if (name == "f" && !c.has_f) {
                // Only the first <f> is read. Its t, ref and si are kept, and a dataTable formula
                // also keeps all its attributes as a dict for DataTableFormula.
                c.has_f = true;
                for (const xml::Attr& a : r_.attrs()) {
                    if (a.ns != xml::kNsNone) continue;
                    std::string_view an = r_.view(a.local_start, a.local_end);
                    if (an == "t") c.f_t.assign(r_.decode_attr(a, scratch_)), c.has_f_t = true;
                    else if (an == "ref") c.f_ref.assign(r_.decode_attr(a, scratch_)), c.has_f_ref = true;
                    else if (an == "si") c.f_si.assign(r_.decode_attr(a, scratch_)), c.has_f_si = true;
                }
                if (c.has_f_t && c.f_t == "dataTable") CORVEL_TRY(attr_dict(c.table_attrs));
                bool present;
                CORVEL_TRY(text::leading_text(r_, e, text::forbid_dispatch, c.f_buf, scratch_, present));
            } else if (name == "is" && !seen_is && c.has_t && c.t == "inlineStr") {
                // An <is> child is read only for t="inlineStr", and only the first one.
                seen_is = true;
                Val iv;
                // With rich text on, the raw markup and its namespaces go to the host's
                // rich_inline helper.
                if (s_.rich_text) {
                    std::string_view snippet;
                    CORVEL_TRY(xml::capture_element(r_, e, snippet, [](const xml::Reader& rr) {
                        return text::forbid_dispatch(rr.ns(), rr.local_name())
                                   ? Status::unsupported("nested element handled by dispatcher")
                                   : Status();
                    }));
                    Ref b = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
                    Ref ns = b ? ns_list(r_.in_scope_namespaces()) : Ref();
                    if (!ns) return Status::from_python();
                    iv.obj = Ref::steal(PyObject_CallFunctionObjArgs(h_.rich_inline.get(), b.get(), ns.get(), nullptr));
                    if (!iv.obj) return Status::from_python();
                    iv.kind = Val::Obj;
                } else {
                    text::TextOutcome o;
                    text::RprValidator validate{h_.validate_rpr.get()};
                    // Where the element starts, for keep_results to copy its
                    // markup when it holds runs.
                    const std::uint64_t start = r_.base() + r_.tag_start();
                    CORVEL_TRY(text::parse_text(r_, e, tctx_, text::forbid_dispatch, validate, o));
                    // The markup is kept only if its start is still in the current buffer. A
                    // pending error is returned after this step.
                    if (keep_results_ && start >= r_.base()) keep_inline_form(start - r_.base(), r_.pos());
                    if (o.kind == text::TextOutcome::PendingError) return std::move(o.pending);
                    if (o.kind == text::TextOutcome::Plain) {
                        iv.kind = Val::Text;
                        iv.text.assign(o.plain);
                        // Plain text gets its escape sequences decoded by decode_x_escapes.
                        strings::decode_x_escapes(iv.text);
                    } else {
                        // Text that is not plain goes to the host's text_content helper as raw
                        // bytes with its namespaces.
                        Ref b = Ref::steal(PyBytes_FromStringAndSize(o.raw.data(), static_cast<Py_ssize_t>(o.raw.size())));
                        Ref ns = b ? ns_list(o.namespaces) : Ref();
                        if (!ns) return Status::from_python();
                        iv.obj = Ref::steal(PyObject_CallFunctionObjArgs(h_.text_content.get(), b.get(), ns.get(), nullptr));
                        if (!iv.obj) return Status::from_python();
                        iv.kind = Val::Obj;
                    }
                }
                c.inline_value = std::move(iv);
            } else {
                // Any other main-namespace child, or a repeated v, f or is, is skipped. Dispatch
                // tags inside it are still refused.
                CORVEL_TRY(text::skip_checked(r_, e, text::forbid_dispatch));
            }
        }
    } else {
        xml::Event e;
        CORVEL_TRY(r_.next(e));
    }
    // The views now point at the parser's own buffers rather than at reader data.
    c.v = c.v_buf;
    c.f = c.f_buf;
    return interpret(rec);
}

// An absent s gives the default StyleId. An empty s gives an empty str object, and a plain integer
// is stored natively.
Status SheetParser::style_of(bool has, std::string_view s, StyleId& out) {
    out = StyleId();
    if (!has) return Status();
    if (s.empty()) {
        out.is_int = false;
        out.obj = Ref::steal(PyUnicode_New(0, 0));
        return out.obj ? Status() : Status::from_python();
    }
    if (utils::parse_i64_simple(s, out.i)) return Status();
    Ref res = call_str(h_.int_.get(), s);
    if (!res) return Status::from_python();
    // An exact int that fits is kept natively; anything else the helper
    // returned (a huge int, another type) is kept as the object itself.
    if (PyLong_CheckExact(res.get())) {
        // For example, a style written with a sign or with spaces, which the host's int accepts,
        // comes back as an exact int and is stored natively if it fits in long long.
        int overflow;
        long long x = PyLong_AsLongLongAndOverflow(res.get(), &overflow);
        if (x == -1 && PyErr_Occurred()) return Status::from_python();
        if (!overflow) {
            out.i = x;
            return Status();
        }
    }
    out.is_int = false;
    out.obj = std::move(res);
    return Status();
}

Status SheetParser::number(std::string_view v, Val& val) {
    // Any '.', 'e' or 'E' means a float, so 1E3 becomes 1000.0. A host result that is not an exact
    // float is kept as an object.
    if (v.find_first_of(".eE") != std::string_view::npos) {
        if (utils::parse_float_simple(v, val.f)) {
            val.kind = Val::Float;
            return Status();
        }
        Ref res = call_str(h_.float_.get(), v);
        if (!res) return Status::from_python();
        if (PyFloat_CheckExact(res.get())) {
            val.kind = Val::Float;
            val.f = PyFloat_AS_DOUBLE(res.get());
        } else {
            val.kind = Val::Obj;
            val.obj = std::move(res);
        }
        return Status();
    }
    // An integer that the simple parser rejects, for example one too large for int64, is made by
    // the host's int helper and kept as an object.
    if (utils::parse_i64_simple(v, val.i)) {
        val.kind = Val::Int;
        return Status();
    }
    val.obj = call_str(h_.int_.get(), v);
    if (!val.obj) return Status::from_python();
    val.kind = Val::Obj;
    return Status();
}

// Turns a date-styled number into a date value. If the number is not a representable date, it
// records a warning and stores the error "#VALUE!" instead.
Status SheetParser::date_value(Val& num, const StyleId& style, DType& dtype) {
    dtype.code = kDtD;
    const bool is_td = s_.is_timedelta_style(style.i);
    // Durations, a missing native epoch, and values that are already objects go to the host's
    // from_excel helper with the epoch and the timedelta flag.
    if (is_td || !s_.native_epoch || num.kind == Val::Obj) {
        Ref numobj;
        CORVEL_TRY(val_to_py(num, numobj));
        Ref args = Ref::steal(PyTuple_Pack(2, numobj.get(), s_.epoch.get()));
        Ref kw = args ? Ref::steal(Py_BuildValue("{sO}", "timedelta", is_td ? Py_True : Py_False)) : Ref();
        if (!kw) return Status::from_python();
        Ref res = Ref::steal(PyObject_Call(h_.from_excel.get(), args.get(), kw.get()));
        if (res) {
            num = Val();
            num.kind = Val::Obj;
            num.obj = std::move(res);
            return Status();
        }
        // Only overflow and value errors mean the serial is out of range. Any other exception is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            return Status::from_python();
        PyErr_Clear();  // an out-of-range serial: the warning below
    } else {
        // Native path: this only checks the serial. The Date kind makes val_to_py_other build the
        // object.
        dates::DateParts p = num.kind == Val::Int ? dates::from_excel_int(num.i, *s_.native_epoch)
                                                  : dates::from_excel_float(num.f, *s_.native_epoch);
        if (p.tag != dates::DateParts::kNotRepresentable) {
            num.kind = num.kind == Val::Int ? Val::DateInt : Val::DateFloat;
            return Status();
        }
    }
    // Not representable as a date: warn and store "#VALUE!".
    Ref numobj;
    CORVEL_TRY(val_to_py(num, numobj));
    Ref coord = cb_.has_r ? str_of(cb_.r) : Ref::borrow(Py_None);
    if (!coord) return Status::from_python();
    Ref msg = Ref::steal(PyObject_CallFunctionObjArgs(h_.date_warning.get(), coord.get(), numobj.get(), nullptr));
    if (!msg) return Status::from_python();
    // The warning text comes from the host's date_warning helper, with the coordinate or None. It
    // is dropped for a formula cell whose formula is shown, because then the cell's value is the
    // formula, not this number.
    if (!(cb_.has_f && !s_.data_only)) cur_->warnings.push_back(std::move(msg));
    num = Val();
    num.kind = Val::Text;
    num.text = "#VALUE!";
    dtype.code = kDtE;
    return Status();
}

// Applies the type rules for t to a cell's value text. A missing t means n.
Status SheetParser::value_rules(std::string_view v, bool has_v, const StyleId& style, DType& dtype, Val& val) {
    std::string_view t = cb_.has_t ? std::string_view(cb_.t) : std::string_view("n");
    std::int8_t code = known_type(t);
    val = Val();
    auto other = [&]() -> Status {
        dtype.code = kDtOther;
        dtype.other = str_of(t);
        return dtype.other ? Status() : Status::from_python();
    };
    // Inline strings, missing values and empty values produce no parsed value. An inline string
    // uses the value read from <is> and is typed as s. An empty cell keeps its declared type.
    if (code == kDtInline || !has_v || v.empty()) {
        if (code == kDtInline && cb_.inline_value) {
            val = std::move(*cb_.inline_value);
            cb_.inline_value.reset();
            dtype.code = kDtS;
            return Status();
        }
        if (code == kDtOther) return other();
        dtype.code = code;
        return Status();
    }
    switch (code) {
        case kDtN:
            CORVEL_TRY(number(v, val));
            // The date check needs a native integer style, because an object style has no index in
            // the date style table.
            if (style.is_int && s_.is_date_style(style.i)) return date_value(val, style, dtype);
            dtype.code = kDtN;
            return Status();
        case kDtS: {
            dtype.code = kDtS;
            std::int64_t idx;
            Ref index;
            if (utils::parse_i64_simple(v, idx)) {
                // An index within the counted table is kept as a SharedStr. Other non-negative
                // indexes, and any text the simple parser rejects, go through the host, which
                // indexes shared_strings and may raise.
                if (s_.shared_count && idx >= 0 && idx < *s_.shared_count) {
                    val.kind = Val::SharedStr;
                    val.i = idx;
                    return Status();
                }
                if (idx < 0) {
                    // Not counted from the end of the table: damage, like an
                    // index past it.
                    PyErr_SetString(PyExc_IndexError, "shared string index out of range");
                    return Status::from_python();
                }
                index = Ref::steal(PyLong_FromLongLong(idx));
            } else {
                index = call_str(h_.int_.get(), v);
            }
            if (!index) return Status::from_python();
            val.obj = Ref::steal(PyObject_GetItem(s_.shared_strings.get(), index.get()));
            if (!val.obj) return Status::from_python();
            val.kind = Val::Obj;
            return Status();
        }
        case kDtB: {
            dtype.code = kDtB;
            std::int64_t b;
            val.kind = Val::Bool;
            // Any non-zero number is true, so "2" reads as true.
            if (utils::parse_i64_simple(v, b)) {
                val.i = b != 0;
                return Status();
            }
            Ref res = call_str(h_.int_.get(), v);
            if (!res) return Status::from_python();
            int truth = PyObject_IsTrue(res.get());
            if (truth < 0) return Status::from_python();
            val.i = truth;
            return Status();
        }
        case kDtD:
            dtype.code = kDtD;
            // t="d" holds ISO 8601 text, which the host's from_ISO8601 helper parses.
            val.obj = call_str(h_.from_ISO8601.get(), v);
            if (!val.obj) return Status::from_python();
            val.kind = Val::Obj;
            return Status();
        case kDtE:
        case kDtF:
            dtype.code = code;
            val.kind = Val::Text;
            val.text.assign(v);
            return Status();
        // The types not among the seven names end here. str is typed as a string, and any other
        // keeps its own name through other().
        default:
            val.kind = Val::Text;
            val.text.assign(v);
            if (t == "str") {
                dtype.code = kDtS;
                return Status();
            }
            return other();
    }
}

// Raises the host exception for a native formula error. Tokenizer and translator errors are built
// from their message, and that instance is raised with its own type.
Status SheetParser::formula_err(const formula::FormulaError& e) {
    PyObject* cls = nullptr;
    switch (e.kind) {
        case formula::FormulaError::Tokenizer: cls = h_.TokenizerError.get(); break;
        case formula::FormulaError::Translator: cls = h_.TranslatorError.get(); break;
        case formula::FormulaError::PopEmpty:
            PyErr_SetString(PyExc_IndexError, "pop from empty list");
            return Status::from_python();
        case formula::FormulaError::NeedPython:
            PyErr_SetString(PyExc_TypeError, "internal: NeedPython");
            return Status::from_python();
    }
    Ref exc = call_str(cls, e.message);
    if (!exc) return Status::from_python();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return Status::from_python();
}

// Resolves a shared formula. Groups are found by si. Cells without si share one group through
// shared_nosi_. first is set to true for a new native group and to false for a native member. It
// stays empty for host-side groups and for an empty formula.
Status SheetParser::shared_formula(const std::string& ftext, bool has_pos, std::int64_t row, std::int64_t col,
                                   Val& val, std::optional<bool>& first) {
    std::optional<std::uint32_t>* slot = nullptr;
    std::optional<std::uint32_t> found;
    if (cb_.has_f_si) {
        auto it = shared_by_si_.find(cb_.f_si);
        if (it != shared_by_si_.end()) found = it->second;
    } else {
        slot = &shared_nosi_;
        found = shared_nosi_;
    }
    // An existing group with a host translator is translated by the host at once, using the
    // coordinate.
    if (found) {
        const Shared& sh = shared_[*found];
        if (!sh.native) {
            Ref coord = cb_.has_r ? str_of(cb_.r) : Ref::borrow(Py_None);
            if (!coord) return Status::from_python();
            val.obj = Ref::steal(PyObject_CallMethod(sh.py.get(), "translate_formula", "O", coord.get()));
            if (!val.obj) return Status::from_python();
            val.kind = Val::Obj;
            return Status();
        }
        // A native member is translated now only to report errors while loading. The text in
        // scratch_ is thrown away, and val_to_py_other builds it again from the stored position.
        if (has_pos) {
            formula::FormulaError err;
            scratch_.clear();
            if (!sh.tr.translate_into(std::make_pair(row, col), scratch_, err)) return formula_err(err);
        }
        val.kind = Val::SharedRef;
        val.i = *found;
        val.has_pos = has_pos;
        val.row = row;
        val.col = col;
        first = false;
        return Status();
    }
    val.kind = Val::Text;
    val.text = ftext;
    // A formula of just "=" is kept as text and starts no group.
    if (ftext == "=") return Status();
    Shared sh;
    formula::FormulaError err;
    // A native translator needs the cell position. NeedPython, or a missing position, falls back
    // to the host's Translator. Any other native error is raised.
    if (has_pos && formula::Translator::make(ftext, row, col, sh.tr, err)) {
        sh.native = true;
    } else if (has_pos && err.kind != formula::FormulaError::NeedPython) {
        return formula_err(err);
    } else {
        Ref f = str_of(ftext);
        Ref coord = cb_.has_r ? str_of(cb_.r) : Ref::borrow(Py_None);
        if (!f || !coord) return Status::from_python();
        sh.py = Ref::steal(PyObject_CallFunctionObjArgs(h_.Translator.get(), f.get(), coord.get(), nullptr));
        if (!sh.py) return Status::from_python();
    }
    auto idx = static_cast<std::uint32_t>(shared_.size());
    first = sh.native;
    shared_.push_back(std::move(sh));
    // The new group is registered under its si, or in the single slot for groups without si.
    if (slot)
        *slot = idx;
    else
        shared_by_si_.emplace(cb_.f_si, idx);
    return Status();
}

Status SheetParser::interpret(CellRec& rec) {
    CellBufs& c = cb_;
    // Uses r when present, through the host's coordinate_to_tuple if the simple parser rejects it.
    // That helper must return two integers.
    if (c.has_r) {
        if (!utils::parse_coordinate(c.r, rec.row, rec.col)) {
            Ref res = call_str(h_.coordinate_to_tuple.get(), c.r);
            if (!res) return Status::from_python();
            long long rr, cc;
            if (!PyArg_ParseTuple(res.get(), "LL", &rr, &cc)) return Status::from_python();
            rec.row = rr;
            rec.col = cc;
        }
        col_ = rec.col;
    } else {
        // A cell without r goes in the column after the previous cell of the row.
        if (col_ >= utils::kMaxColumn) return Status::unsupported("column index");
        rec.col = ++col_;
        rec.row = row_;
    }
    // The formula is used when it is shown (not data_only), or when formula and value are both
    // wanted.
    const bool formulas = c.has_f && (!s_.data_only || s_.formula_and_value);
    if (!formulas) {
        CORVEL_TRY(value_rules(c.v, c.has_v, rec.style, rec.dtype, rec.value));
        // A date stored as ISO 8601 text keeps that text for an editable
        // sheet to write back while the cell is unchanged.
        if (keep_results_ && rec.dtype.code == kDtD && c.has_t && c.t == "d" && c.has_v)
            keep_result(rec, "d", c.v);
        // The kept inline form replaces kept_result only when the cell has a value.
        if (!c.inline_form.empty() && rec.value.kind != Val::None) rec.kept_result = c.inline_form;
        return Status();
    }

    std::string ftext;
    ftext.reserve(c.f.size() + 1);
    ftext += '=';
    ftext += c.f;
    Val fval;
    std::string_view ft = c.has_f_t ? std::string_view(c.f_t) : std::string_view();
    // array gives ArrayFormula(ref=..., text=...), with ref None when the formula has no ref.
    if (ft == "array") {
        Ref kw = Ref::steal(PyDict_New());
        Ref ref = c.has_f_ref ? str_of(c.f_ref) : Ref::borrow(Py_None);
        Ref text = str_of(ftext);
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!kw || !ref || !text || !empty || PyDict_SetItemString(kw.get(), "ref", ref.get()) < 0 ||
            PyDict_SetItemString(kw.get(), "text", text.get()) < 0)
            return Status::from_python();
        fval.obj = Ref::steal(PyObject_Call(h_.ArrayFormula.get(), empty.get(), kw.get()));
        if (!fval.obj) return Status::from_python();
        fval.kind = Val::Obj;
    } else if (ft == "shared") {
        // first is only set for native groups, so host-translated groups are never given a kept
        // form.
        std::optional<bool> first;
        CORVEL_TRY(shared_formula(ftext, c.has_r, rec.row, rec.col, fval, first));
        // Kept for a group that names itself (si) and a first cell that
        // gives its range: such a group can be written back as it is.
        const bool member = first && !*first && fval.kind == Val::SharedRef;
        const bool starts = first && *first && c.has_f_ref;
        // For example, the first cell gives t="shared" ref="A1:A5" si="0", and a member gives
        // t="shared" si="0".
        if (keep_results_ && c.has_f_si && (member || starts)) {
            std::string& m = rec.shared_form;
            m = "t=\"shared\"";
            if (*first) {
                m += " ref=\"";
                utils::escape_attr_into(c.f_ref, m);
                m += '"';
            }
            m += " si=\"";
            utils::escape_attr_into(c.f_si, m);
            m += '"';
        }
    } else if (ft == "dataTable") {
        // All attributes of the f element become keyword arguments. An empty dict is used if none
        // were recorded.
        Ref kw = c.table_attrs ? Ref::borrow(c.table_attrs.get()) : Ref::steal(PyDict_New());
        Ref empty = Ref::steal(PyTuple_New(0));
        if (!kw || !empty) return Status::from_python();
        fval.obj = Ref::steal(PyObject_Call(h_.DataTableFormula.get(), empty.get(), kw.get()));
        if (!fval.obj) return Status::from_python();
        fval.kind = Val::Obj;
    } else {
        fval.kind = Val::Text;
        fval.text = std::move(ftext);
    }
    // When formulas are shown, the formula is the value, typed F. The raw cached result is kept,
    // and formula_and_value also stores the parsed cached value with its type thrown away.
    if (!s_.data_only) {
        rec.value = std::move(fval);
        rec.dtype.code = kDtF;
        rec.is_formula = true;
        if (keep_results_ && c.has_v && !c.v.empty()) keep_result(rec, c.has_t ? c.t : std::string_view("n"), c.v);
        if (s_.formula_and_value) {
            DType ignored;
            Val cached;
            CORVEL_TRY(value_rules(c.v, c.has_v, rec.style, ignored, cached));
            rec.cached = std::make_unique<Val>(std::move(cached));
        }
        return Status();
    }
    // data_only with formula_and_value: the value comes from <v>, and the formula is kept beside
    // it.
    CORVEL_TRY(value_rules(c.v, c.has_v, rec.style, rec.dtype, rec.value));
    rec.formula_value = std::make_unique<Val>(std::move(fval));
    return Status();
}

// A time-only result becomes a time, and anything else a datetime. This needs the datetime API
// that init loaded.
Ref date_obj(const dates::DateParts& p) {
    if (p.tag == dates::DateParts::kTime)
        return Ref::steal(PyTime_FromTime(p.hour, p.minute, p.second, static_cast<int>(p.microsecond)));
    return Ref::steal(PyDateTime_FromDateAndTime(p.year, p.month, p.day, p.hour, p.minute, p.second,
                                                 static_cast<int>(p.microsecond)));
}

// Makes the host object for a value. Int, Float, Text, SharedStr read from the list, SharedRef and
// the Date kinds create new objects. None, Bool, Obj and a direct list item are borrowed.
Status SheetParser::val_to_py_other(const Val& v, Ref& out) {
    switch (v.kind) {
        case Val::None: out = Ref::borrow(Py_None); break;
        case Val::Int: out = Ref::steal(PyLong_FromLongLong(v.i)); break;
        case Val::Float: out = Ref::steal(PyFloat_FromDouble(v.f)); break;
        case Val::Bool: out = Ref::borrow(v.i ? Py_True : Py_False); break;
        case Val::SharedStr: {
            // SharedStr exists only for an exact list; the bound is checked
            // again because host code may have shrunk the list since.
            PyObject* ss = s_.shared_strings.get();
            if (PyList_CheckExact(ss) && v.i < PyList_GET_SIZE(ss)) {
                out = Ref::borrow(PyList_GET_ITEM(ss, static_cast<Py_ssize_t>(v.i)));
                break;
            }
            Ref idx = Ref::steal(PyLong_FromLongLong(v.i));
            out = idx ? Ref::steal(PyObject_GetItem(ss, idx.get())) : Ref();
            break;
        }
        case Val::Text: out = str_of(v.text); break;
        case Val::SharedRef: {
            formula::FormulaError err;
            std::optional<std::pair<std::int64_t, std::int64_t>> dest;
            if (v.has_pos) dest = std::make_pair(v.row, v.col);
            scratch_.clear();
            // The position was already translated without error while loading, so a failure here
            // is reported as an internal error.
            if (!shared_[static_cast<std::size_t>(v.i)].tr.translate_into(dest, scratch_, err)) {
                PyErr_SetString(PyExc_SystemError, "internal: shared formula out of range after load");
                return Status::from_python();
            }
            out = str_of(scratch_);
            break;
        }
        case Val::DateInt:
        case Val::DateFloat: {
            // The date is recomputed from the stored serial. The Date kinds are only set when
            // native_epoch was present.
            out = date_obj(v.kind == Val::DateInt ? dates::from_excel_int(v.i, *s_.native_epoch)
                                                  : dates::from_excel_float(v.f, *s_.native_epoch));
            break;
        }
        case Val::Obj: out = Ref::borrow(v.obj.get()); break;
    }
    return out ? Status() : Status::from_python();
}

}  // namespace corvel::sheet

// ============================================================================
// Garbage-collector traversal
// ============================================================================

namespace corvel::sheet {

// Visits the object a value holds, for the cycle collector.
int Val::traverse(visitproc visit, void* arg) const {
    Py_VISIT(obj.get());
    return 0;
}

// Visits every object a record holds, including the formula value and the cached value when they
// exist.
int CellRec::traverse(visitproc visit, void* arg) const {
    Py_VISIT(style.obj.get());
    Py_VISIT(dtype.other.get());
    if (int rc = value.traverse(visit, arg)) return rc;
    if (formula_value)
        if (int rc = formula_value->traverse(visit, arg)) return rc;
    if (cached) return cached->traverse(visit, arg);
    return 0;
}

void CellList::clear() noexcept {
    // A text that grew past this keeps no buffer: a huge inline string must
    // not stay alive in a list kept for reuse.
    constexpr std::size_t kKeepText = 256;
    for (std::size_t i = 0; i < n_; ++i) {
        CellRec& c = recs_[i];
        // Most records hold nothing to drop: one test for all of it.
        const auto held = reinterpret_cast<std::uintptr_t>(c.style.obj.get()) |
                          reinterpret_cast<std::uintptr_t>(c.dtype.other.get()) |
                          reinterpret_cast<std::uintptr_t>(c.value.obj.get()) |
                          reinterpret_cast<std::uintptr_t>(c.formula_value.get()) |
                          reinterpret_cast<std::uintptr_t>(c.cached.get());
        // One OR of the five pointers is non-zero exactly when at least one of them is set.
        if (held) [[unlikely]] {
            c.style.obj.reset();
            c.dtype.other.reset();
            c.value.obj.reset();
            c.formula_value.reset();
            c.cached.reset();
        }
        if (c.value.text.capacity() > kKeepText) [[unlikely]]
            std::string().swap(c.value.text);
        if (c.kept_result.capacity() > kKeepText) [[unlikely]]
            std::string().swap(c.kept_result);
    }
    // The records stay allocated. Only the count is reset, and the strings keep buffers of up to
    // 256 bytes for reuse.
    n_ = 0;
}

CellRec& CellList::grow() {
    ++n_;
    return recs_.emplace_back();
}

// Visits each cell's objects and each pending warning of the item.
int Item::traverse(visitproc visit, void* arg) const {
    for (const CellRec& c : cells)
        if (int rc = c.traverse(visit, arg)) return rc;
    for (const Ref& w : warnings) Py_VISIT(w.get());
    return 0;
}

// Visits the source, the helpers, the settings, host-side shared translators, actions, row_dims
// and the current cell's pending table attributes and inline value.
int SheetParser::traverse(visitproc visit, void* arg) const {
    Py_VISIT(r_.source());
    if (int rc = h_.traverse(visit, arg)) return rc;
    if (int rc = s_.traverse(visit, arg)) return rc;
    for (const Shared& sh : shared_) Py_VISIT(sh.py.get());
    Py_VISIT(actions_.get());
    Py_VISIT(row_dims_.get());
    Py_VISIT(cb_.table_attrs.get());
    if (cb_.inline_value) return cb_.inline_value->traverse(visit, arg);
    return 0;
}

}  // namespace corvel::sheet
