#include "bind/text_conversion.h"

#include <algorithm>

#include "bind/python_errors.h"

namespace tarvo::bind {

namespace {

// A sequence's own length is only a hint; a huge (or lying) __len__ must not
// make the buffer reservation fail.
constexpr Py_ssize_t kMaxReservedTexts = 1 << 16;

// One reference, released at the end of the scope: also when a buffer of
// the conversion cannot grow and std::bad_alloc passes through.
struct HeldReference {
  PyObject* object;
  explicit HeldReference(PyObject* o) : object(o) {}
  ~HeldReference() { Py_XDECREF(object); }
  HeldReference(const HeldReference&) = delete;
  HeldReference& operator=(const HeldReference&) = delete;
};

// The UTF-8 form of a str: its own storage when it is ASCII, otherwise a
// form the interpreter caches in the object; valid while the object lives.
bool checked_view(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) return raise_cannot_convert(object, "str"), false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return interpreter_failure(), false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

void BorrowedTexts::release() {
  views.clear();
  for (PyObject* owner : owners) Py_DECREF(owner);
  owners.clear();
}

bool text_from_python(PyObject* object, std::string& out) {
  std::string_view view;
  if (!checked_view(object, view)) return false;
  out.assign(view);
  return true;
}

bool texts_from_python(PyObject* object, BorrowedTexts& out) {
  out.release();
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, kStrRefusal);
    return false;
  }
  if (!PySequence_Check(object)) return raise_cannot_convert(object, "Sequence"), false;
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    PyErr_Clear();
  } else {
    const auto reserved = static_cast<std::size_t>(std::min(length, kMaxReservedTexts));
    out.views.reserve(reserved);
    out.owners.reserve(reserved);
  }

  const HeldReference iterator(PyObject_GetIter(object));
  if (iterator.object == nullptr) return interpreter_failure(), false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(iterator.object)) {
    try {
      out.owners.push_back(item);  // from here on released with `out`
    } catch (...) {
      Py_DECREF(item);
      throw;
    }
    std::string_view view;
    ok = checked_view(item, view);
    if (!ok) break;
    out.views.push_back(view);
  }
  if (ok && PyErr_Occurred()) ok = false;  // the iteration itself raised
  if (!ok) out.release();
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
