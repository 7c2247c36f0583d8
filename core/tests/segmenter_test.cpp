#include "tesk/engine/index/segmenter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage_test_util.h"
#include "tesk/engine/index/tokenize.h"
#include "tesk/json.h"

using namespace tesk;
using namespace tesk::engine;

namespace {

std::vector<std::string> cut(const Segmenter& s, std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : s.cut(text)) out.emplace_back(w);
  return out;
}

Segmenter with_dict(std::string_view dict) {
  Segmenter s;
  Status st = s.load_text(dict);
  EXPECT_TRUE(st.ok()) << st.error().message;
  return s;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

}  // namespace

TEST(SegmenterCut, SmallDictionaryCases) {
  const char* dict =
      "北京 100\n北京大学 50\n大学 80\n学生 60\n大学生 40\n你好 10 l\n世界 10\nT恤 5 n\n"
      "上海 0\n";
  Segmenter s = with_dict(dict);
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      // The route with the larger summed log-frequency wins.
      {"北京大学生", {"北京", "大学生"}},
      // Punctuation and white space outside the runs are words of their own.
      {"你好，世界！", {"你好", "，", "世界", "！"}},
      {"你好 世界", {"你好", " ", "世界"}},
      // Single ASCII letters and digits the route leaves alone are glued; the
      // other run characters are not.
      {"abc123你好x.y", {"abc123", "你好", "x", ".", "y"}},
      // A dictionary word may mix scripts.
      {"买T恤", {"买", "T恤"}},
      // A zero frequency is not a word.
      {"上海", {"上", "海"}},
      // "\r\n" stays one word, other control characters go one by one.
      {"a\r\nb\n\n", {"a", "\r\n", "b", "\n", "\n"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut(s, c.text), c.words) << c.text;
  EXPECT_EQ(s.word_count(), 8u);
}

TEST(SegmenterCut, EmptyDictionaryCutsCharacters) {
  Segmenter s;
  EXPECT_EQ(cut(s, "中文ab1 x"), (std::vector<std::string>{"中", "文", "ab1", " ", "x"}));
}

TEST(SegmenterLoad, MalformedLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* dict;
    const char* fragment;
  };
  const Case cases[] = {
      {"好 1\n坏\n", "line 2 (missing frequency)"},
      {"好 1\n\n坏 x\n", "line 3 (frequency is not a non-negative integer)"},
      {"坏 -4\n", "line 1 (frequency is not a non-negative integer)"},
      {"\xff\xfe 3\n", "line 1 (not UTF-8)"},
  };
  for (const Case& c : cases) {
    Segmenter s;
    Status st = s.load_text(c.dict);
    ASSERT_FALSE(st.ok()) << c.dict;
    EXPECT_NE(st.error().message.find(c.fragment), std::string::npos) << st.error().message;
  }
  // Blank lines, tabs, CRLF and a missing final newline are fine.
  Segmenter s;
  EXPECT_TRUE(s.load_text("\n你好\t3\tl\r\n\n世界 2").ok());
  EXPECT_EQ(cut(s, "你好世界"), (std::vector<std::string>{"你好", "世界"}));
}

// The reference segmenter's cuts (without its statistical step) of real
// text, recorded by scripts/gen_jieba_cuts.py with the same dictionary.
TEST(SegmenterCut, MatchesReferenceCutsOnRealText) {
#if defined(TESK_TEST_JIEBA_DICT_DIR) && defined(TESK_TEST_DATA_DIR)
  Segmenter s;
  Status st = s.load_file(std::string(TESK_TEST_JIEBA_DICT_DIR) + "/dict.txt");
  ASSERT_TRUE(st.ok()) << st.error().message;
  std::ifstream f(std::string(TESK_TEST_DATA_DIR) + "/jieba_cuts.jsonl");
  ASSERT_TRUE(f.good());
  std::string line;
  size_t lines = 0, words = 0;
  while (std::getline(f, line)) {
    Json j = Json::parse(line);
    std::vector<std::string> want = j["cuts"].get<std::vector<std::string>>();
    std::string text = j["text"].get<std::string>();
    EXPECT_EQ(cut(s, text), want) << text;
    ++lines;
    words += want.size();
  }
  EXPECT_GT(lines, 80u);
  EXPECT_GT(words, 2000u);
#else
  GTEST_SKIP() << "jieba's dict.txt was not found at configure time";
#endif
}

// One test for the process-wide dictionary, whose state the cases share.
TEST(SegmenterShared, DictionaryDirectorySwitch) {
  storage_test::TempDir dir;
  std::optional<std::string> before = get_jieba_dict_dir();
  uint64_t gen = jieba_dict_generation();

  // No dict.txt: the error names the joined path; nothing changes.
  std::string missing = dir.file("none");
  auto err = set_jieba_dict_dir(missing);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "cannot open jieba dict at " + missing +
                      "/dict.txt: No such file or directory (os error 2)");
  EXPECT_EQ(get_jieba_dict_dir(), before);

  // A malformed file: the loader's error, quoted; nothing changes.
  std::filesystem::create_directories(dir.file("bad"));
  write_file(dir.file("bad/dict.txt"), "词 1\n坏\n");
  err = set_jieba_dict_dir(dir.file("bad"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err,
            "failed to load jieba dict: \"invalid dictionary entry at line 2 (missing frequency): "
            "坏\"");
  EXPECT_EQ(get_jieba_dict_dir(), before);
  EXPECT_EQ(jieba_dict_generation(), gen);

  // A NUL byte cannot smuggle in a shorter path.
  err = set_jieba_dict_dir(dir.path() + std::string("\0/x", 3));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("NUL"), std::string::npos);

  // A good dictionary replaces the current one entirely.
  std::filesystem::create_directories(dir.file("a"));
  write_file(dir.file("a/dict.txt"), "机器学习 10\n");
  EXPECT_FALSE(set_jieba_dict_dir(dir.file("a")).has_value());
  EXPECT_EQ(get_jieba_dict_dir(), dir.file("a"));
  EXPECT_GT(jieba_dict_generation(), gen);
  EXPECT_EQ(tokenize_with("机器学习 ABC", "jieba"), (std::vector<std::string>{"机器学习", "abc"}));
  EXPECT_EQ(tokenize_with("机器学习", "jieba_accurate"), (std::vector<std::string>{"机器学习"}));
  std::filesystem::create_directories(dir.file("b"));
  write_file(dir.file("b/dict.txt"), "学习 10\n");
  EXPECT_FALSE(set_jieba_dict_dir(dir.file("b")).has_value());
  EXPECT_EQ(tokenize_with("机器学习", "jieba"), (std::vector<std::string>{"机", "器", "学习"}));
}

TEST(SegmenterTokenize, TokenizerNamesAreCaseSensitive) {
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"standard", {"hello", "wörld", "x1"}},
      {"whitespace", {"Hello,", "Wörld", "x1"}},
      {"Whitespace", {"hello", "wörld", "x1"}},
      {"no-such", {"hello", "wörld", "x1"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenize_with("Hello, Wörld\tx1", c.name), c.tokens) << c.name;
}
