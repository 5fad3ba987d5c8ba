/*
 * Reads XML from bytes pulled into buf_ and yields one event per call (Start, Empty, End, Text or
 * Eof), checking well-formedness, characters and namespaces as it goes. next_impl dispatches on
 * the byte at pos_: fast paths (text_simple, start_tag_simple, end_tag_simple) try the common
 * shapes wholly inside the buffer and otherwise fall back to text_run, start_tag, end_tag,
 * markup_decl and pi, which pull more input through more() and fill(). Events are kept as offsets
 * into buf_, so views taken from them last only until more() moves or regrows the buffer. Open
 * element names live in names_ and their bindings in bindings_, both trimmed by pop_element; a
 * self-closing tag gives Empty now and its End on the next call through pending_end_.
 */
#include "base/xml.hpp"

#include "base/limits.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace corvel {

namespace xml {

// Per-event steps folded into next(), which runs once per event.
#define CORVEL_HOT inline __attribute__((always_inline))

namespace {

// ============================================================================
// Byte classes
// ============================================================================

constexpr bool is_ws(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_alpha(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only; a non-ASCII first byte is refused by scan_name rather than classified here.
constexpr bool is_name_start(std::uint8_t c) { return is_alpha(c) || c == '_' || c == ':'; }

// Name bytes are non-zero; ':' is 2 so that a scan can note a prefix.
struct NameTable {
    std::uint8_t v[256] = {};
    constexpr NameTable() {
        for (int c = 0; c < 256; ++c) {
            auto b = static_cast<std::uint8_t>(c);
            // Digits, '-' and '.' may continue a name but not start it; NUL and every byte from
            // 0x80 get 0, so name scans stop at the buffer's sentinel without a bounds check.
            v[c] = (is_name_start(b) || (b >= '0' && b <= '9') || b == '-' || b == '.') ? 1 : 0;
        }
        // Overrides the 1 that is_name_start gave ':', letting a scan see a prefix by testing for
        // 2.
        v[':'] = 2;
    }
};
constexpr NameTable kNameChar;

// Classes of the bytes of text and of attribute values (which take the same
// classes).  NUL is a control byte, which is also how the sentinel at the
// end of the buffer stops the loops.
enum : std::uint8_t { T_LT = 1, T_AMP = 2, T_CR = 4, T_CTRL = 8, T_HIGH = 16, T_RBR = 32, T_WS = 64, T_UNDER = 128 };

// Each byte below 0x20 starts as a control; tab, LF and CR are then overwritten as white space, CR
// also carrying T_CR because it needs normalising. Space and other plain ASCII get class 0.
struct TextTable {
    std::uint8_t v[256] = {};
    constexpr TextTable() {
        for (int c = 0; c < 0x20; ++c) v[c] = T_CTRL;
        v['\t'] = T_WS;
        v['\n'] = T_WS;
        v['\r'] = T_CR | T_WS;
        v['<'] = T_LT;
        v['&'] = T_AMP;
        v[']'] = T_RBR;
        v['_'] = T_UNDER;  // may begin an _xHHHH_ escape
        // Non-ASCII bytes are only flagged here; whether they form valid UTF-8 is decided by a
        // later utf8 check.
        for (int c = 0x80; c < 256; ++c) v[c] = T_HIGH;
    }
};
constexpr TextTable kText;

// Stops for the closing '>' of a tag: quotes open stretches where '>' does not count.
struct TagTable {
    // NUL is a stop so the sentinel ends the scan; find_tag_end then compares the position with
    // the size to tell the sentinel from a NUL inside the tag.
    bool v[256] = {};
    constexpr TagTable() {
        v[0] = true;
        v['>'] = true;
        v['"'] = true;
        v['\''] = true;
    }
};
constexpr TagTable kTagStop;

// Byte comparison for short names, where a call to memcmp costs more than the loop.
inline bool same_bytes(const void* a, const void* b, std::size_t n) {
    const auto* x = static_cast<const std::uint8_t*>(a);
    const auto* y = static_cast<const std::uint8_t*>(b);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

// Subtraction clamped at zero, for moving offsets that may lie before the bytes being dropped.
inline std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Returns utf8::check's code and discards the shape; utf8_status maps 0 to success, 1 to bad
// encoding and any other code to a disallowed character.
int utf8_check(const std::uint8_t* p, std::size_t n) {
    utf8::Shape unused;
    return utf8::check(p, n, unused);
}

Status utf8_status(const std::uint8_t* p, std::size_t n) {
    switch (utf8_check(p, n)) {
        case 0: return Status();
        case 1: return Status::malformed("invalid utf-8");
        default: return Status::malformed("invalid character");
    }
}

// The XML 1.0 Char set: tab, LF, CR and the ranges that leave out the surrogates, U+FFFE and
// U+FFFF.
bool allowed_cp(std::uint32_t c) {
    return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Null when b does not occur in [p, e); p must not be past e.
const std::uint8_t* find_byte(const std::uint8_t* p, const std::uint8_t* e, std::uint8_t b) {
    return static_cast<const std::uint8_t*>(std::memchr(p, b, static_cast<std::size_t>(e - p)));
}

}  // namespace

// ============================================================================
// Character and reference rules
// ============================================================================

Status validate_chars(const std::uint8_t* p, std::size_t n) {
    // One pass ORs every byte's class so only the checks the text needs are run; CR and tab carry
    // no T_CTRL, so they pass.
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < n; ++i) flags |= kText.v[p[i]];
    if (flags & T_CTRL) return Status::malformed("invalid character");
    // Only text holding a non-ASCII byte needs the UTF-8 pass.
    if (flags & T_HIGH) return utf8_status(p, n);
    return Status();
}

// Takes the bytes between '&' and ';'. The five predefined entities come first, then "#" decimal
// or "#x" hex; for "#x41" i starts at 2, v becomes 0x41 and cp is 'A'.
Status resolve_ref(const std::uint8_t* p, std::size_t n, std::uint32_t& cp) {
    std::string_view s(reinterpret_cast<const char*>(p), n);
    if (s == "lt") return cp = '<', Status();
    if (s == "gt") return cp = '>', Status();
    if (s == "amp") return cp = '&', Status();
    if (s == "apos") return cp = '\'', Status();
    if (s == "quot") return cp = '"', Status();
    if (n < 2 || p[0] != '#') return Status::malformed("undefined entity");
    // Only a lowercase 'x' marks hex, so "#X41" fails on the 'X' as a non-digit.
    bool hex = p[1] == 'x';
    std::size_t i = hex ? 2 : 1;
    std::size_t digits = n - i;
    // Rejects "#" and "#x" with no digits. With at most ten digits v stays far inside 64 bits, so
    // the loop cannot overflow before the range test below.
    if (digits < 1 || digits > 10) return Status::malformed("bad char ref");
    std::uint64_t v = 0;
    for (; i < n; ++i) {
        std::uint8_t c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return Status::malformed("bad char ref");
        v = v * (hex ? 16 : 10) + d;
    }
    // Tested before narrowing so that a large value cannot wrap into an allowed code point.
    if (v > 0xFFFFFFFFu) return Status::malformed("bad char ref");
    if (!allowed_cp(static_cast<std::uint32_t>(v))) return Status::malformed("invalid char ref");
    cp = static_cast<std::uint32_t>(v);
    return Status();
}

// Each '&' must have a later ';' whose enclosed name resolves; the scan resumes after that ';', so
// "&amp;&lt;" is checked as two references.
Status validate_refs(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t* e = p + n;
    while (const std::uint8_t* amp = find_byte(p, e, '&')) {
        const std::uint8_t* semi = find_byte(amp + 1, e, ';');
        if (!semi) return Status::malformed("bad reference");
        std::uint32_t cp;
        CORVEL_TRY(resolve_ref(amp + 1, static_cast<std::size_t>(semi - amp - 1), cp));
        p = semi + 1;
    }
    return Status();
}

namespace {
// Appends the character of the reference starting at p[0] == '&' and returns
// the position after its ';'.  Only used on input that passed validate_refs.
std::size_t append_ref(std::string& out, const std::uint8_t* p, std::size_t i, std::size_t n) {
    // validate_refs guarantees a ';', so semi is not null. Example: "a&amp;b" with i = 1 finds ';'
    // at 5, resolves "amp" and returns 6.
    const std::uint8_t* semi = find_byte(p + i + 1, p + n, ';');
    auto j = static_cast<std::size_t>(semi - p);
    std::uint32_t cp = '?';
    (void)resolve_ref(p + i + 1, j - i - 1, cp);
    // Writes cp as UTF-8, and j + 1 resumes after the ';'.
    utf8::append(out, cp);
    return j + 1;
}
}  // namespace

// ============================================================================
// Reader: construction, buffering, prolog
// ============================================================================

Reader::Reader(PyObject* source) : src_(source) {
    // Interning the empty URI and the three fixed URIs first gives them the first ids, in this
    // order, before any URI from a document.
    uris_.reserve(8);
    for (std::string_view u : {std::string_view(), kXmlUri, kMainUri, kStrictMainUri}) intern_uri(u);
    names_.reserve(256);
    // peak_cap_ keeps the largest capacity the buffer has reached.
    peak_cap_ = buf_.capacity();
}

std::size_t Reader::compact_keep() const noexcept {
    // While a capture is open the bytes from cap_start_ must outlive compaction, so the earlier of
    // the two offsets bounds what may be dropped.
    return cap_active_ ? std::min(pos_, cap_start_) : pos_;
}

Status Reader::more(bool& got) {
    if (eof_) {
        got = false;
        return Status();
    }
    std::size_t keep = compact_keep();
    // Move bytes only when at least one chunk and at least half of the buffer
    // is dead, so that each byte is moved a bounded number of times.
    if (keep >= kInitialCapacity && buf_.size() <= 2 * keep) {
        // Every stored offset is moved back by keep, and base_ grows by it, keeping the running
        // total of dropped bytes. Example: size 3C with keep 2C moves (3C <= 4C); size 5C with
        // keep C does not.
        buf_.drop_front(keep);
        pos_ -= keep;
        if (cap_active_) cap_start_ -= keep;
        base_ += keep;
        // The last tag may lie before keep, so its offsets clamp to zero instead of wrapping.
        tag_start_ = sat_sub(tag_start_, keep);
        tag_end_ = sat_sub(tag_end_, keep);
    }
    // pos_ is where the event being read began: a token longer than the
    // bound is refused rather than held.
    if (buf_.size() - pos_ > utils::kMaxTokenBytes) return Status::unsupported("token too long");
    // pull appends to buf_; once it reports nothing, eof_ makes every later call return got =
    // false without pulling.
    CORVEL_TRY(src_.pull(buf_, got));
    if (!got) eof_ = true;
    peak_cap_ = std::max(peak_cap_, buf_.capacity());
    return Status();
}

Status Reader::fill(std::size_t want, bool& have) {
    // want is counted from pos_, which more() keeps aligned when it compacts, so the test stays
    // right across pulls.
    while (buf_.size() - pos_ < want) {
        bool got;
        CORVEL_TRY(more(got));
        if (!got) break;
    }
    // have is false only when input ended short of want bytes.
    have = buf_.size() - pos_ >= want;
    return Status();
}

// Finds `pat` at or after `from`, pulling input as needed; `at` is npos when
// the input ends first.  A failed search resumes len-1 bytes before the old
// end, never from the beginning.
Status Reader::find_seq(std::size_t from, std::string_view pat, std::size_t& at) {
    // Offsets are kept relative to pos_ because more() can shift every absolute offset.
    std::size_t rel = from - pos_;
    for (;;) {
        std::size_t f = pos_ + rel;
        const std::uint8_t* d = buf_.data();
        std::size_t n = buf_.size();
        if (f < n) {
            const void* hit = memmem(d + f, n - f, pat.data(), pat.size());
            if (hit) {
                at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
                return Status();
            }
            // After a miss the search restarts pat.size() - 1 bytes before the end, so a match
            // split across a pull is found; example: "-->" with n = 100 and pos_ = 10 resumes at
            // relative 88. max stops rel moving backward.
            rel = std::max(rel, sat_sub(n, pat.size() - 1) - pos_);
        }
        bool got;
        CORVEL_TRY(more(got));
        if (!got) {
            at = std::string_view::npos;
            return Status();
        }
    }
}

Status Reader::prolog() {
    // Set first so the prolog runs once even if it fails.
    prolog_done_ = true;
    bool have;
    // Four bytes cover the BOMs and the UTF-16 tests below.
    CORVEL_TRY(fill(4, have));
    const std::uint8_t* d = buf_.data();
    std::size_t avail = buf_.size() - pos_;
    // A UTF-8 BOM is skipped.
    if (avail >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF) {
        pos_ += 3;
    } else {
        if (avail >= 2 && ((d[0] == 0xFE && d[1] == 0xFF) || (d[0] == 0xFF && d[1] == 0xFE)))
            return Status::unsupported("utf-16");
        // A zero in either first byte is how UTF-16 text beginning with '<' looks without a BOM,
        // so it is refused as well.
        if ((avail >= 1 && d[0] == 0) || (avail >= 2 && d[1] == 0)) return Status::unsupported("utf-16");
    }
    CORVEL_TRY(fill(6, have));
    // Fewer than six bytes cannot hold a declaration.
    if (!have) return Status();
    d = buf_.data() + pos_;
    // "<?xml" must be followed by white space or '?'; "<?xml-stylesheet" and the like are left to
    // pi(), and no declaration at all is accepted.
    if (std::memcmp(d, "<?xml", 5) != 0 || !(is_ws(d[5]) || d[5] == '?')) return Status();
    std::size_t at;
    CORVEL_TRY(find_seq(pos_ + 5, "?>", at));
    if (at == std::string_view::npos) return Status::malformed("unclosed decl");
    // check_decl gets the bytes between "<?xml" and "?>".
    CORVEL_TRY(check_decl(pos_ + 5, at));
    pos_ = at + 2;
    return Status();
}

// version, then optional encoding, then optional standalone, in that order; state records the last
// one seen so any other order fails.
Status Reader::check_decl(std::size_t a, std::size_t b) {
    const std::uint8_t* d = buf_.data();
    int state = 0;  // 0 nothing yet, 1 after version, 2 after encoding, 3 after standalone
    std::size_t p = a;
    for (;;) {
        bool ws = false;
        while (p < b && is_ws(d[p])) ++p, ws = true;
        if (p == b) break;
        // Every pseudo-attribute needs white space before it, the first one included.
        if (!ws) return Status::malformed("bad decl");
        std::size_t n0 = p;
        while (p < b && is_alpha(d[p])) ++p;
        std::string_view name = view(n0, p);
        while (p < b && is_ws(d[p])) ++p;
        if (name.empty() || p == b || d[p] != '=') return Status::malformed("bad decl");
        ++p;
        while (p < b && is_ws(d[p])) ++p;
        if (p == b || (d[p] != '"' && d[p] != '\'')) return Status::malformed("bad decl");
        const std::uint8_t* q = find_byte(d + p + 1, d + b, d[p]);
        if (!q) return Status::malformed("bad decl");
        std::string_view value = view(p + 1, static_cast<std::size_t>(q - d));
        p = static_cast<std::size_t>(q - d) + 1;
        if (name == "version") {
            if (state != 0) return Status::malformed("bad decl");
            // Only "1.0" is read; any other version is unsupported rather than malformed.
            if (value != "1.0") return Status::unsupported("xml version");
            state = 1;
        } else if (name == "encoding") {
            if (state != 1) return Status::malformed("bad decl");
            // Case-insensitive "utf-8": OR-ing 0x20 lowercases letters, and index 3, the hyphen,
            // is compared unfolded, so "UTF-8" passes and "utf8" fails on length.
            bool utf8 = value.size() == 5;
            for (std::size_t i = 0; utf8 && i < 5; ++i)
                utf8 = static_cast<char>(value[i] | (i == 3 ? 0 : 0x20)) == "utf-8"[i];
            if (!utf8) return Status::unsupported("encoding");
            state = 2;
        } else if (name == "standalone") {
            // standalone may follow version or encoding.
            if (state != 1 && state != 2) return Status::malformed("bad decl");
            if (value != "yes" && value != "no") return Status::malformed("bad standalone");
            state = 3;
        } else {
            return Status::malformed("bad decl");
        }
    }
    // A declaration without version is refused.
    if (state == 0) return Status::malformed("bad decl");
    return Status();
}

// ============================================================================
// Reader: events
// ============================================================================

// Text inside the root that ends within the buffer and holds nothing to
// check or decode (no '&', CR, ']', control or non-ASCII byte).
CORVEL_HOT bool Reader::text_simple(Event& ev) {
    // Relies on the NUL sentinel after the last byte: it has class T_CTRL, so the loop stops at
    // the end without a bounds check.
    const std::uint8_t* d = buf_.data();
    std::size_t p = pos_;
    std::uint8_t seen = 0, c;
    // Continues over class 0, white space, non-ASCII and '_' bytes; anything else stops it.
    while (!((c = kText.v[d[p]]) & ~(T_WS | T_HIGH | T_UNDER))) {
        seen |= c;
        ++p;
    }
    // Stopping at anything but '<' (a reference, CR, ']', a control byte or the sentinel) leaves
    // the run to text_run, which pulls more input and checks it fully.
    if (d[p] != '<') return false;
    // Bad UTF-8 also falls back, so the general path reports the error.
    if ((seen & T_HIGH) && utf8_check(d + pos_, p - pos_) != 0) return false;
    text_start_ = pos_;
    text_end_ = p;
    text_cdata_ = false;
    // text_process_ false makes text_str return the raw bytes as the value.
    text_process_ = false;
    pos_ = p;
    ev = last_ = Text;
    return true;
}

// Matches "<t>TEXT</t>" (or <t xml:space="preserve">) at `p`, with TEXT
// needing nothing but reference decoding; on success returns the position
// just past "</t>" and sets `out`.  Never reads input.
std::size_t Reader::match_t(std::size_t p, SimpleText& out) const {
    // Only these two exact open tags match; any other spacing or attribute falls back.
    static constexpr std::string_view kOpen = "<t>";
    static constexpr std::string_view kOpenPreserve = "<t xml:space=\"preserve\">";
    const std::uint8_t* d = buf_.data();
    const std::size_t n = buf_.size();
    std::string_view rest = view(p, n);
    if (rest.starts_with(kOpen))
        p += kOpen.size();
    else if (rest.starts_with(kOpenPreserve))
        p += kOpenPreserve.size();
    else
        return 0;
    const std::size_t t0 = p;
    std::uint8_t seen = 0, c;
    // Unlike text_simple, '&' may appear, since references are validated below and can be decoded
    // later.
    while (!((c = kText.v[d[p]]) & ~(T_WS | T_HIGH | T_AMP | T_UNDER))) {
        seen |= c;
        ++p;
    }
    // Reaching the sentinel means the text is not wholly buffered; this path never reads input.
    if (p >= n) return 0;
    if (!(seen & T_HIGH)) {
        // Pure ASCII: the character count is the byte count.
        out.shape = utf8::Shape{p - t0, 0};
    } else if (utf8::check(d + t0, p - t0, out.shape) != 0) {
        return 0;
    }
    out.refs = (seen & T_AMP) != 0;
    out.under = (seen & T_UNDER) != 0;
    // A bad reference fails the match so the general path reports it.
    if (out.refs && !validate_refs(d + t0, p - t0).ok()) return 0;
    // The text must end exactly at "</t>"; a child element, CR, ']' or control byte fails here.
    if (n - p < 4 || std::memcmp(d + p, "</t>", 4) != 0) return 0;
    out.text = view(t0, p);
    return p + 4;
}

// "<t>TEXT</t></NAME>" at `p`: returns the position of the '<' of "</NAME>".
std::size_t Reader::match_t_and_end(std::size_t p, std::string_view name, SimpleText& out) const {
    p = match_t(p, out);
    if (!p) return 0;
    const std::uint8_t* d = buf_.data();
    // Needs 3 + name.size() bytes for "</", the name and '>'.
    if (buf_.size() - p < 3 + name.size() || d[p] != '<' || d[p + 1] != '/' ||
        !same_bytes(d + p + 2, name.data(), name.size()) || d[p + 2 + name.size()] != '>')
        return 0;
    return p;
}

// Records the End event of the end tag "</NAME ...>" that starts at lt and
// whose '>' is at gt.  A pushed element is still on the stack, so that its
// own bindings resolve the prefix, and is popped here.
CORVEL_HOT void Reader::finish_end_tag(std::size_t lt, std::size_t name_len, std::size_t gt, bool pushed) {
    // loff ends up as the offset after the name's last ':', or 0 when there is none.
    const std::size_t n0 = lt + 2, n1 = n0 + name_len;
    std::size_t loff = 0;
    for (std::size_t i = n0; i < n1; ++i)
        if (buf_.data()[i] == ':') loff = i + 1 - n0;
    std::uint32_t id = default_ns_;
    // An unbound prefix leaves id as kNsNone, which lookup_prefix writes when it fails.
    if (loff) lookup_prefix(view(n0, n0 + loff - 1), id);
    local_start_ = n0 + loff;
    local_end_ = n1;
    ns_ = id;
    tag_start_ = lt;
    tag_end_ = gt + 1;
    pos_ = gt + 1;
    if (pushed) pop_element();
    last_ = End;
}

// Reads the innermost open element when it holds only a simple <t> child: on success the reader
// sits past that element's end tag, which is the event recorded.
bool Reader::simple_text_child(SimpleText& out) {
    const OpenElem& top = open_.back();
    std::string_view name(names_.data() + top.name_off, top.name_len);
    const std::size_t lt = match_t_and_end(pos_, name, out);
    if (!lt) return false;
    // The end tag's '>' sits after "</" and the name.
    finish_end_tag(lt, name.size(), lt + 2 + name.size(), true);
    return true;
}

// "<NAME>" at the position, as a child of the root in the main namespace,
// with nothing pending.
bool Reader::item_start_at_root(std::string_view name) const noexcept {
    const std::size_t n = buf_.size();
    // The item is read without events, so nothing may be owed or captured: no capture, no End left
    // from an Empty tag, only the root open, and the main namespace as the default.
    if (cap_active_ || pending_end_ || open_.size() != 1 || default_ns_ != kNsMain || n - pos_ < name.size() + 2)
        return false;
    const std::uint8_t* d = buf_.data();
    return d[pos_] == '<' && same_bytes(d + pos_ + 1, name.data(), name.size()) && d[pos_ + 1 + name.size()] == '>';
}

bool Reader::simple_item(std::string_view name, SimpleText& out) {
    if (!item_start_at_root(name)) return false;
    // TEXT begins after "<NAME>", name.size() + 2 bytes.
    const std::size_t lt = match_t_and_end(pos_ + name.size() + 2, name, out);
    if (!lt) return false;
    // The item was never pushed; it declares nothing, so its parent's scope
    // resolves its end tag.
    finish_end_tag(lt, name.size(), lt + 2 + name.size(), false);
    return true;
}

// Concatenates the text of one or more <r> runs, each with an optional accepted <rPr> and a simple
// <t>, into out; shape sums the runs' shapes unless a reference was decoded.
bool Reader::simple_runs_item(std::string_view name, KnownRpr known_rpr, const void* ctx, std::string& out,
                              utf8::Shape& shape) {
    static constexpr std::string_view kRun = "<r>", kRunEnd = "</r>", kRpr = "<rPr", kRprEnd = "</rPr>";
    if (!item_start_at_root(name)) return false;
    const std::uint8_t* d = buf_.data();
    const std::size_t n = buf_.size();
    out.clear();
    std::size_t p = pos_ + name.size() + 2;
    bool any = false, ascii = true;
    shape = utf8::Shape{};
    while (view(p, n).starts_with(kRun)) {
        p += kRun.size();
        if (view(p, n).starts_with(kRpr)) {
            // The run properties are taken only as a byte-identical copy of
            // an element read and accepted before.  Such an element is
            // complete and well formed, and holds no prefixes (nothing here
            // depends on bindings beyond the main default namespace).
            std::string_view rest = view(p, n);
            // end is 6 for "<rPr/>", else the offset where "</rPr>" starts.
            std::size_t end = rest.starts_with("<rPr/>") ? 6 : rest.find(kRprEnd);
            if (end == std::string_view::npos) return false;
            // The non-empty form adds the closing tag; "<rPr><b/></rPr>" finds "</rPr>" at 9 and
            // end becomes 15.
            if (end != 6 || !rest.starts_with("<rPr/>")) end += kRprEnd.size();
            std::string_view rpr = rest.substr(0, end);
            // A ':' anywhere refuses the copy, and known_rpr, given ctx, must accept the exact
            // bytes.
            if (rpr.find(':') != std::string_view::npos || !known_rpr(ctx, rpr)) return false;
            p += end;
        }
        SimpleText t;
        p = match_t(p, t);
        // A run must close straight after its <t>.
        if (!p || !view(p, n).starts_with(kRunEnd)) return false;
        p += kRunEnd.size();
        if (t.refs) {
            // References are decoded into out, so out's bytes no longer match the shapes taken
            // from raw text.
            append_decoded_text(t.text, false, out);
            ascii = false;  // a reference may stand for any character
        } else {
            out.append(t.text);
            shape.chars += t.shape.chars;
            shape.maxlead = std::max(shape.maxlead, t.shape.maxlead);
        }
        any = true;
    }
    // Needs at least one run and then exactly "</NAME>".
    if (!any || n - p < name.size() + 3 || d[p] != '<' || d[p + 1] != '/' ||
        !same_bytes(d + p + 2, name.data(), name.size()) || d[p + 2 + name.size()] != '>')
        return false;
    if (!ascii) {
        // Measured afresh: decoded references are not in the shapes above.
        utf8::check(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), shape);
    }
    // The item was never pushed, hence false.
    finish_end_tag(p, name.size(), p + 2 + name.size(), false);
    return true;
}

Status Reader::text_run(Event& ev, bool& produced) {
    if (open_.empty()) {
        // Outside the root only whitespace may appear.
        std::size_t p = pos_;
        for (;;) {
            const std::uint8_t* d = buf_.data();
            while (is_ws(d[p])) ++p;
            if (p < buf_.size()) {
                if (d[p] != '<') return Status::malformed("junk outside root");
                pos_ = p;
                return Status();
            }
            // rel survives a compaction inside more().
            std::size_t rel = p - pos_;
            bool got;
            CORVEL_TRY(more(got));
            p = pos_ + rel;
            // At end of input trailing white space is fine; next_impl then sees pos_ at the end
            // and decides between Eof and an error.
            if (!got) {
                pos_ = p;
                return Status();
            }
        }
    }
    std::size_t p = pos_;
    std::uint8_t flags = 0;
    for (;;) {
        const std::uint8_t* d = buf_.data();
        std::uint8_t c;
        while (!((c = kText.v[d[p]]) & (T_LT | T_AMP | T_CR | T_CTRL | T_HIGH | T_RBR))) ++p;
        if (c & T_LT) break;
        if (p == buf_.size()) {  // the sentinel: pull more, the run is never split
            std::size_t rel = p - pos_;
            bool got;
            CORVEL_TRY(more(got));
            p = pos_ + rel;
            if (!got) break;
            continue;
        }
        // Scanning goes on past '&', CR, ']' and the like, so the whole run up to '<' or end of
        // input is one event.
        flags |= c;
        ++p;
    }
    const std::uint8_t* d = buf_.data();
    if (flags & T_CTRL) return Status::malformed("invalid character");
    if (flags & T_HIGH) CORVEL_TRY(utf8_status(d + pos_, p - pos_));
    if (flags & T_AMP) CORVEL_TRY(validate_refs(d + pos_, p - pos_));
    // "]]>" is forbidden in character data and is only sought when a ']' was seen.
    if ((flags & T_RBR) && memmem(d + pos_, p - pos_, "]]>", 3))
        return Status::malformed("]]> in text");
    text_start_ = pos_;
    text_end_ = p;
    text_cdata_ = false;
    // References and CR need decoding, done later by text_str.
    text_process_ = (flags & (T_AMP | T_CR)) != 0;
    pos_ = p;
    ev = last_ = Text;
    produced = true;
    return Status();
}

Status Reader::markup_decl(Event& ev, bool& produced) {
    bool have;
    // Nine bytes fit "<![CDATA["; a comment needs only four, so have may be false while a comment
    // still matches.
    CORVEL_TRY(fill(9, have));
    const std::uint8_t* d = buf_.data() + pos_;
    std::size_t avail = buf_.size() - pos_;
    std::size_t at;
    if (avail >= 4 && std::memcmp(d, "<!--", 4) == 0) {
        CORVEL_TRY(find_seq(pos_ + 4, "-->", at));
        if (at == std::string_view::npos) return Status::malformed("unclosed comment");
        const std::uint8_t* c = buf_.data() + pos_ + 4;
        std::size_t n = at - pos_ - 4;
        // A text ending in '-' (as in "--->") would put "--" before the '>';
        // XML forbids that as well.
        if (memmem(c, n, "--", 2) || (n && c[n - 1] == '-')) return Status::malformed("-- in comment");
        CORVEL_TRY(validate_chars(c, n));
        // Comments produce no event; produced stays false and next_impl goes on.
        pos_ = at + 3;
        return Status();
    }
    if (have && std::memcmp(d, "<![CDATA[", 9) == 0) {
        // CDATA is text and so allowed only inside the root.
        if (open_.empty()) return Status::malformed("cdata outside root");
        CORVEL_TRY(find_seq(pos_ + 9, "]]>", at));
        if (at == std::string_view::npos) return Status::malformed("unclosed cdata");
        const std::uint8_t* c = buf_.data() + pos_ + 9;
        std::size_t n = at - pos_ - 9;
        CORVEL_TRY(validate_chars(c, n));
        text_start_ = pos_ + 9;
        text_end_ = at;
        text_cdata_ = true;
        // CR still needs normalising in CDATA, but '&' stays literal because text_cdata_ is set.
        text_process_ = std::memchr(c, '\r', n) != nullptr;
        pos_ = at + 3;
        ev = last_ = Text;
        produced = true;
        return Status();
    }
    // DOCTYPE is unsupported; any other "<!" is malformed.
    if (have && std::memcmp(d, "<!DOCTYPE", 9) == 0) return Status::unsupported("doctype");
    return Status::malformed("bad markup declaration");
}

Status Reader::pi() {
    std::size_t at;
    CORVEL_TRY(find_seq(pos_ + 2, "?>", at));
    if (at == std::string_view::npos) return Status::malformed("unclosed pi");
    const std::uint8_t* c = buf_.data() + pos_ + 2;
    std::size_t n = at - pos_ - 2;
    if (n == 0 || !is_name_start(c[0])) return Status::malformed("bad pi");
    std::size_t t = 0;
    while (t < n && kNameChar.v[c[t]]) ++t;
    // A target "xml" in any case is reserved, and a declaration is only read by prolog at the
    // start.
    if (t == 3 && (c[0] | 0x20) == 'x' && (c[1] | 0x20) == 'm' && (c[2] | 0x20) == 'l')
        return Status::malformed("misplaced xml declaration");
    if (std::memchr(c, ':', t)) return Status::malformed("colon in pi target");
    // The target must end the PI or be followed by white space; "<?foo?>" has t = n = 3 and
    // passes.
    if (t < n && !is_ws(c[t])) return Status::malformed("bad pi");
    CORVEL_TRY(validate_chars(c, n));
    pos_ = at + 2;
    return Status();
}

Status Reader::find_tag_end(std::size_t from, std::size_t& gt) {
    // Finds the '>' that ends the tag begun at pos_, skipping quoted stretches; quote and p
    // survive pulls through the relative offset below.
    std::size_t p = from;
    std::uint8_t quote = 0;
    for (;;) {
        const std::uint8_t* d = buf_.data();
        std::size_t n = buf_.size();
        if (quote) {
            while (p < n && d[p] != quote) ++p;
            if (p < n) {
                quote = 0;
                ++p;
                continue;
            }
        } else {
            while (!kTagStop.v[d[p]]) ++p;
            if (p < n) {
                if (d[p] == '>') {
                    gt = p;
                    return Status();
                }
                // A real NUL is stepped over; a quote byte opens a quoted stretch.
                if (d[p]) quote = d[p];
                ++p;
                continue;
            }
        }
        std::size_t rel = p - pos_;
        bool got;
        CORVEL_TRY(more(got));
        if (!got) return Status::malformed("unclosed tag");
        p = pos_ + rel;
    }
}

namespace {
// Splits a qualified name that passed the byte rules; local_off is 0 when
// there is no prefix, else the index after the ':'.
Status split_qname(const std::uint8_t* n, std::size_t len, std::size_t& local_off) {
    const void* colon = std::memchr(n, ':', len);
    if (!colon) {
        local_off = 0;
        return Status();
    }
    auto i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(colon) - n);
    // An empty prefix, an empty local part or a second colon is unsupported. Example: "w:val" has
    // i = 1 and local_off 2.
    if (i == 0 || i + 1 == len || std::memchr(n + i + 1, ':', len - i - 1))
        return Status::unsupported("bad qname");
    // The local part must start with a letter or '_'.
    if (!(is_alpha(n[i + 1]) || n[i + 1] == '_')) return Status::malformed("bad qname");
    local_off = i + 1;
    return Status();
}

// Scans a name at d[p] (already known to be before `end`): returns its end or
// an error for a bad first byte or a non-ASCII byte.
Status scan_name(const std::uint8_t* d, std::size_t p, std::size_t end, std::size_t& name_end) {
    if (d[p] >= 0x80) return Status::unsupported("non-ascii name");
    if (!is_name_start(d[p])) return Status::malformed("bad name");
    ++p;
    while (p < end && kNameChar.v[d[p]]) ++p;
    // A non-ASCII byte just after the name is unsupported; any other byte ends the name for the
    // caller to judge.
    if (p < end && d[p] >= 0x80) return Status::unsupported("non-ascii name");
    name_end = p;
    return Status();
}

}  // namespace

// Single-pass scan of the common tag shape: attributes whose values need no
// decoding, no namespace declarations, everything in the buffer.
// Returns false, having changed nothing, for anything else; the general path
// then rescans the tag and produces the exact result or error.
CORVEL_HOT bool Reader::start_tag_simple(Event& ev) {
    const std::uint8_t* d = buf_.data();
    const std::size_t n = buf_.size();
    const std::size_t lt = pos_;
    std::size_t p = lt + 1;
    // A bad or ':' first byte falls back so start_tag reports the exact error.
    if (!is_name_start(d[p]) || d[p] == ':') return false;
    const std::size_t n0 = p;
    std::size_t colon = 0;
    std::uint8_t k;
    // Pre-increment starts after the first byte; the sentinel, with class 0, ends the scan.
    while ((k = kNameChar.v[d[++p]])) {
        if (k == 2) {
            if (colon) return false;
            colon = p;
        }
    }
    const std::size_t n1 = p;
    std::size_t local = 0;
    if (colon) {
        // a local part that starts with a letter or '_' (so is not empty)
        if (!(is_alpha(d[colon + 1]) || d[colon + 1] == '_')) return false;
        local = colon + 1 - n0;
    }
    attrs_.clear();
    std::size_t n_prefixed = 0;
    for (;;) {
        std::uint8_t c = d[p];
        bool ws = false;
        while (is_ws(c)) c = d[++p], ws = true;
        if (c == '>') break;
        if (c == '/') {
            // '/' must be followed at once by '>'.
            if (d[p + 1] != '>') return false;
            ++p;
            break;
        }
        // An attribute needs white space before it and must start with a letter; a '_' start falls
        // back.
        if (!ws || !is_alpha(c)) return false;
        const std::size_t a0 = p;
        std::size_t acolon = 0;
        while ((k = kNameChar.v[d[++p]])) {
            if (k == 2) {
                if (acolon) return false;
                acolon = p;
            }
        }
        const std::size_t a1 = p;
        // A prefixed name needs a local part starting with a letter or '_'.
        if (acolon && !(is_alpha(d[acolon + 1]) || d[acolon + 1] == '_')) return false;
        if (d[p] != '=') return false;
        const std::uint8_t q = d[++p];
        if (q != '"' && q != '\'') return false;
        const std::size_t v0 = ++p;
        std::uint8_t flags = 0;
        while (d[p] != q && p < n) flags |= kText.v[d[p++]];
        // A value that needs decoding or checking takes the general path.
        if (p >= n || (flags & (T_LT | T_AMP | T_CTRL | T_HIGH | T_WS))) return false;
        const std::size_t alen = a1 - a0;
        // "xmlns" and "xmlns:..." are declarations, which only the general path handles.
        if ((alen == 5 || acolon == a0 + 5) && std::memcmp(d + a0, "xmlns", 5) == 0) return false;
        for (const Attr& o : attrs_) {
            std::size_t olen = o.qname_end - o.qname_start;
            if (olen == alen && same_bytes(d + o.qname_start, d + a0, alen)) return false;
        }
        const std::size_t l0 = acolon ? acolon + 1 : a0;
        // Unprefixed attributes are in no namespace; prefixed ones are resolved below once the
        // element's name is known.
        attrs_.push_back(Attr{a0, a1, l0, a1, v0, p, kNsNone, false});
        if (acolon) ++n_prefixed;
        ++p;
    }
    if (p >= n) return false;  // ran into the sentinel
    std::uint32_t ns;
    // An unbound element prefix falls back so start_tag reports it.
    if (!lookup_prefix(local ? view(n0, n0 + local - 1) : std::string_view(), ns)) return false;
    if (n_prefixed) {
        for (Attr& a : attrs_)
            if (a.local_start != a.qname_start && !lookup_prefix(view(a.qname_start, a.local_start - 1), a.ns))
                return false;
        // Distinct qualified names may still share an expanded name.
        for (std::size_t i = 0; i < attrs_.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (attrs_[i].ns == attrs_[j].ns &&
                    view(attrs_[i].local_start, attrs_[i].local_end) == view(attrs_[j].local_start, attrs_[j].local_end))
                    return false;
    }
    // Only the '/' branch above can leave '/' just before the '>' at p.
    const bool self_closing = d[p - 1] == '/' && d[p] == '>';
    // No declarations were read here, so the element owns no bindings.
    push_element(lt, p, n0, local, n1, ns, 0, self_closing, ev);
    return true;
}

CORVEL_HOT void Reader::push_element(std::size_t lt, std::size_t gt, std::size_t n0, std::size_t local, std::size_t n1,
                          std::uint32_t ns, std::size_t n_bindings, bool self_closing, Event& ev) {
    local_start_ = n0 + local;
    local_end_ = n1;
    ns_ = ns;
    tag_start_ = lt;
    tag_end_ = gt + 1;
    // name_off is the size of names_ before the append, so pop_element can cut names_ back to it.
    open_.push_back(OpenElem{static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(n1 - n0),
                             static_cast<std::uint32_t>(n_bindings)});
    names_.append(reinterpret_cast<const char*>(buf_.data() + n0), n1 - n0);
    root_seen_ = true;
    pos_ = gt + 1;
    if (self_closing) {
        // Empty now; next_impl returns the matching End on the next call.
        pending_end_ = true;
        ev = last_ = Empty;
    } else {
        ev = last_ = Start;
    }
}

Status Reader::start_tag(Event& ev) {
    // After the root has closed, any start tag is an error.
    if (root_closed_) return Status::malformed("junk after document element");
    std::size_t gt;
    CORVEL_TRY(find_tag_end(pos_ + 1, gt));
    const std::uint8_t* d = buf_.data();
    std::size_t lt = pos_;
    bool self_closing = d[gt - 1] == '/' && gt - 1 > lt;
    // ce ends the tag content before "/>" or ">".
    std::size_t ce = self_closing ? gt - 1 : gt;  // end of the tag content

    std::size_t n0 = lt + 1, n1;
    if (n0 == ce) return Status::malformed("expected name");
    CORVEL_TRY(scan_name(d, n0, ce, n1));
    std::size_t elem_local;
    CORVEL_TRY(split_qname(d + n0, n1 - n0, elem_local));

    attrs_.clear();
    // seen_ holds the raw names of every attribute, declarations included, for duplicate
    // detection.
    seen_.clear();
    new_bindings_.clear();
    std::size_t n_prefixed = 0;
    std::size_t p = n1;
    for (;;) {
        bool ws = false;
        while (p < ce && is_ws(d[p])) ++p, ws = true;
        if (p == ce) break;
        // Attributes must be separated by white space, as in "<a x='1'y='2'>".
        if (!ws) return Status::malformed("missing whitespace between attributes");
        std::size_t a0 = p, a1;
        CORVEL_TRY(scan_name(d, a0, ce, a1));
        p = a1;
        while (p < ce && is_ws(d[p])) ++p;
        if (p == ce || d[p] != '=') return Status::malformed("expected =");
        ++p;
        while (p < ce && is_ws(d[p])) ++p;
        if (p == ce || (d[p] != '"' && d[p] != '\'')) return Status::malformed("expected quote");
        std::size_t v0 = p + 1;
        // find_tag_end skipped quoted '>' bytes, so the closing quote lies before ce.
        const std::uint8_t* q = find_byte(d + v0, d + ce, d[p]);
        if (!q) return Status::malformed("unterminated attribute");
        std::size_t v1 = static_cast<std::size_t>(q - d);
        p = v1 + 1;

        std::uint8_t flags = 0;
        for (std::size_t i = v0; i < v1; ++i) flags |= kText.v[d[i]];
        // '_', ']', CR and tab or LF set flags but are accepted here.
        if (flags) [[unlikely]] {
            if (flags & T_LT) return Status::malformed("< in attribute");
            if (flags & T_CTRL) return Status::malformed("invalid character");
            if (flags & T_HIGH) CORVEL_TRY(utf8_status(d + v0, v1 - v0));
            if (flags & T_AMP) CORVEL_TRY(validate_refs(d + v0, v1 - v0));
        }
        // Duplicates are found by comparing with every earlier attribute:
        // an element with very many (which no spreadsheet program writes) is
        // left to a parser that finds them by hashing.
        if (seen_.size() >= kMaxAttributes) return Status::unsupported("more attributes than an element needs");
        std::size_t alen = a1 - a0;
        // Duplicates by qualified name, compared byte for byte with every earlier attribute.
        for (const auto& s : seen_)
            if (s.second - s.first == alen && std::memcmp(d + s.first, d + a0, alen) == 0)
                return Status::malformed("duplicate attribute");
        seen_.emplace_back(a0, a1);
        std::size_t loff;
        CORVEL_TRY(split_qname(d + a0, alen, loff));
        // Needs decoding when references or tab, LF or CR appear.
        Attr a{a0, a1, a0 + loff, a1, v0, v1, kNsMarkUnresolved, (flags & (T_AMP | T_WS)) != 0};
        // loff 6 means the prefix is exactly "xmlns"; an unprefixed name must be "xmlns" itself.
        bool is_decl = (loff == 0 && alen == 5 && std::memcmp(d + a0, "xmlns", 5) == 0) ||
                       (loff == 6 && std::memcmp(d + a0, "xmlns", 5) == 0);
        if (is_decl) {
            a.ns = kNsMarkDecl;
            // A default declaration passes an empty prefix range.
            CORVEL_TRY(declare_ns(a, loff ? a.local_start : a0, loff ? a.local_end : a0));
        } else {
            if (loff) ++n_prefixed;
            attrs_.push_back(a);
        }
    }

    // Bindings become visible only after every attribute is read, so a declaration applies to its
    // own element's name and attributes wherever it stands.
    std::size_t n_new = new_bindings_.size();
    for (auto& b : new_bindings_) bindings_.push_back(std::move(b));
    if (n_new) refresh_default_ns();
    // On failure below the element is not pushed; the reader is dead anyway.
    std::string_view prefix = elem_local ? view(n0, n0 + elem_local - 1) : std::string_view();
    std::uint32_t ens;
    if (!lookup_prefix(prefix, ens)) return Status::malformed("unbound prefix");
    if (n_prefixed) {
        for (auto& a : attrs_) {
            if (a.local_start == a.qname_start) {
                // Unprefixed attributes take no namespace, never the default one.
                a.ns = kNsNone;
            } else if (!lookup_prefix(view(a.qname_start, a.local_start - 1), a.ns)) {
                return Status::malformed("unbound prefix");
            }
        }
        // Distinct qualified names may still share an expanded name, e.g. two prefixes bound to
        // one URI.
        for (std::size_t i = 0; i < attrs_.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (attrs_[i].ns == attrs_[j].ns &&
                    view(attrs_[i].local_start, attrs_[i].local_end) ==
                        view(attrs_[j].local_start, attrs_[j].local_end))
                    return Status::malformed("duplicate attribute");
    } else {
        for (auto& a : attrs_) a.ns = kNsNone;
    }

    push_element(lt, gt, n0, elem_local, n1, ens, n_new, self_closing, ev);
    return Status();
}

Status Reader::declare_ns(const Attr& a, std::size_t prefix_start, std::size_t prefix_end) {
    // Prefixes are looked up through every binding in scope.
    if (bindings_.size() + new_bindings_.size() >= kMaxBindings)
        return Status::unsupported("more namespace declarations than a part needs");
    std::string_view prefix = view(prefix_start, prefix_end);
    // The URI view points into scratch_ and is used before scratch_ is written again.
    std::string_view uri = decode_attr(a, scratch_);
    if (prefix == "xmlns") return Status::malformed("xmlns prefix");
    if (prefix == "xml") {
        // The xml prefix may only be bound to its own URI.
        if (uri != kXmlUri) return Status::malformed("xml prefix");
    } else {
        if (uri == kXmlnsUri || uri == kXmlUri) return Status::malformed("reserved namespace");
        // A prefixed declaration may not have an empty URI; the default one may.
        if (!prefix.empty() && uri.empty()) return Status::malformed("empty prefixed namespace");
    }
    const std::uint32_t id = intern_uri(uri);
    // The strict spelling is stored as kNsMain so lookups see one namespace, while spelled keeps
    // the id actually written for spelled_uri and in_scope_namespaces.
    new_bindings_.push_back(Binding{std::string(prefix), id == kNsStrictMainSpelling ? kNsMain : id, id});
    return Status();
}

// The common end tag: the innermost element's name directly followed by '>'.
CORVEL_HOT bool Reader::end_tag_simple(Event& ev) {
    if (open_.empty()) return false;
    const OpenElem& top = open_.back();
    const std::uint8_t* d = buf_.data();
    const std::size_t n0 = pos_ + 2;
    const std::size_t n1 = n0 + top.name_len;
    // n1 must be inside the buffer, then '>' and the stored name must match exactly.
    if (n1 >= buf_.size() || d[n1] != '>' || !same_bytes(names_.data() + top.name_off, d + n0, top.name_len))
        return false;
    // The stored name passed every rule when its start tag was read.
    finish_end_tag(pos_, top.name_len, n1, true);
    // finish_end_tag sets last_ but not ev.
    ev = End;
    return true;
}

Status Reader::end_tag(Event& ev) {
    std::size_t gt = std::string_view::npos;
    // The search for '>' starts after "</" and resumes where the last one stopped.
    std::size_t rel = 2;
    for (;;) {
        const std::uint8_t* d = buf_.data();
        const std::uint8_t* e = d + buf_.size();
        if (pos_ + rel < buf_.size()) {
            if (const std::uint8_t* q = find_byte(d + pos_ + rel, e, '>')) {
                gt = static_cast<std::size_t>(q - d);
                break;
            }
        }
        rel = buf_.size() - pos_;
        bool got;
        CORVEL_TRY(more(got));
        if (!got) return Status::malformed("unclosed end tag");
    }
    const std::uint8_t* d = buf_.data();
    std::size_t n0 = pos_ + 2, n1;
    if (n0 == gt) return Status::malformed("expected name");
    CORVEL_TRY(scan_name(d, n0, gt, n1));
    // Only white space may stand between the name and '>'.
    for (std::size_t p = n1; p < gt; ++p)
        if (!is_ws(d[p])) return Status::malformed("bad end tag");
    std::size_t loff;
    CORVEL_TRY(split_qname(d + n0, n1 - n0, loff));
    if (open_.empty()) return Status::malformed("mismatched tag");
    const OpenElem& top = open_.back();
    // The name must equal the innermost open element's stored name byte for byte.
    if (top.name_len != n1 - n0 || std::memcmp(names_.data() + top.name_off, d + n0, n1 - n0) != 0)
        return Status::malformed("mismatched tag");
    finish_end_tag(pos_, n1 - n0, gt, true);
    ev = End;
    return Status();
}

CORVEL_HOT void Reader::pop_element() {
    // Copied because pop_back destroys the element.
    const OpenElem top = open_.back();
    open_.pop_back();
    names_.resize(top.name_off);
    if (top.n_bindings) {
        // The element's own bindings are the last n_bindings entries.
        bindings_.resize(bindings_.size() - top.n_bindings);
        refresh_default_ns();
    }
    // root_closed_ makes later start tags an error.
    if (open_.empty()) root_closed_ = true;
}

// ============================================================================
// Namespaces
// ============================================================================

void Reader::refresh_default_ns() noexcept {
    // The innermost binding with an empty prefix wins; with none the default is kNsNone.
    default_ns_ = kNsNone;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->prefix.empty()) {
            default_ns_ = it->uri;
            break;
        }
    }
}

bool Reader::lookup_prefix(std::string_view prefix, std::uint32_t& id) const noexcept {
    if (prefix.empty()) {
        id = default_ns_;
        return true;
    }
    // xml is always bound, with or without a declaration.
    if (prefix.size() == 3 && prefix == "xml") {
        id = kNsXml;
        return true;
    }
    // Searched innermost first, so inner bindings shadow outer ones.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->prefix.size() == prefix.size() && it->prefix == prefix) {
            id = it->uri;
            return true;
        }
    }
    id = kNsNone;
    // Returns false here, since the empty prefix was handled above.
    return prefix.empty();
}

std::uint32_t Reader::intern_uri(std::string_view uri) {
    // Each new URI gets the next id and is appended to uris_, so uris_[id] is its text.
    auto [it, inserted] = uri_ids_.try_emplace(std::string(uri), static_cast<std::uint32_t>(uris_.size()));
    if (inserted) uris_.emplace_back(uri);
    return it->second;
}

NsList Reader::in_scope_namespaces() const {
    NsList out;
    for (const Binding& b : bindings_) {
        // A later, inner binding of the same prefix overwrites the earlier URI, keeping the
        // prefix's first position.
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == b.prefix; });
        if (it != out.end())
            it->second = uris_[b.spelled];
        else
            out.emplace_back(b.prefix, uris_[b.spelled]);
    }
    return out;
}

// ============================================================================
// Decoding accessors
// ============================================================================

std::string_view decode_text(std::string_view raw, bool cdata, std::string& scratch) {
    scratch.clear();
    append_decoded_text(raw, cdata, scratch);
    return scratch;
}

void append_decoded_text(std::string_view raw, bool cdata, std::string& scratch) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    const std::size_t n = raw.size();
    std::size_t i = 0;
    while (i < n) {
        // Copy the run up to the next byte that changes.
        std::size_t j = i;
        while (j < n && p[j] != '\r' && (cdata || p[j] != '&')) ++j;
        // Copies the bytes up to the next CR, or '&' outside CDATA.
        scratch.append(raw.data() + i, j - i);
        if (j == n) break;
        if (p[j] == '\r') {
            scratch.push_back('\n');
            // CRLF and a lone CR both become one LF; "a\r\nb" gives "a\nb".
            i = j + ((j + 1 < n && p[j + 1] == '\n') ? 2 : 1);
        } else {
            // Outside CDATA '&' begins a reference, decoded and skipped through its ';'.
            i = append_ref(scratch, p, j, n);
        }
    }
}

std::string_view Reader::text_str(std::string& scratch) const {
    std::string_view raw = raw_text();
    // The raw view is returned as is when nothing needs decoding, and scratch otherwise.
    if (!text_process_) return raw;
    return decode_text(raw, text_cdata_, scratch);
}

std::string_view Reader::decode_attr(const Attr& a, std::string& scratch) const {
    std::string_view raw = view(a.value_start, a.value_end);
    if (!a.needs_decoding) return raw;
    scratch.clear();
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    std::size_t n = raw.size();
    for (std::size_t i = 0; i < n;) {
        std::uint8_t c = p[i];
        // Value normalisation: tab, LF and CR or CRLF each become one space before references are
        // decoded, so "&#10;" still yields a LF.
        if (c == '\t' || c == '\n') {
            scratch.push_back(' ');
            ++i;
        } else if (c == '\r') {
            scratch.push_back(' ');
            i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
        } else if (c == '&') {
            i = append_ref(scratch, p, i, n);
        } else {
            scratch.push_back(static_cast<char>(c));
            ++i;
        }
    }
    return scratch;
}

const std::string& Reader::spelled_uri(std::uint32_t ns, std::string_view prefix) const noexcept {
    if (ns == kNsMain) {
        // For the main namespace the innermost binding of this prefix gives the URI as written;
        // otherwise uris_[ns] is used.
        for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
            if (it->prefix == prefix) return uris_[it->spelled];
    }
    return uris_[ns];
}

std::string Reader::attr_key(const Attr& a) const {
    std::string_view local = view(a.local_start, a.local_end);
    // No namespace gives the bare local name; otherwise "{uri}local", e.g. xml:space gives "{" +
    // kXmlUri + "}space".
    if (a.ns == kNsNone) return std::string(local);
    const std::string& uri =
        spelled_uri(a.ns, a.local_start > a.qname_start ? view(a.qname_start, a.local_start - 1) : std::string_view());
    std::string k;
    k.reserve(uri.size() + local.size() + 2);
    k += '{';
    k += uri;
    k += '}';
    k += local;
    return k;
}

std::string_view Reader::end_capture() noexcept {
    // Clearing cap_active_ lets more() drop these bytes, so the view lasts only until the next
    // pull.
    cap_active_ = false;
    return view(cap_start_, tag_end_);
}

// ============================================================================
// Reader: the event loop
// ============================================================================

CORVEL_HOT Status Reader::next_impl(Event& ev) {
    // The prolog runs once, before the first event.
    if (!prolog_done_) [[unlikely]]
        CORVEL_TRY(prolog());
    // Delivers the End owed by an Empty element.
    if (pending_end_) {
        pending_end_ = false;
        pop_element();
        ev = last_ = End;
        return Status();
    }
    for (;;) {
        if (pos_ == buf_.size()) {
            bool got;
            CORVEL_TRY(more(got));
            if (!got) {
                // At end of input an open element or a missing root is an error; otherwise Eof.
                if (!open_.empty()) return Status::malformed("unclosed element");
                if (!root_seen_) return Status::malformed("no element found");
                ev = last_ = Eof;
                return Status();
            }
            continue;
        }
        const std::uint8_t* d = buf_.data();
        if (d[pos_] != '<') {
            // text_simple is only tried inside the root; outside, text_run allows only white
            // space.
            if (!open_.empty() && text_simple(ev)) [[likely]]
                return Status();
            bool produced = false;
            CORVEL_TRY(text_run(ev, produced));
            if (produced) return Status();
            continue;
        }
        // The byte after '<' picks the branch, so it must be buffered.
        if (pos_ + 1 == buf_.size()) {
            bool have;
            CORVEL_TRY(fill(2, have));
            if (!have) return Status::malformed("unclosed token");
            d = buf_.data();
        }
        switch (d[pos_ + 1]) {
            case '!': {
                bool produced = false;
                CORVEL_TRY(markup_decl(ev, produced));
                if (produced) return Status();
                // Comments give no event and the loop goes on.
                break;
            }
            case '?': CORVEL_TRY(pi()); break;
            case '/':
                if (end_tag_simple(ev)) [[likely]]
                    return Status();
                return end_tag(ev);
            default:
                // Once the root has closed, start_tag reports the junk.
                if (!root_closed_ && start_tag_simple(ev)) [[likely]]
                    return Status();
                return start_tag(ev);
        }
    }
}

Status Reader::next(Event& ev) { return next_impl(ev); }

// Returns on Eof, on a Start or Empty whose local name is start_local, or on an End whose local
// name is end_local, both in namespace ns.
Status Reader::next_until(Event& ev, std::uint32_t ns, std::string_view start_local, std::string_view end_local) {
    // The event loop is inlined here, so skipped events cost no call.
    for (;;) {
        CORVEL_TRY(next_impl(ev));
        if (ev == Eof) return Status();
        // Text events and elements in other namespaces are skipped.
        if (ev == Text || ns_ != ns) continue;
        std::string_view local = local_name();
        if (ev == End ? local == end_local : local == start_local) return Status();
    }
}

}  // namespace xml
}  // namespace corvel
