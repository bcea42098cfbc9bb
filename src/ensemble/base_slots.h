// The four base-model slots of an ensemble and the nine files of a model
// directory, by slot: the one place that numbers and names them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarvo {

inline constexpr std::size_t kBaseSlots = 4;

// An internal fault names the file whose record broke a limit.
inline constexpr std::array<std::string_view, kBaseSlots> kTfidfFiles = {
    "model1_tfidf.msgpack", "model2_tfidf.msgpack", "model3_tfidf.msgpack",
    "model4_tfidf.msgpack"};
inline constexpr std::array<std::string_view, kBaseSlots> kClassifierFiles = {
    "model1.msgpack", "model2.msgpack", "model3.msgpack", "model4.msgpack"};
inline constexpr std::string_view kMetaFile = "meta_classifier.msgpack";

}  // namespace tarvo
