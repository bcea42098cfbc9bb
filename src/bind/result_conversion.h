// Building Python results after the computation has finished.
//
// Lists are created at their final length and filled in order; every helper
// returns a new reference or nullptr with an exception set, and releases
// whatever it built before the failure.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

namespace tarvo::bind {

// A new list of n items, item i = make_item(i) (a new reference or nullptr).
template <class MakeItem>
PyObject* list_of(std::size_t n, MakeItem&& make_item);

// A new list of floats.
PyObject* float_list(const double* values, std::size_t n);

// A new str from UTF-8 bytes.
PyObject* python_text(std::string_view utf8);

// A new 2-tuple; takes over both references (also on failure). nullptr items
// mean an earlier failure and give nullptr.
PyObject* python_pair(PyObject* first, PyObject* second);

// (label, probability)
PyObject* label_pair(std::string_view label, double probability);

PyObject* list_failure(PyObject* list);

template <class MakeItem>
PyObject* list_of(std::size_t n, MakeItem&& make_item) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return list_failure(nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = make_item(i);
    if (item == nullptr || PyList_SetItem(list, static_cast<Py_ssize_t>(i), item) < 0) {
      return list_failure(list);
    }
  }
  return list;
}

}  // namespace tarvo::bind
