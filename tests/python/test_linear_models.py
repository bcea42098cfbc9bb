"""The three linear classifiers against the scikit-learn models they apply.

Models are fitted here with scikit-learn on TF-IDF rows of 300 corpus mails,
stored as MessagePack records with the `msgpack` library, and scored by the
C++ code through the models_linear driver. Every pair must equal the first
two columns of scikit-learn's probabilities (for LinearSVC: the logistic
function of its decision value, or the softmax of the per-class values).
"""
import struct
import warnings

import msgpack
import numpy as np
import pytest
import scipy.sparse
import scipy.special
from sklearn.exceptions import ConvergenceWarning
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import MultinomialNB
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVC

from conftest import corpus_files

DRIVER = "models_linear_driver"
TOLERANCE = 1e-12


@pytest.fixture(scope="module")
def mails(corpus_texts):
    """Sorted-index TF-IDF rows of 150 ham and 150 spam mails, with labels.

    The three-class labels split the spam in two halves, so that every model
    kind also gets a record with three weight rows."""
    ham_count = len(corpus_files("ham"))
    texts = corpus_texts[:150] + corpus_texts[ham_count:ham_count + 150]
    matrix = TfidfVectorizer(max_features=2000).fit_transform(texts).astype(np.float64)
    matrix = scipy.sparse.csr_matrix(matrix)
    matrix.sort_indices()
    two = np.array(["clean"] * 150 + ["spam"] * 150)
    three = np.array(["clean"] * 150 + ["spam", "other"] * 75)
    return matrix, {2: two, 3: three}


def write_matrix(path, matrix):
    header = struct.pack("<3Q", matrix.shape[0], matrix.shape[1], matrix.nnz)
    path.write_bytes(header + matrix.indptr.astype("<u8").tobytes()
                     + matrix.indices.astype("<u8").tobytes()
                     + matrix.data.astype("<f8").tobytes())


def run(driver, tmp_path, kind, record, matrix, check=True):
    model_path = tmp_path / "model.msgpack"
    matrix_path = tmp_path / "matrix.bin"
    model_path.write_bytes(msgpack.packb(record, use_bin_type=True))
    write_matrix(matrix_path, matrix)
    return driver(DRIVER, kind, model_path, matrix_path, check=check)


def score(driver, tmp_path, kind, record, matrix):
    out = run(driver, tmp_path, kind, record, matrix).stdout
    return np.frombuffer(out, dtype="<f8").reshape(-1, 2)


def linear_record(model, classes):
    return {"coef": model.coef_.tolist(), "intercept": np.atleast_1d(model.intercept_).tolist(),
            "classes": [str(c) for c in classes]}


def naive_bayes(matrix, labels):
    model = MultinomialNB().fit(matrix, labels)
    record = {"feature_log_prob": model.feature_log_prob_.tolist(),
              "class_log_prior": model.class_log_prior_.tolist(),
              "classes": [str(c) for c in model.classes_]}
    return "naive_bayes", record, matrix, model.predict_proba(matrix)


def logistic_sparse(matrix, labels):
    model = LogisticRegression(C=10.0, max_iter=2000).fit(matrix, labels)
    record = linear_record(model, model.classes_)
    return "logistic_regression", record, matrix, model.predict_proba(matrix)


def logistic_standardised(matrix, labels):
    """A StandardScaler folded into the record: the driver gets raw rows."""
    dense = matrix.toarray()
    scaler = StandardScaler().fit(dense)
    model = LogisticRegression(C=0.001, max_iter=2000).fit(scaler.transform(dense), labels)
    record = linear_record(model, model.classes_)
    record["scaler_mean"] = scaler.mean_.tolist()
    record["scaler_scale"] = scaler.scale_.tolist()
    return "logistic_regression", record, matrix, model.predict_proba(scaler.transform(dense))


def linear_svm(matrix, labels):
    model = LinearSVC(C=0.1).fit(matrix, labels)
    decision = model.decision_function(matrix)
    if decision.ndim == 1:
        spam = scipy.special.expit(decision)
        expected = np.column_stack([1.0 - spam, spam])
    else:
        expected = scipy.special.softmax(decision, axis=1)
    return "linear_svm", linear_record(model, model.classes_), matrix, expected


@pytest.mark.parametrize("class_count", [2, 3])
@pytest.mark.parametrize("fit", [naive_bayes, logistic_sparse, logistic_standardised, linear_svm])
def test_pairs_equal_scikit_learn(driver, tmp_path, mails, fit, class_count):
    matrix, labels = mails
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        kind, record, rows, expected = fit(matrix, labels[class_count])
    # The comparison only means something if the probabilities are not all
    # saturated at 0 or 1.
    assert np.mean((expected[:, 1] > 1e-6) & (expected[:, 1] < 1 - 1e-6)) > 0.2

    pairs = score(driver, tmp_path, kind, record, rows)

    np.testing.assert_allclose(pairs, expected[:, :2], rtol=0, atol=TOLERANCE)
    if class_count == 3:
        np.testing.assert_allclose(pairs.sum(axis=1), 1.0 - expected[:, 2], rtol=0,
                                   atol=TOLERANCE)


def test_fault_reaches_the_caller_as_text(driver, tmp_path, mails):
    """A record narrower than the matrix faults in the sparse form and
    scores in the dense form, through the whole decode-and-score path."""
    matrix, labels = mails
    model = LogisticRegression(max_iter=2000).fit(matrix[:, :1000], labels[2])
    record = linear_record(model, model.classes_)
    result = run(driver, tmp_path, "logistic_regression", record, matrix, check=False)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode().startswith("LogisticRegressionModel: column ")
    assert result.stderr.decode().endswith(" is beyond coef row 0 (1000 entries)\n")

    record["scaler_mean"] = [0.0] * matrix.shape[1]
    pairs = score(driver, tmp_path, "logistic_regression", record, matrix)
    np.testing.assert_allclose(pairs, model.predict_proba(matrix[:, :1000]), rtol=0,
                               atol=TOLERANCE)

