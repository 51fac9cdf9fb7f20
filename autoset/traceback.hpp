// Synthetic traceback entries: a frame named after the failing function, at the statement
// line of the failing step, added to the pending exception.
#pragma once

#include <Python.h>

namespace autoset {

// Adds an entry for `full_name` (a str constant) at `line` to the pending exception.
// Called with an exception set; leaves an exception set (a failure to build the code
// object replaces it, a failure to build the frame or grow the cache is silent).
void add_traceback(PyObject* full_name, int line) noexcept;

}  // namespace autoset
