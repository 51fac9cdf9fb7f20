#include "globals.hpp"

#include "state.hpp"

namespace autoset {

Ref lookup_global(PyObject* name) noexcept
{
    // PyDict_GetItem swallows any error raised while searching (a key whose __eq__
    // raises): such a name counts as absent here, and a pending exception survives.
    PyObject* found = PyDict_GetItem(S.namespace_.get(), name);
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    Ref value = Ref::steal(PyObject_GetAttr(S.builtins.get(), name));
    if (value) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

}  // namespace autoset
