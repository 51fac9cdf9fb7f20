// Module-level names as the function bodies see them: looked up at each use, first in
// the module namespace, then among the built-ins recorded at load time.
#pragma once

#include "ref.hpp"

namespace autoset {

// The current binding of the global `name` (an interned str constant), or an empty Ref
// with NameError (or the built-ins' own failure) set.
[[nodiscard]] Ref lookup_global(PyObject* name) noexcept;

}  // namespace autoset
