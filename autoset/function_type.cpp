#include "function_type.hpp"

#include <cstddef>
#include <structmember.h>
#include <utility>

#include "binding.hpp"

namespace autoset {

namespace {

FunctionObject* as_function(PyObject* o) noexcept
{
    return reinterpret_cast<FunctionObject*>(o);
}

// Stores a new reference in a field, releasing the old value after the field changed.
void set_field(PyObject*& field, PyObject* value) noexcept
{
    Ref old = Ref::steal(field);
    field = Ref::borrow(value).release();
}

// ---- calls ----

using Entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;

// The vectorcall slot of each function calls its binding entry directly (the same entry
// its method record names), sparing the hot path an indirect call.
template <Entry entry>
PyObject* vectorcall_of(PyObject* callable, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) noexcept
{
    return entry(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

constexpr vectorcallfunc kVectorcalls[kFunctionCount] = {
    vectorcall_of<enter_write_default_config>,
    vectorcall_of<enter_determine_default_runtime>,
    vectorcall_of<enter_recommend_model>,
    vectorcall_of<enter_run_autoset>,
};

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept
{
    return as_function(callable)->vectorcall(callable, args, nargsf, kwnames);
}

// Owns the argument vector of a classic call: the values and the keyword-name tuple.
class ClassicArgs {
   public:
    ClassicArgs() noexcept = default;
    ClassicArgs(const ClassicArgs&) = delete;
    ClassicArgs& operator=(const ClassicArgs&) = delete;
    ~ClassicArgs()
    {
        for (Py_ssize_t i = 0; i < filled_; ++i) {
            Ref::steal(items_[i]).reset();
        }
        PyMem_Free(items_);
    }
    [[nodiscard]] int allocate(Py_ssize_t n) noexcept
    {
        items_ = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(n)));
        if (items_ == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        return 0;
    }
    void push(PyObject* o) noexcept { items_[filled_++] = Ref::borrow(o).release(); }
    [[nodiscard]] PyObject* const* items() const noexcept { return items_; }

   private:
    PyObject** items_ = nullptr;
    Py_ssize_t filled_ = 0;
};

PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return function_vectorcall(callable, positional, static_cast<size_t>(nargs), nullptr);
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    ClassicArgs vector;
    if (vector.allocate(nargs + nkw) < 0) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        vector.push(positional[i]);
    }
    Ref names = Ref::steal(PyTuple_New(nkw));
    if (!names) {
        return nullptr;
    }
    bool all_str = true;
    Py_ssize_t pos = 0;
    Py_ssize_t i = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (i < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        all_str = all_str && PyUnicode_Check(key);
        PyTuple_SET_ITEM(names.get(), i++, Ref::borrow(key).release());
        vector.push(value);
    }
    if (!all_str) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return nullptr;
    }
    return function_vectorcall(callable, vector.items(), static_cast<size_t>(nargs), names.get());
}

// ---- lifetime and the collector ----

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    FunctionObject* f = as_function(self);
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->is_coroutine);
    return 0;
}

int function_clear(PyObject* self) noexcept
{
    FunctionObject* f = as_function(self);
    PyObject** fields[] = {&f->module,   &f->dict,       &f->doc,         &f->globals,
                           &f->defaults, &f->kwdefaults, &f->annotations, &f->is_coroutine};
    for (PyObject** field : fields) {
        Ref::steal(std::exchange(*field, nullptr)).reset();
    }
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject** fields[] = {&f->qualname, &f->name, &f->code};
    for (PyObject** field : fields) {
        Ref::steal(std::exchange(*field, nullptr)).reset();
    }
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<native_function %U at %p>", as_function(self)->qualname, self);
}

// A plain function's binding: through an instance, a bound method; through the class,
// the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept
{
    if (obj == nullptr || obj == Py_None) {
        return Ref::borrow(self).release();
    }
    return PyMethod_New(self, obj);
}

// Pickled and copied as a global found by __module__ and the qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    return Ref::borrow(as_function(self)->qualname).release();
}

// ---- attributes ----

PyObject* get_name(PyObject* self, void*) noexcept
{
    FunctionObject* f = as_function(self);
    if (f->name == nullptr) {
        f->name = PyUnicode_InternFromString(f->method->ml_name);
        if (f->name == nullptr) {
            return nullptr;
        }
    }
    return Ref::borrow(f->name).release();
}

int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    set_field(as_function(self)->name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept
{
    return Ref::borrow(as_function(self)->qualname).release();
}

int set_qualname(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    set_field(as_function(self)->qualname, value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept
{
    PyObject* doc = as_function(self)->doc;
    return Ref::borrow(doc != nullptr ? doc : Py_None).release();
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept
{
    set_field(as_function(self)->doc, value != nullptr ? value : Py_None);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept
{
    return Ref::borrow(as_function(self)->globals).release();
}

PyObject* get_closure(PyObject*, void*) noexcept
{
    Py_RETURN_NONE;
}

PyObject* get_code(PyObject* self, void*) noexcept
{
    return Ref::borrow(as_function(self)->code).release();
}

PyObject* get_or_none(PyObject* field) noexcept
{
    return Ref::borrow(field != nullptr ? field : Py_None).release();
}

PyObject* get_defaults(PyObject* self, void*) noexcept
{
    return get_or_none(as_function(self)->defaults);
}

// The defaults that calls use are fixed in the module; say so on every accepted change.
int warn_unused_change(const char* attribute) noexcept
{
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "changes to %s of a native function will not currently affect "
                            "the values used in function calls",
                            attribute);
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (warn_unused_change("__defaults__") < 0) {
        return -1;
    }
    set_field(as_function(self)->defaults, value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept
{
    return get_or_none(as_function(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (warn_unused_change("__kwdefaults__") < 0) {
        return -1;
    }
    set_field(as_function(self)->kwdefaults, value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept
{
    FunctionObject* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    return Ref::borrow(f->annotations).release();
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    set_field(as_function(self)->annotations, value);
    return 0;
}

// None of these functions is a coroutine; the marker is kept once computed.
PyObject* get_is_coroutine(PyObject* self, void*) noexcept
{
    FunctionObject* f = as_function(self);
    if (f->is_coroutine == nullptr) {
        f->is_coroutine = Ref::borrow(Py_False).release();
    }
    return Ref::borrow(f->is_coroutine).release();
}

PyGetSetDef kGetSet[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kMethods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Static: the module state is process-wide and other interpreters are refused, so one
// type serves the whole process. Unnamed slots stay empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_function_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "zorv_builder.autoset.native_function",
    .tp_basicsize = sizeof(FunctionObject),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(FunctionObject, vectorcall),
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(FunctionObject, weakreflist),
    .tp_methods = kMethods,
    .tp_members = kMembers,
    .tp_getset = kGetSet,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(FunctionObject, dict),
};
#pragma GCC diagnostic pop

// Method records of the four functions: name, binding entry, fast call with keywords.
constexpr int kFastCallWithKeywords = METH_FASTCALL | METH_KEYWORDS;  // 0x82
static_assert(kFastCallWithKeywords == 0x82);

#define AUTOSET_METHOD(name)                                                                     \
    {                                                                                            \
#name, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)(void)>(enter_##name)), \
            kFastCallWithKeywords, nullptr                                                       \
    }
PyMethodDef kMethodRecords[kFunctionCount] = {
    AUTOSET_METHOD(write_default_config),
    AUTOSET_METHOD(determine_default_runtime),
    AUTOSET_METHOD(recommend_model),
    AUTOSET_METHOD(run_autoset),
};
#undef AUTOSET_METHOD

}  // namespace

PyTypeObject* ready_function_type() noexcept
{
    PyTypeObject* t = &g_function_type;
    if (t->tp_flags & Py_TPFLAGS_READY) {
        return t;
    }
    if (PyType_Ready(t) < 0) {
        return nullptr;
    }
    return t;
}

Ref new_function(Fn fn, PyObject* defaults) noexcept
{
    const Constants& k = K();
    FunctionObject* f = PyObject_GC_New(FunctionObject, S.function_type);
    if (f == nullptr) {
        return Ref();
    }
    PyMethodDef* method = &kMethodRecords[static_cast<int>(fn)];
    f->vectorcall = kVectorcalls[static_cast<int>(fn)];
    f->method = method;
    f->fn = fn;
    f->module = Ref::borrow(k.module_name.get()).release();
    f->name = nullptr;
    f->doc = nullptr;
    f->dict = nullptr;
    f->globals = Ref::borrow(S.namespace_.get()).release();
    f->code = Ref::borrow(S.code[static_cast<int>(fn)].get()).release();
    f->defaults = Ref::borrow(defaults).release();
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->is_coroutine = nullptr;
    f->weakreflist = nullptr;
    // The qualified name is the plain name, as an interned constant.
    f->qualname = Ref::borrow(plain_name(fn)).release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace autoset
