// The initialisation entry of the tarvo extension module.
//
// Single-phase initialisation against the limited API: one module object per
// process, kept in the module cell, so that a repeated call of PyInit_tarvo
// (the import system does that after the module left sys.modules) returns the
// same object without running the body again. Only the first interpreter that
// imports the module may use it: the worker pool and the cells are
// process-wide, and objects of one interpreter must not leak into another.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bind/feature_functions.h"
#include "bind/native_ensemble.h"
#include "bind/python_errors.h"

namespace {

using tarvo::bind::interpreter_failure;

std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* module_cell = nullptr;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "tarvo", "Python module initialization", 0, nullptr, nullptr,
    nullptr, nullptr, nullptr};

// Appends `name` to the module's __all__ (creating the list when there is
// none) and sets the attribute.
bool add_name(PyObject* module, PyObject* name, PyObject* object) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return interpreter_failure(), false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return interpreter_failure(), false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return interpreter_failure(), false;
    }
  } else if (!PyList_Check(all)) {
    tarvo::bind::raise_cannot_convert(all, "list");
    Py_DECREF(all);
    return false;
  }
  const bool appended = PyList_Append(all, name) == 0;
  Py_DECREF(all);
  if (!appended || PyObject_SetAttr(module, name, object) < 0) return interpreter_failure(), false;
  return true;
}

bool add_function(PyObject* module, PyMethodDef* method) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return interpreter_failure(), false;
  PyObject* function = PyCFunction_NewEx(method, module, module_name);
  Py_DECREF(module_name);
  if (function == nullptr) return interpreter_failure(), false;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  const bool added = name != nullptr && add_name(module, name, function);
  if (name == nullptr) interpreter_failure();
  Py_XDECREF(name);
  Py_DECREF(function);
  return added;
}

bool module_body(PyObject* module) {
  PyObject* ensemble_type = tarvo::bind::native_ensemble_type();
  if (ensemble_type == nullptr) return false;
  PyObject* name = PyUnicode_FromString("NativeEnsemble");
  if (name == nullptr) return interpreter_failure(), false;
  const bool added = add_name(module, name, ensemble_type);
  Py_DECREF(name);
  return added && add_function(module, &tarvo::bind::extract_features_method) &&
         add_function(module, &tarvo::bind::extract_features_batch_method);
}

}  // namespace

PyMODINIT_FUNC PyInit_tarvo(void) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t id = interpreter == nullptr ? -1 : PyInterpreterState_GetID(interpreter);
  if (id == -1) return interpreter_failure();
  std::int64_t owner = -1;
  if (!owner_interpreter.compare_exchange_strong(owner, id) && owner != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvo does not support sub-interpreters: it is already loaded in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (module_cell != nullptr) {
    Py_INCREF(module_cell);
    return module_cell;
  }
  PyObject* module = PyModule_Create2(&module_definition, 3);
  if (module == nullptr) return interpreter_failure();
  if (!module_body(module)) {
    Py_DECREF(module);
    return interpreter_failure();
  }
  if (module_cell != nullptr) {
    Py_DECREF(module);  // filled in the meantime: the stored module wins
  } else {
    module_cell = module;  // the cell keeps this reference until the process ends
  }
  Py_INCREF(module_cell);
  return module_cell;
}
