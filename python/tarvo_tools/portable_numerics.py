"""The same numbers from training on every x86-64 machine, whatever its processor and however
many processors it has.

Two things made them differ, each in the last bits of some values, which the solvers then carry
into every weight (retrained on a machine of 15 processors with AVX-512, six of the nine files
of the default model differed from the ones trained on two processors without it):

- On a processor with AVX-512 numpy computes logarithms, exponentials and powers with loops of
  its own, whose results differ from the C library's for some inputs (23 of the 9,608 idf
  values of a corpus that size); on every other processor it calls the C library, as the
  module does. Training takes such values directly (idf, the logistic step) and through
  scikit-learn (naive Bayes log-probabilities, probabilities). numpy chooses its loops once,
  when it is imported, by NPY_DISABLE_CPU_FEATURES.
- BLAS and OpenMP split their sums among as many threads as there are processors. Training
  holds them to one thread (threadpoolctl), but that reaches only the libraries already loaded,
  and scikit-learn loads SciPy's BLAS later. The variables below reach every one, as it loads.
"""
from __future__ import annotations

import os
import sys
import warnings

# numpy 2.4 and later dispatch on the groups X86_V4 (AVX-512) and its successors, earlier
# releases on each AVX-512 target; each ignores the names it does not know, with a warning
# hidden by default (shown, as a RuntimeWarning, by releases before 1.25).
AVX512_TARGETS = ("X86_V4 AVX512_ICL AVX512_SPR AVX512F AVX512CD AVX512_KNL AVX512_KNM "
                  "AVX512_SKX AVX512_CLX AVX512_CNL")
SETTINGS = {
    "NPY_DISABLE_CPU_FEATURES": AVX512_TARGETS,
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
}
# What reads them when it is loaded: too late once one of these is.
LOADED_TOO_LATE = ("numpy", "scipy", "sklearn", "xgboost")


def use_portable_numerics() -> bool:
    """Set the variables above for the libraries training loads; a value already set is kept.
    False when one of those libraries is already loaded, and it is too late."""
    if any(name in sys.modules for name in LOADED_TOO_LATE):
        return False
    for name, value in SETTINGS.items():
        os.environ.setdefault(name, value)
    warnings.filterwarnings("ignore", message=r"(?s).*cannot disable CPU feature",
                            category=RuntimeWarning)
    return True
