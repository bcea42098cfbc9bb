// Shared harness of the boosted-tree tests: tree documents and trees written
// inline, and a capture of everything the code under test writes to file
// descriptor 2.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modelfile/document.h"
#include "models/xgboost/tree_node.h"

namespace tarvo::trees_test {

// --- documents -------------------------------------------------------------

inline Document null_doc() { return Document{}; }

inline Document bool_doc(bool v) {
  Document d;
  d.kind = Document::Kind::Boolean;
  d.boolean = v;
  return d;
}

inline Document uint_doc(std::uint64_t v) {
  Document d;
  d.kind = Document::Kind::Unsigned;
  d.unsigned_value = v;
  return d;
}

inline Document int_doc(std::int64_t v) {  // negative values only
  Document d;
  d.kind = Document::Kind::Signed;
  d.signed_value = v;
  return d;
}

inline Document float_doc(double v) {
  Document d;
  d.kind = Document::Kind::Float;
  d.float_value = v;
  return d;
}

inline Document string_doc(std::string v) {
  Document d;
  d.kind = Document::Kind::String;
  d.string = std::move(v);
  return d;
}

inline Document array_doc(std::vector<Document> elements) {
  Document d;
  d.kind = Document::Kind::Array;
  d.array = std::move(elements);
  return d;
}

// An object as the decoder delivers it: entries sorted by key.
inline Document object_doc(std::vector<std::pair<std::string, Document>> entries) {
  Document d;
  d.kind = Document::Kind::Object;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  d.object = std::move(entries);
  return d;
}

// --- trees -----------------------------------------------------------------

inline TreeNode leaf_node(std::uint64_t id, double value) {
  TreeNode n;
  n.nodeid = id;
  n.leaf = value;
  return n;
}

using Id = std::optional<std::uint64_t>;

inline TreeNode split_node(std::uint64_t id, std::string feature, double threshold, Id yes,
                           Id no, Id missing, std::vector<TreeNode> children) {
  TreeNode n;
  n.nodeid = id;
  n.split = std::move(feature);
  n.split_condition = threshold;
  n.yes = yes;
  n.no = no;
  n.missing = missing;
  n.children = std::move(children);
  return n;
}

// --- standard error ----------------------------------------------------------

// Redirects file descriptor 2 into a temporary file until text() is called.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since construction; ends the capture.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

// Splits captured output into lines (the final line feed ends the last one).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace tarvo::trees_test
