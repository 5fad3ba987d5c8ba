// The Python face of column batches: the Batch type (kept in module state,
// not a module attribute) and the functions the RowReader type offers for
// them.
//
//   Batch.num_rows, .first_row, .first_col    the rows and where they start
//   Batch.kinds()                             each column's kind name
//   Batch.cast(index, kind, label, epoch=None)  converts one column (widening
//                                             the batch to it when needed)
//   arrow_stream(batches, names, columns)     an "arrow_array_stream" capsule
//   arrow_array(batch, names, columns)        ("arrow_schema", "arrow_array")
//   batch_of(cells, rows, first_row, first_col, last_col, errors_as_text)
//                                             a batch of host values given as
//                                             (row index, column, value,
//                                             is_error) tuples
#pragma once

#include "frame/columns.hpp"
#include "glue/boundary.hpp"

#include <memory>

namespace corvel::frame {

// Creates the Batch type and keeps it in `state`.
int add_type(PyObject* module, ModuleState& state);

// A new Batch object owning `batch`.
PyObject* wrap(const ModuleState& ms, std::shared_ptr<Batch> batch);

PyObject* arrow_stream(PyObject* module_type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* arrow_array(PyObject* module_type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* batch_of(PyObject* module_type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvel::frame
