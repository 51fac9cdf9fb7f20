// The runtime and model rules: pure decisions on a hardware report.
#pragma once

#include <Python.h>

namespace autoset {

// Bodies: `hw` borrowed; a new reference to a constant str, or nullptr with the
// exception set and the function's traceback entry added.
PyObject* determine_default_runtime(PyObject* hw) noexcept;
PyObject* recommend_model(PyObject* hw) noexcept;

}  // namespace autoset
