// The two matrices the stacked prediction builds itself: a base model's input
// (its TF-IDF row with the scaled custom features appended as extra columns)
// and the meta-classifier's input (dense meta-feature rows made sparse).
//
// Both produce rows that are already in column order, so they append rows
// directly instead of sorting triplets; the result is the matrix the triplet
// construction would give.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "ensemble/base_slots.h"
#include "features/custom_features.h"
#include "models/probability_pair.h"
#include "util/csr_matrix.h"
#include "util/expected.h"

namespace tarvo {

// Columns of a meta-feature row: the four base pairs, then the features.
inline constexpr std::size_t kMetaWidth = 2 * kBaseSlots + kFeatureCount;

// The meta-feature row of one text: (clean, spam) of base models 1 to 4 in
// slot order, then its unscaled features.
using MetaFeatureRow = std::array<double, kMetaWidth>;
MetaFeatureRow meta_feature_row(const std::array<ProbabilityPair, kBaseSlots>& base,
                                const FeatureVector& features);

// M (R rows, C columns) with row r extended by the entries (C + j, S[r][j]) for
// every j: every scaled feature is stored, zeros included. The result has
// C + F columns, F the length of the first vector (0 when R is 0).
// `scaled` must hold R vectors.
CsrMatrix append_feature_columns(const CsrMatrix& tfidf, const std::vector<FeatureVector>& scaled);

// The entries a base model's input adds to a row after its TF-IDF entries:
// (first_column + j, scaled[j]) for every feature j, zeros included.
void append_feature_entries(std::size_t first_column, const FeatureVector& scaled,
                            std::vector<std::size_t>& cols, std::vector<double>& values);

// The entries of a dense row made sparse: (j, row[j]) for every value that
// is not equal to zero (NaN is stored; +0.0 and -0.0 are not).
void append_nonzero_entries(const double* row, std::size_t n, std::vector<std::size_t>& cols,
                            std::vector<double>& values);

// One sparse row per dense row, storing every value that is not equal to zero
// (NaN is stored; +0.0 and -0.0 are not). The column count is the length of
// the first row (0 without rows); a longer row later on is an error.
Expected<CsrMatrix> dense_rows_to_matrix(const std::vector<std::vector<double>>& rows);

}  // namespace tarvo
