// Dense ids for distinct keys, in first-seen order: the step of building a
// vocabulary index at load that finds repeated keys (a model file may repeat
// a term) and numbers words and bigrams.
//
// Open addressing over ids, growing at half full; keys and their hashes are
// kept in arrays beside it. Several times faster than a node-based map for
// the some hundred thousand keys a model directory holds, which keeps the
// load of a model directory short.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarvo {

template <class Key, class Hash>
class InternTable {
 public:
  explicit InternTable(std::size_t expected = 0)
      : slots_(std::bit_ceil(std::max<std::size_t>(16, 2 * expected)), kEmpty) {
    keys_.reserve(expected);
    hashes_.reserve(expected);
  }

  // The id of `key` (its position in keys()) and whether it was new.
  std::pair<std::size_t, bool> intern(const Key& key) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::uint64_t hash = Hash{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == kEmpty) {
        slots_[i] = keys_.size();
        keys_.push_back(key);
        hashes_.push_back(hash);
        return {keys_.size() - 1, true};
      }
      if (hashes_[slots_[i]] == hash && keys_[slots_[i]] == key) return {slots_[i], false};
    }
  }

  const std::vector<Key>& keys() const { return keys_; }

 private:
  static constexpr std::size_t kEmpty = ~std::size_t{0};

  void grow() {
    std::vector<std::size_t> slots(2 * slots_.size(), kEmpty);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t id = 0; id < keys_.size(); ++id) {
      std::size_t i = hashes_[id] & mask;
      while (slots[i] != kEmpty) i = (i + 1) & mask;
      slots[i] = id;
    }
    slots_ = std::move(slots);
  }

  std::vector<std::size_t> slots_;
  std::vector<Key> keys_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace tarvo
