#include "globals.hpp"

#include "state.hpp"

namespace autoset {

Ref lookup_global(PyObject* name) noexcept
{
    // An error raised while searching (a key whose __eq__ raises) means "not found" here.
    // Bodies look names up with no exception pending, so clearing it loses nothing.
    PyObject* found = PyDict_GetItemWithError(S.namespace_.get(), name);
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    PyErr_Clear();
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
