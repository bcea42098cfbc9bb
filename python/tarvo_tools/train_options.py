"""Options of `tarvo train` and their defaults, the settings of the default model.

The defaults favour models that carry over to mail of other collections and periods, chosen by
leaving each training source out in turn (docs/training.md): terms must occur in at least two
messages and three sources, and mostly in what the sender wrote; vocabularies are capped; the
linear models are regularised and weight the classes equally; the trees are of depth 6 at
most and subsampled. The meta-classifier learns from predictions of slots fitted without the
source being predicted, weighs every source alike, and leans on the calibrated probabilities of
slots 2 to 4 only: naive Bayes and the 29 custom features (list headers, HTML and encoding ratios,
keyword counts) told sources apart more than spam from ham, and on a source left out they made
the meta-classifier worse than its best slot. Kept free of heavy imports so the command line
can show them without loading the training libraries.
"""
import dataclasses
from dataclasses import dataclass

from .native import FEATURE_NAMES


@dataclass
class TrainOptions:
    seed: int = 2002
    folds: int = 5
    min_df: int = 2
    # Terms must occur in this many of the sources a vocabulary is fitted on (in all of them
    # when there are fewer).
    min_sources: int = 3
    # Terms must occur in what the sender wrote (written_text: the subject and the body, not
    # the rest of the header block nor MIME fields) in at least this share of the messages that
    # hold them.
    content_share: float = 0.8
    max_df: float = 1.0
    # Vocabulary limits of slots 1 to 4.
    max_features: tuple = (20000, 20000, 30000, 5000)
    nb_alpha: float = 0.01
    lr_c: float = 10.0
    svm_c: float = 1.0
    trees: int = 200
    tree_depth: int = 6
    learning_rate: float = 0.1
    subsample: float = 0.8
    colsample: float = 0.5
    meta_c: float = 0.03
    # Whether the base classifiers weigh the custom features beside their terms. They do not:
    # in these sources the features tell collections apart (list headers on all the ham but
    # the 2002 corpus's, one period's punctuation and links), and personal and business mail
    # without list fields was marked spam for them while its terms said clean.
    slot_features: bool = False
    # What the meta-classifier learns from: held-out predictions of slots fitted without each
    # source ("sources"), or without each of `folds` random folds ("random").
    meta_folds: str = "sources"
    # Recalibrate each slot's probability from its held-out predictions.
    calibrate: bool = True
    # Sample weights of the calibrations, as meta_balance: each class the same total
    # ("classes"), shared equally among its sources ("sources") or sets ("sets").
    calibration_balance: str = "classes"
    # Slots and custom features the meta-classifier gives no weight.
    meta_ignores: tuple = ("naive_bayes",) + FEATURE_NAMES
    # Sample weights of the meta-classifier: each class the same total ("classes"), or each
    # class the same total shared equally among its sources ("sources") or sets ("sets").
    meta_balance: str = "sources"
    # Sample weights of the base classifiers: as the rows come ("none"), or each class's size
    # shared among its sources ("sources") or sets ("sets"), a unit of n rows getting a share
    # in proportion to n^(1 - slot_balance_power): 1 gives every unit the same share.
    slot_balance: str = "sets"
    slot_balance_power: float = 0.5

    def as_dict(self):
        values = dataclasses.asdict(self)
        values["max_features"] = list(self.max_features)
        values["meta_ignores"] = list(self.meta_ignores)
        return values
