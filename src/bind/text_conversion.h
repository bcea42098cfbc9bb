// Conversion of arguments to plain UTF-8 texts, before any work starts.
//
// A text is copied out of a str (or a subclass), NUL characters included, so
// the core never touches a Python object. A list of texts is any sequence
// except a str itself; its items are read with the iteration protocol and its
// reported length only sizes the buffer.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace tarvo::bind {

// The sentence that refuses a str where a list of texts is expected.
inline constexpr const char* kStrRefusal = "Can't treat a str as a list of texts";

// false with an exception set: TypeError for a non-str, the interpreter's
// UnicodeEncodeError for a str holding a lone surrogate.
bool text_from_python(PyObject* object, std::string& out);

// false with an exception set; the first failing item ends the conversion and
// later items are not read. Exceptions of the iteration itself pass through.
bool texts_from_python(PyObject* object, std::vector<std::string>& out);

// After a failed conversion of `parameter`: a pending TypeError is replaced by
// a new TypeError "argument '{parameter}': {message}" that keeps its cause;
// any other exception stays as it is.
void tie_error_to_parameter(const char* parameter);

}  // namespace tarvo::bind
