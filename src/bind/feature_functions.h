// extract_features and extract_features_batch: the 29 custom features of
// e-mail texts for Python callers. The batch spreads its texts over the
// worker pool; Python objects are touched only before and after.
#pragma once

#include <Python.h>

namespace tarvo::bind {

// Method records, registered by the module body with the module as owner.
extern PyMethodDef extract_features_method;
extern PyMethodDef extract_features_batch_method;

}  // namespace tarvo::bind
