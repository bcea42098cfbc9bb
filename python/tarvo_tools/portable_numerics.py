"""The same numbers from training on every x86-64 processor.

On a processor with AVX-512 numpy computes logarithms, exponentials and powers with loops of its
own, whose results differ from the C library's for some inputs (23 of the 9,608 idf values of a
corpus that size); on every other processor it calls the C library, as the module does.
Training takes such values directly (idf, the logistic step) and through scikit-learn (naive
Bayes log-probabilities, probabilities), and the solvers carry a last bit into every weight:
retrained on a machine with AVX-512, six of the nine files of the default model (trained
without it) differed. numpy chooses its loops once, when it is imported, by
NPY_DISABLE_CPU_FEATURES.

(The number of processors still matters: a thread pool loaded after training has held the
libraries already loaded to one thread splits its sums among them; by all signs SciPy's BLAS,
which scikit-learn loads later, though it was not pinned down which. Setting
OPENBLAS_NUM_THREADS and OMP_NUM_THREADS to 1 here takes that away too, but gives other bytes
than the default model's, which was trained on two processors; it belongs with the next
retraining of that model.)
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
VARIABLE = "NPY_DISABLE_CPU_FEATURES"


def use_portable_numerics() -> bool:
    """Have numpy leave its AVX-512 loops out, before it is imported; a value of the variable
    already set is kept. False when numpy is already imported, and it is too late."""
    if "numpy" in sys.modules:
        return False
    os.environ.setdefault(VARIABLE, AVX512_TARGETS)
    warnings.filterwarnings("ignore", message=r"(?s).*cannot disable CPU feature",
                            category=RuntimeWarning)
    return True
