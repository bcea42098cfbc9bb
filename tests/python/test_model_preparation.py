"""A model directory's recorded preparation is the one every path applies, and --raw keeps the
bytes-as-UTF-8 text of models trained that way."""
import hashlib
import json
import pathlib
import shutil
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
from tarvo_tools import Classifier, models, native, preparation  # noqa: E402

pytest.importorskip("tarvo")
from model_dirs import variant, write_model_dir  # noqa: E402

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
    ("[" * 100_000 + "]" * 100_000, "maximum recursion depth exceeded"),  # was a traceback
])
def test_unusable_manifest_is_refused(tmp_path, content, message):
    directory = write_model_dir(tmp_path)
    (tmp_path / models.MANIFEST_FILE).write_text(content)
    with pytest.raises(native.NativeError, match=message):
        models.load_model(directory)


def record_files(directory):
    """A manifest recording the files' digests, as `tarvo train` writes it last."""
    files = {name: {"sha256": hashlib.sha256((directory / name).read_bytes()).hexdigest()}
             for name in models.ALL_FILES}
    (directory / models.MANIFEST_FILE).write_text(json.dumps(
        {"preparation": preparation.MIME, "files": files}))


@pytest.mark.parametrize("replaced", [
    [],
    ["model2.msgpack"],                                   # one file of another model
    models.ALL_FILES[:3],                                 # a retraining stopped part way
])
def test_files_the_manifest_does_not_record_are_refused(tmp_path, replaced):
    directory = tmp_path / "model"
    write_model_dir(directory)
    record_files(directory)
    # another model of the same shapes: the module alone would load the mixture
    other = write_model_dir(tmp_path / "other", variant(
        model2={"intercept": [0.5]}, model1={"class_log_prior": [-0.5, -0.9]},
        tfidf={0: {"idf": [1.5, 1.25, 1.125]}, 2: {"sublinear_tf": False}}))
    for name in replaced:
        shutil.copyfile(pathlib.Path(other) / name, directory / name)
    import tarvo
    tarvo.NativeEnsemble.load(str(directory))
    if not replaced:
        assert models.load_model(directory).preparation == preparation.MIME
        return
    with pytest.raises(native.ModelError, match=f"{replaced[0]} is not the file manifest.json "
                                                "records"):
        models.load_model(directory)


def test_raw_classifier_equals_the_module_on_utf8_replacement(tmp_path):
    directory = write_model_dir(tmp_path)
    classifier = Classifier(directory)
    text = MESSAGE.decode("utf-8", "replace")
    import tarvo
    _, spam = tarvo.NativeEnsemble.load(str(directory)).predict_proba_batch([text, ""])[0]
    for form in (MESSAGE, bytearray(MESSAGE), memoryview(MESSAGE)):
        assert classifier.classify(form).spam_probability == spam
