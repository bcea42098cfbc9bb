// Transforms texts with a TF-IDF vectorizer built from a model file.
//
//   tfidf_transform_driver MODEL.msgpack MODE < texts
//
// MODE is the token mode number (0 word unigrams, 1 word bigrams, 2 character
// trigrams, 3 unigrams and bigrams). The texts arrive framed, each as its
// byte length in decimal, a line feed, then the bytes (any bytes, NUL
// included). The matrix goes to standard output as a line "rows cols stored"
// followed by the raw little-endian arrays: rows + 1 row offsets and `stored`
// column indices as unsigned 64-bit integers, then `stored` 64-bit floats.
// A decode or transform error is written to standard error, exit status 1.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver_io.h"
#include "modelfile/record_decoder.h"
#include "tfidf/vectorizer/tfidf_vectorizer.h"

namespace {

std::vector<std::string> read_framed_texts(const std::string& input) {
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t newline = input.find('\n', pos);
    if (newline == std::string::npos) break;
    const std::size_t length = std::stoull(input.substr(pos, newline - pos));
    if (length > input.size() - newline - 1) {
      std::fprintf(stderr, "driver: text %zu is cut short\n", texts.size());
      std::exit(2);
    }
    texts.push_back(input.substr(newline + 1, length));
    pos = newline + 1 + length;
  }
  return texts;
}

template <class T>
void write_array(const std::vector<T>& values) {
  static_assert(sizeof(T) == 8);
  std::fwrite(values.data(), sizeof(T), values.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.msgpack MODE < framed texts\n", argv[0]);
    return 2;
  }
  const int mode = std::stoi(argv[2]);
  if (mode < 0 || mode > 3) {
    std::fprintf(stderr, "driver: unknown token mode %d\n", mode);
    return 2;
  }
  tarvo::Expected<tarvo::TfidfModel> model =
      tarvo::decode_tfidf_model(tarvo::driver::read_file(argv[1]));
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  const tarvo::TfidfVectorizer vectorizer =
      tarvo::make_vectorizer(std::move(model).value(), static_cast<tarvo::TokenMode>(mode));
  const tarvo::Expected<tarvo::CsrMatrix> matrix =
      tarvo::transform(vectorizer, read_framed_texts(tarvo::driver::read_all_stdin()));
  if (!matrix) {
    std::fprintf(stderr, "%s\n", matrix.error().c_str());
    return 1;
  }
  std::printf("%zu %zu %zu\n", matrix->rows, matrix->cols, matrix->values.size());
  std::vector<std::uint64_t> row_ptr(matrix->row_ptr.begin(), matrix->row_ptr.end());
  std::vector<std::uint64_t> col_index(matrix->col_index.begin(), matrix->col_index.end());
  write_array(row_ptr);
  write_array(col_index);
  write_array(matrix->values);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
