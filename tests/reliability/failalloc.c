/* Allocation-failure injection for a debug build of the interpreter, test use only.
 *
 * A debug build aborts on its own mishandling of some failed allocations (a frame
 * object for an unwinding caller, stat results, the closures json builds), so failing
 * every allocation in turn there tests the interpreter, not the module. This hook counts
 * only the allocations the module asks for itself: those whose C call chain reaches the
 * module's code before it reaches code that runs Python code. Allocations made while Python code
 * runs on the module's behalf are left alone; such code failing is an exception raised
 * by a callee, which other tests cover.
 *
 *     start(module_file, index)  count from now, failing the index-th counted one
 *     stop() -> int              remove the hook; the number counted
 */
#define _GNU_SOURCE
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    uintptr_t start;
    uintptr_t end;
} Range;

#define MAX_RANGES 8
static Range module_code[MAX_RANGES];
static int module_ranges;
/* Where Python code starts running: a Python function called from C, and the loop. */
static const char *const python_entries[] = {"_PyFunction_Vectorcall", "_PyEval_EvalFrameDefault"};
#define ENTRIES ((int)(sizeof python_entries / sizeof python_entries[0]))
static Range python_code[ENTRIES];

static PyMemAllocatorEx saved[3];
static PyMemAllocatorEx hooks[3];
static int hooked;
static int busy; /* the unwinder may allocate; those calls pass */
static Py_ssize_t counted;
static Py_ssize_t fail_at = -1;

static int
requested_by_module(void)
{
    void *pcs[128];
    int n = backtrace(pcs, 128);
    for (int i = 0; i < n; i++) {
        uintptr_t pc = (uintptr_t)pcs[i];
        for (int j = 0; j < ENTRIES; j++) {
            if (pc >= python_code[j].start && pc < python_code[j].end) {
                return 0;
            }
        }
        for (int j = 0; j < module_ranges; j++) {
            if (pc >= module_code[j].start && pc < module_code[j].end) {
                return 1;
            }
        }
    }
    return 0;
}

static int
fail_now(void)
{
    if (busy || fail_at < 0) {
        return 0;
    }
    busy = 1;
    int ours = requested_by_module();
    busy = 0;
    return ours && counted++ == fail_at;
}

static void *
hook_malloc(void *ctx, size_t size)
{
    PyMemAllocatorEx *a = ctx;
    return fail_now() ? NULL : a->malloc(a->ctx, size);
}

static void *
hook_calloc(void *ctx, size_t n, size_t size)
{
    PyMemAllocatorEx *a = ctx;
    return fail_now() ? NULL : a->calloc(a->ctx, n, size);
}

static void *
hook_realloc(void *ctx, void *p, size_t size)
{
    PyMemAllocatorEx *a = ctx;
    return fail_now() ? NULL : a->realloc(a->ctx, p, size);
}

static void
hook_free(void *ctx, void *p)
{
    PyMemAllocatorEx *a = ctx;
    a->free(a->ctx, p);
}

struct search {
    const char *path;
    int found;
};

static int
find_module(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    struct search *s = data;
    char resolved[PATH_MAX];
    if (info->dlpi_name == NULL || info->dlpi_name[0] == '\0'
        || realpath(info->dlpi_name, resolved) == NULL || strcmp(resolved, s->path) != 0) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum && module_ranges < MAX_RANGES; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_X)) {
            uintptr_t start = info->dlpi_addr + ph->p_vaddr;
            module_code[module_ranges].start = start;
            module_code[module_ranges].end = start + ph->p_memsz;
            module_ranges++;
        }
    }
    s->found = 1;
    return 1;
}

static int
locate(const char *module_file)
{
    char resolved[PATH_MAX];
    if (realpath(module_file, resolved) == NULL) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, module_file);
        return -1;
    }
    struct search s = {resolved, 0};
    module_ranges = 0;
    dl_iterate_phdr(find_module, &s);
    if (!s.found || module_ranges == 0) {
        PyErr_Format(PyExc_RuntimeError, "%s is not loaded", resolved);
        return -1;
    }
    for (int j = 0; j < ENTRIES; j++) {
        void *f = dlsym(RTLD_DEFAULT, python_entries[j]);
        Dl_info info;
        ElfW(Sym) *sym = NULL;
        if (f == NULL || !dladdr1(f, &info, (void **)&sym, RTLD_DL_SYMENT) || sym == NULL
            || sym->st_size == 0) {
            PyErr_Format(PyExc_RuntimeError, "the code of %s cannot be found", python_entries[j]);
            return -1;
        }
        python_code[j].start = (uintptr_t)f;
        python_code[j].end = (uintptr_t)f + sym->st_size;
    }
    return 0;
}

static PyObject *
start(PyObject *self, PyObject *args)
{
    (void)self;
    const char *module_file;
    Py_ssize_t index;
    if (!PyArg_ParseTuple(args, "sn", &module_file, &index)) {
        return NULL;
    }
    if (hooked) {
        PyErr_SetString(PyExc_RuntimeError, "already started");
        return NULL;
    }
    if (locate(module_file) < 0) {
        return NULL;
    }
    void *prime[4];
    backtrace(prime, 4); /* loads the unwinder now, not inside the hook */
    PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(domains[i], &saved[i]);
        hooks[i].ctx = &saved[i];
        hooks[i].malloc = hook_malloc;
        hooks[i].calloc = hook_calloc;
        hooks[i].realloc = hook_realloc;
        hooks[i].free = hook_free;
    }
    counted = 0;
    fail_at = index;
    for (int i = 0; i < 3; i++) {
        PyMem_SetAllocator(domains[i], &hooks[i]);
    }
    hooked = 1;
    Py_RETURN_NONE;
}

static PyObject *
stop(PyObject *self, PyObject *unused)
{
    (void)self;
    (void)unused;
    if (hooked) {
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &saved[0]);
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved[1]);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved[2]);
        hooked = 0;
    }
    fail_at = -1;
    return PyLong_FromSsize_t(counted);
}

static PyMethodDef methods[] = {
    {"start", start, METH_VARARGS, NULL},
    {"stop", stop, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_failalloc", NULL, -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__failalloc(void)
{
    return PyModule_Create(&module);
}
