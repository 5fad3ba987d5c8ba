/*
 * Exports finished batches through the Arrow C data interface. A layout becomes a struct schema
 * with one nullable child per exported column, and a batch becomes a struct array whose children
 * point straight into the batch's column vectors. A stream hands out its batches one at a time.
 * Each exported struct carries a heap holder in private_data that owns its strings, its child
 * structs and a shared pointer to the batch; its release callback frees the holder and nulls
 * release. The capsule helpers wrap each struct in a named PyCapsule whose destructor releases it
 * unless a consumer has already moved it out.
 */
#include "frame/arrow.hpp"

#include <cerrno>

namespace corvel::frame {
namespace {

// Stands in for the data of an empty buffer: consumers may read a pointer
// even where there is nothing behind it.
alignas(64) const std::int64_t kEmpty[8] = {};

// Arrow format strings: "l" int64, "g" float64, "b" bit-packed bool, "U" UTF-8 with 64-bit
// offsets, and the three temporal kinds in microseconds, the timestamp with no time zone. The
// return after the switch covers values outside the enumerators.
const char* format_of(Kind k) {
    switch (k) {
        case Kind::Null: return "n";
        case Kind::Int: return "l";
        case Kind::Float: return "g";
        case Kind::Bool: return "b";
        case Kind::Text: return "U";
        case Kind::DateTime: return "tsu:";
        case Kind::Time: return "ttu";
        case Kind::Duration: return "tDu";
    }
    return "n";
}

const void* data_or_empty(const void* p) { return p ? p : kEmpty; }

// ---- schemas -------------------------------------------------------------------------

struct SchemaHolder {
    // name owns the string that ArrowSchema::name points at. child_ptrs is the array behind
    // ArrowSchema::children and holds addresses of elements of children, so children must not be
    // resized once child_ptrs is filled.
    std::string name;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_ptrs;
};

void release_schema(ArrowSchema* s) {
    auto* h = static_cast<SchemaHolder*>(s->private_data);
    // A child whose release is already null was moved out by a consumer and is no longer this
    // holder's to free.
    for (ArrowSchema* c : h->child_ptrs)
        if (c->release) c->release(c);
    delete h;
    // A null release marks the struct as released, which is how the interface tells released
    // structs apart.
    s->release = nullptr;
}

void fill_schema(ArrowSchema* out, const char* format, std::string name, std::size_t n_children) {
    auto* h = new SchemaHolder{std::move(name), {}, {}};
    // The vector is sized before any address is taken, so the stored pointers stay valid.
    h->children.resize(n_children);
    for (ArrowSchema& c : h->children) h->child_ptrs.push_back(&c);
    *out = ArrowSchema{format, h->name.c_str(), nullptr, ARROW_FLAG_NULLABLE, static_cast<int64_t>(n_children),
                       n_children ? h->child_ptrs.data() : nullptr, nullptr, release_schema, h};
}

void fill_table_schema(ArrowSchema* out, const Layout& layout) {
    fill_schema(out, "+s", "", layout.cols.size());
    // fill_schema flags every field nullable. The top-level struct is cleared because batch arrays
    // never carry struct-level nulls.
    out->flags = 0;
    for (std::size_t i = 0; i < layout.cols.size(); ++i)
        fill_schema(out->children[i], format_of(layout.kinds[i]), layout.names[i], 0);
}

// ---- arrays --------------------------------------------------------------------------

struct ArrayHolder {
    std::shared_ptr<const Batch> batch;  // owns the buffers
    // This is the array that ArrowArray::buffers points at. Unused slots stay null, so a struct
    // array's single validity buffer is absent.
    const void* buffers[3] = {};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_ptrs;
};

void release_array(ArrowArray* a) {
    auto* h = static_cast<ArrayHolder*>(a->private_data);
    for (ArrowArray* c : h->child_ptrs)
        if (c->release) c->release(c);
    delete h;
    a->release = nullptr;
}

void fill_column(ArrowArray* out, const std::shared_ptr<const Batch>& batch, const Column* c) {
    auto* h = new ArrayHolder{batch, {}, {}, {}};
    const std::int64_t rows = batch->rows;
    std::int64_t n_buffers = 0, nulls = rows;
    // A column missing from the batch, or of kind Null, exports as Arrow's null type: no buffers,
    // and every row counted null.
    if (c && c->kind != Kind::Null) {
        nulls = c->nulls;
        // A validity bitmap is only needed when some row is null; with a null_count of 0 the
        // interface allows a null pointer.
        h->buffers[0] = nulls ? data_or_empty(c->valid.data()) : nullptr;
        n_buffers = 2;
        switch (c->kind) {
            case Kind::Float: h->buffers[1] = data_or_empty(c->reals.data()); break;
            case Kind::Bool: h->buffers[1] = data_or_empty(c->bits.data()); break;
            case Kind::Text:
                // The "U" format reads rows + 1 offsets from buffer 1, which index into the bytes
                // of buffer 2.
                h->buffers[1] = c->offsets.data();
                h->buffers[2] = c->text.data();
                n_buffers = 3;
                break;
            // Int and the three temporal kinds all store 64-bit integers in ints.
            default: h->buffers[1] = data_or_empty(c->ints.data()); break;
        }
    }
    *out = ArrowArray{rows, nulls, 0, n_buffers, 0, h->buffers, nullptr, nullptr, release_array, h};
}

void fill_batch(ArrowArray* out, const std::shared_ptr<const Batch>& batch, const Layout& layout) {
    auto* h = new ArrayHolder{batch, {}, {}, {}};
    h->children.resize(layout.cols.size());
    for (ArrowArray& c : h->children) h->child_ptrs.push_back(&c);
    *out = ArrowArray{batch->rows, 0, 0, 1, static_cast<int64_t>(layout.cols.size()), h->buffers,
                      h->child_ptrs.empty() ? nullptr : h->child_ptrs.data(), nullptr, release_array, h};
    for (std::size_t i = 0; i < layout.cols.size(); ++i) {
        const std::size_t ci = layout.cols[i];
        // A layout column past this batch's width exports as all-null. make_layout accepts such a
        // column only when its kind is Null, which matches the "n" in the schema.
        fill_column(h->child_ptrs[i], batch, ci < batch->cols.size() ? &batch->cols[ci] : nullptr);
    }
}

// ---- streams -------------------------------------------------------------------------

struct StreamHolder {
    std::vector<std::shared_ptr<const Batch>> batches;
    Layout layout;
    // Index of the batch that get_next hands out next.
    std::size_t next = 0;
    // The message stream_error returns; empty means no error.
    std::string error;
};

template <class F>
int guarded(ArrowArrayStream* s, F&& body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        // Every exception is reported as ENOMEM, so none crosses the C ABI. The message is kept
        // for get_last_error.
        static_cast<StreamHolder*>(s->private_data)->error = "out of memory";
        return ENOMEM;
    }
}

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
    return guarded(s, [&] { fill_table_schema(out, static_cast<StreamHolder*>(s->private_data)->layout); });
}

int stream_next(ArrowArrayStream* s, ArrowArray* out) {
    return guarded(s, [&] {
        auto* h = static_cast<StreamHolder*>(s->private_data);
        if (h->next == h->batches.size()) {
            // An array with a null release tells the consumer the stream has ended, and every
            // later call returns the same.
            out->release = nullptr;
            return;
        }
        fill_batch(out, h->batches[h->next], h->layout);
        // next advances only after fill_batch succeeds, so a failed call can be retried on the
        // same batch. Dropping the stream's reference leaves the batch alive only as long as the
        // exported array.
        h->batches[h->next++].reset();  // the stream no longer needs it
    });
}

const char* stream_error(ArrowArrayStream* s) {
    const auto* h = static_cast<StreamHolder*>(s->private_data);
    return h->error.empty() ? nullptr : h->error.c_str();
}

void release_stream(ArrowArrayStream* s) {
    delete static_cast<StreamHolder*>(s->private_data);
    s->release = nullptr;
}

// ---- capsules ------------------------------------------------------------------------

template <class T>
void destroy(PyObject* capsule, const char* name) {
    // GetPointer returns null and sets an error when the capsule's name does not match. A
    // destructor cannot raise, so the error is reported as unraisable.
    auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (!p) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    if (p->release) p->release(p);  // not moved out by a consumer
    // The struct itself was allocated with new by the *_capsule functions below.
    delete p;
}

void destroy_schema(PyObject* c) { destroy<ArrowSchema>(c, "arrow_schema"); }
void destroy_array(PyObject* c) { destroy<ArrowArray>(c, "arrow_array"); }
void destroy_stream(PyObject* c) { destroy<ArrowArrayStream>(c, "arrow_array_stream"); }

template <class T>
Ref capsule(T* p, const char* name, PyCapsule_Destructor d) {
    // If the capsule cannot be made, the struct is released and freed here, and the null Ref
    // leaves Python's error set.
    Ref cap = Ref::steal(PyCapsule_New(p, name, d));
    if (!cap) {
        if (p->release) p->release(p);
        delete p;
    }
    return cap;
}

}  // namespace

Ref schema_capsule(const Layout& layout) {
    auto* s = new ArrowSchema{};
    fill_table_schema(s, layout);
    return capsule(s, "arrow_schema", destroy_schema);
}

Ref array_capsule(std::shared_ptr<const Batch> batch, const Layout& layout) {
    auto* a = new ArrowArray{};
    fill_batch(a, batch, layout);
    return capsule(a, "arrow_array", destroy_array);
}

Ref stream_capsule(std::vector<std::shared_ptr<const Batch>> batches, Layout layout) {
    auto* h = new StreamHolder{std::move(batches), std::move(layout), 0, {}};
    auto* s = new ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream, h};
    return capsule(s, "arrow_array_stream", destroy_stream);
}

}  // namespace corvel::frame
