// The initialisation entry of the _tarvo_mime extension module: "mime-1"
// message preparation in native code for the messages it is sure of
// (src/mime/prepared_text.h), which tarvo_tools.preparation calls before
// its Python reading; and the reading of message files, prepared on the way,
// by a thread of its own that needs no interpreter lock
// (src/mailfiles/read_ahead.h), which tarvo_tools.mail_sources keeps ahead
// of the classifier.
//
// A module of its own, beside tarvo, so that the classifier module's surface
// stays what it is. It keeps no module state, so any interpreter may import it.
#include <Python.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/python_errors.h"
#include "mailfiles/message_file.h"
#include "mailfiles/read_ahead.h"
#include "mime/prepared_text.h"
#include "mime/verdict_fields.h"

namespace {

using tarvo::bind::interpreter_failure;
using tarvo::mailfiles::FileOutcome;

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

// The text itself (a new reference) when its top header block holds no filter
// verdict, which is most mail: the check costs a scan of the block, no copy.
PyObject* without_verdicts(PyObject*, PyObject* argument) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    if (!PyUnicode_Check(argument)) return tarvo::bind::raise_cannot_convert(argument, "str");
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(argument, &size);
    if (utf8 == nullptr) return interpreter_failure();
    const auto kept =
        tarvo::mime::without_verdicts(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!kept) {
      Py_INCREF(argument);
      return argument;
    }
    PyObject* result =
        PyUnicode_DecodeUTF8(kept->data(), static_cast<Py_ssize_t>(kept->size()), "strict");
    return result != nullptr ? result : interpreter_failure();
  });
}

// What MessageFileReader.results says of one file (the first item of its tuple).
enum FileKind : long {
  kOneMessage = 0,  // (0, bytes, text or None): the file is one message
  kSeveral = 1,     // (1, bytes, None): may hold several mbox members
  kOther = 2,       // (2, None, None): not a small regular file
  kFailed = 3,      // (3, errno, None)
  kMail = 4,        // (4, bytes, text or None): one message that opens as mail does
};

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
  return triple(outcome.several ? kSeveral : outcome.opens_as_mail ? kMail : kOneMessage,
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

using tarvo::mailfiles::ReadAhead;
using tarvo::mailfiles::WaitResult;

// A MessageFileReader: the ReadAhead it owns, nullptr once closed.
struct ReaderObject {
  PyObject_HEAD
  ReadAhead* reader;
  // Calls of results under way. They wait without the interpreter lock, and
  // signal handlers run inside them: the reader must not be freed under them.
  int taking;
};

// How long a wait for the reader goes before the caller looks at signals, so
// that Ctrl-C reaches it while a slow file is read.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

ReadAhead* open_reader(PyObject* self) {
  ReadAhead* reader = reinterpret_cast<ReaderObject*>(self)->reader;
  if (reader == nullptr) {
    tarvo::bind::raise_with_message(PyExc_ValueError, "the reader is closed");
    return nullptr;
  }
  if (!reader->in_own_process()) {
    tarvo::bind::raise_with_message(PyExc_RuntimeError,
                                    "the reader belongs to the process it was made in");
    return nullptr;
  }
  return reader;
}

// Stops and frees the reader (no results call may be under way). In a child
// of fork() the parent's reader is left alone: its thread is not there to be
// joined, and its state may be half changed.
void close_reader(ReaderObject* object) {
  ReadAhead* reader = object->reader;
  object->reader = nullptr;
  if (reader == nullptr || !reader->in_own_process()) return;
  Py_BEGIN_ALLOW_THREADS
  reader->stop();
  Py_END_ALLOW_THREADS
  delete reader;
}

// The preparation a MessageFileReader is asked for: None, "mime-1" or "mime-2".
std::optional<tarvo::mailfiles::Preparation> reader_preparation(PyObject* name) {
  using tarvo::mailfiles::Preparation;
  if (name == Py_None) return Preparation::none;
  if (PyUnicode_Check(name)) {
    if (PyUnicode_CompareWithASCIIString(name, "mime-1") == 0) return Preparation::mime_1;
    if (PyUnicode_CompareWithASCIIString(name, "mime-2") == 0) return Preparation::mime_2;
  }
  tarvo::bind::raise_with_message(PyExc_ValueError,
                                  "MessageFileReader() takes None, \"mime-1\" or \"mime-2\"");
  return std::nullopt;
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    PyObject* name = nullptr;
    if (kwargs != nullptr && PyDict_Size(kwargs) != 0) {
      return tarvo::bind::raise_with_message(PyExc_TypeError,
                                             "MessageFileReader() takes no keyword arguments");
    }
    if (!PyArg_ParseTuple(args, "O:MessageFileReader", &name)) return interpreter_failure();
    const auto preparation = reader_preparation(name);
    if (!preparation) return interpreter_failure();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return interpreter_failure();
    reinterpret_cast<ReaderObject*>(self)->reader = nullptr;
    reinterpret_cast<ReaderObject*>(self)->taking = 0;
    try {
      reinterpret_cast<ReaderObject*>(self)->reader = new ReadAhead(*preparation);
    } catch (...) {
      Py_DECREF(self);
      throw;
    }
    return self;
  });
}

void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  close_reader(reinterpret_cast<ReaderObject*>(self));
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* reader_submit(PyObject* self, PyObject* list) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    ReadAhead* reader = open_reader(self);
    if (reader == nullptr) return nullptr;
    std::vector<std::string> paths;
    if (!path_list(list, paths)) return interpreter_failure();
    reader->submit(std::move(paths));
    return none();
  });
}

// The wait, without the interpreter lock: nothing may be thrown through it.
WaitResult wait_for_outcomes(ReadAhead& reader, std::size_t count) noexcept {
  try {
    return reader.wait(count, kSignalCheckInterval);
  } catch (...) {
    return WaitResult::out_of_memory;  // std::bad_alloc of a reading without the thread
  }
}

// Waits for the next `count` outcomes, looking at signals now and then.
bool wait_with_signals(ReadAhead& reader, std::size_t count) {
  while (true) {
    WaitResult waited = WaitResult::ready;
    Py_BEGIN_ALLOW_THREADS
    waited = wait_for_outcomes(reader, count);
    Py_END_ALLOW_THREADS
    if (waited == WaitResult::ready) return true;
    if (waited == WaitResult::out_of_memory) {
      PyErr_NoMemory();
      return false;
    }
    if (PyErr_CheckSignals() < 0) return false;
  }
}

PyObject* reader_results(PyObject* self, PyObject* argument) {
  return tarvo::bind::guarded([&]() -> PyObject* {
    ReadAhead* reader = open_reader(self);
    if (reader == nullptr) return nullptr;
    const Py_ssize_t wanted = PyLong_AsSsize_t(argument);
    if (wanted == -1 && PyErr_Occurred() != nullptr) return nullptr;
    if (wanted < 0 || static_cast<std::size_t>(wanted) > reader->outstanding()) {
      return tarvo::bind::raise_with_message(
          PyExc_ValueError, "count must be at most the number of files submitted and not taken");
    }
    const auto count = static_cast<std::size_t>(wanted);
    int& taking = reinterpret_cast<ReaderObject*>(self)->taking;
    ++taking;
    const bool ready = wait_with_signals(*reader, count);
    --taking;
    if (!ready) return nullptr;
    const std::vector<FileOutcome> outcomes = reader->take(count);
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

PyObject* reader_close(PyObject* self, PyObject*) {
  auto* object = reinterpret_cast<ReaderObject*>(self);
  if (object->taking > 0) {
    // another thread waits in results, or a signal handler runs inside it
    return tarvo::bind::raise_with_message(PyExc_RuntimeError,
                                           "the reader is closed while results waits");
  }
  close_reader(object);
  return none();
}

PyMethodDef reader_methods[] = {
    {"submit", reader_submit, METH_O,
     "submit(paths, /)\n--\n\n"
     "Queues message files (paths as bytes, a list) to be read in order by the reader's "
     "thread."},
    {"results", reader_results, METH_O,
     "results(count, /)\n--\n\n"
     "The outcomes of the next count files submitted, in order, waiting for them without the "
     "interpreter lock. For each, a tuple: (0, data, text) for a file that is one message, "
     "text being its text of the reader's preparation when the native reading takes it, "
     "else None; (4, data, text) the same for a message that opens as mail does (a header "
     "field's name and colon, after an envelope line or not, within its first 16 KiB); (1, "
     "data, None) for a file that may hold several mbox members; (2, None, "
     "None) for one left to the Python reading (not a regular file of at most 16 MiB); (3, "
     "errno, None) when reading it failed."},
    {"close", reader_close, METH_NOARGS,
     "close()\n--\n\nStops the reader's thread; files not taken are dropped."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_doc, const_cast<char*>(
        "MessageFileReader(preparation, /)\n--\n\n"
        "Reads message files ahead of the caller on a thread of its own, which needs no "
        "interpreter lock; with preparation \"mime-1\" or \"mime-2\" (not None) it also "
        "makes each message's text of that preparation.")},
    {0, nullptr}};

PyType_Spec reader_spec = {"_tarvo_mime.MessageFileReader", sizeof(ReaderObject), 0,
                           Py_TPFLAGS_DEFAULT, reader_slots};

PyMethodDef module_methods[] = {
    {"prepare_mime", prepare_mime, METH_O,
     "prepare_mime(data, /)\n--\n\n"
     "The \"mime-1\" text of one raw message (bytes), or None when the message is left to "
     "the Python reading."},
    {"without_verdicts", without_verdicts, METH_O,
     "without_verdicts(text, /)\n--\n\n"
     "The text (str) without the verdicts of spam and virus filters in its top header block "
     "(\"mime-2\" preparation); the text itself when it holds none."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tarvo_mime",
    "Native \"mime-1\" message preparation and message file reading", 0,
    module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvo_mime(void) {
  PyObject* module = PyModule_Create(&module_definition);
  if (module == nullptr) return interpreter_failure();
  PyObject* reader_type = PyType_FromSpec(&reader_spec);
  if (reader_type == nullptr || PyModule_AddObject(module, "MessageFileReader", reader_type) < 0) {
    Py_XDECREF(reader_type);
    Py_DECREF(module);
    return interpreter_failure();
  }
  return module;
}
