"""Options of `tarvo train` and their defaults, the settings of the default model.

The defaults favour models that carry over to later mail: terms must occur in at least two
messages, vocabularies are capped, the linear models are regularised and weight the classes
equally, and the trees are shallow and subsampled. Kept free of heavy imports so the command
line can show them without loading the training libraries.
"""
import dataclasses
from dataclasses import dataclass


@dataclass
class TrainOptions:
    seed: int = 2002
    folds: int = 5
    min_df: int = 2
    # Terms must occur in this many of the sources a vocabulary is fitted on.
    min_sources: int = 1
    # Terms must occur outside the trace fields (relays, list and delivery headers) in at least
    # this share of the messages that hold them.
    content_share: float = 0.0
    max_df: float = 1.0
    # Vocabulary limits of slots 1 to 4.
    max_features: tuple = (20000, 20000, 30000, 5000)
    nb_alpha: float = 0.01
    lr_c: float = 10.0
    svm_c: float = 1.0
    trees: int = 200
    tree_depth: int = 4
    learning_rate: float = 0.1
    subsample: float = 0.8
    colsample: float = 0.5
    meta_c: float = 0.03
    # What the meta-classifier learns from: held-out predictions of slots fitted without each
    # source ("sources"), or without each of `folds` random folds ("random").
    meta_folds: str = "sources"
    # Recalibrate each slot's probability from its held-out predictions.
    calibrate: bool = False
    # Custom features the meta-classifier gives no weight.
    meta_ignores: tuple = ()

    def as_dict(self):
        values = dataclasses.asdict(self)
        values["max_features"] = list(self.max_features)
        values["meta_ignores"] = list(self.meta_ignores)
        return values
