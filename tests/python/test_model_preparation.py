"""A model directory's recorded preparation is the one every path applies, and --raw keeps the
bytes-as-UTF-8 text of models trained that way."""
import json
import pathlib
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, models, native, preparation  # noqa: E402

pytest.importorskip("tarvo")
from model_dirs import write_model_dir  # noqa: E402

MESSAGE = b"Subject: caf\xe9 money\n\nfree money now \xff now\n"


@pytest.mark.parametrize("manifest, raw, expected", [
    (None, False, preparation.RAW),                     # no manifest: trained before preparation
    ({"classes": ["clean", "spam"]}, False, preparation.RAW),
    ({"preparation": preparation.MIME}, False, preparation.MIME),
    ({"preparation": preparation.MIME_1}, False, preparation.MIME_1),  # trained before mime-2
    ({"preparation": preparation.MIME}, True, preparation.RAW),
])
def test_recorded_preparation_is_applied(tmp_path, manifest, raw, expected):
    directory = write_model_dir(tmp_path)
    if manifest is not None:
        (tmp_path / models.MANIFEST_FILE).write_text(json.dumps(manifest))
    assert models.load_model(directory, raw=raw).preparation == expected


@pytest.mark.parametrize("content, message", [
    ('{"preparation": "mime-99"}', "unknown message preparation 'mime-99'"),
    ("{not json", "cannot read"),
    ("[1, 2]", "not a JSON object"),
])
def test_unusable_manifest_is_refused(tmp_path, content, message):
    directory = write_model_dir(tmp_path)
    (tmp_path / models.MANIFEST_FILE).write_text(content)
    with pytest.raises(native.NativeError, match=message):
        models.load_model(directory)


def test_raw_classifier_equals_the_module_on_utf8_replacement(tmp_path):
    directory = write_model_dir(tmp_path)
    classifier = Classifier(directory)
    text = MESSAGE.decode("utf-8", "replace")
    import tarvo
    _, spam = tarvo.NativeEnsemble.load(str(directory)).predict_proba_batch([text, ""])[0]
    for form in (MESSAGE, bytearray(MESSAGE), memoryview(MESSAGE)):
        assert classifier.classify(form).spam_probability == spam
