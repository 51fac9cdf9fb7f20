// The type of the four module function objects: callable in the vectorcall form, and
// looking like a plain Python function to introspection, pickling and the collector.
#pragma once

#include "state.hpp"

namespace autoset {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyMethodDef* method;  // name, binding entry, flags METH_FASTCALL | METH_KEYWORDS
    Fn fn;
    PyObject* module;        // __module__
    PyObject* qualname;      // __qualname__
    PyObject* name;          // __name__, made from method->ml_name on first read
    PyObject* doc;           // __doc__ (None when absent)
    PyObject* dict;          // __dict__, made on first use
    PyObject* globals;       // __globals__: the module namespace
    PyObject* code;          // __code__
    PyObject* defaults;      // __defaults__ (shown only; calls use the module's constant)
    PyObject* kwdefaults;    // __kwdefaults__
    PyObject* annotations;   // __annotations__, made on first read
    PyObject* is_coroutine;  // _is_coroutine, computed on first read
    PyObject* weakreflist;
};

// Readies the function type once; returns it, or nullptr with an exception set.
[[nodiscard]] PyTypeObject* ready_function_type() noexcept;

// A new module function object for `fn`, with `defaults` (may be nullptr).
[[nodiscard]] Ref new_function(Fn fn, PyObject* defaults) noexcept;

}  // namespace autoset
