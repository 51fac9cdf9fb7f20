// The set-up driver: the ordered steps of one run through the sibling modules.
#pragma once

#include <Python.h>

namespace autoset {

// Body: `components` borrowed; True or False, or nullptr with the exception set and
// the function's traceback entry added.
PyObject* run_autoset(PyObject* components) noexcept;

}  // namespace autoset
