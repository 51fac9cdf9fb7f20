// The configuration writer: read-merge-rewrite of <zorv_dir>/config/config.json.
#pragma once

#include <Python.h>

namespace autoset {

// Body: arguments borrowed; None, or nullptr with the exception set and the
// function's traceback entries added.
PyObject* write_default_config(PyObject* zorv_dir, PyObject* mode) noexcept;

}  // namespace autoset
