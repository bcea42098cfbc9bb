// The stacked prediction of a quiet ensemble, text by text.
//
// When no internal fault and no tree warning can occur (fault_probe.h), every
// text's pairs depend on that text alone and a many-text call writes nothing,
// so all steps of one text can run together on one pool thread: lowercase,
// features, the four TF-IDF rows, scaling, the four base pairs and the meta
// pair. The whole batch, scoring included, is then spread over the pool, and
// nothing the size of the batch is built besides the results. Each model
// scores one-row matrices made by the same functions as in a whole run, so
// every pair is the same to the bit.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "ensemble/ensemble.h"

namespace tarvo {

// Scratch of text-by-text runs kept for the next call of an ensemble.
std::shared_ptr<TextScratchCache> make_text_scratch_cache();

// The pairs of every text, in order; nullopt when a step failed after all (a
// fault the probe did not foresee): the caller then runs the batch whole,
// which reports what went wrong. Running out of memory throws std::bad_alloc.
std::optional<StackResult> run_text_by_text(const Ensemble& ensemble,
                                            std::span<const std::string_view> texts);

}  // namespace tarvo
