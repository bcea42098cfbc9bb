"""Training the stacked ensemble that the module applies.

Slot k pairs a vectorizer with a classifier: 1 word unigrams + multinomial naive Bayes, 2 word
bigrams + logistic regression, 3 character trigrams + linear SVM, 4 unigrams and bigrams +
boosted trees. Each classifier reads its TF-IDF columns followed by the 29 custom features,
scaled by the slot's scaler. The meta-classifier, a logistic regression, reads the eight base
probabilities and the unscaled features, standardised by its own scaler.

The meta-classifier must learn from base probabilities that look like those of the mail it will
meet, so it is fitted on held-out predictions: for every fold the whole slot (vocabulary, idf,
scaler, classifier) is fitted on the other folds and predicts the held-out one. With several
sources the folds are the sources: each source is predicted by slots fitted on the others, as
mail of an unseen collection will be. Random folds share every collection's marks (relays, list
headers, period) between fit and prediction, so every slot looks sure of itself there, and a
meta-classifier fitted on them trusts the slot that is surest in-corpus even where it fails on
other mail. Random folds serve when there is only one source, or when leaving a source out
would leave one class.

Each slot's probability may be recalibrated from the held-out predictions (a logistic fit of
slope and offset on its log-odds), which the files express by scaling the slot's weights (the
naive Bayes log probabilities, the linear weights, the tree leaves) and shifting its offset (the
class prior, the intercept, base_score). Every probability here is computed the way the module
computes it (a sigmoid of the SVM decision value and of the tree margin), so the
meta-classifier sees the values it will see at prediction time.

Runs are reproducible: folds, subsampling and solvers take the seed, XGBoost runs on one thread,
BLAS is held to one thread, and vocabularies are chosen with a fixed tie-break.
"""
from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

from . import model_files, scaling, tfidf, tokens, tree_export, written_text
from .corpus import CorpusError
from .native import FEATURE_NAMES
from .train_options import TrainOptions

SLOT_NAMES = ("naive_bayes", "logistic_regression", "linear_svm", "boosted_trees")
SLOT_SCALERS = ("minmax", "standard", "standard", "none")
FEATURE_COUNT = 29
META_WIDTH = 8 + FEATURE_COUNT
UNCALIBRATED = (1.0, 0.0)
HIST_CACHE_NODES = 8


class TrainingError(CorpusError):
    """The labelled data cannot be used as asked (message for the user, no traceback)."""


@dataclass
class FittedEnsemble:
    """The fitted Python objects behind a model directory (kept with --keep-fitted)."""
    options: TrainOptions
    vectorizers: list = field(default_factory=list)
    scalers: list = field(default_factory=list)
    models: list = field(default_factory=list)
    # (slope, offset) applied to each slot's log-odds before its logistic step.
    calibrations: list = field(default_factory=lambda: [UNCALIBRATED] * 4)
    meta_scaler: scaling.FeatureScaler = None
    meta_model: object = None


def sigmoid(scores):
    with np.errstate(over="ignore"):
        return 1.0 / (np.exp(-np.asarray(scores, dtype=np.float64)) + 1.0)


def sigmoid_pairs(scores):
    """(1 - p, p) with p = 1 / (exp(-z) + 1), the module's logistic rule."""
    spam = sigmoid(scores)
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
        random_state=options.seed, objective="binary:logistic",
        # By default XGBoost keeps the histograms of up to 65,536 nodes, 16 bytes per bin per
        # feature each (20 MB a node for 5,000 columns): a gigabyte at depth 6, whatever the
        # corpus size. A few suffice; the trees come out the same, as fast.
        max_cached_hist_node=HIST_CACHE_NODES)


def model_matrix(slot, tfidf_rows, scaled_features):
    """TF-IDF columns then the scaled features; the tree slot leaves zeros out, since the module
    walks a 0.0 value down the branch XGBoost keeps for absent entries."""
    matrix = sp.hstack([tfidf_rows, sp.csr_matrix(scaled_features)], format="csr")
    if slot == 3:
        matrix.eliminate_zeros()
    return matrix


def raw_scores(slot, model, matrix):
    """Log-odds of spam before the slot's logistic step: the naive Bayes joint log-likelihood
    difference, the decision value of the linear models, the margin of the trees."""
    if slot == 0:
        joint = model.predict_joint_log_proba(matrix)
        return joint[:, 1] - joint[:, 0]
    if slot == 1 or slot == 2:
        return model.decision_function(matrix)
    return model.get_booster().inplace_predict(matrix, predict_type="margin")


def calibrated(scores, calibration):
    slope, offset = calibration
    if (slope, offset) == UNCALIBRATED:
        return np.asarray(scores, dtype=np.float64)
    return slope * np.asarray(scores, dtype=np.float64) + offset


def probability_pairs(slot, model, matrix, calibration=UNCALIBRATED):
    """(clean, spam) of each row as the module computes it from the stored model."""
    if slot in (0, 1) and calibration == UNCALIBRATED:
        return model.predict_proba(matrix)
    return sigmoid_pairs(calibrated(raw_scores(slot, model, matrix), calibration))


def meta_rows(base_pairs, features):
    """Eight base probabilities (clean, spam of slots 1 to 4), then the 29 features."""
    return np.column_stack([base_pairs.reshape(len(features), 8), features])


def meta_columns(options):
    """Positions of the meta-feature row the meta-classifier may weigh; the others get weight 0.
    options.meta_ignores names slots (both their probabilities) and custom features."""
    ignored = set(options.meta_ignores)
    unknown = ignored - set(FEATURE_NAMES) - set(SLOT_NAMES)
    if unknown:
        raise TrainingError(f"unknown meta-classifier inputs: {', '.join(sorted(unknown))}")
    kept = [c for slot, name in enumerate(SLOT_NAMES) if name not in ignored
            for c in (2 * slot, 2 * slot + 1)]
    kept += [8 + j for j, name in enumerate(FEATURE_NAMES) if name not in ignored]
    if not kept:
        raise TrainingError("the meta-classifier is left no input to weigh")
    return np.array(kept)


NO_UNIT = ""  # the balance unit of a row that takes its class's mean weight (balance_units)


def balance_weights(labels, units, class_totals=None, power=1.0):
    """Sample weights that give each class a total (by default half the rows each) shared among
    the units (sources, or sets) that hold it, a unit of n rows of the class getting a share in
    proportion to n^(1 - power): equal shares at power 1, so that one large collection, or one
    that every slot misjudges, does not set a fit's offset alone; the rows as they come at 0.
    A row of unit NO_UNIT weighs what the class's rows weigh on average, whatever the units."""
    weights = np.zeros(len(labels))
    for label in (0, 1):
        in_class = labels == label
        if not np.any(in_class):
            continue
        total = len(labels) / 2.0 if class_totals is None else class_totals[label]
        mean = total / np.count_nonzero(in_class)
        alone = in_class & (units == NO_UNIT)
        weights[alone] = mean
        shared = in_class & ~alone
        if not np.any(shared):
            continue
        names, inverse, counts = np.unique(units[shared], return_inverse=True,
                                           return_counts=True)
        shares = counts ** (1.0 - power)
        left = total - mean * np.count_nonzero(alone)
        weights[shared] = (left * shares / shares.sum() / counts)[inverse]
    return weights


def balance_units(data, balance):
    """What shares a class's weight: each source, or each set ("source/set"). A relabelled
    message is a correction to its collection, not a collection of its class: the two spam
    messages found in a list archive of 1,500 would otherwise weigh as much as a spam
    collection of 800, so it is of no unit and weighs as an average message of its class."""
    units = data.parts() if balance == "sets" else data.sources
    if data.relabelled is not None:
        units = np.where(data.relabelled, NO_UNIT, units)
    return units


def top_weights(data, balance, rows):
    """Sample weights of the calibrations' and the meta-classifier's rows under `balance`
    (see balance_units), or None for the classes alone, which the fits weigh themselves."""
    if balance == "classes":
        return None
    return balance_weights(data.labels[rows], balance_units(data, balance)[rows])


def fit_meta(rows, labels, options, weights=None):
    """Standardise all 37 columns, fit on the allowed ones, store zero weights for the rest.
    weights: the rows' sample weights (top_weights); None weighs the classes alike."""
    from sklearn.linear_model import LogisticRegression
    scaler = scaling.fit_scaler("standard", rows)
    columns = meta_columns(options)
    # Balanced weights keep the meta-classifier from building the training spam share into its
    # intercept; later mail may have another.
    model = LogisticRegression(C=options.meta_c, max_iter=5000)
    if weights is None:
        model.set_params(class_weight="balanced")
    model.fit(scaling.apply_scaler(scaler, rows)[:, columns], labels, sample_weight=weights)
    if len(columns) < rows.shape[1]:
        full = np.zeros((1, rows.shape[1]))
        full[0, columns] = model.coef_[0]
        model.coef_ = full
        model.n_features_in_ = rows.shape[1]
    return scaler, model


def meta_pairs(scaler, model, rows):
    return model.predict_proba(scaling.apply_scaler(scaler, rows))


def slot_weights(labels, units, power):
    """Sample weights of a slot's rows: each class keeps its size, shared among its units as
    balance_weights shares it, so that a small set (a few hundred commercial messages that were
    wanted) is not drowned by a large one of the same class. Equal shares made the list ham
    of other sources a little worse when left out; the square root (power 0.5) did not."""
    return balance_weights(labels, units, (np.sum(labels == 0), np.sum(labels == 1)), power)


def fit_slot(slot, counts, rows, labels, features, options, sources=None, weight_units=None):
    """Fit vectorizer, scaler and classifier of one slot on some corpus rows. Without
    slot_features the classifier is fitted with the feature columns empty, so they get no
    weight (naive Bayes: the same log probability in both classes; trees: no split), and the
    module's scaled features, which it always appends, change nothing. weight_units: the unit
    of every corpus row when options.slot_balance asks for unit weights."""
    fit, columns = tfidf.fit_on_rows(counts, rows, tokens.MODES[slot], options.min_df,
                                     options.max_df, options.max_features[slot],
                                     min_sources=options.min_sources, sources=sources,
                                     content_share=options.content_share)
    scaler = scaling.fit_scaler(SLOT_SCALERS[slot], features[rows])
    scaled = scaling.apply_scaler(scaler, features[rows])
    if not options.slot_features:
        scaled = np.zeros_like(scaled)
    matrix = model_matrix(slot, tfidf.transform_counts(counts, rows, columns, fit), scaled)
    model = make_classifier(slot, options)
    weights = None
    if options.slot_balance != "none" and weight_units is not None:
        weights = slot_weights(labels[rows], weight_units[rows], options.slot_balance_power)
    try:
        model.fit(matrix, labels[rows], sample_weight=weights)
    except Exception as error:
        if failed_allocation(error):
            raise MemoryError(str(error)) from None
        raise
    if not options.slot_features and slot == 0:
        model.feature_log_prob_[1, len(columns):] = model.feature_log_prob_[0, len(columns):]
    return fit, columns, scaler, model


def failed_allocation(error):
    """Whether a library's error is an allocation that failed: XGBoost reports one as an
    XGBoostError ("bad_malloc: Failed to allocate N bytes", or std::bad_alloc), not as the
    MemoryError numpy and scikit-learn raise."""
    return type(error).__name__ == "XGBoostError" and \
        any(word in str(error) for word in ("bad_malloc", "bad_alloc"))


def slot_scores(slot, counts, rows, fitted_slot, features):
    """Log-odds of one fitted slot on some corpus rows."""
    fit, columns, scaler, model = fitted_slot
    matrix = model_matrix(slot, tfidf.transform_counts(counts, rows, columns, fit),
                          scaling.apply_scaler(scaler, features[rows]))
    return raw_scores(slot, model, matrix)


def fit_calibration(scores, labels, weights=None):
    """Slope and offset of a class-balanced logistic fit of the labels on one slot's log-odds,
    nearly unregularised: the probability the slot's score means on held-out mail. weights:
    the rows' sample weights (top_weights); None weighs the classes alike."""
    from sklearn.linear_model import LogisticRegression
    model = LogisticRegression(C=1e4, max_iter=5000)
    if weights is None:
        model.set_params(class_weight="balanced")
    model.fit(np.asarray(scores, dtype=np.float64).reshape(-1, 1), labels, sample_weight=weights)
    return float(model.coef_[0, 0]), float(model.intercept_[0])


@dataclass
class LabelledData:
    """Everything training reads, row by row; held_out rows are scored, never fitted on."""
    counts: list
    labels: np.ndarray
    features: np.ndarray
    sources: np.ndarray
    sets: np.ndarray
    held_out: np.ndarray
    # Rows whose label a correction changed (label_corrections); none when not given.
    relabelled: np.ndarray | None = None

    def parts(self):
        """The part ("source/set") of every row: the smallest unit ever left out."""
        return np.char.add(np.char.add(self.sources.astype(str), "/"), self.sets.astype(str))


def count_all(texts, options, progress):
    """Token counts of every text in the four modes; with content_share also which of the same
    columns occur in what the sender wrote (written_text)."""
    progress.start("tokenizing")
    lowered = [tokens.lowercase(text) for text in texts]
    content = None
    if options.content_share > 0:
        content = [tokens.lowercase(written_text.written_text(text)) for text in texts]
    counts = []
    for slot, mode in enumerate(tokens.MODES):
        counts.append(tfidf.count_terms(lowered, mode, options.min_df))
        if content is not None:
            counts[-1].content = tfidf.presence_in_columns(content, mode, counts[-1])
        progress.update(slot + 1, 4)
    progress.finish(", ".join(f"{len(c.terms)} terms" for c in counts))
    return counts


class SlotFits:
    """Scores of slots fitted without some rows, on those rows and the held-out ones. Fits are
    named by what they leave out, so the many designs of leave-one-out validation share them
    (leaving out a and then b fits the same rows as leaving out b and then a)."""

    def __init__(self, data, options, progress):
        self.data = data
        self.options = options
        self.progress = progress
        self.cache = {}
        self.done = 0
        self.planned = 0
        self.weight_units = balance_units(data, options.slot_balance)

    def scores(self, key, excluded):
        """(n, 4) log-odds with NaN on the rows the fit was trained on. key names what
        `excluded` leaves out (parts, and random folds), so equal keys mean equal fits."""
        if key not in self.cache:
            data = self.data
            left_out = excluded | data.held_out
            rows = np.flatnonzero(~left_out)
            predict = np.flatnonzero(left_out)
            check_both_classes(data.labels[rows], key)
            result = np.full((len(data.labels), 4), np.nan)
            for slot in range(4):
                fitted = fit_slot(slot, data.counts[slot], rows, data.labels, data.features,
                                  self.options, data.sources, self.weight_units)
                result[predict, slot] = slot_scores(slot, data.counts[slot], predict, fitted,
                                                    data.features)
            self.cache[key] = result
            self.done += 1
            self.progress.update(self.done, max(self.planned, self.done))
        return self.cache[key]


def check_both_classes(labels, what):
    for label, name in ((0, "ham"), (1, "spam")):
        if not np.any(labels == label):
            left = f"leaving out {', '.join(sorted(what))}" if what else "the training data"
            raise TrainingError(f"{left} leaves no {name} to train on")


def source_folds_possible(data, rows):
    sources = np.unique(data.sources[rows])
    if len(sources) < 2:
        return False
    for source in sources:
        remaining = data.labels[rows][data.sources[rows] != source]
        if len(np.unique(remaining)) < 2:
            return False
    return True


def fold_plan(data, rows, excluded_parts, options):
    """[(key, held, excluded)] of the folds whose held-out predictions the meta-classifier
    learns from, and the kind of folds ("sources" or "random"). held: the fold's rows;
    excluded: every row its fit leaves out (the fold and whatever is not in `rows`)."""
    parts = data.parts()
    outside = np.ones(len(data.labels), dtype=bool)
    outside[rows] = False
    if options.meta_folds == "sources" and source_folds_possible(data, rows):
        plan = []
        for source in sorted(np.unique(data.sources[rows])):
            held = ~outside & (data.sources == source)
            key = frozenset(excluded_parts | set(parts[held]))
            plan.append((key, held, outside | held))
        return plan, "sources"
    return random_folds(data, rows, excluded_parts, options), "random"


def random_folds(data, rows, excluded_parts, options):
    from sklearn.model_selection import StratifiedKFold
    labels = data.labels[rows]
    if min(np.sum(labels == 0), np.sum(labels == 1)) < options.folds:
        raise TrainingError(f"{options.folds}-fold training needs at least {options.folds} "
                            "messages of each class")
    outside = np.ones(len(data.labels), dtype=bool)
    outside[rows] = False
    splitter = StratifiedKFold(n_splits=options.folds, shuffle=True, random_state=options.seed)
    plan = []
    for number, (_, held_positions) in enumerate(splitter.split(np.zeros(len(rows)), labels)):
        held = np.zeros(len(data.labels), dtype=bool)
        held[rows[held_positions]] = True
        plan.append((frozenset(excluded_parts | {f"#fold{number}"}), held, outside | held))
    return plan


@dataclass
class Design:
    """What fitting the ensemble on some rows gives, short of the final slots themselves."""
    rows: np.ndarray
    fold_kind: str
    held_scores: np.ndarray  # (n, 4) held-out log-odds of every row of `rows`
    calibrations: list
    meta_scaler: object
    meta_model: object


def fit_design(fits, rows, excluded_parts):
    """Held-out predictions, calibrations and meta-classifier for training on `rows`."""
    data = fits.data
    plan, kind = fold_plan(data, rows, excluded_parts, fits.options)
    held_scores = np.full((len(data.labels), 4), np.nan)
    for key, held, excluded in plan:
        held_scores[held] = fits.scores(key, excluded)[held]
    return Design(rows, kind, held_scores, *fit_top(data, fits.options, held_scores, rows))


def fit_top(data, options, held_scores, rows):
    """(calibrations, meta scaler, meta model) from held-out log-odds of some rows."""
    labels = data.labels[rows]
    calibrations = [UNCALIBRATED] * 4
    if options.calibrate:
        weights = top_weights(data, options.calibration_balance, rows)
        calibrations = [fit_calibration(held_scores[rows, slot], labels, weights)
                        for slot in range(4)]
    meta_input = meta_inputs(held_scores[rows], calibrations, data.features[rows])
    return (calibrations,) + fit_meta(meta_input, labels, options,
                                      top_weights(data, options.meta_balance, rows))


def meta_inputs(scores, calibrations, features):
    pairs = np.zeros((len(scores), 4, 2))
    for slot in range(4):
        pairs[:, slot] = sigmoid_pairs(calibrated(scores[:, slot], calibrations[slot]))
    return meta_rows(pairs, features)


def design_spam(design, scores, features):
    """Meta spam probabilities of rows scored by slots of the design's training rows."""
    if len(scores) == 0:
        return np.zeros(0)
    rows = meta_inputs(scores, design.calibrations, features)
    return meta_pairs(design.meta_scaler, design.meta_model, rows)[:, 1]


def train(data, options, progress):
    """Fit everything on the rows that are not held out. Returns (FittedEnsemble, Design,
    SlotFits, final): final holds the four fitted slots as slot_scores takes them, for scoring
    corpus rows (the held-out ones) without tokenizing again."""
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1):
        rows = np.flatnonzero(~data.held_out)
        check_both_classes(data.labels[rows], frozenset())
        fits = SlotFits(data, options, progress)
        plan, _ = fold_plan(data, rows, frozenset(), options)
        fits.planned = len(plan)
        progress.start(f"held-out predictions of {len(plan)} folds")
        design = fit_design(fits, rows, frozenset())
        progress.finish(f"folds by {design.fold_kind}")

        progress.start("final models")
        fitted = FittedEnsemble(options, calibrations=design.calibrations,
                                meta_scaler=design.meta_scaler, meta_model=design.meta_model)
        final = []
        for slot in range(4):
            final.append(fit_slot(slot, data.counts[slot], rows, data.labels, data.features,
                                  options, data.sources, fits.weight_units))
            fit, _, scaler, model = final[-1]
            fitted.vectorizers.append(fit)
            fitted.scalers.append(scaler)
            fitted.models.append(model)
            progress.update(slot + 1, 4)
        progress.finish()
    return fitted, design, fits, final


def final_scores(final, data, rows):
    """Log-odds of the final slots on some corpus rows."""
    scores = np.zeros((len(rows), 4))
    for slot in range(4):
        scores[:, slot] = slot_scores(slot, data.counts[slot], rows, final[slot], data.features)
    return scores


def stack_predict(fitted, texts, features):
    """What the module computes for some texts, from the fitted objects: base pairs (n, 4, 2)
    and meta pairs (n, 2)."""
    features = np.asarray(features, dtype=np.float64).reshape(len(texts), FEATURE_COUNT)
    lowered = [tokens.lowercase(text) for text in texts]
    base = np.zeros((len(texts), 4, 2))
    for slot in range(4):
        matrix = model_matrix(slot, tfidf.transform(fitted.vectorizers[slot], lowered),
                              scaling.apply_scaler(fitted.scalers[slot], features))
        base[:, slot] = probability_pairs(slot, fitted.models[slot], matrix,
                                          fitted.calibrations[slot])
    return base, meta_pairs(fitted.meta_scaler, fitted.meta_model, meta_rows(base, features))


def model_records(fitted):
    """File name -> record for the nine files of the model directory, each slot's calibration
    folded into its weights and offset."""
    records = {}
    for slot in range(4):
        records[model_files.TFIDF_FILES[slot]] = model_files.tfidf_record(
            fitted.vectorizers[slot], fitted.scalers[slot])
    nb, lr, svm, trees = fitted.models
    nb_cal, lr_cal, svm_cal, tree_cal = fitted.calibrations
    documents, base_score = tree_export.booster_model(trees.get_booster())
    records[model_files.MODEL_FILES[0]] = model_files.naive_bayes_record(nb, *nb_cal)
    records[model_files.MODEL_FILES[1]] = model_files.logistic_record(lr, None, *lr_cal)
    records[model_files.MODEL_FILES[2]] = model_files.linear_record(svm, *svm_cal)
    documents, base_score = tree_export.calibrated(documents, base_score, *tree_cal)
    records[model_files.MODEL_FILES[3]] = model_files.xgboost_record(
        documents, fitted.options.trees, fitted.options.learning_rate, base_score)
    records[model_files.META_FILE] = model_files.logistic_record(fitted.meta_model,
                                                                 fitted.meta_scaler)
    return records
