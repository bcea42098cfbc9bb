// Decoding speed of a large TfidfModel: 200,000 vocabulary terms and their
// idf weights, keyed form, written here so the bench needs no files.
// Prints the median of several runs in MB/s (and ms per file).
//
//   modelfile_decode_bench [RUNS]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modelfile/record_decoder.h"

namespace {

// Writes the marker byte, then the low n bytes of v, most significant first: marker 0xcd with v =
// 300 and n = 2 gives cd 01 2c. Higher bytes are dropped silently, so the caller must pick an n
// that holds v.
void put_be(std::string& out, int marker, std::uint64_t v, int n) {
  out.push_back(static_cast<char>(marker));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_str(std::string& out, const std::string& s) {
  // A length below 32 fits in the low five bits of the marker, so "vocabulary" (10 bytes) starts
  // with 0xaa. The other branch has a single length byte and so holds at most 255.
  if (s.size() < 32) {
    out.push_back(static_cast<char>(0xa0 | s.size()));
  } else {
    put_be(out, 0xd9, s.size(), 1);
  }
  out += s;
}

// Picks the form by size: 5 is the byte 05 alone, 200 becomes cd 00 c8, and from 65536 on four
// bytes follow the marker, which limits v to 32 bits.
void put_uint(std::string& out, std::uint64_t v) {
  if (v < 0x80) out.push_back(static_cast<char>(v));
  else if (v <= 0xffff) put_be(out, 0xcd, v, 2);
  else put_be(out, 0xce, v, 4);
}

void put_f64(std::string& out, double v) {
  // Copying the bits into an integer lets put_be emit them in big-endian order whatever the host's
  // byte order.
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put_be(out, 0xcb, bits, 8);
}

void put_f64_array(std::string& out, const std::vector<double>& values) {
  put_be(out, 0xdd, values.size(), 4);
  for (double v : values) put_f64(out, v);
}

// Word-like terms of 3 to 14 letters, some of them bigrams, a few non-ASCII.
std::string make_term(std::mt19937_64& rng, std::size_t index) {
  // Order matters here: the second word draws from the first ten entries only, which must stay
  // ASCII.
  static const char* kSyllables[] = {"ka", "re", "mon", "ey", "fr", "ee", "sta", "lin", "o",
                                     "pri", "ze", "\xc3\xa9t", "qu", "ant", "is"};
  std::string term;
  const int parts = 2 + static_cast<int>(rng() % 4);
  for (int i = 0; i < parts; ++i) term += kSyllables[rng() % 15];
  if (index % 3 == 0) term += std::string(" ") + kSyllables[rng() % 10];  // ASCII second word
  return term + std::to_string(index % 97);
}

std::string make_tfidf_file(std::size_t terms) {
  // The fixed seed makes repeated runs decode the same bytes.
  std::mt19937_64 rng(42);
  std::string out;
  // A MessagePack map header whose low four bits count the pairs: nine keys follow, and adding or
  // removing one means changing this byte.
  out.push_back(static_cast<char>(0x89));
  put_str(out, "vocabulary");
  put_be(out, 0xdf, terms, 4);
  for (std::size_t i = 0; i < terms; ++i) {
    put_str(out, make_term(rng, i));
    put_uint(out, i);
  }
  std::vector<double> idf(terms);
  std::uniform_real_distribution<double> weight(1.0, 12.0);
  for (double& v : idf) v = weight(rng);
  put_str(out, "idf");
  put_f64_array(out, idf);
  put_str(out, "max_features");
  put_uint(out, terms);
  put_str(out, "sublinear_tf");
  out.push_back(static_cast<char>(0xc3));
  put_str(out, "norm");
  put_str(out, "l2");
  put_str(out, "scaler_type");
  put_str(out, "standard");
  put_str(out, "scaler_mean");
  put_f64_array(out, std::vector<double>(29, 0.5));
  put_str(out, "scaler_scale");
  put_f64_array(out, std::vector<double>(29, 2.0));
  put_str(out, "scaler_min");
  out.push_back(static_cast<char>(0xc0));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, even for a non-numeric argument, so the median below has an element to read.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const std::string file = make_tfidf_file(200000);
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto model = tarvo::decode_tfidf_model(file);
    const auto stop = std::chrono::steady_clock::now();
    // Checked after the clock has stopped, so neither this test nor freeing the model is timed.
    if (!model || model->vocabulary.size() != 200000) {
      std::fprintf(stderr, "decode failed: %s\n", model ? "wrong size" : model.error().c_str());
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  std::printf("TfidfModel, 200000 terms, %.2f MB: median %.2f ms over %d runs, %.1f MB/s\n",
              file.size() / 1e6, median * 1e3, runs, file.size() / 1e6 / median);
  return 0;
}
