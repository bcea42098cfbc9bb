// Placeholder entry; replaced by the binding layer.
#include <Python.h>

static struct PyModuleDef tarvo_module = {PyModuleDef_HEAD_INIT, "tarvo",
                                          "Python module initialization", 0, nullptr,
                                          nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_tarvo(void) { return PyModule_Create2(&tarvo_module, 3); }
