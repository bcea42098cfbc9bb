/*
 * Computes feature numbers for one text or a list of texts and returns them as Python floats. Both
 * functions follow the same path inside guarded: fetch the single argument, convert it to UTF-8,
 * run the computation on plain C++ data, then build lists. A failed conversion gets the parameter
 * name added to its message before nullptr is returned.
 */
#include "bind/feature_functions.h"

#include <string>
#include <vector>

#include "bind/argument_parsing.h"
#include "bind/python_errors.h"
#include "bind/result_conversion.h"
#include "bind/text_conversion.h"
#include "features/feature_batch.h"

namespace tarvo::bind {

namespace {

// The parameter string serves twice: as the accepted keyword and as the name in conversion errors.
constexpr EntryPoint kExtractFeatures{"extract_features", nullptr, "text"};
constexpr EntryPoint kExtractFeaturesBatch{"extract_features_batch", nullptr, "texts"};

PyObject* extract_features(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argument = parse_single_argument(kExtractFeatures, args, kwargs);
    if (argument == nullptr) return nullptr;
    // The single text is copied, so unlike the batch there are no references to give back.
    std::string text;
    if (!text_from_python(argument, text)) {
      tie_error_to_parameter(kExtractFeatures.parameter);
      return nullptr;
    }
    const FeatureVector features = features_of_text(text);
    return float_list(features.data(), features.size());
  });
}

PyObject* extract_features_batch(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* argument = parse_single_argument(kExtractFeaturesBatch, args, kwargs);
    if (argument == nullptr) return nullptr;
    BorrowedTexts texts;
    if (!texts_from_python(argument, texts)) {
      tie_error_to_parameter(kExtractFeaturesBatch.parameter);
      return nullptr;
    }
    const std::vector<FeatureVector> features = features_of_texts(texts.views);
    // The views point into the str objects, so this must come after the computation. The
    // destructor's later release finds empty vectors and does nothing.
    texts.release();
    // One inner list per text, in input order; an empty batch gives an empty list.
    return list_of(features.size(), [&](std::size_t i) {
      return float_list(features[i].data(), features[i].size());
    });
  });
}

}  // namespace

// The docstring ("28 legacy + 1 new") is a fixed text that callers read back
// and compare; it keeps its wording.
PyMethodDef extract_features_method = {
    "extract_features",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_features)),
    METH_VARARGS | METH_KEYWORDS,
    "extract_features(text)\n--\n\n"
    "Extract all 29 custom features from email text (28 legacy + 1 new: mailing_list)"};

PyMethodDef extract_features_batch_method = {
    "extract_features_batch",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_features_batch)),
    METH_VARARGS | METH_KEYWORDS,
    "extract_features_batch(texts)\n--\n\nBatch extract features wrapper for Python"};

}  // namespace tarvo::bind
