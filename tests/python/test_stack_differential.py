"""The module's stacked prediction against the same stack written out plainly in Python.

The module fuses and reorders its work for speed: text by text on the pool, one word scan for
three vectorizers, keyword automata and hand-written scanners, open-addressing vocabularies with
batched lookups, dense tallies, trees compiled to index arrays, precomputed standardisation. The
reference is model_dirs.reference_stack, which does each step the obvious way, one text at a
time, from the model files as msgpack decodes them (`str.lower`, a dict of counts, sums in the
documented order, a recursive tree walk that looks children up by id), here fed the `regex`-based
features of the feature tests and the module's Unicode word class. Every corpus mail must get
bit-identical probabilities from both.
"""
import pathlib

import msgpack
import pytest
import regex

import model_dirs
import tarvo
from test_features_differential import reference_features

DEFAULT_MODEL = pathlib.Path(__file__).resolve().parents[2] / "python" / "tarvo_tools" / \
    "default_model"


@pytest.fixture(scope="module")
def models():
    def read(name):
        return msgpack.unpackb((DEFAULT_MODEL / f"{name}.msgpack").read_bytes(),
                               strict_map_key=False)
    return {"tfidf": [read(f"model{k}_tfidf") for k in range(1, 5)],
            **{f"model{k}": read(f"model{k}") for k in range(1, 5)},
            "meta": read("meta_classifier")}


def test_stack_equals_the_plain_stack_on_every_corpus_mail(models, corpus_texts, monkeypatch):
    monkeypatch.setattr(model_dirs, "_WORD", regex.compile(r"\b\w{2,}\b"))
    ensemble = tarvo.NativeEnsemble.load(str(DEFAULT_MODEL))
    with_base = ensemble.predict_with_base_models(corpus_texts)
    meta_pairs = ensemble.predict_proba_batch(corpus_texts)
    expected = model_dirs.reference_stack(models, corpus_texts, reference_features)
    mismatches = []
    for i, (base, meta) in enumerate(expected):
        expected_base = [("spam" if s > 0.5 else "clean", s) for _, s in base]
        got_base, _ = with_base[i]
        if list(map(tuple, got_base)) != expected_base or tuple(meta_pairs[i]) != meta:
            mismatches.append((i, got_base, expected_base, meta_pairs[i], meta))
    assert mismatches == [], (f"{len(mismatches)} of {len(corpus_texts)} mails differ; "
                              f"first: {mismatches[0]}")
