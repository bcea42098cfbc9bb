"""The stacked prediction in plain Python, stage by stage: the yardstick for the module.

The fitted objects come from `tarvo train --keep-fitted` (the scikit-learn and XGBoost models,
the vectorizer fits, the scalers); the stages are the ones the module runs: `str.lower`, the 29
features computed with the `regex`-based reference of the feature tests, one scikit-learn
TfidfVectorizer per slot fed by the tarvo_tools tokenizer, the per-slot scalers, the four
models and the meta-classifier. The models are applied through tarvo_tools.training, the very
code whose probabilities the meta-classifier was trained on.
"""
import functools
import pathlib
import pickle
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(REPO / "tests" / "python"))

STAGES = ("lowercase", "features", "vectorizer1", "vectorizer2", "vectorizer3", "vectorizer4",
          "scale", "model1", "model2", "model3", "model4", "meta")


def load_fitted(path):
    with open(path, "rb") as stream:
        return pickle.load(stream)


def sklearn_vectorizer(fit):
    """A TfidfVectorizer that applies a tarvo_tools fit: same vocabulary, idf, norm and
    tokens. With sublinear_tf (what training writes) its weights are the module's 1 + ln k;
    with raw counts they differ from the module's k / N by a row factor that the norm removes."""
    from sklearn.feature_extraction.text import TfidfVectorizer
    from tarvo_tools import tokens
    vectorizer = TfidfVectorizer(
        tokenizer=functools.partial(tokens.tokenize, mode=fit.mode), lowercase=False,
        token_pattern=None, vocabulary=fit.vocabulary, sublinear_tf=fit.sublinear_tf,
        norm=fit.norm if fit.norm in ("l1", "l2") else None)
    vectorizer.idf_ = fit.idf
    return vectorizer


class ReferencePipeline:
    def __init__(self, fitted, all_threads=False):
        from test_features_differential import reference_features
        self.reference_features = reference_features
        self.fitted = fitted
        self.vectorizers = [sklearn_vectorizer(fit) for fit in fitted.vectorizers]
        if all_threads:
            import os
            threads = len(os.sched_getaffinity(0))
            fitted.models[3].set_params(n_jobs=threads)
            fitted.models[3].get_booster().set_param({"nthread": threads})

    def predict(self, texts, seconds=None):
        """(base pairs (n, 4, 2), meta pairs (n, 2)); adds each stage's time to `seconds`."""
        import numpy as np
        from tarvo_tools import scaling, training
        seconds = {} if seconds is None else seconds
        clock = [time.perf_counter()]

        def lap(stage):
            now = time.perf_counter()
            seconds[stage] = seconds.get(stage, 0.0) + now - clock[0]
            clock[0] = now

        fitted = self.fitted
        lowered = [text.lower() for text in texts]
        lap("lowercase")
        features = np.array([self.reference_features(text) for text in texts], dtype=np.float64)
        lap("features")
        tfidf = []
        for slot, vectorizer in enumerate(self.vectorizers):
            tfidf.append(vectorizer.transform(lowered))
            lap(f"vectorizer{slot + 1}")
        scaled = [scaling.apply_scaler(scaler, features) for scaler in fitted.scalers]
        lap("scale")
        base = np.zeros((len(texts), 4, 2))
        for slot in range(4):
            matrix = training.model_matrix(slot, tfidf[slot], scaled[slot])
            base[:, slot] = training.probability_pairs(
                slot, fitted.models[slot], matrix,
                getattr(fitted, "calibrations", [training.UNCALIBRATED] * 4)[slot])
            lap(f"model{slot + 1}")
        meta = training.meta_pairs(fitted.meta_scaler, fitted.meta_model,
                                   training.meta_rows(base, features))
        lap("meta")
        return base, meta
