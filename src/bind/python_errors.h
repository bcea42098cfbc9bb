// Python exceptions raised by the binding layer.
//
// Every failure reported by an interpreter call goes through
// interpreter_failure(), which guarantees that an exception is actually set;
// error texts of the core travel as (pointer, length) strings and become the
// single argument of the exception, NUL characters included.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string_view>

#include "util/thread_setup.h"

namespace tarvo::bind {

// Returns nullptr; sets SystemError "attempted to fetch exception but none
// was set" when the failing call left no exception behind.
PyObject* interpreter_failure();

// RuntimeError(message) / ValueError(message); both return nullptr.
PyObject* raise_with_message(PyObject* exception_type, std::string_view message);

// TypeError "'{qualified type name of object}' object cannot be converted to
// '{target}'"; returns nullptr.
PyObject* raise_cannot_convert(PyObject* object, const char* target);

// Runs an entry point's body so that no C++ exception reaches the interpreter:
// running out of memory becomes MemoryError, anything else SystemError. The
// calling thread's runtime state is set up first (util/thread_setup.h), so
// that a std::bad_alloc thrown in the body can be caught at all.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  if (!prepare_thread_for_exceptions()) return PyErr_NoMemory();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    return nullptr;
  }
}

}  // namespace tarvo::bind
