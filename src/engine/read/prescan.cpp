/*
 * Implements prescan_sheet, one pass with the strict reader that captures each element outside
 * sheetData whole, as (bytes, namespaces) pairs: into head before sheetData and into tail after
 * it. Inside sheetData, Scanner produces no reader events. It searches the raw bytes for '<' with
 * next_mark and reads the attributes of row tags only when formatted rows or corners are wanted,
 * and of c tags only when corners are asked for. row_ and col_ carry the implicit position from
 * tag to tag, so rows and cells are handled in document order. When want_rows is set, rows with
 * extra attributes become entries in rows; each requested corner that is met records its s
 * attribute or None. The module function checks its arguments, fills a Request and runs the scan
 * under call_guarded, turning a failing Status into the fallback error.
 */
#include "read/prescan.hpp"

#include "base/utils.hpp"
#include "glue/args.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvel::prescan {
namespace {

constexpr bool is_ws(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A byte that can end a tag name: whitespace, or the '/' or '>' that closes the tag.
constexpr bool is_delim(std::uint8_t c) noexcept { return is_ws(c) || c == '/' || c == '>'; }
constexpr bool is_alnum(std::uint8_t c) noexcept {
    // (c | 0x20) folds ASCII upper case onto lower case, and the unsigned wrap makes bytes below
    // 'a' large, so one compare covers a..z and A..Z; e.g. 'G' (0x47) | 0x20 is 'g', and 'g' - 'a'
    // = 6 < 26.
    return (c >= '0' && c <= '9') || static_cast<std::uint8_t>((c | 0x20) - 'a') < 26;
}
// Bytes that may stand in an attribute name of a row or cell tag.
constexpr bool is_name_byte(std::uint8_t c) noexcept {
    return !is_ws(c) && c != '=' && c != '"' && c != '\'' && c != '<' && c != '>' && c != '/' && c != 0;
}

// Index of the next '<' in d[i, n) that may start markup the scan acts on,
// or n.  Sixteen bytes are classified at a time by the one or two bytes after
// each '<': "</s" (the end of sheetData), "<!" and "<?", and "<ro" or "<c"
// when rows or cells are wanted.  Any '<' the filter lets through is
// classified again by the caller, so a false hit costs only time; near the
// end of the buffer every '<' is returned.
inline std::size_t next_mark(const std::uint8_t* d, std::size_t i, std::size_t n, bool rows, bool cells) noexcept {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), slash = _mm_set1_epi8('/'), s = _mm_set1_epi8('s');
    const __m128i bang = _mm_set1_epi8('!'), quest = _mm_set1_epi8('?');
    const __m128i r = _mm_set1_epi8('r'), o = _mm_set1_epi8('o'), c = _mm_set1_epi8('c');
    // i + 18 <= n keeps the third load, d[i+2..i+17], inside the buffer; the remaining bytes fall
    // through to memchr.
    for (; i + 18 <= n; i += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 2));
        // v1 and v2 are v0 shifted by one and two bytes, so lane k tests d[i+k+1] and d[i+k+2]
        // against "/s", "!" and "?".
        __m128i sel = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(v1, slash), _mm_cmpeq_epi8(v2, s)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v1, bang), _mm_cmpeq_epi8(v1, quest)));
        if (rows) sel = _mm_or_si128(sel, _mm_and_si128(_mm_cmpeq_epi8(v1, r), _mm_cmpeq_epi8(v2, o)));
        if (cells) sel = _mm_or_si128(sel, _mm_cmpeq_epi8(v1, c));
        // Only lanes holding '<' in v0 count; movemask gives one bit per lane, so ctz picks the
        // first qualifying '<'. A '<' at d[i+5] followed by "/s" sets bit 5 and returns i+5.
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v0, lt), sel)));
        if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
#else
    (void)rows;
    (void)cells;
#endif
    // Keeps memchr from getting a zero or wrapped length when the start is at or past n.
    if (i >= n) return n;
    const void* hit = std::memchr(d + i, '<', n - i);
    return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d) : n;
}

// The length is checked first, so memcmp never reads past end; end must not be below at, since end
// - at is unsigned.
bool starts_with(const std::uint8_t* d, std::size_t at, std::size_t end, std::string_view s) noexcept {
    return end - at >= s.size() && std::memcmp(d + at, s.data(), s.size()) == 0;
}

using Key = std::pair<std::int64_t, std::int64_t>;

// Holds one prescan's state: the reader and request, the running row and column used for tags
// without r, the Python list of formatted rows, the corners found so far, and scratch space for
// attribute parsing and decoding.
class Scanner {
public:
    Scanner(xml::Reader& r, const Request& req) : r_(r), req_(req) {}

    Status run(Ref& out);

private:
    Status sheet_data();
    Status tag_end(std::size_t& lt, std::size_t name_len, std::size_t& gt);
    Status parse_attrs(std::size_t a, std::size_t b);
    Status row_tag(std::size_t lt);
    Status cell_tag(std::size_t lt);
    Status row_index_of(const xml::Attr& a, std::int64_t& out);
    Status capture(Ref& list, xml::Event ev);
    // The view may refer to scratch_, so callers convert or copy it before the next value() call.
    std::string_view value(const xml::Attr& a) { return r_.decode_attr(a, scratch_); }
    // The unprefixed attribute `name` of the last parsed tag, or null.
    const xml::Attr* find(std::string_view name) const noexcept {
        // Compares the full qname, so a prefixed x:r never matches "r".
        for (const auto& a : attrs_)
            if (a.ns == xml::kNsNone && r_.view(a.qname_start, a.qname_end) == name) return &a;
        return nullptr;
    }

    xml::Reader& r_;
    const Request& req_;
    // Both start at 0, so an unnumbered first row is row 1 and an unnumbered first cell is column
    // 1.
    std::int64_t row_ = 0, col_ = 0;
    Ref rows_;
    // Requested corners met in sheetData, mapped to their s text or nullopt when the cell has
    // none; a repeated cell overwrites the earlier entry.
    std::unordered_map<Key, std::optional<std::string>, PairHash> found_;
    // Attributes of the last tag given to parse_attrs, held as offsets into the reader's buffer at
    // the time of parsing.
    std::vector<xml::Attr> attrs_;
    std::string scratch_;
};

// Captures the element just started (ev is Start or Empty) with its content and appends (bytes,
// in-scope namespace list) to list; the filter accepts every nested element.
Status Scanner::capture(Ref& list, xml::Event ev) {
    std::string_view snippet;
    CORVEL_TRY(xml::capture_element(r_, ev, snippet, [](const xml::Reader&) { return Status(); }));
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
    if (!bytes) return Status::from_python();
    Ref ns = ns_list(r_.in_scope_namespaces());
    if (!ns) return Status::from_python();
    Ref pair = Ref::steal(PyTuple_Pack(2, bytes.get(), ns.get()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return Status::from_python();
    return Status();
}

Status Scanner::run(Ref& out) {
    Ref head = Ref::steal(PyList_New(0));
    Ref tail = Ref::steal(PyList_New(0));
    rows_ = Ref::steal(PyList_New(0));
    if (!head || !tail || !rows_) return Status::from_python();
    // met turns true at the first qualifying sheetData; later elements go to tail, and a second
    // sheetData is captured like any other element.
    bool root_seen = false, met = false;
    for (;;) {
        xml::Event ev;
        CORVEL_TRY(r_.next(ev));
        if (ev == xml::Eof) break;
        // End events and other non-element events are ignored.
        if (ev != xml::Start && ev != xml::Empty) continue;
        if (!root_seen) {
            root_seen = true;
            continue;
        }
        // Depth 2 is a direct child of the root.
        if (!met && r_.depth() == 2 && r_.ns() == xml::kNsMain && r_.local_name() == "sheetData") {
            const std::uint8_t* d = r_.data();
            const std::size_t t = r_.tag_start();
            // sheet_data() matches "</sheetData", "<row" and "<c" byte by byte, so sheetData must
            // be unprefixed, with the main namespace as default; d[t+10] is the byte after the
            // 10-character "<sheetData". Otherwise the scan gives up as unsupported.
            if (!starts_with(d, t, r_.size(), "<sheetData") || is_alnum(d[t + 10]) ||
                r_.default_ns() != xml::kNsMain)
                return Status::unsupported("prefixed sheetData");
            met = true;
            // An empty <sheetData/> has nothing to scan. After sheet_data() the reader stands at
            // the end tag, and the next r_.next() yields its End event, which the loop skips.
            if (ev == xml::Start) CORVEL_TRY(sheet_data());
            continue;
        }
        CORVEL_TRY(capture(met ? tail : head, ev));
    }

    // Built only from requested corners actually met; each key becomes a (row, column) tuple of
    // ints, each value the s text or None.
    Ref corners = Ref::steal(PyDict_New());
    if (!corners) return Status::from_python();
    for (const auto& [key, s] : found_) {
        Ref k = Ref::steal(Py_BuildValue("(LL)", static_cast<long long>(key.first), static_cast<long long>(key.second)));
        if (!k) return Status::from_python();
        // Every stored s value came from an attribute checked by parse_attrs.
        Ref v = s ? utils::str_from_valid_utf8(*s) : Ref::borrow(Py_None);
        if (!v || PyDict_SetItem(corners.get(), k.get(), v.get()) < 0) return Status::from_python();
    }
    Ref result = Ref::steal(PyDict_New());
    if (!result || PyDict_SetItemString(result.get(), "head", head.get()) < 0 ||
        PyDict_SetItemString(result.get(), "tail", tail.get()) < 0 ||
        PyDict_SetItemString(result.get(), "rows", rows_.get()) < 0 ||
        PyDict_SetItemString(result.get(), "corners", corners.get()) < 0)
        return Status::from_python();
    out = std::move(result);
    return Status();
}

// Scans from just after <sheetData ...> to its end tag, where the reader
// resumes.
Status Scanner::sheet_data() {
    // Rows are tracked whenever corners are asked for too, since a cell without r takes its row
    // from row_.
    const bool rows_on = req_.want_rows || !req_.corners.empty();
    const bool cells_on = !req_.corners.empty();
    // pos() is just past the sheetData start tag here.
    std::size_t p = r_.pos();
    for (;;) {
        const std::uint8_t* d = r_.data();
        const std::size_t n = r_.size();
        const std::size_t lt = next_mark(d, p, n, rows_on, cells_on);
        bool got;
        // No markup is left in the buffer: the scanned bytes are dropped and more input is read;
        // input ending inside sheetData is malformed.
        if (lt == n) {
            r_.resume_at(n);  // nothing here is needed again
            CORVEL_TRY(r_.more(got));
            if (!got) return Status::malformed("eof in element");
            p = r_.pos();
            continue;
        }
        // At least 12 bytes after '<' cover "/sheetData" (10 bytes) and the byte after it, so a
        // shorter tail is refilled from lt unless input has ended; at the end of input the
        // sentinel bounds the tests below.
        if (n - lt - 1 < 12 && !r_.at_eof()) {
            // Room to recognise any tag name without bounds checks below.
            r_.resume_at(lt);
            CORVEL_TRY(r_.more(got));
            p = r_.pos();
            continue;
        }
        // d[n] is a NUL sentinel: each test below stops before reading past it.
        const std::uint8_t c = d[lt + 1];
        if (c == '/') {
            // lt + 11 is the byte after "</sheetData"; only whitespace or '>' may follow, so a
            // longer name such as </sheetDataX is passed over.
            if (starts_with(d, lt + 2, n, "sheetData") && lt + 11 < n && (is_ws(d[lt + 11]) || d[lt + 11] == '>')) {
                // The reader resumes at the '<' of the end tag, so the strict reader parses the
                // end tag itself.
                r_.resume_at(lt);
                return Status();
            }
            // Any other end tag, such as </row> or </c>, is passed over without checks.
            p = lt + 2;
        } else if (c == 'r' && rows_on && d[lt + 2] == 'o' && d[lt + 3] == 'w' && is_delim(d[lt + 4])) {
            CORVEL_TRY(row_tag(lt));
            p = r_.pos();
        } else if (c == 'c' && cells_on && is_delim(d[lt + 2])) {
            CORVEL_TRY(cell_tag(lt));
            p = r_.pos();
        } else if (c == '!' || c == '?') {
            // Comments, CDATA and processing instructions are not skipped here; the scan gives up
            // instead.
            return Status::unsupported("comment/cdata/pi in sheetData");
        } else {
            // Any other tag, such as <v> or <f>, is passed over one byte later; its text is never
            // examined, since well-formed text cannot hold a raw '<'.
            p = lt + 1;
        }
    }
}

// Finds the '>' that closes the tag at `lt` (quoted values may hold '>'),
// pulling input as needed; `lt` follows the buffer if it moves.
Status Scanner::tag_end(std::size_t& lt, std::size_t name_len, std::size_t& gt) {
    // The scan starts after '<' and the name; rel is kept relative to lt because the buffer and lt
    // move when more input is read.
    std::size_t rel = 1 + name_len;
    std::uint8_t quote = 0;
    for (;;) {
        const std::uint8_t* d = r_.data();
        const std::size_t n = r_.size();
        // quote persists across refills, so a quoted value split between two reads is still
        // skipped whole.
        for (std::size_t q = lt + rel; q < n; ++q) {
            const std::uint8_t c = d[q];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                gt = q;
                return Status();
            }
        }
        // Bytes before n are already checked, so after the refill the scan resumes at lt + rel.
        // With lt = 100 and n = 140, rel is 40; if the refill puts lt at 0, scanning continues at
        // 40.
        rel = n - lt;
        r_.resume_at(lt);
        bool got;
        CORVEL_TRY(r_.more(got));
        if (!got) return Status::malformed("eof in tag");
        // resume_at(lt) kept the tag's bytes, and pos() gives their new start.
        lt = r_.pos();
    }
}

// Parses the attributes in [a, b) into attrs_, checked as the reader checks
// a start tag's.
Status Scanner::parse_attrs(std::size_t a, std::size_t b) {
    // [a, b) excludes the tag name and any closing '/'; attributes are recorded as offsets, not
    // copied.
    attrs_.clear();
    const std::uint8_t* d = r_.data();
    std::size_t i = a;
    for (;;) {
        const std::size_t ws0 = i;
        while (i < b && is_ws(d[i])) ++i;
        if (i == b) return Status();
        // Every attribute after the first must follow whitespace, so name="1"x="2" is refused.
        if (!attrs_.empty() && i == ws0) return Status::malformed("missing whitespace");
        const std::size_t n0 = i;
        std::size_t colon = 0, colons = 0;
        // The name runs to the first byte is_name_byte rejects; colons are counted for the qname
        // check below.
        while (i < b && is_name_byte(d[i])) {
            if (d[i] == ':') {
                colon = i;
                ++colons;
            }
            ++i;
        }
        if (i == n0) return Status::malformed("invalid name");
        const std::size_t n1 = i;
        while (i < b && is_ws(d[i])) ++i;
        if (i >= b || d[i] != '=') return Status::malformed("expected =");
        ++i;
        while (i < b && is_ws(d[i])) ++i;
        if (i >= b || (d[i] != '"' && d[i] != '\'')) return Status::malformed("expected quote");
        const std::uint8_t quote = d[i];
        const std::size_t v0 = ++i;
        while (i < b && d[i] != quote) ++i;
        if (i >= b) return Status::malformed("unterminated value");
        const std::size_t v1 = i++;

        // decode marks values that need entity expansion or whitespace normalisation, which
        // value() applies through decode_attr.
        bool decode = false;
        for (std::size_t k = v0; k < v1; ++k) {
            const std::uint8_t c = d[k];
            // A raw '<' may not appear in an attribute value.
            if (c == '<') return Status::malformed("< in attribute");
            if (c == '&' || c == '\t' || c == '\n' || c == '\r') decode = true;
        }
        CORVEL_TRY(xml::validate_chars(d + n0, n1 - n0));
        CORVEL_TRY(xml::validate_chars(d + v0, v1 - v0));
        if (decode) CORVEL_TRY(xml::validate_refs(d + v0, v1 - v0));

        const std::string_view qname = r_.view(n0, n1);
        // Fields in order: qname span, local-name span (moved past the prefix below), value span,
        // namespace, and whether the value needs decoding.
        xml::Attr at{n0, n1, n0, n1, v0, v1, xml::kNsNone, decode};
        // More than one colon, or a colon at either end of the name (":a", "a:"), is refused as
        // unsupported.
        if (colons > 1 || (colons == 1 && (colon == n0 || colon + 1 == n1))) return Status::unsupported("qname");
        if (colons == 1) {
            const std::string_view prefix = r_.view(n0, colon);
            // Namespace declarations on row or c tags are not handled by this scan; it gives up
            // instead.
            if (prefix == "xmlns") return Status::unsupported("namespace declaration");
            // A prefix with no binding in scope makes the document malformed.
            if (!r_.lookup_prefix(prefix, at.ns)) return Status::malformed("unbound prefix");
            at.local_start = colon + 1;
        } else if (qname == "xmlns") {
            return Status::unsupported("namespace declaration");
        }
        // Duplicates are found pairwise, as the reader finds them: an element
        // with very many attributes is left to expat.
        if (attrs_.size() >= xml::kMaxAttributes) return Status::unsupported("more attributes than an element needs");
        for (const auto& prev : attrs_)
            if (r_.view(prev.qname_start, prev.qname_end) == qname) return Status::malformed("duplicate attribute");
        attrs_.push_back(at);
    }
}

// Plain decimal text is parsed directly; other text goes to the row_index helper. An error from
// the helper's result that is an Exception becomes unsupported, while others, such as
// KeyboardInterrupt, propagate.
Status Scanner::row_index_of(const xml::Attr& a, std::int64_t& out) {
    const std::string_view text = value(a);
    if (utils::parse_i64_simple(text, out)) return Status();
    if (!req_.row_index) {
        PyErr_SetString(PyExc_TypeError, "missing helper row_index");
        return Status::from_python();
    }
    Ref arg = utils::str_from_valid_utf8(text);
    if (!arg) return Status::from_python();
    Ref res = Ref::steal(PyObject_CallOneArg(req_.row_index, arg.get()));
    if (!res) return Status::from_python();
    // PyLong_AsLong returns -1 with an error set when the result is not an int or overflows a
    // long.
    const long v = PyLong_AsLong(res.get());
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return Status::from_python();
        PyErr_Clear();
        return Status::unsupported("row index");
    }
    out = v;
    return Status();
}

// Reads one <row> tag and updates row_. When want_rows is set and the row carries an unprefixed
// attribute other than r and spans, it appends (row, [(name, value), ...]) to rows_.
Status Scanner::row_tag(std::size_t lt) {
    std::size_t gt;
    // 3 is the length of "row"; after the tag the reader resumes past '>', so the row's content is
    // scanned next.
    CORVEL_TRY(tag_end(lt, 3, gt));
    r_.resume_at(gt + 1);
    const std::uint8_t* d = r_.data();
    // Cells without r count from column 1 again in each row.
    col_ = 0;
    // When only the row number matters, a tag written exactly as <row r="..." is read without full
    // attribute checks. In <row r="12" spans="1:3">, v0 = lt + 8 points at 1, q at the closing
    // quote, and idx becomes 12. Other spellings or non-simple values fall through.
    if (!req_.want_rows && starts_with(d, lt + 1, gt, "row r=\"")) {
        const std::size_t v0 = lt + 8;
        const auto* q = static_cast<const std::uint8_t*>(std::memchr(d + v0, '"', gt - v0));
        std::int64_t idx;
        if (q && utils::parse_i64_simple(r_.view(v0, static_cast<std::size_t>(q - d)), idx)) {
            row_ = idx;
            return Status();
        }
    }
    // A self-closing tag's '/' is excluded; the bound keeps end from falling before the
    // attributes. For "<row/>", lt = 0 and gt = 5, so end = 4 and no attributes are parsed.
    const std::size_t end = d[gt - 1] == '/' && gt - 1 >= lt + 4 ? gt - 1 : gt;
    CORVEL_TRY(parse_attrs(lt + 4, end));
    if (const xml::Attr* ra = find("r")) {
        CORVEL_TRY(row_index_of(*ra, row_));
    } else {
        // An unnumbered row after the largest int64 row cannot be numbered, so the scan gives up
        // rather than overflow.
        if (row_ == std::numeric_limits<std::int64_t>::max()) return Status::unsupported("row index");
        ++row_;
    }
    if (!req_.want_rows) return Status();
    bool formatted = false;
    for (const auto& a : attrs_) {
        const std::string_view q = r_.view(a.qname_start, a.qname_end);
        // A row counts as formatted when it has an unprefixed attribute other than r and spans,
        // such as ht; prefixed attributes (local_start past qname_start) do not count.
        if (a.ns == xml::kNsNone && a.local_start == a.qname_start && q != "r" && q != "spans") formatted = true;
    }
    if (!formatted) return Status();
    // A formatted row lists every attribute, including r, spans and prefixed ones, named by
    // attr_key.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(attrs_.size())));
    if (!list) return Status::from_python();
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
        const xml::Attr& a = attrs_[i];
        Ref name = utils::str_from_valid_utf8(r_.attr_key(a));
        if (!name) return Status::from_python();
        Ref val = utils::str_from_valid_utf8(value(a));
        if (!val) return Status::from_python();
        PyObject* pair = PyTuple_Pack(2, name.get(), val.get());
        if (!pair) return Status::from_python();
        // PyList_SET_ITEM steals the new pair and fills the pre-sized list in place.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    // The "O" format takes its own reference to list, so Ref still releases the local one.
    Ref entry = Ref::steal(Py_BuildValue("(LO)", static_cast<long long>(row_), list.get()));
    if (!entry || PyList_Append(rows_.get(), entry.get()) < 0) return Status::from_python();
    return Status();
}

// Reads one <c> tag: keeps col_ current and, for requested corners, records the s attribute in
// found_.
Status Scanner::cell_tag(std::size_t lt) {
    std::size_t gt;
    CORVEL_TRY(tag_end(lt, 1, gt));
    r_.resume_at(gt + 1);
    const std::uint8_t* d = r_.data();
    // A <c r="..."> with a parsable coordinate in a row without requested corners only updates
    // col_. <c r="B7"> sets col_ to 2 and returns unless 7 is in corner_rows; lt + 6 is just past
    // <c r=".
    if (starts_with(d, lt + 1, gt, "c r=\"")) {
        const std::size_t v0 = lt + 6;
        const auto* q = static_cast<const std::uint8_t*>(std::memchr(d + v0, '"', gt - v0));
        std::int64_t row, col;
        if (q && utils::parse_coordinate(r_.view(v0, static_cast<std::size_t>(q - d)), row, col)) {
            col_ = col;
            if (!req_.corner_rows.count(row)) return Status();
        }
    }
    // As for rows, a closing '/' is excluded; lt + 2 is just after "<c".
    const std::size_t end = d[gt - 1] == '/' && gt - 1 >= lt + 2 ? gt - 1 : gt;
    CORVEL_TRY(parse_attrs(lt + 2, end));
    Key key;
    if (const xml::Attr* ra = find("r")) {
        // After the full checks, an r that is not a coordinate makes the scan give up; a valid one
        // also sets col_ for the unnumbered cells after it.
        if (!utils::parse_coordinate(value(*ra), key.first, key.second)) return Status::unsupported("coordinate");
        col_ = key.second;
    } else {
        if (col_ == std::numeric_limits<std::int64_t>::max()) return Status::unsupported("column index");
        // An unnumbered cell takes the current row and the next column: inside <row r="4">, after
        // <c r="C4">, the next bare <c> is keyed (4, 4).
        key = {row_, ++col_};
    }
    // Cells not asked for are dropped after their checks.
    if (!req_.corners.count(key)) return Status();
    const xml::Attr* sa = find("s");
    // The s text is copied into the map so it outlives the buffer.
    found_[key] = sa ? std::optional<std::string>(std::string(value(*sa))) : std::nullopt;
    return Status();
}

// ---- module function ---------------------------------------------------------

Status read_corners(PyObject* corners, Request& req) {
    // None asks for no corners, so c tags are never examined.
    if (corners == Py_None) return Status();
    Ref it = Ref::steal(PyObject_GetIter(corners));
    if (!it) return Status::from_python();
    // Any iterable of 2-tuples of ints is accepted; duplicates collapse in the sets, and rows also
    // go to corner_rows for cell_tag's quick check.
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!PyTuple_Check(item.get()) || PyTuple_GET_SIZE(item.get()) != 2) {
            PyErr_Format(PyExc_TypeError, "prescan_sheet() corners must be (row, column) pairs, not %.200s",
                         Py_TYPE(item.get())->tp_name);
            return Status::from_python();
        }
        const long long row = PyLong_AsLongLong(PyTuple_GET_ITEM(item.get(), 0));
        if (row == -1 && PyErr_Occurred()) return Status::from_python();
        const long long col = PyLong_AsLongLong(PyTuple_GET_ITEM(item.get(), 1));
        if (col == -1 && PyErr_Occurred()) return Status::from_python();
        req.corners.emplace(row, col);
        req.corner_rows.insert(row);
    }
    // PyIter_Next returns null both at the end and on error; this check tells them apart.
    if (PyErr_Occurred()) return Status::from_python();
    return Status();
}

// Binds the four arguments and checks that want_rows is a bool and helpers a dict, then does the
// rest under call_guarded. A failing Status passes through fallback_err, while a Python error
// raised directly is returned as it is.
PyObject* py_prescan_sheet(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const kNames[] = {"source", "want_rows", "corners", "helpers", nullptr};
    PyObject* a[4];
    if (!args::bind("prescan_sheet", kNames, 4, args, nargs, kwnames, a)) return nullptr;
    PyObject *source = a[0], *want_rows = a[1], *corners = a[2], *helpers = a[3];
    if (!PyBool_Check(want_rows)) {
        PyErr_Format(PyExc_TypeError, "prescan_sheet() argument 'want_rows' must be bool, not %.200s",
                     Py_TYPE(want_rows)->tp_name);
        return nullptr;
    }
    if (!PyDict_Check(helpers)) {
        PyErr_Format(PyExc_TypeError, "prescan_sheet() argument 'helpers' must be dict, not %.200s",
                     Py_TYPE(helpers)->tp_name);
        return nullptr;
    }
    const ModuleState& ms = module_state(module);
    return call_guarded([&]() -> PyObject* {
        Request req;
        req.want_rows = want_rows == Py_True;
        Status st = read_corners(corners, req);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Ref key = Ref::steal(PyUnicode_FromString("row_index"));
        if (!key) return nullptr;
        // PyDict_GetItemWithError gives a borrowed reference or null; null without an error means
        // the key is absent, leaving row_index null so only plain decimal row numbers are
        // accepted.
        Ref row_index = Ref::borrow(PyDict_GetItemWithError(helpers, key.get()));
        if (!row_index && PyErr_Occurred()) return nullptr;
        req.row_index = row_index.get();
        Ref out;
        {
            xml::Reader reader(source);
            Scanner scanner(reader, req);
            st = scanner.run(out);
        }
        if (!st.ok()) return fallback_err(ms, std::move(st));
        return out.release();
    });
}

PyDoc_STRVAR(prescan_sheet_doc,
             "prescan_sheet(source, want_rows, corners, helpers)\n--\n\n"
             "prescan_sheet(source, want_rows, corners, helpers) -> dict");

}  // namespace

// METH_FASTCALL | METH_KEYWORDS matches py_prescan_sheet's signature of argument array, count and
// keyword names.
PyMethodDef kDef = {"prescan_sheet", CORVEL_PYCFUNC(py_prescan_sheet), METH_FASTCALL | METH_KEYWORDS,
                    prescan_sheet_doc};

}  // namespace corvel::prescan
