#include "bind/python_errors.h"

namespace tarvo::bind {

PyObject* interpreter_failure() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return nullptr;
}

PyObject* raise_with_message(PyObject* exception_type, std::string_view message) {
  // Core texts are UTF-8; "replace" keeps a stray invalid byte from hiding the error.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return interpreter_failure();
  PyErr_SetObject(exception_type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_cannot_convert(PyObject* object, const char* target) {
  // The limited API has no PyType_GetQualName before 3.11: read the attribute.
  PyObject* qualname =
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
  if (qualname == nullptr) return interpreter_failure();
  PyObject* message =
      PyUnicode_FromFormat("'%S' object cannot be converted to '%s'", qualname, target);
  Py_DECREF(qualname);
  if (message == nullptr) return interpreter_failure();
  PyErr_SetObject(PyExc_TypeError, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace tarvo::bind
