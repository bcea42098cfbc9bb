// Conversion of arguments to plain UTF-8 texts, before any work starts.
//
// A single text is copied out of a str (or a subclass), NUL characters
// included, so the core never touches a Python object. A list of texts is any
// sequence except a str itself; its items are read with the iteration protocol
// and its reported length only sizes the buffers. The texts of a list are not
// copied: they are views of the UTF-8 form the interpreter keeps in each str,
// and the str objects are held for as long as the views live.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::bind {

// The sentence that refuses a str where a list of texts is expected.
inline constexpr const char* kStrRefusal = "Can't treat a str as a list of texts";

// false with an exception set: TypeError for a non-str, the interpreter's
// UnicodeEncodeError for a str holding a lone surrogate.
bool text_from_python(PyObject* object, std::string& out);

// The UTF-8 views of a list of texts and the str objects that own them. Only
// destroyed with the interpreter lock held, like every Python reference.
struct BorrowedTexts {
  std::vector<std::string_view> views;
  std::vector<PyObject*> owners;

  BorrowedTexts() = default;
  BorrowedTexts(const BorrowedTexts&) = delete;
  BorrowedTexts& operator=(const BorrowedTexts&) = delete;
  ~BorrowedTexts() { release(); }
  void release();
};

// false with an exception set; the first failing item ends the conversion and
// later items are not read. Exceptions of the iteration itself pass through.
bool texts_from_python(PyObject* object, BorrowedTexts& out);

// After a failed conversion of `parameter`: a pending TypeError is replaced by
// a new TypeError "argument '{parameter}': {message}" that keeps its cause;
// any other exception stays as it is.
void tie_error_to_parameter(const char* parameter);

}  // namespace tarvo::bind
