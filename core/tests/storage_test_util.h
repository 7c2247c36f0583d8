// Helpers for the storage tests: a scratch directory and file shortcuts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tesk/engine/collection.h"
#include "tesk/model_json.h"

namespace storage_test {

// Creates a uniquely named directory under the system temporary path on construction and removes
// it with everything inside on destruction. Each test that holds one gets its own folder, which
// disappears when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place, so the final path is read back
    // from tmpl after the call. A failure is recorded as a test failure and does not throw.
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing inside a destructor, for example when
    // a test has already deleted the directory.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Returns 0 for a missing file. Tests compare inode numbers before and after an operation to tell
// whether a file was replaced by a new one or left in place.
inline ino_t inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Sorted names in a directory.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A null x and an empty v leave that field and that vector out of the document. So make_doc("a")
// has only an id, and make_doc("a", 3) has an id and field x = 3.
inline tesk::Doc make_doc(const std::string& id, tesk::Json x = nullptr,
                          std::vector<float> v = {}) {
  tesk::Doc d;
  d.id = id;
  if (!x.is_null()) d.fields["x"] = std::move(x);
  if (!v.empty()) d.vectors["v"] = tesk::DenseVec(std::move(v));
  return d;
}

inline std::vector<std::string> ids_of(const tesk::engine::Collection& c) {
  std::vector<std::string> out;
  c.docs.for_each([&](const tesk::Doc& d) { out.push_back(d.id); });
  return out;
}

// Every live document as compact JSON, in storage order.
inline std::vector<std::string> docs_json(const tesk::engine::Collection& c) {
  std::vector<std::string> out;
  c.docs.for_each([&](const tesk::Doc& d) { out.push_back(tesk::doc_to_json(d)); });
  return out;
}

// A schema with an inverted index on "x" and a 2-dim vector column "v".
inline tesk::CollectionSchema indexed_schema() {
  tesk::CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", tesk::DataType::Int64, true,
                      tesk::Json::object({{"type", "invert"}, {"built", true}})});
  s.vectors.push_back({"v", tesk::DataType::VectorFp32, 2, std::nullopt});
  return s;
}

// Unindexed fields "x" (integer) and "t" (text) and a 2-dim vector column "v".
inline tesk::CollectionSchema text_vector_schema() {
  tesk::CollectionSchema s;
  s.name = "c";
  s.fields.push_back({"x", tesk::DataType::Int64, true, std::nullopt});
  s.fields.push_back({"t", tesk::DataType::String, true, std::nullopt});
  s.vectors.push_back({"v", tesk::DataType::VectorFp32, 2, std::nullopt});
  return s;
}

}  // namespace storage_test
