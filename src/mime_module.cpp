// The initialisation entry of the _tarvo_mime extension module: "mime-1"
// message preparation in native code for the messages it is sure of
// (src/mime/prepared_text.h), which tarvo_tools.preparation calls before
// its Python reading; and the reading of message files, prepared on the way,
// without the interpreter lock (src/mailfiles/message_file.h), which
// tarvo_tools.mail_sources runs in a reader thread while the classifier
// works.
//
// A module of its own, beside tarvo, so that the classifier module's surface
// stays what it is. It keeps no state, so any interpreter may import it.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/python_errors.h"
#include "mailfiles/message_file.h"
#include "mime/prepared_text.h"

namespace {

using tarvo::bind::interpreter_failure;

PyObject* prepare_mime(PyObject*, PyObject* argument) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    if (!PyBytes_Check(argument)) return tarvo::bind::raise_cannot_convert(argument, "bytes");
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(argument, &buffer, &size) < 0) return interpreter_failure();
    const std::string_view data(buffer, static_cast<std::size_t>(size));
    const auto prepared = tarvo::mime::prepare_mime(data);
    if (!prepared) {
      Py_INCREF(Py_None);
      return Py_None;
    }
    const std::string_view text = prepared->unchanged ? data : std::string_view(prepared->text);
    PyObject* result =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    return result != nullptr ? result : interpreter_failure();
  });
}

// What read_message_files says of one file (the first item of its tuple).
enum FileKind : long {
  kOneMessage = 0,  // (0, bytes, text or None): the file is one message
  kSeveral = 1,     // (1, bytes, None): may hold several mbox members
  kOther = 2,       // (2, None, None): not a small regular file
  kFailed = 3,      // (3, errno, None)
};

struct FileOutcome {
  tarvo::mailfiles::FileRead read;
  bool several = false;
  std::optional<tarvo::mime::PreparedText> prepared;
};

// The work done without the interpreter lock; false when memory ran out.
bool read_files(const std::vector<std::string>& paths, bool prepare,
                std::vector<FileOutcome>& outcomes) noexcept {
  try {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      FileOutcome& outcome = outcomes[i];
      outcome.read = tarvo::mailfiles::read_message_file(paths[i]);
      if (outcome.read.status != tarvo::mailfiles::FileReadStatus::read) continue;
      outcome.several = tarvo::mailfiles::may_hold_several_members(outcome.read.data);
      if (prepare && !outcome.several) outcome.prepared = tarvo::mime::prepare_mime(outcome.read.data);
    }
    return true;
  } catch (...) {
    return false;  // std::bad_alloc: nothing else is thrown here
  }
}

// A new reference to (kind, payload, text), or nullptr with an exception set;
// the references given are stolen, also on failure.
PyObject* triple(long kind, PyObject* payload, PyObject* text) {
  PyObject* items[3] = {PyLong_FromLong(kind), payload, text};
  PyObject* result = nullptr;
  if (items[0] != nullptr && payload != nullptr && text != nullptr) result = PyTuple_New(3);
  if (result == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < 3; ++i) PyTuple_SetItem(result, i, items[i]);
  return result;
}

PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

PyObject* file_tuple(const FileOutcome& outcome) {
  using tarvo::mailfiles::FileReadStatus;
  if (outcome.read.status == FileReadStatus::failed) {
    return triple(kFailed, PyLong_FromLong(outcome.read.error), none());
  }
  if (outcome.read.status == FileReadStatus::not_small_regular) {
    return triple(kOther, none(), none());
  }
  const std::string& data = outcome.read.data;
  PyObject* text = nullptr;
  if (outcome.prepared) {
    const std::string_view view = outcome.prepared->unchanged
                                      ? std::string_view(data)
                                      : std::string_view(outcome.prepared->text);
    text = PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), "strict");
  } else {
    text = none();
  }
  return triple(outcome.several ? kSeveral : kOneMessage,
                PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())),
                text);
}

// Paths as bytes, copied out of a list while the interpreter lock is held.
bool path_list(PyObject* list, std::vector<std::string>& paths) {
  if (!PyList_Check(list)) {
    tarvo::bind::raise_cannot_convert(list, "list");
    return false;
  }
  const Py_ssize_t count = PyList_Size(list);
  paths.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* path = PyList_GetItem(list, i);  // borrowed
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (path == nullptr) return false;
    if (!PyBytes_Check(path)) {
      tarvo::bind::raise_cannot_convert(path, "bytes");
      return false;
    }
    if (PyBytes_AsStringAndSize(path, &buffer, &size) < 0) return false;
    paths.emplace_back(buffer, static_cast<std::size_t>(size));
  }
  return true;
}

PyObject* read_message_files(PyObject*, PyObject* args) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    PyObject* list = nullptr;
    int prepare = 0;
    if (!PyArg_ParseTuple(args, "Op:read_message_files", &list, &prepare)) {
      return interpreter_failure();
    }
    std::vector<std::string> paths;
    if (!path_list(list, paths)) return interpreter_failure();
    std::vector<FileOutcome> outcomes(paths.size());
    bool done = false;
    Py_BEGIN_ALLOW_THREADS
    done = read_files(paths, prepare != 0, outcomes);
    Py_END_ALLOW_THREADS
    if (!done) return PyErr_NoMemory();
    PyObject* result = PyList_New(static_cast<Py_ssize_t>(outcomes.size()));
    if (result == nullptr) return interpreter_failure();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      PyObject* item = file_tuple(outcomes[i]);
      if (item == nullptr) {
        Py_DECREF(result);
        return interpreter_failure();
      }
      PyList_SetItem(result, static_cast<Py_ssize_t>(i), item);
    }
    return result;
  });
}

PyMethodDef module_methods[] = {
    {"read_message_files", read_message_files, METH_VARARGS,
     "read_message_files(paths, prepare, /)\n--\n\n"
     "Reads message files (paths as bytes) without the interpreter lock. For each, a tuple: "
     "(0, data, text) for a file that is one message, text being its \"mime-1\" text when "
     "prepare is true and the native reading takes it, else None; (1, data, None) for a file "
     "that may hold several mbox members; (2, None, None) for one that is not a regular file "
     "of at most 16 MiB; (3, errno, None) when reading it failed."},
    {"prepare_mime", prepare_mime, METH_O,
     "prepare_mime(data, /)\n--\n\n"
     "The \"mime-1\" text of one raw message (bytes), or None when the message is left to "
     "the Python reading."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tarvo_mime",
    "Native \"mime-1\" message preparation and message file reading", 0,
    module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvo_mime(void) {
  PyObject* module = PyModule_Create(&module_definition);
  return module != nullptr ? module : interpreter_failure();
}
