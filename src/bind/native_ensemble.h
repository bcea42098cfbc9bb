// The NativeEnsemble class: a loaded, immutable ensemble and the three
// prediction methods over it.
//
// A heap type made with PyType_FromSpec; instances come only from the static
// method load. The type object is created once per process (the class cell)
// and never freed. Prediction keeps the interpreter lock throughout: inputs
// are converted to plain texts first, the stacked prediction runs without
// touching any Python object, and the results are converted afterwards.
#pragma once

#include <Python.h>

namespace tarvo::bind {

// The class cell: a borrowed reference to the type, created on first use, or
// nullptr with an exception set.
PyObject* native_ensemble_type();

}  // namespace tarvo::bind
