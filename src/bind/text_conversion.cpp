#include "bind/text_conversion.h"

#include <algorithm>

#include "bind/python_errors.h"

namespace tarvo::bind {

namespace {

// A sequence's own length is only a hint; a huge (or lying) __len__ must not
// make the buffer reservation fail.
constexpr Py_ssize_t kMaxReservedTexts = 1 << 16;

bool utf8_copy(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return interpreter_failure(), false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

bool text_from_python(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return raise_cannot_convert(object, "str"), false;
  return utf8_copy(object, out);
}

bool texts_from_python(PyObject* object, std::vector<std::string>& out) {
  out.clear();
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, kStrRefusal);
    return false;
  }
  if (!PySequence_Check(object)) return raise_cannot_convert(object, "Sequence"), false;
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(std::min(length, kMaxReservedTexts)));
  }

  PyObject* iterator = PyObject_GetIter(object);
  if (iterator == nullptr) return interpreter_failure(), false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(iterator)) {
    out.emplace_back();
    ok = text_from_python(item, out.back());
    Py_DECREF(item);
    if (!ok) break;
  }
  Py_DECREF(iterator);
  if (ok && PyErr_Occurred()) ok = false;  // the iteration itself raised
  if (!ok) out.clear();
  return ok;
}

void tie_error_to_parameter(const char* parameter) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {  // a subclass keeps its own type and message
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(traceback);
  PyObject* message = value == nullptr ? nullptr : PyObject_Str(value);
  PyObject* renamed =
      message == nullptr ? nullptr
                         : PyUnicode_FromFormat("argument '%s': %U", parameter, message);
  Py_XDECREF(message);
  PyObject* replacement =
      renamed == nullptr ? nullptr
                         : PyObject_CallFunctionObjArgs(PyExc_TypeError, renamed, nullptr);
  Py_XDECREF(renamed);
  if (replacement == nullptr) {  // keep whatever went wrong while re-shaping
    Py_XDECREF(type);
    Py_XDECREF(value);
    interpreter_failure();
    return;
  }
  if (PyObject* cause = PyException_GetCause(value)) {
    PyException_SetCause(replacement, cause);  // steals the reference
  }
  Py_DECREF(value);
  PyErr_Restore(type, replacement, nullptr);
}

}  // namespace tarvo::bind
