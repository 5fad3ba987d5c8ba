// Strict, namespace-aware streaming XML reader for UTF-8 SpreadsheetML parts.
//
// The reader pulls 64 KiB chunks from a PyFileSource into one growable buffer
// and hands out events whose names, values and text are spans (byte indexes)
// into that buffer.  A span stays valid until the next call to next() or more().
// Everything is checked while it is scanned, so accessors used afterwards
// (decode_attr, text_str, attr_key) cannot fail.  Anything not well-formed is
// Status::malformed; anything well-formed that the engine does not reproduce
// exactly (DOCTYPE, UTF-16, non-ASCII names, ...) is Status::unsupported.
//
// Invariants:
//   - pos_ <= buf_.size(); buf_ always holds a NUL sentinel at buf_.size(),
//     which lets byte-class loops run without bounds checks;
//   - while a capture is active no byte at or after its start is discarded;
//   - names_ holds exactly the raw qualified names of the open elements.
#pragma once

#include "base/bytebuf.hpp"
#include "base/error.hpp"
#include "base/pysource.hpp"
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvel {

namespace xml {

enum Event : std::uint8_t { Start = 0, Empty = 1, End = 2, Text = 3, Eof = 4 };

// Fixed namespace ids; every other URI gets the next id on first declaration.
// Past these counts the reader declines (its checks compare pairwise).
inline constexpr std::size_t kMaxAttributes = 256;
inline constexpr std::size_t kMaxBindings = 1024;

inline constexpr std::uint32_t kNsNone = 0;
inline constexpr std::uint32_t kNsXml = 1;
inline constexpr std::uint32_t kNsMain = 2;
// Markers held in Attr::ns only while a start tag is being scanned.
inline constexpr std::uint32_t kNsMarkDecl = 0xFFFFFFFFu;
inline constexpr std::uint32_t kNsMarkUnresolved = 0xFFFFFFFEu;

inline constexpr std::string_view kXmlUri = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsUri = "http://www.w3.org/2000/xmlns/";
inline constexpr std::string_view kMainUri =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// The same namespace in Strict Office Open XML: names in it are matched as
// main-namespace names (id kNsMain), while the URI itself is reported as
// written.
inline constexpr std::string_view kStrictMainUri = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::uint32_t kNsStrictMainSpelling = 3;

struct Attr {
    std::size_t qname_start, qname_end;
    std::size_t local_start, local_end;
    std::size_t value_start, value_end;  // without the quotes
    std::uint32_t ns;
    bool needs_decoding;  // value holds '&', TAB, LF or CR
};

struct OpenElem {
    std::uint32_t name_off;  // offset of the raw qualified name in the name store
    std::uint32_t name_len;
    std::uint32_t n_bindings;  // namespace bindings its start tag declared
};

struct Binding {
    std::string prefix;  // empty for the default namespace
    std::uint32_t uri;      // the id names are matched by (both main URIs share one)
    std::uint32_t spelled;  // the id of the URI as the document wrote it
};

using NsList = std::vector<std::pair<std::string, std::string>>;

class Reader {
public:
    static constexpr std::size_t kInitialCapacity = 65536;

    // `source` is borrowed; the reader takes its own reference.
    explicit Reader(PyObject* source);
    // The file-like object read from (borrowed), for garbage-collector traversal.
    PyObject* source() const noexcept { return src_.object(); }

    // Produces the next event; on failure the reader must not be used again.
    Status next(Event& ev);
    // Skips to the next event that is Eof, a Start or Empty of `start_local`
    // or an End of `end_local`, both in namespace `ns`; every skipped event
    // is fully checked.
    Status next_until(Event& ev, std::uint32_t ns, std::string_view start_local, std::string_view end_local);
    // Pulls one more chunk (compacting first when worthwhile).
    Status more(bool& got);

    // ---- buffer ------------------------------------------------------------
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }
    std::size_t pos() const noexcept { return pos_; }
    std::uint64_t abs_offset() const noexcept { return base_ + pos_; }
    // Absolute document offset of buffer index 0 (grows on compaction).
    std::uint64_t base() const noexcept { return base_; }
    std::size_t peak_capacity() const noexcept { return peak_cap_; }

    // ---- current event -----------------------------------------------------
    Event last_event() const noexcept { return last_; }
    std::string_view local_name() const noexcept { return view(local_start_, local_end_); }
    std::uint32_t ns() const noexcept { return ns_; }
    std::size_t depth() const noexcept { return open_.size(); }
    std::size_t tag_start() const noexcept { return tag_start_; }
    std::size_t tag_end() const noexcept { return tag_end_; }
    const std::vector<Attr>& attrs() const noexcept { return attrs_; }
    bool text_is_cdata() const noexcept { return text_cdata_; }
    std::string_view raw_text() const noexcept { return view(text_start_, text_end_); }
    // Text of the current Text event, line ends normalised and references
    // resolved; borrowed from the buffer when nothing changes, else built in
    // `scratch`.
    std::string_view text_str(std::string& scratch) const;
    // Normalised, reference-resolved attribute value (borrowed or in scratch).
    std::string_view decode_attr(const Attr& a, std::string& scratch) const;
    // "local" for no namespace, else "{uri}local".
    std::string attr_key(const Attr& a) const;
    std::string_view view(std::size_t a, std::size_t b) const noexcept {
        return {reinterpret_cast<const char*>(buf_.data()) + a, b - a};
    }
    const std::string& uri(std::uint32_t id) const noexcept { return uris_[id]; }
    // URI id of the default namespace in scope.
    std::uint32_t default_ns() const noexcept { return default_ns_; }

    // ---- namespaces --------------------------------------------------------
    NsList in_scope_namespaces() const;
    // Id for a prefix in scope, or false when unbound.
    bool lookup_prefix(std::string_view prefix, std::uint32_t& id) const noexcept;
    std::uint32_t intern_uri(std::string_view uri);
    // The URI an element or attribute name with `prefix` and namespace id
    // `ns` was written with (the Strict spelling of the main namespace where
    // the document used it).
    const std::string& spelled_uri(std::uint32_t ns, std::string_view prefix) const noexcept;

    // ---- capture -----------------------------------------------------------
    // Starts capturing at the current tag (call at a Start or Empty event).
    void start_capture() noexcept {
        cap_active_ = true;
        cap_start_ = tag_start_;
    }
    bool capturing() const noexcept { return cap_active_; }
    // Verbatim bytes from the capture start to the end of the current tag;
    // valid until the next call that may read input.
    std::string_view end_capture() noexcept;
    // Ends a capture without taking its bytes.
    void stop_capture() noexcept { cap_active_ = false; }

    // ---- fast path support ----------------------------------------------------
    // Text found by the fast paths: `text` is raw (decode it with decode_text
    // when `refs` is set); `shape` measures the raw bytes.
    struct SimpleText {
        std::string_view text;
        bool refs = false;
        bool under = false;  // the text holds a '_' (which may begin an _xHHHH_ escape)
        utf8::Shape shape;
        bool ascii() const noexcept { return shape.maxlead < 0x80; }
    };
    // Right after the Start event of a text element (such as <si>), consumes
    // the most common content, "<t>TEXT</t>" (or <t xml:space="preserve">)
    // and the element's end tag, when all of it is in the buffer and TEXT
    // needs nothing but reference decoding.  On success the reader is left
    // as after the element's End event.  Returns false, having changed
    // nothing, otherwise.
    bool simple_text_child(SimpleText& out);
    // The same for a whole "<NAME><t>TEXT</t></NAME>" child of the root at
    // the current position, when the default namespace is the main one and
    // nothing else is pending; leaves the reader as after its End event.
    bool simple_item(std::string_view name, SimpleText& out);
    // The same for a child of the root made of runs only:
    // "<NAME><r>[<rPr>...</rPr>]<t>TEXT</t></r>...</NAME>", each run property
    // element one that `known_rpr(ctx, bytes)` vouches for (its exact source
    // was read and accepted before).  `out` receives the runs' texts,
    // decoded, and `shape` measures them.
    using KnownRpr = bool (*)(const void* ctx, std::string_view rpr);
    bool simple_runs_item(std::string_view name, KnownRpr known_rpr, const void* ctx, std::string& out,
                          utf8::Shape& shape);

    // For clients that scan raw bytes themselves: moves the read position to
    // `p`, which must be the start of markup (a '<') or the end of the buffer.
    void resume_at(std::size_t p) noexcept { pos_ = p; }
    // Whether the source has reported its end.
    bool at_eof() const noexcept { return eof_; }

    // Accepts a tag scanned by fast_attrs: records its span and moves past it.
    void accept_fast_tag(std::size_t lt, std::size_t end) noexcept {
        tag_start_ = lt;
        tag_end_ = end;
        pos_ = end;
    }

private:
    Status next_impl(Event& ev);
    Status prolog();
    Status check_decl(std::size_t a, std::size_t b);
    Status fill(std::size_t want, bool& have);
    Status text_run(Event& ev, bool& produced);
    bool text_simple(Event& ev);
    Status markup_decl(Event& ev, bool& produced);
    Status pi();
    Status start_tag(Event& ev);
    bool start_tag_simple(Event& ev);
    Status end_tag(Event& ev);
    bool end_tag_simple(Event& ev);
    void push_element(std::size_t lt, std::size_t gt, std::size_t n0, std::size_t local, std::size_t n1,
                      std::uint32_t ns, std::size_t n_bindings, bool self_closing, Event& ev);
    Status parse_attrs(std::size_t p, std::size_t content_end, std::size_t nbind_before);
    Status find_seq(std::size_t from, std::string_view pat, std::size_t& at);
    Status find_tag_end(std::size_t from, std::size_t& gt);
    Status check_chars(std::size_t a, std::size_t b) const;
    Status declare_ns(const Attr& a, std::size_t prefix_start, std::size_t prefix_end);
    void pop_element();
    std::size_t match_t(std::size_t p, SimpleText& out) const;
    std::size_t match_t_and_end(std::size_t p, std::string_view name, SimpleText& out) const;
    bool item_start_at_root(std::string_view name) const noexcept;
    void finish_end_tag(std::size_t lt, std::size_t name_len, std::size_t gt, bool pushed);
    std::size_t compact_keep() const noexcept;

    PyFileSource src_;
    ByteBuf buf_{kInitialCapacity};
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;
    std::size_t peak_cap_ = 0;

    bool cap_active_ = false;
    std::size_t cap_start_ = 0;

    std::size_t tag_start_ = 0, tag_end_ = 0;
    std::size_t text_start_ = 0, text_end_ = 0;
    bool text_cdata_ = false, text_process_ = false;
    std::size_t local_start_ = 0, local_end_ = 0;
    std::uint32_t ns_ = 0;

    std::vector<OpenElem> open_;
    std::string names_;
    std::vector<Binding> bindings_;
    // URI id of the default namespace in scope, refreshed whenever bindings
    // change, so unprefixed names (nearly all of them) resolve without a search.
    std::uint32_t default_ns_ = kNsNone;
    void refresh_default_ns() noexcept;
    std::vector<std::string> uris_;
    std::unordered_map<std::string, std::uint32_t> uri_ids_;

    std::vector<Attr> attrs_;
    // Qualified-name spans of every attribute of the tag, declarations
    // included, for the byte-identical duplicate test.
    std::vector<std::pair<std::size_t, std::size_t>> seen_;
    std::vector<Binding> new_bindings_;
    std::string scratch_;

    bool eof_ = false;
    bool prolog_done_ = false;
    bool root_closed_ = false;
    bool root_seen_ = false;
    bool pending_end_ = false;
    Event last_ = Eof;
};

// ---- character-level checks (also used on their own by clients) -------------
// Text with line ends normalised and (outside CDATA) references resolved;
// `raw` must have passed the reader's checks.  Returns a view of `scratch`.
std::string_view decode_text(std::string_view raw, bool cdata, std::string& scratch);
// The same, appended to `out`.
void append_decoded_text(std::string_view raw, bool cdata, std::string& out);
Status validate_chars(const std::uint8_t* p, std::size_t n);
Status validate_refs(const std::uint8_t* p, std::size_t n);
// Resolves the bytes between '&' and ';' to a code point.
Status resolve_ref(const std::uint8_t* p, std::size_t n, std::uint32_t& cp);

// ---- fast attribute scan ------------------------------------------------------
// One attribute value slot: present flag and value span.
struct Slot {
    bool present = false;
    std::size_t start = 0, end = 0;
};

enum FastResult : int { kFastOpen = 0, kFastSelfClosing = 1, kFastDecline = 2 };

// Byte classes of the fast scans: kPlain for a byte that may stand as it is
// in a simple attribute value or text, else why it may not.  Tab and line
// feed are kBad here; the text scan lets them through itself.
enum : std::uint8_t { kPlain = 0, kQuote = 1, kLess = 2, kHigh = 4, kBad = 8 };
struct FastTable {
    std::uint8_t v[256];
};
inline constexpr FastTable kFastBytes = [] {
    FastTable t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = kBad;
    t.v['"'] = kQuote;
    t.v['<'] = kLess;
    t.v['&'] = t.v['>'] = kBad;
    for (int c = 0x80; c < 256; ++c) t.v[c] = kHigh;
    return t;
}();

// Scans the attributes of a simple tag starting just after its element name.
// Accepts only the shape that spreadsheet writers produce: single spaces,
// name="value" with double quotes, ASCII-letter names, at most eight
// attributes, values free of control bytes, '&', '<' and non-ASCII bytes.
// Returns kFastDecline for anything else; never reads input or fails.
// `cb(name, value_start, value_end)` returns false to decline.
template <class Callback>
std::pair<std::size_t, int> fast_attrs(const std::uint8_t* buf, std::size_t len, std::size_t off,
                                       Callback&& cb) {
    constexpr std::pair<std::size_t, int> decline{0, kFastDecline};
    // Duplicate names make the tag malformed, so they decline.  Lower-case
    // one-letter names (the common r, s and t) are tracked in a bit set;
    // others are compared with those seen before.
    std::uint32_t letters = 0;
    const std::uint8_t* long_names[8];
    std::size_t long_lens[8];
    int count = 0, long_count = 0;
    std::size_t p = off;
    for (;;) {
        if (p >= len) return decline;
        std::uint8_t c = buf[p];
        if (c == ' ') {
            do {
                if (++p >= len) return decline;
            } while (buf[p] == ' ');
            c = buf[p];
            if (c != '/' && c != '>') {
                // attribute
                std::size_t n0 = p;
                while (p < len && static_cast<std::uint8_t>((buf[p] | 0x20) - 'a') < 26) ++p;
                if (p == n0 || p + 1 >= len || buf[p] != '=' || buf[p + 1] != '"') return decline;
                std::string_view name(reinterpret_cast<const char*>(buf) + n0, p - n0);
                if (count == 8 || (name.size() == 5 && name == "xmlns")) return decline;
                ++count;
                if (name.size() == 1 && buf[n0] >= 'a' && buf[n0] <= 'z') {
                    const std::uint32_t bit = 1u << (buf[n0] - 'a');
                    if (letters & bit) return decline;
                    letters |= bit;
                } else {
                    for (int i = 0; i < long_count; ++i) {
                        // Names are short: compare lengths, then bytes, without a call.
                        if (long_lens[i] != name.size()) continue;
                        std::size_t k = 0;
                        while (k < name.size() && long_names[i][k] == buf[n0 + k]) ++k;
                        if (k == name.size()) return decline;
                    }
                    long_names[long_count] = buf + n0;
                    long_lens[long_count++] = name.size();
                }
                // The closing quote and the value's bytes in one pass.
                std::size_t v0 = p + 2, v1 = v0;
                while (v1 < len && kFastBytes.v[buf[v1]] == kPlain) ++v1;
                if (v1 >= len || buf[v1] != '"') return decline;
                if (!cb(name, v0, v1)) return decline;
                p = v1 + 1;
                continue;
            }
        }
        if (c == '>') return {p + 1, kFastOpen};
        if (c == '/') {
            if (p + 1 < len && buf[p + 1] == '>') return {p + 2, kFastSelfClosing};
            return decline;
        }
        return decline;
    }
}

// Slot contexts of the two tags worth a fast path.
struct CellSlots {
    Slot r, s, t;
    // Stores r, s and t; ignores every other attribute.
    bool operator()(std::string_view name, std::size_t a, std::size_t b) noexcept {
        if (name.size() == 1) {
            Slot* sl = name[0] == 'r' ? &r : name[0] == 's' ? &s : name[0] == 't' ? &t : nullptr;
            if (sl) *sl = Slot{true, a, b};
        }
        return true;
    }
};

struct FormulaSlots {
    Slot t, ref, si;
    // Stores t, ref and si; any other attribute declines the fast path.
    bool operator()(std::string_view name, std::size_t a, std::size_t b) noexcept {
        Slot* sl = name == "t" ? &t : name == "ref" ? &ref : name == "si" ? &si : nullptr;
        if (!sl) return false;
        *sl = Slot{true, a, b};
        return true;
    }
};

// ---- verbatim capture -----------------------------------------------------------
// Captures the whole element whose Start or Empty event (`ev`) was just
// returned: on success `snippet` spans its verbatim bytes (valid until the
// reader reads again).  `check_nested(reader)` runs at every nested Start or
// Empty event and may veto it with a non-ok Status.
template <class CheckNested>
Status capture_element(Reader& r, Event ev, std::string_view& snippet, CheckNested&& check_nested) {
    r.start_capture();
    Event e;
    if (ev == Empty) {
        CORVEL_TRY(r.next(e));
    } else {
        const std::size_t depth = r.depth();
        for (;;) {
            CORVEL_TRY(r.next(e));
            if (e == End) {
                if (r.depth() < depth) break;
            } else if (e == Start || e == Empty) {
                CORVEL_TRY(check_nested(r));
            } else if (e == Eof) [[unlikely]] {
                return Status::malformed("unexpected eof");
            }
        }
    }
    snippet = r.end_capture();
    return Status();
}

}  // namespace xml
}  // namespace corvel
