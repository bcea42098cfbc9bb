"""Training the stacked ensemble that the module applies.

Slot k pairs a vectorizer with a classifier: 1 word unigrams + multinomial naive Bayes, 2 word
bigrams + logistic regression, 3 character trigrams + linear SVM, 4 unigrams and bigrams +
boosted trees. Each classifier reads its TF-IDF columns followed by the 29 custom features,
scaled by the slot's scaler. The meta-classifier, a logistic regression, reads the eight base
probabilities and the unscaled features, standardised by its own scaler.

The meta-classifier must learn from base probabilities that look like those of unseen mail, so
it is fitted on out-of-fold predictions: for every fold the whole slot (vocabulary, idf,
scaler, classifier) is fitted on the other folds and predicts the held-out one. The same folds
give the cross-validated metrics. Every probability here is computed the way the module computes
it (a sigmoid of the SVM decision value and of the tree margin), so the meta-classifier sees the
values it will see at prediction time.

Runs are reproducible: folds, subsampling and solvers take the seed, XGBoost runs on one thread,
BLAS is held to one thread, and vocabularies are chosen with a fixed tie-break.
"""
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

from . import metrics, model_files, scaling, tfidf, tokens, tree_export
from .train_options import TrainOptions

SLOT_NAMES = ("naive_bayes", "logistic_regression", "linear_svm", "boosted_trees")
SLOT_SCALERS = ("minmax", "standard", "standard", "none")
FEATURE_COUNT = 29


@dataclass
class FittedEnsemble:
    """The fitted Python objects behind a model directory (kept with --keep-fitted)."""
    options: TrainOptions
    vectorizers: list = field(default_factory=list)
    scalers: list = field(default_factory=list)
    models: list = field(default_factory=list)
    meta_scaler: scaling.FeatureScaler = None
    meta_model: object = None


def sigmoid_pairs(scores):
    """(1 - p, p) with p = 1 / (exp(-z) + 1), the module's logistic rule."""
    with np.errstate(over="ignore"):
        spam = 1.0 / (np.exp(-np.asarray(scores, dtype=np.float64)) + 1.0)
    return np.column_stack([1.0 - spam, spam])


def make_classifier(slot, options):
    from sklearn.linear_model import LogisticRegression
    from sklearn.naive_bayes import MultinomialNB
    from sklearn.svm import LinearSVC
    if slot == 0:
        return MultinomialNB(alpha=options.nb_alpha)
    if slot == 1:
        return LogisticRegression(C=options.lr_c, class_weight="balanced", solver="liblinear",
                                  max_iter=5000, random_state=options.seed)
    if slot == 2:
        # The primal solver converges in a few dozen Newton steps where the dual one needs
        # thousands of passes over these dense trigram rows.
        return LinearSVC(C=options.svm_c, class_weight="balanced", dual=False, max_iter=1000,
                         random_state=options.seed)
    import xgboost
    return xgboost.XGBClassifier(
        n_estimators=options.trees, max_depth=options.tree_depth,
        learning_rate=options.learning_rate, subsample=options.subsample,
        colsample_bytree=options.colsample, tree_method="hist", n_jobs=1,
        random_state=options.seed, objective="binary:logistic")


def model_matrix(slot, tfidf_rows, scaled_features):
    """TF-IDF columns then the scaled features; the tree slot leaves zeros out, since the module
    walks a 0.0 value down the branch XGBoost keeps for absent entries."""
    matrix = sp.hstack([tfidf_rows, sp.csr_matrix(scaled_features)], format="csr")
    if slot == 3:
        matrix.eliminate_zeros()
    return matrix


def probability_pairs(slot, model, matrix):
    """(clean, spam) of each row as the module computes it from the stored model."""
    if slot == 0 or slot == 1:
        return model.predict_proba(matrix)
    if slot == 2:
        return sigmoid_pairs(model.decision_function(matrix))
    return sigmoid_pairs(model.get_booster().inplace_predict(matrix, predict_type="margin"))


def meta_rows(base_pairs, features):
    """Eight base probabilities (clean, spam of slots 1 to 4), then the 29 features."""
    return np.column_stack([base_pairs.reshape(len(features), 8), features])


def fit_meta(rows, labels, options):
    from sklearn.linear_model import LogisticRegression
    scaler = scaling.fit_scaler("standard", rows)
    # Balanced class weights keep the meta-classifier from building this corpus's spam share
    # into its intercept; later mail may have another.
    model = LogisticRegression(C=options.meta_c, class_weight="balanced", max_iter=5000)
    model.fit(scaling.apply_scaler(scaler, rows), labels)
    return scaler, model


def meta_pairs(scaler, model, rows):
    return model.predict_proba(scaling.apply_scaler(scaler, rows))


def fit_slot(slot, counts, rows, labels, features, options):
    """Fit vectorizer, scaler and classifier of one slot on some corpus rows."""
    fit, columns = tfidf.fit_on_rows(counts, rows, tokens.MODES[slot], options.min_df,
                                     options.max_df, options.max_features[slot])
    scaler = scaling.fit_scaler(SLOT_SCALERS[slot], features[rows])
    matrix = model_matrix(slot, tfidf.transform_counts(counts, rows, columns, fit),
                          scaling.apply_scaler(scaler, features[rows]))
    model = make_classifier(slot, options)
    model.fit(matrix, labels[rows])
    return fit, columns, scaler, model


def slot_pairs_on_rows(slot, counts, rows, fitted_slot, features):
    fit, columns, scaler, model = fitted_slot
    matrix = model_matrix(slot, tfidf.transform_counts(counts, rows, columns, fit),
                          scaling.apply_scaler(scaler, features[rows]))
    return probability_pairs(slot, model, matrix)


def fold_splits(labels, options):
    from sklearn.model_selection import StratifiedKFold
    splitter = StratifiedKFold(n_splits=options.folds, shuffle=True, random_state=options.seed)
    return list(splitter.split(np.zeros(len(labels)), labels))


def train(texts, labels, features, options, progress, sets=None):
    """Fit everything; returns (FittedEnsemble, cross-validation report)."""
    from threadpoolctl import threadpool_limits
    labels = np.asarray(labels, dtype=np.int64)
    features = np.asarray(features, dtype=np.float64)
    with threadpool_limits(limits=1):
        progress.start("tokenizing")
        lowered = [tokens.lowercase(text) for text in texts]
        counts = []
        for slot, mode in enumerate(tokens.MODES):
            counts.append(tfidf.count_terms(lowered, mode, options.min_df))
            progress.update(slot + 1, 4)
        del lowered
        progress.finish(", ".join(f"{len(c.terms)} terms" for c in counts))

        splits = fold_splits(labels, options)
        out_of_fold = np.zeros((len(labels), 4, 2))
        progress.start(f"{options.folds}-fold out-of-fold predictions")
        for number, (train_rows, held_out) in enumerate(splits):
            for slot in range(4):
                fitted_slot = fit_slot(slot, counts[slot], train_rows, labels, features, options)
                out_of_fold[held_out, slot] = slot_pairs_on_rows(slot, counts[slot], held_out,
                                                                 fitted_slot, features)
                progress.update(number * 4 + slot + 1, options.folds * 4)
        progress.finish()

        progress.start("final models")
        fitted = FittedEnsemble(options)
        everything = np.arange(len(labels))
        for slot in range(4):
            fit, _, scaler, model = fit_slot(slot, counts[slot], everything, labels, features,
                                             options)
            fitted.vectorizers.append(fit)
            fitted.scalers.append(scaler)
            fitted.models.append(model)
            progress.update(slot + 1, 4)
        rows = meta_rows(out_of_fold, features)
        fitted.meta_scaler, fitted.meta_model = fit_meta(rows, labels, options)
        progress.finish()

        report = cross_validation_report(out_of_fold, rows, labels, splits, options, sets)
    return fitted, report


def cross_validation_report(out_of_fold, rows, labels, splits, options, sets):
    """Metrics of every base model's out-of-fold predictions, and of the meta-classifier
    fitted fold by fold on the out-of-fold rows of the other folds."""
    meta_spam = np.zeros(len(labels))
    for train_rows, held_out in splits:
        scaler, model = fit_meta(rows[train_rows], labels[train_rows], options)
        meta_spam[held_out] = meta_pairs(scaler, model, rows[held_out])[:, 1]
    label_list = labels.tolist()
    report = {"folds": options.folds, "threshold": 0.5,
              "meta": metrics.summary(label_list, meta_spam.tolist())}
    if sets is not None:
        report["meta_by_set"] = metrics.by_set(label_list, meta_spam.tolist(), list(sets))
    report["base_models"] = {
        name: metrics.summary(label_list, out_of_fold[:, slot, 1].tolist())
        for slot, name in enumerate(SLOT_NAMES)}
    return metrics.rounded(report)


def stack_predict(fitted, texts, features):
    """What the module computes for some texts, from the fitted objects: base pairs (n, 4, 2)
    and meta pairs (n, 2)."""
    features = np.asarray(features, dtype=np.float64).reshape(len(texts), FEATURE_COUNT)
    lowered = [tokens.lowercase(text) for text in texts]
    base = np.zeros((len(texts), 4, 2))
    for slot in range(4):
        matrix = model_matrix(slot, tfidf.transform(fitted.vectorizers[slot], lowered),
                              scaling.apply_scaler(fitted.scalers[slot], features))
        base[:, slot] = probability_pairs(slot, fitted.models[slot], matrix)
    return base, meta_pairs(fitted.meta_scaler, fitted.meta_model, meta_rows(base, features))


def model_records(fitted):
    """File name -> record for the nine files of the model directory."""
    records = {}
    for slot in range(4):
        records[model_files.TFIDF_FILES[slot]] = model_files.tfidf_record(
            fitted.vectorizers[slot], fitted.scalers[slot])
    nb, lr, svm, trees = fitted.models
    documents, base_score = tree_export.booster_model(trees.get_booster())
    records[model_files.MODEL_FILES[0]] = model_files.naive_bayes_record(nb)
    records[model_files.MODEL_FILES[1]] = model_files.logistic_record(lr)
    records[model_files.MODEL_FILES[2]] = model_files.linear_record(svm)
    records[model_files.MODEL_FILES[3]] = model_files.xgboost_record(
        documents, fitted.options.trees, fitted.options.learning_rate, base_score)
    records[model_files.META_FILE] = model_files.logistic_record(fitted.meta_model,
                                                                 fitted.meta_scaler)
    return records
