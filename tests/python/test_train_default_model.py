"""The default model shipped in the package: intact, loadable, small, and reproduced byte for byte
by `tarvo train` with the default options and seed from the sources its manifest names (slow:
run with TARVO_SLOW=1)."""
import hashlib
import json
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import model_files, native  # noqa: E402

from conftest import CORPORA, CORPUS  # noqa: E402

DEFAULT = pathlib.Path(native.DEFAULT_MODEL_DIR)
pytestmark = pytest.mark.skipif(not (DEFAULT / model_files.META_FILE).exists(),
                                reason="no default model in the package")


def test_default_model_is_intact_and_loads():
    manifest = json.loads((DEFAULT / model_files.MANIFEST_FILE).read_text())
    total = 0
    for name in model_files.ALL_FILES:
        content = (DEFAULT / name).read_bytes()
        assert hashlib.sha256(content).hexdigest() == manifest["files"][name]["sha256"], name
        total += len(content)
    assert total <= 10 * 1024 * 1024
    tarvo = pytest.importorskip("tarvo")
    ensemble = tarvo.NativeEnsemble.load(str(DEFAULT))
    assert ensemble.predict_batch(["", "hello"])[0][0] in ("clean", "spam")


def source_path(name):
    """The 2002 corpus is `corpus`; every other source is a folder of the corpora."""
    return CORPUS if name == "corpus" else CORPORA / name


@pytest.mark.skipif(os.environ.get("TARVO_SLOW") != "1",
                    reason="retrains the default model (tens of minutes); set TARVO_SLOW=1")
def test_retraining_reproduces_the_default_model(tmp_path):
    tarvo = pytest.importorskip("tarvo")
    manifest = json.loads((DEFAULT / model_files.MANIFEST_FILE).read_text())
    trained = [source_path(name) for name in manifest["corpus"]["sources"]]
    held = [source_path(name) for name in manifest.get("held_out", {}).get("corpus", {})
            .get("sources", {})]
    missing = [str(path) for path in trained + held if not path.is_dir()]
    if missing:
        pytest.skip(f"sources not found: {', '.join(missing)} (set TARVO_CORPUS, TARVO_CORPORA)")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(REPO / "python"), str(pathlib.Path(tarvo.__file__).parent),
         env.get("PYTHONPATH", "")])
    held_options = [option for path in held for option in ("--held-out", str(path))]
    # The label corrections the manifest records are all it takes to train on the same labels.
    relabelled = {**manifest["corpus"].get("relabelled", {}),
                  **manifest.get("held_out", {}).get("corpus", {}).get("relabelled", {})}
    fixes = tmp_path / "label-corrections.tsv"
    fixes.write_text("".join(f"{name}\t{label}\n" for name, label in relabelled.items()))
    out = tmp_path / "model"
    # On two processors, as the default model was trained: the BLAS that scikit-learn loads
    # splits its sums among the processors (the training guide, "Reproducibility").
    processors = sorted(os.sched_getaffinity(0))[:2]
    result = subprocess.run([sys.executable, "-m", "tarvo_tools", "train",
                             *map(str, trained), str(out), *held_options, "--relabel",
                             str(fixes), "--quiet"], capture_output=True, env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, processors))
    assert result.returncode == 0, result.stderr.decode()
    for name in model_files.ALL_FILES:
        assert (out / name).read_bytes() == (DEFAULT / name).read_bytes(), name
    # What the model was fitted on and how it was validated, as the shipped manifest says.
    rebuilt = json.loads((out / model_files.MANIFEST_FILE).read_text())
    for key in ("corpus", "preparation", "options", "calibrations", "cross_validation",
                "held_out"):
        assert rebuilt.get(key) == manifest.get(key), key
