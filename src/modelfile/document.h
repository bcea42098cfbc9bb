// A generic document value: the JSON document model in which the tree
// documents of the boosted model are read out of MessagePack.
//
// An object keeps its entries sorted by key (byte order) with unique keys;
// when a key repeats in the file the later value replaces the earlier one.
// Consumers visit an object's keys in that sorted order, which fixes which
// fault is reported first when several fields of one node are wrong.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

struct Document {
  enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: any non-negative integer
  std::int64_t signed_value = 0;     // Kind::Signed: a negative integer
  double float_value = 0.0;          // Kind::Float: always finite
  std::string string;
  std::vector<Document> array;
  std::vector<std::pair<std::string, Document>> object;  // sorted by key, unique

  // Defined out of line: an inline destructor would make clang instantiate
  // std::pair<std::string, Document> while Document is still incomplete.
  Document() = default;
  Document(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(const Document&);
  Document& operator=(Document&&) noexcept;
  ~Document();
};

}  // namespace tarvo
