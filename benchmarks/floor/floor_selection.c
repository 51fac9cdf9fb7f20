/* The least a C function can do for determine_default_runtime on an exact dict: two
   lookups and a truth test, METH_O, no argument binding, no traceback machinery, no
   generic fallbacks. The benchmark times it as the floor of the native rows. */
#include <Python.h>

static PyObject *k_gpu, *k_detected, *k_vram_gb, *k_llama, *k_ollama, *k_four;

static PyObject *
runtime(PyObject *self, PyObject *hw)
{
    PyObject *gpu = PyDict_GetItemWithError(hw, k_gpu);
    if (gpu == NULL) {
        return NULL;
    }
    PyObject *detected = PyDict_GetItemWithError(gpu, k_detected);
    if (detected == NULL) {
        return NULL;
    }
    int yes = PyObject_IsTrue(detected);
    if (yes < 0) {
        return NULL;
    }
    if (!yes) {
        return Py_NewRef(k_ollama);
    }
    PyObject *vram = PyDict_GetItemWithError(gpu, k_vram_gb);
    if (vram == NULL) {
        return NULL;
    }
    int r = PyObject_RichCompareBool(vram, k_four, Py_GE);
    if (r < 0) {
        return NULL;
    }
    return Py_NewRef(r ? k_llama : k_ollama);
}

static PyMethodDef methods[] = {
    {"determine_default_runtime", runtime, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "floor_selection", NULL, -1, methods};

PyMODINIT_FUNC
PyInit_floor_selection(void)
{
    k_gpu = PyUnicode_InternFromString("gpu");
    k_detected = PyUnicode_InternFromString("detected");
    k_vram_gb = PyUnicode_InternFromString("vram_gb");
    k_llama = PyUnicode_InternFromString("llama.cpp");
    k_ollama = PyUnicode_InternFromString("ollama");
    k_four = PyLong_FromLong(4);
    return PyModule_Create(&def);
}
