// _corvel_testing: a test-only window on the engine's internals.
//
// Built from the same sources as _corvel.  Exposes the reader's event stream,
// captures, the fast attribute scanner and buffer statistics, so that tests
// can compare them with other XML parsers.  Not part of the public API.
#include "base/dates.hpp"
#include "base/formula.hpp"
#include "glue/boundary.hpp"
#include "read/dimension.hpp"
#include "glue/settings.hpp"
#include "base/utils.hpp"
#include "base/xml.hpp"

#include <malloc.h>

namespace corvel {
namespace {

// Strict decoding turns invalid UTF-8 into a null Ref with UnicodeDecodeError set, and every
// caller returns null on it.
Ref str_of(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// One event as (kind, local, uri, attrs, text, depth, namespaces).
Ref event_tuple(xml::Reader& r, xml::Event ev, std::string& scratch, std::vector<std::string>& uris) {
    // Fields that an event kind does not carry stay None: a Text event has no name or URI, and
    // only Text has text.
    Ref local = Ref::borrow(Py_None), uri = Ref::borrow(Py_None), text = Ref::borrow(Py_None);
    Ref attrs = Ref::steal(PyList_New(0));
    if (!attrs) return Ref();
    if (ev == xml::Start || ev == xml::Empty || ev == xml::End) {
        local = str_of(r.local_name());
        // The URI as written (Strict documents spell the main namespace
        // differently from the id it is matched by); an end tag reports its
        // start tag's.
        if (ev == xml::End) {
            uri = str_of(uris.back());
            uris.pop_back();
        } else {
            // q is the offset just after '<' and ls that of the local name, so ls > q only when a
            // prefix precedes the name; an unprefixed tag passes an empty prefix.
            const std::size_t q = r.tag_start() + 1;
            const auto ls = static_cast<std::size_t>(r.local_name().data() - reinterpret_cast<const char*>(r.data()));
            uris.push_back(r.spelled_uri(r.ns(), ls > q ? r.view(q, ls - 1) : std::string_view()));
            uri = str_of(uris.back());
        }
        // One check covers a failed decode of the name or of the URI in either branch.
        if (!local || !uri) return Ref();
    }
    if (ev == xml::Start || ev == xml::Empty) {
        for (const xml::Attr& a : r.attrs()) {
            std::string key = r.attr_key(a);
            Ref k = str_of(key);
            // Each step runs only if the one before it succeeded, so the single check on pair
            // catches a failure of the key, of the value, or of the tuple.
            Ref v = k ? str_of(r.decode_attr(a, scratch)) : Ref();
            Ref pair = v ? Ref::steal(PyTuple_Pack(2, k.get(), v.get())) : Ref();
            if (!pair || PyList_Append(attrs.get(), pair.get()) < 0) return Ref();
        }
    }
    if (ev == xml::Text) {
        text = str_of(r.text_str(scratch));
        if (!text) return Ref();
    }
    // The in-scope namespaces are reported for every event, Eof included.
    Ref ns = ns_list(r.in_scope_namespaces());
    if (!ns) return Ref();
    // The O format takes its own references, so local, uri, attrs, text and ns still release
    // theirs on return.
    return Ref::steal(Py_BuildValue("(iOOOOnO)", static_cast<int>(ev), local.get(), uri.get(), attrs.get(),
                                    text.get(), static_cast<Py_ssize_t>(r.depth()), ns.get()));
}

PyObject* t_events_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", nullptr};
    PyObject* source;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:events", const_cast<char**>(kwlist), &source))
        return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    xml::Reader r(source);
    std::string scratch;
    std::vector<std::string> uris;
    for (;;) {
        xml::Event ev;
        Status st = r.next(ev);
        // A reader failure comes back as a Status rather than a pending Python exception, so it
        // goes through fallback_err, and the list built so far is dropped.
        if (!st.ok()) return fallback_err(ms, std::move(st));
        Ref t = event_tuple(r, ev, scratch, uris);
        if (!t || PyList_Append(out.get(), t.get()) < 0) return nullptr;
        // The Eof tuple is appended before the loop ends, so a successful result always ends with
        // it.
        if (ev == xml::Eof) break;
    }
    return out.release();
}

// Captures the first element whose local name is `local` (any namespace).
PyObject* t_capture_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", "local", nullptr};
    PyObject* source;
    const char* local;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Os:capture", const_cast<char**>(kwlist), &source, &local))
        return nullptr;
    xml::Reader r(source);
    for (;;) {
        xml::Event ev;
        Status st = r.next(ev);
        if (!st.ok()) return fallback_err(ms, std::move(st));
        // If the document ends with no element of that local name, the result is None.
        if (ev == xml::Eof) Py_RETURN_NONE;
        if ((ev == xml::Start || ev == xml::Empty) && r.local_name() == local) {
            std::string_view snippet;
            // The callback passed here returns success without looking at the reader.
            st = xml::capture_element(r, ev, snippet, [](const xml::Reader&) { return Status(); });
            if (!st.ok()) return fallback_err(ms, std::move(st));
            Ref b = Ref::steal(PyBytes_FromStringAndSize(snippet.data(), static_cast<Py_ssize_t>(snippet.size())));
            Ref ns = b ? ns_list(r.in_scope_namespaces()) : Ref();
            if (!ns) return nullptr;
            // PyTuple_Pack takes its own references to the bytes and the list.
            return PyTuple_Pack(2, b.get(), ns.get());
        }
    }
}

// An absent slot is None; a present one is its (start, end) pair of offsets.
Ref slot_item(const xml::Slot& s) {
    if (!s.present) return Ref::borrow(Py_None);
    return Ref::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(s.start), static_cast<Py_ssize_t>(s.end)));
}

// fast_attrs(data, offset, tag) with tag "c" or "f" -> (end, result, slots)
PyObject* t_fast_attrs_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", "offset", "tag", nullptr};
    Py_buffer view;
    Py_ssize_t off;
    const char* tag;
    // y* fills a Py_buffer that must be released, and every path after a successful parse reaches
    // PyBuffer_Release before it returns.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*ns:fast_attrs", const_cast<char**>(kwlist), &view, &off,
                                     &tag))
        return nullptr;
    const auto* buf = static_cast<const std::uint8_t*>(view.buf);
    auto len = static_cast<std::size_t>(view.len);
    std::pair<std::size_t, int> res;
    Ref slots;
    // Only the first character is tested, so any tag other than one starting with 'c' reads the
    // formula slots.
    if (tag[0] == 'c') {
        xml::CellSlots s;
        res = xml::fast_attrs(buf, len, static_cast<std::size_t>(off), s);
        Ref r = slot_item(s.r), sl = slot_item(s.s), t = slot_item(s.t);
        slots = Ref::steal(Py_BuildValue("{sOsOsO}", "r", r.get(), "s", sl.get(), "t", t.get()));
    } else {
        xml::FormulaSlots s;
        res = xml::fast_attrs(buf, len, static_cast<std::size_t>(off), s);
        Ref t = slot_item(s.t), ref = slot_item(s.ref), si = slot_item(s.si);
        slots = Ref::steal(Py_BuildValue("{sOsOsO}", "t", t.get(), "ref", ref.get(), "si", si.get()));
    }
    PyBuffer_Release(&view);
    if (!slots) return nullptr;
    // The tuple holds the end offset, the scanner's int result and the slots dict.
    return Py_BuildValue("(niO)", static_cast<Py_ssize_t>(res.first), res.second, slots.get());
}

// dimension_stats(source) -> (find_dimension result, peak buffer capacity, bytes consumed)
PyObject* t_dimension_stats_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"source", nullptr};
    PyObject* source;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:dimension_stats", const_cast<char**>(kwlist), &source))
        return nullptr;
    xml::Reader r(source);
    Ref out;
    // The reader is queried after find_dimension has run, so the peak capacity and the absolute
    // offset describe exactly that scan.
    Status st = sheet::find_dimension(r, out);
    if (!st.ok()) return fallback_err(ms, std::move(st));
    return Py_BuildValue("(OnK)", out.get(), static_cast<Py_ssize_t>(r.peak_capacity()),
                         static_cast<unsigned long long>(r.abs_offset()));
}

// Each exported function resolves this module's state from m and runs its body inside
// call_guarded.
PyObject* t_events(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_events_body(module_state(m), args, kwargs); });
}

PyObject* t_capture(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_capture_body(module_state(m), args, kwargs); });
}

PyObject* t_fast_attrs(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_fast_attrs_body(module_state(m), args, kwargs); });
}

PyObject* t_dimension_stats(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_dimension_stats_body(module_state(m), args, kwargs); });
}

// excel_date(value, epoch_parts, windows) -> (tag, y, m, d, H, M, S, us)
// An int value takes the integer path, a float the floating one.
PyObject* t_excel_date_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"value", "epoch", "windows", nullptr};
    PyObject* value;
    long long ey, emo, ed, eh, emi, es, eus;
    int windows;
    // The epoch comes as one seven-int tuple (year, month, day, hour, minute, second,
    // microsecond), and windows takes the truth value of any object.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O(LLLLLLL)p:excel_date", const_cast<char**>(kwlist), &value, &ey,
                                     &emo, &ed, &eh, &emi, &es, &eus, &windows))
        return nullptr;
    dates::Epoch ep = dates::Epoch::make(ey, emo, ed, eh, emi, es, eus, windows != 0);
    dates::DateParts r;
    // Only an exact int takes the integer path. True, or an int subclass, goes through
    // PyFloat_AsDouble, so True is handled as 1.0.
    if (PyLong_CheckExact(value)) {
        long long v = PyLong_AsLongLong(value);
        // -1 is a valid serial, so only a pending exception marks a failure, such as an int too
        // big for long long.
        if (v == -1 && PyErr_Occurred()) return nullptr;
        r = dates::from_excel_int(v, ep);
    } else {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return nullptr;
        r = dates::from_excel_float(v, ep);
    }
    // The tag and year are cast to int, and the microsecond is passed as unsigned long to match
    // the k format.
    return Py_BuildValue("(iiiiiiik)", static_cast<int>(r.tag), static_cast<int>(r.year), r.month, r.day, r.hour,
                         r.minute, r.second, static_cast<unsigned long>(r.microsecond));
}

PyObject* t_excel_date(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_excel_date_body(module_state(m), args, kwargs); });
}

// The set's iteration order is unspecified, so the list is sorted to make the output repeatable. A
// failed PyList_New is caught inside the loop, or by the guard below when the set is empty.
Ref id_list(const IdSet& ids) {
    Ref list = Ref::steal(PyList_New(0));
    for (std::int64_t v : ids) {
        Ref n = Ref::steal(PyLong_FromLongLong(v));
        if (!list || !n || PyList_Append(list.get(), n.get()) < 0) return Ref();
    }
    if (list && PyList_Sort(list.get()) < 0) return Ref();
    return list;
}

// settings(parser) -> dict of what the engine read from a worksheet parser
PyObject* t_settings_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"parser", nullptr};
    PyObject* parser;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:settings", const_cast<char**>(kwlist), &parser)) return nullptr;
    Settings s;
    Status st = Settings::from_parser(parser, s);
    if (!st.ok()) return fallback_err(ms, std::move(st));
    // A native epoch is reported as (days, micros, windows), and as None when there is none.
    Ref epoch = s.native_epoch ? Ref::steal(Py_BuildValue("(LLO)", static_cast<long long>(s.native_epoch->days),
                                                          static_cast<long long>(s.native_epoch->micros),
                                                          s.native_epoch->windows ? Py_True : Py_False))
                               : Ref::borrow(Py_None);
    // shared_count stays None unless the parser's shared strings were exactly a list.
    Ref count = s.shared_count ? Ref::steal(PyLong_FromSsize_t(*s.shared_count)) : Ref::borrow(Py_None);
    Ref df = id_list(s.date_formats), tf = id_list(s.timedelta_formats);
    // One check covers a failure in any of the four conversions; the Refs release whatever was
    // built.
    if (!epoch || !count || !df || !tf) return nullptr;
    // keep_elements, namespace_prefixes and date_by_style are not part of the dict.
    return Py_BuildValue("{sOsOsOsOsOsOsOsOsO}", "native_epoch", epoch.get(), "epoch", s.epoch.get(),
                         "formula_and_value", s.formula_and_value ? Py_True : Py_False, "shared_strings",
                         s.shared_strings.get(), "shared_count", count.get(), "data_only",
                         s.data_only ? Py_True : Py_False, "rich_text", s.rich_text ? Py_True : Py_False,
                         "date_formats", df.get(), "timedelta_formats", tf.get());
}

PyObject* t_settings(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_settings_body(module_state(m), args, kwargs); });
}

// utf8_str(data) -> str built by the engine's own decoder (data must be valid UTF-8)
PyObject* t_utf8_str_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    Py_buffer view;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:utf8_str", const_cast<char**>(kwlist), &view)) return nullptr;
    std::string_view s(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
    // Data that fails validate_chars yields None rather than an exception. str_from_valid_utf8 is
    // reached only with data that has passed that check.
    Ref out = xml::validate_chars(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()).ok()
                  ? utils::str_from_valid_utf8(s)
                  : Ref::borrow(Py_None);
    // The buffer is released only after decoding, because s points into it.
    PyBuffer_Release(&view);
    return out.release();
}

PyObject* t_utf8_str(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_utf8_str_body(module_state(m), args, kwargs); });
}

// The error's kind and message go back as data, as ("error", kind, message), rather than as a
// raised exception.
Ref formula_error(const formula::FormulaError& e) {
    return Ref::steal(Py_BuildValue("(sis#)", "error", static_cast<int>(e.kind), e.message.data(),
                                    static_cast<Py_ssize_t>(e.message.size())));
}

// tokenize(formula) -> ("ok", [(value, type, subtype), ...]) or ("error", kind, message)
PyObject* t_tokenize_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"formula", nullptr};
    const char* f;
    Py_ssize_t n;
    // s# yields a pointer and a length, so embedded NUL characters reach the tokenizer.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#:tokenize", const_cast<char**>(kwlist), &f, &n)) return nullptr;
    std::vector<formula::Token> tokens;
    formula::FormulaError err;
    // A tokenizer error is returned as a tuple; only a failure of the interpreter raises.
    if (!formula::tokenize(std::string_view(f, static_cast<std::size_t>(n)), tokens, err))
        return formula_error(err).release();
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& t : tokens) {
        Ref item = Ref::steal(Py_BuildValue("(s#ii)", t.value.data(), static_cast<Py_ssize_t>(t.value.size()),
                                            static_cast<int>(t.type), static_cast<int>(t.subtype)));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(sO)", "ok", list.get());
}

PyObject* t_tokenize(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_tokenize_body(module_state(m), args, kwargs); });
}

// translate(formula, origin_row, origin_col, dests) -> list of ("ok", text) or ("error", kind, message),
// one per destination (a (row, col) pair or None); a construction error is returned alone.
PyObject* t_translate_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"formula", "origin_row", "origin_col", "dests", nullptr};
    const char* f;
    Py_ssize_t n;
    long long row, col;
    PyObject* dests;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#LLO:translate", const_cast<char**>(kwlist), &f, &n, &row, &col,
                                     &dests))
        return nullptr;
    formula::Translator tr;
    formula::FormulaError err;
    // A formula that cannot be parsed at the origin returns one error tuple instead of a list.
    if (!formula::Translator::make(std::string_view(f, static_cast<std::size_t>(n)), row, col, tr, err))
        return formula_error(err).release();
    // Any sequence is accepted; PySequence_Fast turns what is not a list or tuple into a list
    // once, before the loop.
    Ref seq = Ref::steal(PySequence_Fast(dests, "dests must be a sequence"));
    if (!seq) return nullptr;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    std::string text;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* d = PySequence_Fast_GET_ITEM(seq.get(), i);
        // A None destination leaves dest empty and is passed to translate as such.
        std::optional<std::pair<std::int64_t, std::int64_t>> dest;
        if (d != Py_None) {
            long long r, c;
            // PyArg_ParseTuple needs a real tuple of two ints: a list such as [3, 4] raises
            // TypeError and ends the whole call.
            if (!PyArg_ParseTuple(d, "LL", &r, &c)) return nullptr;
            dest = std::make_pair(r, c);
        }
        Ref item;
        // text and err are reused from one destination to the next; a failed destination adds its
        // error tuple and the loop goes on.
        if (tr.translate(dest, text, err))
            item = Ref::steal(Py_BuildValue("(ss#)", "ok", text.data(), static_cast<Py_ssize_t>(text.size())));
        else
            item = formula_error(err);
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

PyObject* t_translate(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_translate_body(module_state(m), args, kwargs); });
}

// translate_many(formula, origin_row, origin_col, dest_row, dest_col, count) -> total length
// Renders `count` destinations down a column into one reused buffer (benchmarks).
PyObject* t_translate_many_body([[maybe_unused]] const ModuleState& ms, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"formula", "origin_row", "origin_col", "dest_row", "dest_col", "count", nullptr};
    const char* f;
    Py_ssize_t n;
    long long row, col, drow, dcol, count;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#LLLLL:translate_many", const_cast<char**>(kwlist), &f, &n,
                                     &row, &col, &drow, &dcol, &count))
        return nullptr;
    formula::Translator tr;
    formula::FormulaError err;
    if (!formula::Translator::make(std::string_view(f, static_cast<std::size_t>(n)), row, col, tr, err))
        return formula_error(err).release();
    std::string buf;
    long long total = 0;
    // Destinations run down one column: dest_row 5 with count 3 renders rows 5, 6 and 7 at
    // dest_col. The first failing row returns its error tuple in place of the total.
    for (long long i = 0; i < count; ++i) {
        buf.clear();
        if (!tr.translate_into(std::make_pair(drow + i, dcol), buf, err)) return formula_error(err).release();
        total += static_cast<long long>(buf.size());
    }
    return PyLong_FromLongLong(total);
}

PyObject* t_translate_many(PyObject* m, PyObject* args, PyObject* kwargs) {
    return call_guarded([&] { return t_translate_many_body(module_state(m), args, kwargs); });
}

// Bytes the C allocator has handed out and not had back, process-wide (0
// where the allocator does not say, as under AddressSanitizer).
PyObject* t_malloc_in_use(PyObject*, PyObject*) {
    // The count adds the bytes in use in the heap arenas (uordblks) to those in separately mapped
    // blocks (hblkhd).
    const struct mallinfo2 mi = mallinfo2();
    return PyLong_FromSize_t(mi.uordblks + mi.hblkhd);
}

// The table ends with a null entry, which the interpreter uses to find its end.
PyMethodDef kMethods[] = {
    {"malloc_in_use", t_malloc_in_use, METH_NOARGS, "malloc_in_use()\n--\n\nBytes allocated through malloc."},
    {"events", CORVEL_PYCFUNC(t_events), METH_VARARGS | METH_KEYWORDS,
     "events(source) -> list of (kind, local, uri, attrs, text, depth, namespaces)"},
    {"capture", CORVEL_PYCFUNC(t_capture), METH_VARARGS | METH_KEYWORDS,
     "capture(source, local) -> (bytes, namespaces) or None"},
    {"fast_attrs", CORVEL_PYCFUNC(t_fast_attrs), METH_VARARGS | METH_KEYWORDS,
     "fast_attrs(data, offset, tag) -> (end, result, slots)"},
    {"dimension_stats", CORVEL_PYCFUNC(t_dimension_stats), METH_VARARGS | METH_KEYWORDS,
     "dimension_stats(source) -> (result, peak_capacity, consumed)"},
    {"excel_date", CORVEL_PYCFUNC(t_excel_date), METH_VARARGS | METH_KEYWORDS,
     "excel_date(value, epoch, windows) -> (tag, year, month, day, hour, minute, second, microsecond)"},
    {"settings", CORVEL_PYCFUNC(t_settings), METH_VARARGS | METH_KEYWORDS,
     "settings(parser) -> dict of the parser options the engine reads"},
    {"utf8_str", CORVEL_PYCFUNC(t_utf8_str), METH_VARARGS | METH_KEYWORDS,
     "utf8_str(data) -> str, or None when data is not valid XML text"},
    {"tokenize", CORVEL_PYCFUNC(t_tokenize), METH_VARARGS | METH_KEYWORDS,
     "tokenize(formula) -> ('ok', tokens) or ('error', kind, message)"},
    {"translate", CORVEL_PYCFUNC(t_translate), METH_VARARGS | METH_KEYWORDS,
     "translate(formula, origin_row, origin_col, dests) -> results"},
    {"translate_many", CORVEL_PYCFUNC(t_translate_many), METH_VARARGS | METH_KEYWORDS,
     "translate_many(formula, origin_row, origin_col, dest_row, dest_col, count) -> total length"},
    {nullptr, nullptr, 0, nullptr},
};

int testing_exec(PyObject* m) {
    // Raises the public module's exception class, so that tests catch one
    // NativeFallback whichever module raised it.
    Ref pub = Ref::steal(PyImport_ImportModule("corvel._corvel"));
    if (!pub) return -1;
    ModuleState& st = module_state(m);
    // The state keeps the reference from GetAttrString, and PyModule_AddObjectRef adds a second
    // one for the module's namespace.
    st.native_fallback = PyObject_GetAttrString(pub.get(), "NativeFallback");
    if (!st.native_fallback || PyModule_AddObjectRef(m, "NativeFallback", st.native_fallback) < 0) return -1;
    // These constants are the values that appear first in each tuple from events, so tests can
    // compare kinds by name.
    static const std::pair<const char*, int> kinds[] = {
        {"START", xml::Start}, {"EMPTY", xml::Empty}, {"END", xml::End}, {"TEXT", xml::Text}, {"EOF", xml::Eof}};
    for (auto [name, v] : kinds)
        if (PyModule_AddIntConstant(m, name, v) < 0) return -1;
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(testing_exec)},
    {0, nullptr},
};

// The module has no state of its own beyond ModuleState, so traverse and clear defer to it.
int testing_traverse(PyObject* m, visitproc visit, void* arg) { return module_state(m).traverse(visit, arg); }

int testing_clear(PyObject* m) {
    module_state(m).clear();
    return 0;
}

// Freeing only clears the state, with the same effect as a clear by the collector.
void testing_free(void* m) { testing_clear(static_cast<PyObject*>(m)); }

// Each module object gets a ModuleState of sizeof(ModuleState) bytes, which module_state reads
// back from m.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_corvel_testing", "Test-only access to engine internals.", sizeof(ModuleState),
    kMethods,              kSlots,           testing_traverse,
    testing_clear,         testing_free,
};

}  // namespace
}  // namespace corvel

// PyModuleDef_Init uses multi-phase initialisation: the interpreter creates the module and only
// then runs testing_exec through the exec slot.
PyMODINIT_FUNC PyInit__corvel_testing(void) { return PyModuleDef_Init(&corvel::kModule); }
