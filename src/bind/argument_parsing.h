// Argument parsing for the module's entry points.
//
// Every entry point takes exactly one required parameter, by position or by
// keyword. The checks run in a fixed order (too many positional arguments,
// then each keyword in dictionary order: unknown name, or a parameter already
// given by position; finally a missing parameter) and raise TypeErrors that
// name the entry point as "f()" or "Class.f()".
#pragma once

#include <Python.h>

namespace tarvo::bind {

struct EntryPoint {
  const char* function_name;
  const char* class_name;  // nullptr for a module function
  const char* parameter;
};

// The one argument (a borrowed reference), or nullptr with TypeError set.
PyObject* parse_single_argument(const EntryPoint& entry, PyObject* args, PyObject* kwargs);

}  // namespace tarvo::bind
