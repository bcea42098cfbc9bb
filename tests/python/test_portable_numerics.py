"""Training's logarithms and exponentials are the C library's on every processor, so that a
model is rebuilt byte for byte on a machine of another kind (on one with AVX-512, numpy's own
loops differ from it in the last bit for some inputs)."""
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from conftest import child_env  # noqa: E402
from tarvo_tools import portable_numerics  # noqa: E402

# numpy's logarithms and exponentials of the values training takes them of (idf ratios of a
# corpus of 9,608 messages, term counts, log-odds), against math's, which are the C library's.
COMPARISON = """
import math, numpy as np
ratios = np.array([(1.0 + 9608) / (1.0 + df) for df in range(1, 9609)])
counts = np.arange(1.0, 5000.0)
scores = np.linspace(-40.0, 40.0, 20011)
differ = [int(np.count_nonzero(np.log(x) != np.array([math.log(v) for v in x])))
          for x in (ratios, counts)]
differ.append(int(np.count_nonzero(np.exp(-scores) != np.array([math.exp(-v) for v in scores]))))
print(differ)
"""

START = {
    # the command's own start: `tarvo train` of a corpus that is not there fails before numpy
    "tarvo train": "from tarvo_tools import cli\ncli.main(['train', 'no-such-corpus', 'model'])\n",
    "use_portable_numerics": "from tarvo_tools import portable_numerics\n"
                             "assert portable_numerics.use_portable_numerics()\n",
}


@pytest.mark.parametrize("start", sorted(START))
def test_training_computes_as_the_c_library_does(start):
    env = child_env()
    env.pop(portable_numerics.VARIABLE, None)
    done = subprocess.run([sys.executable, "-c", START[start] + COMPARISON], env=env,
                          capture_output=True, text=True, check=True)
    assert done.stdout.splitlines()[-1] == "[0, 0, 0]"


def test_too_late_once_numpy_is_imported():
    code = ("import numpy\nfrom tarvo_tools import portable_numerics\n"
            "print(portable_numerics.use_portable_numerics())\n")
    done = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True,
                          text=True, check=True)
    assert done.stdout.strip() == "False"
