/*
 * Turns the args tuple and kwargs dictionary of a call into one borrowed object, or raises a
 * TypeError worded from the EntryPoint. A positional value is taken first and the keywords are
 * then checked against it, so a null value after the loop means that neither source supplied the
 * parameter.
 */
#include "bind/argument_parsing.h"

#include <string>

#include "bind/python_errors.h"

namespace tarvo::bind {

namespace {

// Called where an error is formatted; the temporary string lives until that PyErr_Format call
// returns, so its c_str() stays valid. {"load", "NativeEnsemble"} gives "NativeEnsemble.load()".
std::string full_name(const EntryPoint& entry) {
  std::string name;
  if (entry.class_name != nullptr) {
    name += entry.class_name;
    name += '.';
  }
  name += entry.function_name;
  name += "()";
  return name;
}

bool names_parameter(PyObject* keyword, const char* parameter) {
  // The comparison below requires a str, so a key of another type counts as an unknown name.
  if (!PyUnicode_Check(keyword)) return false;
  return PyUnicode_CompareWithASCIIString(keyword, parameter) == 0;  // never raises
}

}  // namespace

PyObject* parse_single_argument(const EntryPoint& entry, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t positional = args == nullptr ? 0 : PyTuple_Size(args);
  if (positional < 0) return interpreter_failure();
  if (positional > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes 1 positional arguments but %zd were given",
                 full_name(entry).c_str(), positional);
    return nullptr;
  }
  PyObject* value = positional == 1 ? PyTuple_GetItem(args, 0) : nullptr;
  if (positional == 1 && value == nullptr) return interpreter_failure();

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* keyword_value = nullptr;
    while (PyDict_Next(kwargs, &position, &keyword, &keyword_value)) {
      if (!names_parameter(keyword, entry.parameter)) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     full_name(entry).c_str(), keyword);
        return nullptr;
      }
      // A call such as f("a", text="b") ends here, because the positional "a" already filled
      // value.
      if (value != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     full_name(entry).c_str(), entry.parameter);
        return nullptr;
      }
      value = keyword_value;
    }
  }
  if (value == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'",
                 full_name(entry).c_str(), entry.parameter);
    return nullptr;
  }
  return value;
}

}  // namespace tarvo::bind
