// Finished batches handed to Arrow consumers through the Arrow C data
// interface (its stable C ABI, declared here as the interface defines it),
// wrapped in the PyCapsules of Arrow's PyCapsule protocol.
//
// An exported array keeps its batch alive through a shared pointer of its
// own, so consumers may hold, move and release arrays and streams in any
// order and from any thread: releasing touches no Python object.
#pragma once

#include "frame/columns.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace corvel::frame {

// The table's layout: the batch columns exported, in order, with their names
// and kinds (every batch's column has that kind).
struct Layout {
    std::vector<std::size_t> cols;
    std::vector<std::string> names;
    std::vector<Kind> kinds;
};

// A capsule named "arrow_schema" of the record batches' struct type.
Ref schema_capsule(const Layout& layout);
// A capsule named "arrow_array" of one batch as a struct array.
Ref array_capsule(std::shared_ptr<const Batch> batch, const Layout& layout);
// A capsule named "arrow_array_stream" yielding `batches` in order.
Ref stream_capsule(std::vector<std::shared_ptr<const Batch>> batches, Layout layout);

}  // namespace corvel::frame
