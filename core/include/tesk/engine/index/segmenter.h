// Chinese word segmentation from a word-frequency dictionary.
//
// The dictionary (jieba's dict.txt format: one entry per line, a word, a
// frequency and an optional part-of-speech tag, separated by white space)
// becomes a prefix trie. A text is cut into runs of "word" characters (CJK
// unified ideographs, ASCII letters and digits, and + # & . _ % -); every
// other character is a word of its own ("\r\n" stays one). Inside a run,
// every start position gets the dictionary words beginning there (a DAG),
// and the cut is the route of maximal summed log-frequency, found right to
// left; on equal sums the longer word wins. Consecutive single-character
// ASCII letters or digits the route leaves alone are glued back together.
// There is no statistical step for words missing from the dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/error.h"

namespace tesk::engine {

class Segmenter {
 public:
  // An empty dictionary: every character of a run is a word of its own
  // (glued ASCII runs aside).
  Segmenter();
  Segmenter(Segmenter&&) noexcept;
  Segmenter& operator=(Segmenter&&) noexcept;
  ~Segmenter();

  // Adds the entries of a dictionary text. A later line for the same word
  // replaces its frequency, while the total counts both (so route weights
  // match the reference segmenter). Errors name the line: a missing or
  // malformed frequency, a word that is not UTF-8.
  Status load_text(std::string_view text);
  // Reads the file in 8192-byte blocks and loads it line by line.
  Status load_file(const std::string& path);

  // Words of the text, in order, as slices of it; they cover the text.
  void cut(std::string_view text, std::vector<std::string_view>& out) const;
  std::vector<std::string_view> cut(std::string_view text) const;

  // Number of distinct words with a frequency above zero.
  size_t word_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- the shared segmenter
//
// One segmenter per process, built on first use from the built-in
// dictionary, read by every tokenization and replaced only by a successful
// set_jieba_dict_dir.

// Where the built-in dict.txt lives (the Python module sets its package data
// directory at import). Without it, or when the file cannot be loaded, the
// built-in segmenter has an empty dictionary.
void set_builtin_jieba_dict_dir(std::string dir);

// Loads `{dir}/dict.txt` into a fresh segmenter and installs it, replacing
// the current dictionary entirely. Returns an error message, nothing changed:
//   "cannot open jieba dict at {path}: {system error}"
//   "failed to load jieba dict: {quoted loader error}"
std::optional<std::string> set_jieba_dict_dir(const std::string& dir);

// The directory last installed by set_jieba_dict_dir; nullopt while the
// built-in dictionary is in use.
std::optional<std::string> get_jieba_dict_dir();

// Changes whenever a different dictionary is installed; tokens produced
// under one generation may differ from those of another.
uint64_t jieba_dict_generation();

// The shared segmenter (built on first use); never null.
std::shared_ptr<const Segmenter> shared_segmenter();

}  // namespace tesk::engine
