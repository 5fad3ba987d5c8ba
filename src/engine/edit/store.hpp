// The cell store: a worksheet's cells as compact records.
//
// Cells loaded from a worksheet live as 10-byte records grouped by row (the
// row itself is stored once per row), with 8-byte side slots for values that
// do not fit in 32 bits, texts stored once, shifted formulas as shared
// templates, and Python objects only for cells that Python has touched.
// Cells that cannot be appended in row-major order with a column below
// 65,536 go to a table of larger "extra" records.  This unit holds the data
// and its operations; the Python mapping type around it is in cellstore.
#pragma once

#include "base/dates.hpp"
#include "base/error.hpp"
#include "base/ftemplate.hpp"
#include "base/fxhash.hpp"
#include "read/sheet.hpp"
#include "glue/slots.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvel::store {

// What a record's payload means.
enum Kind : std::uint8_t {
    kRemoved = 0,
    kMaterialized = 1,  // object slot of the cell's Cell
    kNone = 2,
    kInt = 3,
    kFloat = 4,
    kBool = 5,
    kSharedStr = 6,
    kText = 7,          // packed location in `text`: offset * 2^24 + length
    kSharedAt = 8,      // shared formula rendered at the cell's own position
    kSharedNoPos = 9,   // shared formula rendered without a position
    kDateInt = 10,
    kDateFloat = 11,
    kObject = 12,       // object slot of any other value
    kTemplate = 13,
    kSmallInt = 100,    // compact records only: a 32-bit integer held inline
};

constexpr std::uint16_t kStyleOutOfLine = 0xFFFF;
constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kTextTooLong = std::uint64_t{1} << 24;
constexpr std::size_t kMaxExtraDtypes = 248;

// Kinds whose compact record holds an index into Base::values.
inline bool wide_value(std::uint8_t kind) {
    return kind == kInt || kind == kFloat || kind == kText || kind == kDateInt || kind == kDateFloat;
}

struct __attribute__((packed)) Rec {
    std::uint16_t column;
    std::uint8_t kind;
    std::uint8_t code;
    std::uint16_t style;
    std::uint32_t payload;
};
static_assert(sizeof(Rec) == 10);

struct ExtraRec {
    std::uint64_t key;
    std::uint64_t payload;
    std::int32_t style;
    std::uint8_t kind;
    std::uint8_t code;
};
static_assert(sizeof(ExtraRec) == 24);

inline std::uint64_t make_key(std::uint32_t row, std::uint32_t column) {
    return (std::uint64_t{row} << 32) | column;
}
inline std::uint32_t key_row(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }
inline std::uint32_t key_col(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

// Elements in fixed 65,536-element chunks, so that growing never moves them.
template <class T>
class ChunkVec {
public:
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return chunks_[i / kChunk][i % kChunk]; }
    const T& operator[](std::size_t i) const noexcept { return chunks_[i / kChunk][i % kChunk]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    void push(const T& v) {
        if (size_ % kChunk == 0) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunk);
        }
        chunks_.back().push_back(v);
        ++size_;
    }
    void shrink() {
        if (!chunks_.empty()) chunks_.back().shrink_to_fit();
        chunks_.shrink_to_fit();
    }
    std::size_t bytes() const noexcept {
        std::size_t b = 0;
        for (const auto& c : chunks_) b += c.capacity() * sizeof(T);
        return b;
    }

private:
    std::vector<std::vector<T>> chunks_;
    std::size_t size_ = 0;
};

template <class V>
using WordMap = std::unordered_map<std::uint64_t, V, FxWordHash>;

struct Base {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> row_starts;
    ChunkVec<Rec> records;
    ChunkVec<std::uint64_t> values;
    std::unordered_map<std::uint32_t, std::int32_t> record_styles;
    WordMap<std::uint32_t> text_slots;

    // The kind and 32-bit payload of a compact record holding (kind, value).
    std::pair<std::uint8_t, std::uint32_t> encode(std::uint8_t kind, std::uint64_t value);
    // The index range of a row's records, or false when the row has none.
    bool row_range(std::uint32_t row, std::size_t& begin, std::size_t& end) const;
    // The row of the record with global index i.
    std::uint32_t row_of(std::size_t i) const;
};

// Where a live cell is.
struct Loc {
    enum Tag : std::uint32_t { Compact = 0, Extra = 1, Absent = 2 };
    Tag tag = Absent;
    std::uint32_t row = 0;
    std::uint64_t index = 0;
    explicit operator bool() const noexcept { return tag != Absent; }
};

struct Entry {
    std::uint64_t key;
    std::uint64_t value;
    std::int32_t style;
    std::uint8_t kind;
    std::uint8_t code;
};

// Texts kept by cell key as a load meets the cells, looked up by key once
// the load is done: a sorted vector (cells come in key order, so adding is
// an append) over one text, cheaper than a map for every cell.
class KeyedTexts {
public:
    // Keeps `text` for `key`; forget() notes a key loaded without one (a
    // cell given twice: the last one holds).  finish() readies find().
    void add(std::uint64_t key, std::string_view text);
    void forget(std::uint64_t key);
    void finish();
    std::optional<std::string_view> find(std::uint64_t key) const;
    bool empty() const noexcept { return at_.empty(); }
    void clear();
    // f(key, text) for every text, in key order (after finish).
    template <class F>
    void each(F&& f) const {
        for (const auto& [key, packed] : at_) f(key, view(packed));
    }

private:
    std::string_view view(std::uint64_t packed) const {
        return std::string_view(text_).substr(packed >> 24, packed & (kTextTooLong - 1));
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> at_;  // (key, offset * 2^24 + length)
    std::string text_;
    bool sorted_ = true;
};

// Date parts of a cell for the writer: a date, a time, not representable,
// or not a date cell at all.
struct ExcelDate {
    bool is_date = false;
    dates::DateParts parts;
};

struct Store {
    std::vector<sheet::Shared> shared;
    std::vector<Ref> extra_dtypes;
    Base base;
    std::size_t live_compact = 0;
    std::vector<ExtraRec> extras;
    std::vector<Ref> objects;
    std::vector<std::uint32_t> free_slots;
    std::string text;
    // The stored results of the formula cells loaded (and the text of the
    // dates stored as text): the cell's t, a NUL and its <v> text.
    KeyedTexts results;
    // The <f> attributes of the shared formulas loaded in their shared form
    // (see SheetParser::keep_results).
    KeyedTexts shared_forms;
    // The attributes of rows kept as markup (see SheetParser::keep_results).
    sheet::RowRuns row_runs;
    std::vector<ftemplate::Template> templates;
    std::vector<Ref> style_cache;  // (typecode, style array) per style id
    std::optional<SlotClass> slots;
    std::optional<dates::Epoch> epoch;
    Ref ws, cell_styles, shared_strings;
    WordMap<std::size_t> extra_index;
    WordMap<std::uint32_t> template_index;
    WordMap<std::uint64_t> text_index;
    Ref array_type, typecode;
    Ref dtypes[7];
    bool has_dtypes = false;
    std::size_t live_extra = 0;
    std::uint64_t mutations = 0;
    Ref dict;
    std::uint32_t cached_row = 0;
    Ref cached_row_int;
    bool loading = false;

    std::size_t live() const noexcept { return live_compact + live_extra; }

    // ---- reading --------------------------------------------------------------
    Loc find_key(std::uint64_t key) const;
    // Inline for the commonest record (a compact one with its style in
    // line), which every cell of a save reads.
    Entry entry(const Loc& loc) const {
        if (loc.tag == Loc::Compact && base.records[loc.index].style != kStyleOutOfLine) [[likely]]
            return compact_entry(loc, base.records[loc.index].style);
        return entry_slow(loc);
    }
    // Every live cell: compact records in storage order, then extras.
    std::vector<Loc> locs() const;
    // Every live cell in ascending key order.
    std::vector<std::pair<std::uint64_t, Loc>> sorted() const;

    // ---- loading --------------------------------------------------------------
    void reset();
    std::pair<std::uint8_t, std::uint64_t> store_text(std::string_view bytes, Status& st);
    std::optional<std::uint32_t> template_for(std::string_view text, std::uint32_t row, std::uint32_t column);
    std::uint32_t put_obj(Ref obj);
    void drop_payload(std::uint64_t payload, std::uint8_t kind);
    void load_cell(std::uint32_t row, std::uint32_t column, std::uint8_t kind, std::uint64_t value,
                   std::int32_t style, std::uint8_t code);
    Loc insert_new(const ExtraRec& rec);
    void finish_loading(std::vector<sheet::Shared>&& shared_formulas);
    // The stored result of the cell loaded at `key`, if it had one.
    std::optional<std::string_view> result(std::uint64_t key) const { return results.find(key); }

    // ---- cells as Python objects -------------------------------------------------
    // New references, or null with an exception set.
    PyObject* value_obj(const Loc& loc);
    PyObject* materialize(const Loc& loc);
    ExcelDate excel_date(const Loc& loc) const;

    // ---- changes from Python --------------------------------------------------------
    // Overwrites a live cell with a Cell object (kind 1) in place.
    void set_object(const Loc& loc, Ref obj);
    void remove(const Loc& loc);
    // A new empty cell (value None, no style, type "n") at `key`.
    Loc create_empty(std::uint64_t key);

    int traverse(visitproc visit, void* arg) const;
    void clear_refs();

private:
    // The entry of the compact record at `loc`, whose style is `style`.
    Entry compact_entry(const Loc& loc, std::int32_t style) const {
        const Rec& r = base.records[loc.index];
        Entry e{make_key(loc.row, r.column), r.payload, style, r.kind, r.code};
        if (r.kind == kSmallInt) {
            e.kind = kInt;
            e.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(r.payload)));
        } else if (wide_value(r.kind)) {
            e.value = base.values[r.payload];
        }
        return e;
    }
    // entry() for extras and for records whose style is held out of line.
    Entry entry_slow(const Loc& loc) const;
    void set_record(const Loc& loc, std::uint8_t kind, std::uint64_t value, std::int32_t style, std::uint8_t code);
    void set_compact_style(std::size_t index, std::int32_t style, std::uint16_t& style16);
    PyObject* date_obj(const dates::DateParts& p) const;
    PyObject* style_copy(std::int32_t style);
    PyObject* render(const Entry& e);
};

}  // namespace corvel::store
