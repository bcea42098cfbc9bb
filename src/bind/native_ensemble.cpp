/*
 * Exposes a loaded Ensemble to Python as a heap type whose instances come from the static method
 * load. The three prediction methods are thin wrappers that pass an entry point and a result shape
 * to predict, which checks the arguments, runs run_stack and hands the outcome to build_result.
 * Each instance owns its Ensemble through a raw pointer that dealloc deletes, and SharedAccess
 * keeps the instance alive while a call uses it. The type object sits in a process-wide cell that
 * both load and predict fill on demand.
 */
#include "bind/native_ensemble.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/argument_parsing.h"
#include "bind/python_errors.h"
#include "bind/result_conversion.h"
#include "bind/text_conversion.h"
#include "ensemble/ensemble.h"
#include "ensemble/prediction_labels.h"

namespace tarvo::bind {

namespace {

// Python allocates this as raw memory, so no C++ constructor or destructor runs by itself: load
// constructs access in place and dealloc destroys it explicitly. A new member with a non-trivial
// type needs the same treatment in both.
struct NativeEnsembleObject {
  PyObject_HEAD
  Ensemble* ensemble;
  std::atomic<std::int64_t> access;  // method calls currently using `ensemble`
};

// A plain pointer without synchronisation of its own; reading and filling it relies on the
// interpreter lock.
PyObject* ensemble_type_cell = nullptr;

constexpr EntryPoint kLoad{"load", "NativeEnsemble", "model_dir"};
constexpr EntryPoint kPredictBatch{"predict_batch", "NativeEnsemble", "emails"};
constexpr EntryPoint kPredictProbaBatch{"predict_proba_batch", "NativeEnsemble", "emails"};
constexpr EntryPoint kPredictWithBaseModels{"predict_with_base_models", "NativeEnsemble",
                                            "emails"};

NativeEnsembleObject* as_instance(PyObject* object) {
  return reinterpret_cast<NativeEnsembleObject*>(object);
}

// Shared access for the length of one method call: the counter goes up, and
// the instance is kept alive by an extra reference.
class SharedAccess {
 public:
  explicit SharedAccess(PyObject* self) : self_(self) {
    as_instance(self_)->access.fetch_add(1, std::memory_order_acq_rel);
    Py_INCREF(self_);
  }
  ~SharedAccess() {
    // The counter must go down before the reference is dropped, since the Py_DECREF may free the
    // memory that holds it.
    as_instance(self_)->access.fetch_sub(1, std::memory_order_acq_rel);
    Py_DECREF(self_);
  }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  // Dereferences without a null check: load returns no instance whose ensemble is null.
  const Ensemble& ensemble() const { return *as_instance(self_)->ensemble; }

 private:
  PyObject* self_;
};

// Fills the tp_new slot. Without it the type would inherit object's constructor, and
// NativeEnsemble() would yield an instance with a null ensemble.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for NativeEnsemble");
  return nullptr;
}

void dealloc(PyObject* self) {
  // The type is read up front because self can't be touched once free_object has run, and its
  // reference is given back last because the type supplies the free function.
  PyTypeObject* type = Py_TYPE(self);
  NativeEnsembleObject* instance = as_instance(self);
  delete instance->ensemble;
  instance->ensemble = nullptr;
  instance->access.~atomic();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* load(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argument = parse_single_argument(kLoad, args, kwargs);
    if (argument == nullptr) return nullptr;
    std::string model_dir;
    if (!text_from_python(argument, model_dir)) {
      tie_error_to_parameter(kLoad.parameter);
      return nullptr;
    }
    // Loading comes before any Python object is made, so a bad directory raises RuntimeError with
    // nothing to undo.
    Expected<Ensemble> loaded = load_ensemble(model_dir);
    if (!loaded) return raise_with_message(PyExc_RuntimeError, loaded.error());

    PyObject* type = native_ensemble_type();
    if (type == nullptr) return nullptr;
    auto* type_object = reinterpret_cast<PyTypeObject*>(type);
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type_object, Py_tp_alloc));
    PyObject* self = allocate(type_object, 0);
    if (self == nullptr) return interpreter_failure();
    NativeEnsembleObject* instance = as_instance(self);
    // Must precede every Py_DECREF(self), because dealloc ends the lifetime of this atomic.
    new (&instance->access) std::atomic<std::int64_t>(0);
    // Only the allocation may fail here: a throw would leak `self`.
    static_assert(std::is_nothrow_move_constructible_v<Ensemble>);
    instance->ensemble = new (std::nothrow) Ensemble(std::move(*loaded));
    if (instance->ensemble == nullptr) {
      // Runs dealloc on the half-built instance, which works because access is already constructed
      // and deleting a null ensemble does nothing.
      Py_DECREF(self);
      return PyErr_NoMemory();
    }
    return self;
  });
}

enum class ResultShape { Labels, Probabilities, WithBaseModels };

// Expects result.meta to hold one pair per text; its size sets the length of the returned list for
// every shape.
PyObject* build_result(const StackResult& result, ResultShape shape) {
  const std::size_t n = result.meta.size();
  switch (shape) {
    case ResultShape::Labels:
      return list_of(n, [&](std::size_t i) {
        const LabelledProbability chosen = chosen_label(result.meta[i]);
        return label_pair(chosen.label, chosen.probability);
      });
    case ResultShape::Probabilities:
      return list_of(n, [&](std::size_t i) {
        // Either float may come back null; python_pair then releases the other one and returns
        // nullptr, which makes list_of drop the whole list.
        return python_pair(PyFloat_FromDouble(result.meta[i].first),
                           PyFloat_FromDouble(result.meta[i].second));
      });
    case ResultShape::WithBaseModels:
      return list_of(n, [&](std::size_t i) {
        // base is indexed by slot first and text second. For text i the item is a list of four
        // (label, probability) pairs, slots 0 to 3, followed by the final pair.
        PyObject* base = list_of(kBaseSlots, [&](std::size_t k) {
          const LabelledProbability prediction = base_prediction(result.base[k][i]);
          return label_pair(prediction.label, prediction.probability);
        });
        const LabelledProbability final_label = final_prediction(result.meta[i]);
        // When base failed, the second pair is not built, so no further Python objects are created
        // while an exception is pending.
        return python_pair(base, base == nullptr ? nullptr
                                                 : label_pair(final_label.label,
                                                              final_label.probability));
      });
  }
  // Reached when shape holds none of the three enumerators; it raises SystemError unless an
  // exception is already set.
  return interpreter_failure();
}

// Argument errors are reported before a wrong self, and both before any text is converted.
PyObject* predict(const EntryPoint& entry, ResultShape shape, PyObject* self, PyObject* args,
                  PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argument = parse_single_argument(entry, args, kwargs);
    if (argument == nullptr) return nullptr;
    PyObject* type = native_ensemble_type();
    if (type == nullptr) return nullptr;
    if (self == nullptr || !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type))) {
      // A null self is reported as None, giving "'NoneType' object cannot be converted to
      // 'NativeEnsemble'".
      return raise_cannot_convert(self == nullptr ? Py_None : self, "NativeEnsemble");
    }
    // Declared before emails, so on every exit the texts are released first and the instance
    // reference last.
    SharedAccess access(self);
    BorrowedTexts emails;
    if (!texts_from_python(argument, emails)) {
      tie_error_to_parameter(entry.parameter);
      return nullptr;
    }
    // True for one email through predict_batch or predict_proba_batch; false for zero or two
    // emails, and for predict_with_base_models whatever the count.
    const bool trace = shape != ResultShape::WithBaseModels && emails.views.size() == 1;
    Expected<StackResult> result = run_stack(access.ensemble(), emails.views, trace);
    // Must follow run_stack, which reads the views. It also drops the str references before the
    // result or the error is turned into Python objects.
    emails.release();
    if (!result) return raise_with_message(PyExc_ValueError, result.error());
    return build_result(*result, shape);
  });
}

PyObject* predict_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict(kPredictBatch, ResultShape::Labels, self, args, kwargs);
}

PyObject* predict_proba_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict(kPredictProbaBatch, ResultShape::Probabilities, self, args, kwargs);
}

PyObject* predict_with_base_models(PyObject* self, PyObject* args, PyObject* kwargs) {
  return predict(kPredictWithBaseModels, ResultShape::WithBaseModels, self, args, kwargs);
}

// The interpreter picks the real signature from the flags, so a function passed here must take
// (self, args, kwargs) and be registered with METH_VARARGS | METH_KEYWORDS. The step through void
// (*)() makes the change of function type explicit.
template <class Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The docstrings ("Vec of ...") are fixed texts that callers read back and
// compare; they keep their wording.
PyMethodDef methods[] = {
    {"load", as_method(load), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "load(model_dir)\n--\n\nLoad models from directory"},
    {"predict_batch", as_method(predict_batch), METH_VARARGS | METH_KEYWORDS,
     "predict_batch($self, emails)\n--\n\nPredict batch of emails\n"
     "Returns: Vec of (class, probability)"},
    {"predict_proba_batch", as_method(predict_proba_batch), METH_VARARGS | METH_KEYWORDS,
     "predict_proba_batch($self, emails)\n--\n\nPredict probabilities for batch of emails\n"
     "Returns: Vec of (clean_prob, spam_prob)"},
    {"predict_with_base_models", as_method(predict_with_base_models),
     METH_VARARGS | METH_KEYWORDS,
     "predict_with_base_models($self, emails)\n--\n\nPredict with base model predictions "
     "exposed\nReturns: Vec of (base_predictions, final_prediction)\nwhere base_predictions "
     "is Vec of (label, spam_prob) for each of 4 models\nand final_prediction is (label, "
     "spam_prob) from meta-classifier"},
    {nullptr, nullptr, 0, nullptr},
};

// The interpreter reads entries until the one with slot 0, so new slots go before it.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Stacked ensemble of 4 models")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The part before the last dot becomes __module__ and the rest the class name. Py_TPFLAGS_DEFAULT
// leaves out the base-type flag, so Python code can't subclass it.
PyType_Spec spec = {"builtins.NativeEnsemble", sizeof(NativeEnsembleObject), 0,
                    Py_TPFLAGS_DEFAULT, slots};

}  // namespace

PyObject* native_ensemble_type() {
  if (ensemble_type_cell != nullptr) return ensemble_type_cell;
  PyObject* type = PyType_FromSpec(&spec);
  // The cell stays null on failure, so the next call tries again.
  if (type == nullptr) return interpreter_failure();
  if (ensemble_type_cell != nullptr) {
    Py_DECREF(type);  // filled in the meantime: keep the first one
  } else {
    ensemble_type_cell = type;  // kept for the life of the process
  }
  return ensemble_type_cell;
}

}  // namespace tarvo::bind
