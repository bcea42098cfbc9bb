/*
 * Builds the floats, strings, pairs and lists returned to Python, with one ownership rule: a
 * helper given references consumes them even when it fails, so calls can be nested without checks
 * in between.
 */
#include "bind/result_conversion.h"

#include "bind/python_errors.h"

namespace tarvo::bind {

// Accepts null for a list that was never created; releasing a partly filled list also releases the
// items already stored.
PyObject* list_failure(PyObject* list) {
  Py_XDECREF(list);
  return interpreter_failure();
}

PyObject* float_list(const double* values, std::size_t n) {
  return list_of(n, [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

PyObject* python_text(std::string_view utf8) {
  PyObject* text = PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
  return text != nullptr ? text : interpreter_failure();
}

PyObject* python_pair(PyObject* first, PyObject* second) {
  PyObject* pair = (first != nullptr && second != nullptr) ? PyTuple_New(2) : nullptr;
  if (pair == nullptr) {
    Py_XDECREF(first);
    Py_XDECREF(second);
    return interpreter_failure();
  }
  // PyTuple_SetItem steals even when it fails, and cannot fail on a fresh tuple.
  PyTuple_SetItem(pair, 0, first);
  PyTuple_SetItem(pair, 1, second);
  return pair;
}

// Both arguments are created before python_pair looks at either, so one failure still frees the
// other.
PyObject* label_pair(std::string_view label, double probability) {
  return python_pair(python_text(label), PyFloat_FromDouble(probability));
}

}  // namespace tarvo::bind
