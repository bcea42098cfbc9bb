// The initialisation entry of the _tarvo_mime extension module: "mime-1"
// message preparation in native code for the messages it is sure of
// (src/mime/prepared_text.h), which tarvo_tools.preparation calls before
// its Python reading.
//
// A module of its own, beside tarvo, so that the classifier module's surface
// stays what it is. It keeps no state, so any interpreter may import it.
#include <Python.h>

#include <string_view>

#include "bind/python_errors.h"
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

PyMethodDef module_methods[] = {
    {"prepare_mime", prepare_mime, METH_O,
     "prepare_mime(data, /)\n--\n\n"
     "The \"mime-1\" text of one raw message (bytes), or None when the message is left to "
     "the Python reading."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_tarvo_mime", "Native \"mime-1\" message preparation", 0,
    module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tarvo_mime(void) {
  PyObject* module = PyModule_Create(&module_definition);
  return module != nullptr ? module : interpreter_failure();
}
