/*
 * Keeps a worksheet's cells and converts them between their loaded form and Python objects. During
 * a load, load_cell appends cells in row-major order as 10-byte compact records grouped by row.
 * Any other cell goes to the extra table, which is found through extra_index. finish_loading then
 * drops the maps that served only to deduplicate during the load. Later, materialize turns a
 * record into a Python Cell, and set_object and remove change records in place. Python references
 * are released only once the store is consistent again, because a release can run Python code that
 * reads the store.
 */
#include "edit/store.hpp"

#include "base/utils.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace corvel::store {

namespace {

// Only these kinds use their payload as a slot in `objects`, so drop_payload frees a slot for them
// and ignores every other kind.
bool holds_object(std::uint8_t kind) { return kind == kMaterialized || kind == kObject; }

// The string "internal: ..." as a SystemError: a broken store invariant.
PyObject* internal(const char* what) {
    // It returns null so that a caller producing a PyObject* can return its result directly as the
    // failure.
    PyErr_Format(PyExc_SystemError, "internal: %s", what);
    return nullptr;
}

}  // namespace

// ============================================================================
// Base
// ============================================================================

std::pair<std::uint8_t, std::uint32_t> Base::encode(std::uint8_t kind, std::uint64_t value) {
    // An integer goes inline as kSmallInt only when sign-extending its low 32 bits gives back the
    // same value. For example, 5 and -1 stay inline, but 2147483648 becomes -2147483648 when
    // truncated and so goes to a 64-bit side slot in `values`.
    switch (kind) {
        case kInt: {
            const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
            if (static_cast<std::int64_t>(low) == static_cast<std::int64_t>(value))
                return {kSmallInt, static_cast<std::uint32_t>(value)};
            values.push(value);
            return {kInt, static_cast<std::uint32_t>(values.size() - 1)};
        }
        // Floats and dates always take a new side slot of their own, with no sharing between
        // records.
        case kFloat:
        case kDateInt:
        case kDateFloat:
            values.push(value);
            return {kind, static_cast<std::uint32_t>(values.size() - 1)};
        // The value is a packed text location. text_slots makes equal locations share one side
        // slot, whose index is the size of `values` just before the push.
        case kText: {
            auto [it, fresh] = text_slots.try_emplace(value, static_cast<std::uint32_t>(values.size()));
            if (fresh) values.push(value);
            return {kText, it->second};
        }
        // The remaining kinds keep only the low 32 bits of their value as the inline payload.
        default: return {kind, static_cast<std::uint32_t>(value)};
    }
}

// `rows` is ascending because load_cell only ever appends larger rows, which is what makes the
// binary search valid. row_starts has one more entry than rows. For example, with rows {2,5} and
// row_starts {0,3,7}, row 5 gives the range [3,7).
bool Base::row_range(std::uint32_t row, std::size_t& begin, std::size_t& end) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), row);
    if (it == rows.end() || *it != row) return false;
    const auto j = static_cast<std::size_t>(it - rows.begin());
    begin = row_starts[j];
    end = row_starts[j + 1];
    return true;
}

// Needs a non-empty store and i below records.size(). For example, with row_starts {0,3,7} and
// i=4, upper_bound over {0,3} lands at position 2, so the row is rows[1].
std::uint32_t Base::row_of(std::size_t i) const {
    // The last row whose first record is at or before i.
    auto it = std::upper_bound(row_starts.begin(), row_starts.end() - 1, static_cast<std::uint32_t>(i));
    return rows[static_cast<std::size_t>(it - row_starts.begin()) - 1];
}

// ============================================================================
// Reading
// ============================================================================

Loc Store::find_key(std::uint64_t key) const {
    // Compact records only hold 16-bit columns, so a larger column can only be an extra. A removed
    // compact record ends the search without a result, because the same key may have been created
    // again as an extra.
    const std::uint32_t row = key_row(key), col = key_col(key);
    std::size_t b, e;
    if (col <= 0xFFFF && base.row_range(row, b, e)) {
        // Records of a row are in ascending column order.
        while (b < e) {
            const std::size_t mid = b + (e - b) / 2;
            const Rec& r = base.records[mid];
            if (r.column < col) {
                b = mid + 1;
            } else if (r.column > col) {
                e = mid;
            } else {
                if (r.kind != kRemoved) return Loc{Loc::Compact, row, mid};
                break;
            }
        }
    }
    // Checking for emptiness first skips hashing in the usual case of a store with no extras.
    if (!extra_index.empty()) {
        auto it = extra_index.find(key);
        if (it != extra_index.end()) return Loc{Loc::Extra, 0, it->second};
    }
    return Loc{};
}

Entry Store::entry_slow(const Loc& loc) const {
    if (loc.tag == Loc::Extra) {
        const ExtraRec& x = extras[loc.index];
        return Entry{x.key, x.payload, x.style, x.kind, x.code};
    }
    // Compact records reach this point only when their style is marked out of line. A missing map
    // entry reads as -1, meaning no style.
    auto it = base.record_styles.find(static_cast<std::uint32_t>(loc.index));
    return compact_entry(loc, it == base.record_styles.end() ? -1 : it->second);
}

std::vector<Loc> Store::locs() const {
    std::vector<Loc> out;
    // The order is every live compact record, row by row in storage order, then the live extras in
    // table order. sorted() depends on this order.
    out.reserve(live());
    for (std::size_t j = 0; j < base.rows.size(); ++j)
        for (std::size_t i = base.row_starts[j]; i < base.row_starts[j + 1]; ++i)
            if (base.records[i].kind != kRemoved) out.push_back(Loc{Loc::Compact, base.rows[j], i});
    for (std::size_t i = 0; i < extras.size(); ++i)
        if (extras[i].kind != kRemoved) out.push_back(Loc{Loc::Extra, 0, i});
    return out;
}

// The first live_compact entries are compact records, and they are already in ascending key order
// because rows and the columns within a row both ascend. Only the extras need sorting before they
// are merged in.
std::vector<std::pair<std::uint64_t, Loc>> Store::sorted() const {
    std::vector<std::pair<std::uint64_t, Loc>> out;
    out.reserve(live());
    for (const Loc& l : locs()) out.emplace_back(entry(l).key, l);
    // Compact records come first and are already in key order; the extras
    // are sorted and merged in.
    const auto mid = out.begin() + static_cast<std::ptrdiff_t>(live_compact);
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(mid, out.end(), by_key);
    std::inplace_merge(out.begin(), mid, out.end(), by_key);
    return out;
}

// ============================================================================
// Loading
// ============================================================================

void Store::reset() {
    // Swapping with a fresh Base releases the old buffers' memory instead of only emptying them.
    // The increment of `mutations` records the change.
    Base fresh;
    std::swap(base, fresh);
    live_compact = 0;
    extras.clear();
    extra_index.clear();
    live_extra = 0;
    // Released last: dropping an object may run Python code that looks at
    // the store, which must then already be empty.
    std::vector<Ref> old = std::move(objects);
    // The vector is cleared explicitly so that `objects` is surely empty before `old` releases its
    // references at the end.
    objects.clear();
    free_slots.clear();
    text.clear();
    results.clear();
    shared_forms.clear();
    row_runs = sheet::RowRuns();
    ++mutations;
    old.clear();
}

namespace {
// This marks a key that forget() recorded as loaded without a text.
constexpr std::uint64_t kNone64 = ~std::uint64_t{0};
}

// Each entry packs (offset << 24) | length. For example, with 100 bytes already held, adding "abc"
// stores (100<<24)|3. A key at or below the previous one clears sorted_, so that finish() knows to
// sort.
void KeyedTexts::add(std::uint64_t key, std::string_view text) {
    // A text too long to place is not kept: the cell is written without it.
    if (text.size() >= kTextTooLong || text_.size() >= (std::uint64_t{1} << 40)) return forget(key);
    if (!at_.empty() && at_.back().first >= key) sorted_ = false;
    at_.emplace_back(key, (static_cast<std::uint64_t>(text_.size()) << 24) | text.size());
    text_.append(text);
}

void KeyedTexts::forget(std::uint64_t key) {
    // Only a key met before (cells out of order) can hold an earlier text.
    if (at_.empty() || at_.back().first < key) return;
    sorted_ = false;
    at_.emplace_back(key, kNone64);
}

void KeyedTexts::finish() {
    if (!sorted_) {
        // A stable sort keeps the load order within each key, so the last entry in a run of equal
        // keys is the last one loaded. When that last entry is a forget() marker, the key is
        // dropped entirely. For example, (7,"A") followed by (7,marker) keeps nothing for key 7.
        std::stable_sort(at_.begin(), at_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Of the entries of one key, the last loaded holds.
        std::size_t out = 0;
        for (std::size_t i = 0; i < at_.size(); ++i) {
            if (i + 1 < at_.size() && at_[i + 1].first == at_[i].first) continue;
            if (at_[i].second != kNone64) at_[out++] = at_[i];
        }
        at_.resize(out);
        sorted_ = true;
    }
    at_.shrink_to_fit();
}

std::optional<std::string_view> KeyedTexts::find(std::uint64_t key) const {
    if (at_.empty()) return std::nullopt;
    // The binary search relies on finish() having sorted the entries and removed duplicate keys.
    auto it = std::lower_bound(at_.begin(), at_.end(), key, [](const auto& e, std::uint64_t k) { return e.first < k; });
    if (it == at_.end() || it->first != key || it->second == kNone64) return std::nullopt;
    return view(it->second);
}

void KeyedTexts::clear() {
    // Swapping with empty containers releases their capacity, not only their contents.
    decltype(at_)().swap(at_);
    std::string().swap(text_);
    sorted_ = true;
}

std::pair<std::uint8_t, std::uint64_t> Store::store_text(std::string_view bytes, Status& st) {
    // A text that cannot be packed into 24 bits of length, or one that would start past 2^40
    // bytes, is kept as a Python str in an object slot instead. When creating that str fails, `st`
    // carries the Python error and kNone is returned.
    if (bytes.size() >= kTextTooLong || text.size() >= (std::uint64_t{1} << 40)) {
        Ref s = utils::str_from_valid_utf8(bytes);
        if (!s) {
            st = Status::from_python();
            return {kNone, 0};
        }
        return {kObject, put_obj(std::move(s))};
    }
    // The fingerprint covers both the bytes and the length. A matching fingerprint is still
    // checked against the stored bytes, since two texts can share a fingerprint. If they differ, a
    // new copy is appended and the index then points to that copy.
    FxHasher h;
    h.bytes(bytes);
    h.word(bytes.size());
    const std::uint64_t fp = h.finish();
    auto it = text_index.find(fp);
    if (it != text_index.end()) {
        const std::uint64_t loc = it->second;
        if ((loc & (kTextTooLong - 1)) == bytes.size() &&
            std::string_view(text).substr(loc >> 24, bytes.size()) == bytes)
            return {kText, loc};
    }
    // For example, a first "abc" stored with `text` empty gets location 3, and a later identical
    // "abc" returns the same location without appending anything.
    const std::uint64_t loc = (std::uint64_t{text.size()} << 24) | bytes.size();
    text.append(bytes);
    text_index[fp] = loc;
    return {kText, loc};
}

std::optional<std::uint32_t> Store::template_for(std::string_view t, std::uint32_t row, std::uint32_t column) {
    constexpr std::uint32_t kSeenOnce = 0xFFFFFFFF;
    // Formulas of three characters or fewer are never templated.
    if (t.size() <= 3) return std::nullopt;
    const std::uint64_t shape = ftemplate::shape_hash(t, row, column);
    // The first formula of a given shape only marks the shape as seen, and the template is built
    // when the shape appears a second time. A template, whether just built or cached, is used only
    // if matching confirms it reproduces this exact text at this position.
    auto [it, fresh] = template_index.try_emplace(shape, kSeenOnce);
    if (fresh) return std::nullopt;
    if (it->second != kSeenOnce) {
        if (ftemplate::matches(templates[it->second], t, row, column)) return it->second;
        return std::nullopt;
    }
    ftemplate::Template parts = ftemplate::build(t, row, column);
    if (!ftemplate::matches(parts, t, row, column)) return std::nullopt;
    templates.push_back(std::move(parts));
    it->second = static_cast<std::uint32_t>(templates.size() - 1);
    return it->second;
}

std::uint32_t Store::put_obj(Ref obj) {
    // Freed slots are reused in last-in, first-out order before `objects` is made to grow.
    if (!free_slots.empty()) {
        const std::uint32_t slot = free_slots.back();
        free_slots.pop_back();
        Ref old = std::move(objects[slot]);
        objects[slot] = std::move(obj);
        return slot;  // `old` goes last, after the slot is consistent
    }
    objects.push_back(std::move(obj));
    return static_cast<std::uint32_t>(objects.size() - 1);
}

void Store::drop_payload(std::uint64_t payload, std::uint8_t kind) {
    if (!holds_object(kind)) return;
    // The payload is the slot index. The slot is emptied and listed as free before `old` releases
    // the object at return, so any Python code run by that release sees the store consistent.
    Ref old = std::move(objects[payload]);
    objects[payload].reset();
    free_slots.push_back(static_cast<std::uint32_t>(payload));
}

void Store::set_compact_style(std::size_t index, std::int32_t style, std::uint16_t& style16) {
    // A style below 0xFFFF is kept inline in the record, and any stale out-of-line entry is
    // erased. Any other style, including -1 (0xFFFFFFFF when taken as unsigned), stays in
    // record_styles and leaves 0xFFFF in the record as the marker. For example, style 12 is stored
    // inline, while -1 goes into the map.
    if (static_cast<std::uint32_t>(style) < kStyleOutOfLine) {
        style16 = static_cast<std::uint16_t>(style);
        base.record_styles.erase(static_cast<std::uint32_t>(index));
    } else {
        style16 = kStyleOutOfLine;
        base.record_styles[static_cast<std::uint32_t>(index)] = style;
    }
}

void Store::set_record(const Loc& loc, std::uint8_t kind, std::uint64_t value, std::int32_t style,
                       std::uint8_t code) {
    // Extras keep the full 64-bit value as it is, so they need no encoding.
    if (loc.tag == Loc::Extra) {
        ExtraRec& x = extras[loc.index];
        x.payload = value;
        x.style = style;
        x.kind = kind;
        x.code = code;
        return;
    }
    // Re-encoding can push a new side slot into `values` for wide kinds.
    auto [k, payload] = base.encode(kind, value);
    Rec& r = base.records[loc.index];
    std::uint16_t style16;
    set_compact_style(loc.index, style, style16);
    r.kind = k;
    r.payload = payload;
    r.code = code;
    r.style = style16;
}

void Store::load_cell(std::uint32_t row, std::uint32_t column, std::uint8_t kind, std::uint64_t value,
                      std::int32_t style, std::uint8_t code) {
    // The fast path needs three things: no extras yet, a 16-bit column, and room in `values` for a
    // 32-bit index. A cell is appended only if it comes strictly after the last one in row-major
    // order. For example, after (1,1), (1,3) and (2,0), a cell at (1,2) goes to the extras. From
    // then on every later cell takes the slow path, because extras is no longer empty.
    if (extras.empty() && column < 65536 && base.values.size() <= 0xFFFFFFFEull) {
        bool append = false;
        if (!base.rows.empty() && base.rows.back() == row) {
            append = base.records.back().column < column;
        } else if (base.rows.empty() || row > base.rows.back()) {
            base.rows.push_back(row);
            // The first row adds the leading 0, and each new row pushes the current record count
            // as its start. The line below then keeps row_starts.back() equal to records.size().
            if (base.row_starts.empty()) base.row_starts.push_back(0);
            base.row_starts.push_back(static_cast<std::uint32_t>(base.records.size()));
            append = true;
        }
        if (append) {
            auto [k, payload] = base.encode(kind, value);
            const std::size_t index = base.records.size();
            std::uint16_t style16;
            set_compact_style(index, style, style16);
            base.records.push(Rec{static_cast<std::uint16_t>(column), k, code, style16, payload});
            base.row_starts.back() = static_cast<std::uint32_t>(base.records.size());
            ++live_compact;
            return;
        }
    }
    // A key loaded twice overwrites its earlier record, so the last one loaded holds, and any
    // object the earlier record held is released.
    const std::uint64_t key = make_key(row, column);
    Loc loc = find_key(key);
    if (!loc) {
        extra_index[key] = extras.size();
        extras.push_back(ExtraRec{key, value, style, kind, code});
        ++live_extra;
        return;
    }
    const Entry old = entry(loc);
    drop_payload(old.value, old.kind);
    set_record(loc, kind, value, style, code);
}

Loc Store::insert_new(const ExtraRec& rec) {
    // The caller must know the key is absent, since otherwise extra_index is overwritten and the
    // older extra can no longer be found.
    extra_index[rec.key] = extras.size();
    extras.push_back(rec);
    ++live_extra;
    ++mutations;
    return Loc{Loc::Extra, 0, extras.size() - 1};
}

void Store::finish_loading(std::vector<sheet::Shared>&& shared_formulas) {
    // The previous shared formulas are released at the end, after the new ones are installed.
    std::vector<sheet::Shared> old = std::move(shared);
    shared = std::move(shared_formulas);
    base.rows.shrink_to_fit();
    base.row_starts.shrink_to_fit();
    base.records.shrink();
    base.values.shrink();
    text.shrink_to_fit();
    templates.shrink_to_fit();
    // These maps serve only load-time deduplication. After they are emptied, lookups in them
    // simply find nothing.
    WordMap<std::uint32_t>().swap(base.text_slots);
    WordMap<std::uint32_t>().swap(template_index);
    WordMap<std::uint64_t>().swap(text_index);
    loading = false;
}

// ============================================================================
// Changes from Python
// ============================================================================

void Store::set_object(const Loc& loc, Ref obj) {
    // The old payload is dropped first, so its slot can be the one put_obj reuses. The record's
    // style and code are left as they were.
    const Entry old = entry(loc);
    drop_payload(old.value, old.kind);
    const std::uint32_t slot = put_obj(std::move(obj));
    if (loc.tag == Loc::Extra) {
        extras[loc.index].kind = kMaterialized;
        extras[loc.index].payload = slot;
    } else {
        Rec& r = base.records[loc.index];
        r.kind = kMaterialized;
        r.payload = slot;
    }
}

// A compact record is never removed, only marked kRemoved. The extra table is rebuilt once dead
// entries are at least as many as live ones and number at least 1024. For example, 3000 extras
// with 1000 live are cut down to 1000, which renumbers them, so any Extra Loc taken earlier may
// point elsewhere afterwards.
void Store::remove(const Loc& loc) {
    const Entry old = entry(loc);
    if (loc.tag == Loc::Extra) {
        extras[loc.index].kind = kRemoved;
        extra_index.erase(old.key);
        --live_extra;
    } else {
        base.records[loc.index].kind = kRemoved;
        --live_compact;
    }
    ++mutations;
    const std::size_t dead = extras.size() - live_extra;
    if (dead >= live_extra && dead >= 1024) {
        std::vector<ExtraRec> kept;
        kept.reserve(live_extra);
        extra_index.clear();
        for (const ExtraRec& x : extras) {
            if (x.kind == kRemoved) continue;
            extra_index[x.key] = kept.size();
            kept.push_back(x);
        }
        extras = std::move(kept);
    }
    // Last: releasing the object may run Python code.
    drop_payload(old.value, old.kind);
}

// Code kDtN and style -1 give a cell with no style.
Loc Store::create_empty(std::uint64_t key) { return insert_new(ExtraRec{key, 0, -1, kNone, kDtN}); }

// ============================================================================
// Cells as Python objects
// ============================================================================

PyObject* Store::date_obj(const dates::DateParts& p) const {
    // The error message treats an unrepresentable serial at this point as a broken store
    // invariant.
    if (p.tag == dates::DateParts::kNotRepresentable) return internal("date serial out of range after load");
    return sheet::date_obj(p).release();
}

// A template is rendered at the cell's own row and column. A kSharedAt formula is translated to
// the cell's position, while a kSharedNoPos formula is translated with no destination. The result
// is copied into a new Python str, so the scratch buffer can be reused on the next call.
PyObject* Store::render(const Entry& e) {
    // One rendering buffer, reused: formula texts are rebuilt on every read.
    thread_local std::string scratch;
    scratch.clear();
    const std::uint32_t row = key_row(e.key), col = key_col(e.key);
    if (e.kind == kTemplate) {
        if (e.value >= templates.size() || !ftemplate::render_into(templates[e.value], row, col, scratch))
            return internal("formula template out of range");
    } else {
        if (e.value >= shared.size() || !shared[e.value].native) return internal("shared formula missing");
        std::optional<std::pair<std::int64_t, std::int64_t>> dest;
        if (e.kind == kSharedAt) dest = std::make_pair(std::int64_t{row}, std::int64_t{col});
        formula::FormulaError err;
        if (!shared[e.value].tr.translate_into(dest, scratch, err))
            return internal("shared formula out of range after load");
    }
    Ref s = utils::str_from_valid_utf8(scratch);
    return s.release();
}

PyObject* Store::value_obj(const Loc& loc) {
    const Entry e = entry(loc);
    switch (e.kind) {
        // For a materialized cell the value is read from its Cell's `value` attribute, so changes
        // made from Python are seen.
        case kMaterialized: return PyObject_GetAttrString(objects[e.value].get(), "value");
        case kNone: Py_RETURN_NONE;
        case kInt: return PyLong_FromLongLong(static_cast<long long>(e.value));
        case kFloat: return PyFloat_FromDouble(std::bit_cast<double>(e.value));
        case kBool: return PyBool_FromLong(e.value != 0);
        case kSharedStr: {
            PyObject* ss = shared_strings.get();
            // An exact list is indexed directly. Any other container goes through generic item
            // access, and with no shared strings that access is on None, which fails with a Python
            // error.
            if (ss && PyList_CheckExact(ss) && e.value < static_cast<std::uint64_t>(PyList_GET_SIZE(ss)))
                return Ref::borrow(PyList_GET_ITEM(ss, static_cast<Py_ssize_t>(e.value))).release();
            Ref idx = Ref::steal(PyLong_FromUnsignedLongLong(e.value));
            return idx ? PyObject_GetItem(ss ? ss : Py_None, idx.get()) : nullptr;
        }
        case kText:
            // The unpacked location gives the offset (the bits above 24) and the length (the low
            // 24 bits).
            return utils::str_from_valid_utf8(std::string_view(text).substr(e.value >> 24, e.value & (kTextTooLong - 1)))
                .release();
        case kSharedAt:
        case kSharedNoPos:
        case kTemplate: return render(e);
        case kDateInt:
        case kDateFloat:
            if (!epoch) return internal("date cell without an epoch");
            return date_obj(e.kind == kDateInt ? dates::from_excel_int(static_cast<std::int64_t>(e.value), *epoch)
                                               : dates::from_excel_float(std::bit_cast<double>(e.value), *epoch));
        case kObject: return Ref::borrow(objects[e.value].get()).release();
        default: return internal("unknown cell kind");
    }
}

PyObject* Store::style_copy(std::int32_t style) {
    // The cache keeps one (typecode, array) tuple per style id and grows to fit the largest id
    // seen.
    const auto id = static_cast<std::size_t>(style);
    if (id >= style_cache.size()) style_cache.resize(id + 1);
    if (!style_cache[id]) {
        PyObject* cs = cell_styles.get();
        Ref arr;
        if (cs && PyList_CheckExact(cs) && id < static_cast<std::size_t>(PyList_GET_SIZE(cs))) {
            arr = Ref::borrow(PyList_GET_ITEM(cs, static_cast<Py_ssize_t>(id)));
        } else {
            Ref idx = Ref::steal(PyLong_FromLong(style));
            if (!idx) return nullptr;
            arr = Ref::steal(PyObject_GetItem(cs ? cs : Py_None, idx.get()));
            if (!arr) return nullptr;
        }
        Ref pair = Ref::steal(PyTuple_Pack(2, typecode.get(), arr.get()));
        if (!pair) return nullptr;
        style_cache[id] = std::move(pair);
    }
    PyObject* pair = style_cache[id].get();
    PyObject* arr = PyTuple_GET_ITEM(pair, 1);
    // The copy is made by the array type's own constructor for the style
    // array's own type, which is only sound for arrays.
    auto* at = reinterpret_cast<PyTypeObject*>(array_type.get());
    if (!PyObject_TypeCheck(arr, at)) {
        PyErr_Format(PyExc_TypeError, "cell style must be an array.array, not %.200s", Py_TYPE(arr)->tp_name);
        return nullptr;
    }
    Ref keep = Ref::borrow(pair);  // the cache entry may be dropped by the constructor's Python code
    // Passing the tuple as constructor arguments builds a new array on each call, from the
    // typecode and the cached array.
    return at->tp_new(Py_TYPE(arr), pair, nullptr);
}

PyObject* Store::materialize(const Loc& loc) {
    const Entry e = entry(loc);
    // A cell that is already materialized returns its existing Cell, so repeated reads give the
    // same object.
    if (e.kind == kMaterialized) return Ref::borrow(objects[e.value].get()).release();
    if (!slots || !has_dtypes || !array_type) return internal("cell store used before its first load");
    Ref value = Ref::steal(value_obj(loc));
    if (!value) return nullptr;
    Ref style;
    if (e.style == -1) {
        style = Ref::borrow(Py_None);
    } else {
        style = Ref::steal(style_copy(e.style));
        if (!style) return nullptr;
    }
    Ref dtype;
    // Codes 0 to 6 select the fixed dtypes, and higher codes index extra_dtypes from 7 onwards.
    // For example, code 9 selects extra_dtypes[2].
    if (e.code < 7) {
        dtype = Ref::borrow(dtypes[e.code].get());
    } else {
        const std::size_t k = e.code - 7u;
        if (k >= extra_dtypes.size()) return internal("data type code out of range");
        dtype = Ref::borrow(extra_dtypes[k].get());
    }
    const std::uint32_t row = key_row(e.key);
    // The row integer is cached because consecutive materializations often fall in the same row.
    if (!cached_row_int || cached_row != row) {
        Ref r = Ref::steal(PyLong_FromUnsignedLong(row));
        if (!r) return nullptr;
        cached_row_int = std::move(r);
        cached_row = row;
    }
    Ref row_int = Ref::borrow(cached_row_int.get());
    Ref col_int = Ref::steal(PyLong_FromUnsignedLong(key_col(e.key)));
    if (!col_int) return nullptr;
    // How the cell is stored in the file, for the writer while its value
    // is unchanged: a shared string's index, a formula's stored result, a
    // date's ISO 8601 text.
    Ref stored;
    if (e.kind == kSharedStr) {
        stored = Ref::steal(PyLong_FromUnsignedLongLong(e.value));
    } else if (auto kept = result(e.key)) {
        stored = Ref::steal(PyBytes_FromStringAndSize(kept->data(), static_cast<Py_ssize_t>(kept->size())));
    } else {
        stored = Ref::borrow(Py_None);
    }
    if (!stored) return nullptr;
    PyObject* vals[9] = {ws ? ws.get() : Py_None, style.get(), row_int.get(), col_int.get(), value.get(),
                         Py_None,                 dtype.get(), Py_None,       stored.get()};
    Ref cell = slots->create(vals);
    if (!cell) return nullptr;
    // Python code run above may have changed the store: look the cell up again.
    Loc now = find_key(e.key);
    if (!now) return cell.release();
    const Entry cur = entry(now);
    if (cur.kind == kMaterialized) return Ref::borrow(objects[cur.value].get()).release();
    Ref result = Ref::borrow(cell.get());
    set_object(now, std::move(cell));
    return result.release();
}

ExcelDate Store::excel_date(const Loc& loc) const {
    ExcelDate out;
    const Entry e = entry(loc);
    // Only cells still held as date kinds report a date. A materialized cell gives is_date false,
    // even when its value is a date.
    if (!epoch || (e.kind != kDateInt && e.kind != kDateFloat)) return out;
    out.is_date = true;
    out.parts = e.kind == kDateInt ? dates::from_excel_int(static_cast<std::int64_t>(e.value), *epoch)
                                   : dates::from_excel_float(std::bit_cast<double>(e.value), *epoch);
    return out;
}

// ============================================================================
// Garbage collector
// ============================================================================

int Store::traverse(visitproc visit, void* arg) const {
    // Visits every Python reference the store owns, and returns at once the first nonzero result
    // from a visit.
    Py_VISIT(ws.get());
    Py_VISIT(cell_styles.get());
    Py_VISIT(shared_strings.get());
    for (const Ref& o : objects) Py_VISIT(o.get());
    Py_VISIT(dict.get());
    for (const sheet::Shared& s : shared) Py_VISIT(s.py.get());
    for (const Ref& o : extra_dtypes) Py_VISIT(o.get());
    for (const Ref& o : style_cache) Py_VISIT(o.get());
    if (slots)
        if (int rc = slots->traverse(visit, arg)) return rc;
    Py_VISIT(array_type.get());
    return 0;
}

void Store::clear_refs() {
    // Everything is moved out first and released at the end, so that code
    // run by a release sees an empty store.
    std::vector<Ref> cache = std::move(style_cache);
    Ref row_int = std::move(cached_row_int);
    Ref d = std::move(dict);
    std::vector<sheet::Shared> sh = std::move(shared);
    std::vector<Ref> dts = std::move(extra_dtypes);
    Ref w = std::move(ws), cs = std::move(cell_styles), ss = std::move(shared_strings);
    // Moving from a std::optional leaves it engaged, so reset() is needed to empty `slots`. The
    // local copies release their references when the function returns, after reset() has emptied
    // the store.
    std::optional<SlotClass> sl = std::move(slots);
    slots.reset();
    style_cache.clear();
    shared.clear();
    extra_dtypes.clear();
    reset();
}

}  // namespace corvel::store
