// Text search over real folders: matching, limits, line handling and order,
// the links and special files that must never be read, and agreement with
// lower-casing each line whole.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "files/search.hpp"
#include "support/temp_home.hpp"
#include "util/lowercase.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

struct Hit {
  std::string file;  // relative to the root
  std::uint64_t line;
  std::string text;
  bool operator==(const Hit&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hit& h) { return os << h.file << ":" << h.line << ":" << h.text; }

std::vector<Hit> search(const fs::path& root, const std::string& query, std::vector<fs::path> roots = {}) {
  if (roots.empty()) roots = {root};
  std::vector<Hit> out;
  for (auto& h : files::search_files(root, query, roots))
    out.push_back({h.path.starts_with(root.string() + "/") ? h.path.substr(root.string().size() + 1) : h.path,
                   h.line, h.text});
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SearchText, Matching) {
  struct Case {
    const char* what;
    std::string content;
    std::string query;
    std::vector<Hit> hits;  // in f.txt
  };
  const std::string a199 = repeat("a", 199), a200 = repeat("a", 200);
  std::vector<Case> cases = {
      {"ASCII without regard to case", "say hello world\nnothing\nHELLO\n", "Hello",
       {{"f.txt", 1, "say hello world"}, {"f.txt", 3, "HELLO"}}},
      {"Unicode lower-casing", "xx äbc yy\nABC\n", "ÄBC", {{"f.txt", 1, "xx äbc yy"}}},
      {"a needle that lower-cases to ASCII", "kilo\nKelvin \xE2\x84\xAA\n", "\xE2\x84\xAA",
       {{"f.txt", 1, "kilo"}, {"f.txt", 2, "Kelvin \xE2\x84\xAA"}}},
      {"a blank query", "   \n", " \t\xE3\x80\x80 ", {}},
      {"trimmed, cut at 200 beside a non-ASCII character", "  " + a199 + "é" + "tail\n" + a200 + "é\n", "aaa",
       {{"f.txt", 1, a199 + "é"}, {"f.txt", 2, a200}}},
      {"stops at the first line that is not UTF-8", "m1\nm2\nm3 \xFF\nm4\n", "m",
       {{"f.txt", 1, "m1"}, {"f.txt", 2, "m2"}}},
      {"CRLF lines", "foo\r\nbar foo\r\nfo\ro\r\n", "foo", {{"f.txt", 1, "foo"}, {"f.txt", 2, "bar foo"}}},
      {"no match across a line end", "ab\r\ncd\nab\ncd\n", "b\r\nc", {}},
      {"a carriage return inside a line stays", "x\nfo\ro\r\n", "O\rO", {{"f.txt", 2, "fo\ro"}}},
      {"a last line without a line feed", "one\ntwo needle", "NEEDLE", {{"f.txt", 2, "two needle"}}},
      {"ASCII lines around non-ASCII ones", "ü\nneedle 1\nü needle\nneedle ü\nx\nneedle\n", "needle",
       {{"f.txt", 2, "needle 1"}, {"f.txt", 3, "ü needle"}, {"f.txt", 4, "needle ü"}, {"f.txt", 6, "needle"}}},
      // Lines are lower-cased only where they may match: each needle below
      // matches through a character other than its own lower-case letters.
      {"k through the Kelvin sign", "o\xE2\x84\xAA \xC3\xBC\nok \xC3\xBC\no \xC3\xBC\n", "OK",
       {{"f.txt", 1, "o\xE2\x84\xAA \xC3\xBC"}, {"f.txt", 2, "ok \xC3\xBC"}}},
      {"i through a capital I with a dot", "S\xC4\xB0\nsx \xC3\xBC\n", "si", {{"f.txt", 1, "S\xC4\xB0"}}},
      {"a sharp s through its capital", "STRA\xE1\xBA\x9E" "E\n", "stra\xC3\x9F" "e",
       {{"f.txt", 1, "STRA\xE1\xBA\x9E" "E"}}},
      {"CJK beside ASCII capitals", "xAB\xE6\xB5\x8B\xE8\xAF\x95y\nab \xE6\xB5\x8B\n\xE6\xB5\x8B\xE8\xAF\x95\n",
       "ab\xE6\xB5\x8B\xE8\xAF\x95", {{"f.txt", 1, "xAB\xE6\xB5\x8B\xE8\xAF\x95y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::ScratchDir dir{"search"};
    const fs::path root = fs::canonical(dir.path());
    write_file(root / "f.txt", c.content);
    EXPECT_EQ(search(root, c.query), c.hits);
  }
}

TEST(SearchText, LimitsAndOrder) {
  testing_support::ScratchDir dir{"search"};
  const fs::path root = fs::canonical(dir.path());
  // Never searched: above 4 MiB, dot-names, node_modules and target.
  write_file(root / "big.txt", "needle\n" + std::string(5 * 1024 * 1024, 'x'));
  write_file(root / "edge.txt", "needle\n" + std::string(files::kSearchFileLimit - 7, 'x'));  // exactly the limit
  write_file(root / ".hidden", "needle\n");
  fs::create_directories(root / ".dir");
  write_file(root / ".dir" / "f", "needle\n");
  fs::create_directories(root / "node_modules");
  write_file(root / "node_modules" / "f", "needle\n");
  fs::create_directories(root / "target");
  write_file(root / "target" / "f", "needle\n");
  EXPECT_EQ(search(root, "needle"), (std::vector<Hit>{{"edge.txt", 1, "needle"}}));
  fs::remove(root / "edge.txt");

  // Lines far beyond a block's size keep their numbers; a line longer than a block is whole.
  std::string content;
  for (int i = 1; i <= 40000; ++i) content += (i == 30000 ? "the needle line" : "filler line " + std::to_string(i)) + "\n";
  content += std::string(600 * 1024, 'y') + "needle at the end\n";
  write_file(root / "long.txt", content);
  EXPECT_EQ(search(root, "needle"), (std::vector<Hit>{{"long.txt", 30000, "the needle line"},
                                                      {"long.txt", 40001, repeat("y", 200)}}));
  fs::remove(root / "long.txt");

  // The root's files first, then the sub-folder listed last, its files before its folders.
  fs::create_directories(root / "s1" / "deep");
  fs::create_directories(root / "s2");
  write_file(root / "a.txt", "needle\n");
  write_file(root / "z.txt", "needle\n");
  write_file(root / "s1" / "f", "needle\n");
  write_file(root / "s1" / "deep" / "f", "needle\n");
  write_file(root / "s2" / "f", "needle\n");
  std::vector<std::string> subs;  // listing order of the root's sub-folders
  for (auto& e : fs::directory_iterator(root))
    if (e.is_directory() && !e.path().filename().string().starts_with(".") && e.path().filename() != "node_modules" &&
        e.path().filename() != "target")
      subs.push_back(e.path().filename().string());
  ASSERT_EQ(subs.size(), 2u);
  auto hits = search(root, "needle");
  ASSERT_EQ(hits.size(), 5u);
  std::vector<std::string> order;
  for (auto& h : hits) order.push_back(h.file);
  EXPECT_TRUE((order[0] == "a.txt" && order[1] == "z.txt") || (order[0] == "z.txt" && order[1] == "a.txt"));
  if (subs.back() == "s2")
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"s2/f", "s1/f", "s1/deep/f"}));
  else
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
              (std::vector<std::string>{"s1/f", "s1/deep/f", "s2/f"}));

  // The 201st hit is not reported, across files too.
  fs::remove_all(root / "s1");
  fs::remove_all(root / "s2");
  fs::remove(root / "z.txt");
  write_file(root / "a.txt", repeat("needle\n", 150));
  write_file(root / "b.txt", repeat("needle\n", 150));
  hits = search(root, "needle");
  ASSERT_EQ(hits.size(), files::kHitLimit);
  EXPECT_EQ(hits.back().line, hits[0].file == hits.back().file ? 200u : 50u);
}

TEST(SearchText, LinksAndSpecialFiles) {
  testing_support::ScratchDir dir{"search"}, home{"search-home"};
  const fs::path root = fs::canonical(dir.path()) / "ws";
  fs::create_directories(root / "inner");
  write_file(root / "inner" / "real.txt", "needle inside\n");
  fs::create_symlink(root / "inner" / "real.txt", root / "link-in.txt");
  fs::create_directory_symlink(root / "inner", root / "dir-link");
  // A key outside every root, reached through a link in the tree.
  fs::create_directories(home.path() / ".ssh");
  write_file(home.path() / ".ssh" / "id_rsa", "-----BEGIN needle KEY-----\n");
  fs::create_symlink(home.path() / ".ssh" / "id_rsa", root / "key-link");
  // A link whose target is inside the roots but above the 4 MiB limit.
  write_file(root / "inner" / "big.bin", std::string(5 * 1024 * 1024, 'n'));
  fs::rename(root / "inner" / "big.bin", root / ".big.bin");
  fs::create_symlink(root / ".big.bin", root / "big-link");
  // Special files: reading them never ends or blocks.
  fs::create_symlink("/dev/zero", root / "zero-link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "fifo", root / "fifo-link");

  auto hits = search(root, "needle");
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.file < b.file; });
  EXPECT_EQ(hits, (std::vector<Hit>{{"inner/real.txt", 1, "needle inside"}, {"link-in.txt", 1, "needle inside"}}));

  // With the key's folder among the roots its link is searched, under the link's path.
  hits = search(root, "needle", {root, home.path()});
  EXPECT_EQ(std::count(hits.begin(), hits.end(), Hit{"key-link", 1, "-----BEGIN needle KEY-----"}), 1);
}

// What the search must answer for one file, worked out the plain way: split
// into lines, stop at the first that is not UTF-8, lower-case each whole.
std::vector<Hit> lowered_lines_hits(const std::string& content, const std::string& query) {
  const std::string needle = util::to_lower_full(util::trim_unicode_space(query));
  std::vector<Hit> out;
  if (needle.empty()) return out;
  std::size_t ls = 0;
  for (std::uint64_t no = 1; ls < content.size() && out.size() < files::kHitLimit; ++no) {
    std::size_t le = content.find('\n', ls);
    std::string line = content.substr(ls, le == std::string::npos ? std::string::npos : le - ls);
    if (le != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (!util::valid_utf8(line)) break;
    if (util::to_lower_full(line).find(needle) != std::string::npos)
      out.push_back({"f.txt", no, std::string(util::prefix_chars(util::trim_unicode_space(line), files::kHitTextChars))});
    if (le == std::string::npos) break;
    ls = le + 1;
  }
  return out;
}

// Characters whose lower case has another length, that other characters
// lower-case to, or that lower-case by their neighbours, in random lines,
// against needles made of them. Some lines carry a NUL, a stray or cut-short
// byte, or a lone carriage return.
TEST(SearchText, NonAsciiNeedlesAgreeWithLoweringWholeLines) {
  const std::vector<std::string> pieces = {
      "Жёлтый", "ЖЁЛТЫЙ", "-", "ЩЁЛК", "щёлк", "ж", "\xC4\xB0", "i\xCC\x87", "I", "\xC8\xBA", "\xE2\xB1\xA5", "b",
      "\xE1\xBA\x9E", "\xC3\x9F", "ss", "\xE2\x84\xAA", "k", "\xE2\x84\xA6", "\xCF\x89", "\xCE\xA3", "\xCF\x83",
      "\xCF\x82", "\xCE\xBA\xCF\x8C", "日本語", "テキスト", "Straße", " ", " ", "\t", "a", "É", "é", "\xE3\x80\x80",
      "\xCE\x98", "\xCF\xB4", "\xCE\xB8", "\xC7\x84", "\xC7\x85", "\xC7\x86", "\xE1\xBC\x88", "\xE1\xBC\x80"};
  const std::vector<std::string> rare = {std::string(1, '\0'), "\r", "\xFF", "\xD0", "\xE6\x97", "\xED\xA0\x80"};
  const std::vector<std::string> queries = {
      "Жёлтый-ЩЁЛК", "ёлк", "ж", "-щ", "\xC4\xB0", "i\xCC\x87", "\xCC\x87", "\xC8\xBA" "b", "\xE2\xB1\xA5",
      "\xE1\xBA\x9E", "\xC3\x9F", "\xE2\x84\xAA", "\xE2\x84\xA6", "\xCF\x89", "\xCE\xA3", "\xCF\x83 ", "\xCF\x82",
      "\xCE\xBA\xCF\x8C\xCF\x83", "日本語", "本語テ", " テキスト", "straße", "é a", "k", "ss", "a-", "ЁЛК", "Ж\nж",
      "ЖЁ", "ё", "\xCE\xB8", "\xC7\x86", "\xC7\x85\xCE\x98", "\xE1\xBC\x80", "жж",
      // Screened by a run of the needle: the omega and the k also come from signs of another length.
      "\xCF\x89щёлк", "тый\xCF\x89", "k-щ", "\xCF\x89\xCF\x83", "ёлтый\xE2\x84\xAA"};
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::string content;
    for (int line = 0; line < 1500; ++line) {
      for (unsigned k = rng() % 9; k > 0; --k) content += pieces[rng() % pieces.size()];
      if (rng() % 600 == 0) content += rare[rng() % rare.size()];
      content += "\n";
    }
    if (seed % 2 == 0) content += "ЖЁЛТЫЙ-щёлк ss, no line feed";
    testing_support::ScratchDir dir{"search"};
    const fs::path root = fs::canonical(dir.path());
    write_file(root / "f.txt", content);
    for (const auto& q : queries) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", query " + q);
      EXPECT_EQ(search(root, q), lowered_lines_hits(content, q));
    }
  }
}

// What the screen of a needle without a literal run rests on: every
// character that lower-cases to a given one, and none where a character's
// lower case is longer than one character.
TEST(SearchText, LowerCaseSources) {
  struct Case {
    char32_t cp;
    std::vector<char32_t> sources;  // in any order
  };
  const std::vector<Case> cases = {
      {U'ж', {U'ж', U'Ж'}},
      {U'k', {U'k', U'K', 0x212A}},               // the Kelvin sign
      {0x03C9, {0x03C9, 0x03A9, 0x2126}},         // omega, through the ohm sign too
      {0x03B8, {0x03B8, 0x0398, 0x03F4}},         // theta and its capital symbol
      {0x00DF, {0x00DF, 0x1E9E}},                 // sharp s
      {0x2C65, {0x2C65, 0x023A}},                 // a stroked a whose capital is shorter
      {0x01C6, {0x01C6, 0x01C4, 0x01C5}},         // dž, its capital and its title case
      {0x03C3, {0x03C3, 0x03A3}},                 // sigma inside a word
      {0x03C2, {0x03C2, 0x03A3}},                 // and at its end
      {0x1D400, {0x1D400}},                       // a capital with no lower case
      {U'日', {U'日'}},
      {U'i', {}},                                 // U+0130 lower-cases to i and a dot
      {0x0307, {}},
  };
  for (const auto& c : cases) {
    auto got = util::lower_case_sources(c.cp);
    auto want = c.sources;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

// Files of several blocks: a match cut by the first read's end, a line longer
// than a block with its match at the end, a fault after them, and the cap.
TEST(SearchText, NonAsciiNeedlesAcrossBlocks) {
  const std::string needle = "жёлтый-щёлк";
  std::vector<std::pair<const char*, std::string>> files;
  for (std::size_t cut : {0, 5, 9, 11}) {  // the first read ends inside the needle, at its start, before it
    const std::size_t to = 256 * 1024 - 10 + cut;
    std::string content;
    while (content.size() + 64 < to) content += "Straße привет 日本語\n";
    content += std::string(to - content.size(), 'x');
    content += " ЖЁЛТЫЙ-ЩЁЛК ";
    content += "\n";
    content += repeat("мир ", 100000) + "Жёлтый-щёлк\n\xE2\x84\xAA Жёлтый-щёлк\n";
    content += "данные \xF4\x90\x80\x80 Жёлтый-щёлк\nЖёлтый-щёлк\n";
    files.emplace_back("cut", content);
  }
  files.emplace_back("cap", repeat("Жёлтый-щёлк\n", 120) + repeat("aЖЁЛТЫЙ-ЩЁЛК\n", 120));
  for (const auto& [what, content] : files) {
    SCOPED_TRACE(what);
    testing_support::ScratchDir dir{"search"};
    const fs::path root = fs::canonical(dir.path());
    write_file(root / "f.txt", content);
    const auto hits = search(root, needle);
    EXPECT_EQ(hits, lowered_lines_hits(content, needle));
    EXPECT_EQ(hits.size(), std::string(what) == "cap" ? files::kHitLimit : 3u);
  }
}

// Large files, megabytes of non-ASCII text: at each multiple of 128 KiB (the
// reads' and any split's boundaries fall on such offsets) a line with matches
// is placed so that the offset falls on a different byte of it (its first,
// inside a character, inside the needle, on its carriage return or line feed,
// just after it), with lines longer than 256 KiB, a fault late in the file,
// the cap reached far into it, and files that end on such an offset with or
// without a line feed.
TEST(SearchText, LargeFilesAgreeWithLoweringWholeLines) {
  constexpr std::size_t kPiece = 128 * 1024;
  const std::string filler = "привет мир καλημέρα κόσμε 日本語のテキスト данные\n";
  const std::string line = "данные ЖЁЛТЫЙ-ЩЁЛК needle мир\r\n";
  const std::size_t needle_at = line.find("ЖЁЛТЫЙ");
  // The next line starts at `at`.
  auto pad_to = [&](std::string& c, std::size_t at) {
    while (c.size() + 2 * filler.size() < at) c += filler;
    if (c.size() < at) c += std::string(at - c.size() - 1, 'x') + "\n";
  };
  const std::vector<std::size_t> shifts = {0, 1, 2, needle_at, needle_at + 1, needle_at + 5, line.size() - 2,
                                           line.size() - 1, line.size()};
  std::vector<std::pair<std::string, std::string>> files;
  {
    std::string c;
    for (std::size_t k = 1; k <= shifts.size(); ++k) {
      pad_to(c, k * kPiece - shifts[k - 1]);
      c += line;
    }
    c += repeat("мир ", 70'000) + "Жёлтый-щёлк NEEDLE\n" + line;  // longer than two pieces
    pad_to(c, (shifts.size() + 4) * kPiece);
    files.emplace_back("boundaries", c + "щёлк needle, no line feed");
    files.emplace_back("fault", c + "данные \xF4\x90\x80\x80 " + line + repeat(line, 3));
    pad_to(c, (shifts.size() + 5) * kPiece - line.size());
    files.emplace_back("ends on a piece's end", c + line);
    files.emplace_back("ends on a piece's end, no line feed", c + line.substr(0, line.size() - 2) + "м");
  }
  {
    std::string c;
    for (int k = 0; k < 300; ++k) {
      c += line;
      for (int f = 0; f < 30; ++f) c += filler;
    }
    files.emplace_back("cap", c);
  }
  for (const auto& [what, content] : files) {
    testing_support::ScratchDir dir{"search"};
    const fs::path root = fs::canonical(dir.path());
    write_file(root / "f.txt", content);
    for (const std::string query : {"жёлтый-щёлк", "ЩЁЛК NEEDLE", "needle", "к needle мир"}) {
      SCOPED_TRACE(what + ", query " + query);
      const auto want = lowered_lines_hits(content, query);
      ASSERT_GT(want.size(), 8u);
      EXPECT_EQ(search(root, query), want);
    }
  }
}

// The walk holds its threads to CPUs of their own while it runs; the thread
// that asked has its own set back once it answers.
TEST(SearchText, CallerKeepsItsCpus) {
  testing_support::ScratchDir dir{"search"};
  const fs::path root = fs::canonical(dir.path());
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 16; ++f)
      write_file(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), "a needle\n");
  cpu_set_t before, after;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof before, &before), 0);
  EXPECT_EQ(search(root, "NEEDLE").size(), 64u);
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

// The walk's order worked out on one thread: a folder's files in listing
// order, then its sub-folders from the last listed, each with all below it;
// every line holding "needle" in lower case (the trees below hold no other case).
std::vector<Hit> one_thread_walk_hits(const fs::path& root) {
  std::vector<Hit> out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = stack.back();
    stack.pop_back();
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.is_directory()) {
        stack.push_back(e.path());
        continue;
      }
      std::ifstream in(e.path());
      std::string line;
      for (std::uint64_t no = 1; std::getline(in, line); ++no)
        if (line.find("needle") != std::string::npos)
          out.push_back({e.path().string().substr(root.string().size() + 1), no, line});
    }
  }
  return out;
}

// A tree wide and deep enough to be spread over every thread: the answer is
// the one-thread walk's, in its order, whether the cap falls early (a folder
// listed late holds most hits), late, or not at all.
TEST(SearchText, ParallelWalkKeepsOrderAndCap) {
  testing_support::ScratchDir dir{"search"};
  const fs::path root = fs::canonical(dir.path());
  std::mt19937 rng(11);
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 6; ++b) {
      const fs::path d = b == 0 ? root / ("d" + std::to_string(a)) : root / ("d" + std::to_string(a)) / ("e" + std::to_string(b)) / "f";
      fs::create_directories(d);
      for (int f = 0; f < 8; ++f) {
        std::string content;
        // Files of different sizes, so that threads finish out of order.
        for (unsigned line = 0, n = 20 + rng() % 3000; line < n; ++line)
          content += rng() % 8000 == 0 ? "a needle " + std::to_string(line) + "\n" : "filler text line\n";
        write_file(d / ("f" + std::to_string(f) + ".txt"), content);
      }
    }
  auto all = one_thread_walk_hits(root);
  ASSERT_GT(all.size(), 60u);
  ASSERT_LT(all.size(), files::kHitLimit);
  EXPECT_EQ(search(root, "needle"), all);

  // Past the cap: the late files' hits never displace the early ones'.
  fs::path first_dir = root / all.front().file;
  write_file(first_dir.parent_path() / "zz-many.txt", repeat("needle\n", 150));
  all = one_thread_walk_hits(root);
  ASSERT_GT(all.size(), files::kHitLimit);
  all.resize(files::kHitLimit);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(search(root, "needle"), all);
}

// Files removed, emptied and rewritten while searches run: each answer holds
// only lines that were there, a file at most once, the folders in the walk's
// order (a folder's own listing may change as its files come and go), and
// the search never reads freed or foreign memory doing it.
TEST(SearchText, FilesChangingDuringTheWalk) {
  testing_support::ScratchDir dir{"search"};
  const fs::path root = fs::canonical(dir.path());
  for (int a = 0; a < 20; ++a) {
    fs::create_directories(root / ("d" + std::to_string(a)));
    for (int f = 0; f < 10; ++f)
      write_file(root / ("d" + std::to_string(a)) / ("f" + std::to_string(f)), repeat("x\n", 2000) + "needle\n");
  }
  const auto order = one_thread_walk_hits(root);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::mt19937 rng(3);
    while (!done) {
      const fs::path f = root / ("d" + std::to_string(rng() % 20)) / ("f" + std::to_string(rng() % 10));
      switch (rng() % 3) {
        case 0: fs::remove(f); break;
        case 1: write_file(f, ""); break;
        default: write_file(f, repeat("x\n", 2000) + "needle\n"); break;
      }
    }
  });
  std::vector<std::string> folders;  // in the walk's order
  for (const auto& h : order) {
    const std::string folder = fs::path(h.file).parent_path().string();
    if (folders.empty() || folders.back() != folder) folders.push_back(folder);
  }
  ASSERT_EQ(folders.size(), 20u);
  for (int round = 0; round < 20; ++round) {
    std::size_t k = 0;
    std::set<std::string> seen;
    for (const auto& h : search(root, "needle")) {
      EXPECT_EQ(h.line, 2001u) << h;
      EXPECT_EQ(h.text, "needle") << h;
      EXPECT_TRUE(seen.insert(h.file).second) << h;
      const std::string folder = fs::path(h.file).parent_path().string();
      while (k < folders.size() && folders[k] != folder) ++k;
      ASSERT_LT(k, folders.size()) << h;
    }
  }
  done = true;
  churn.join();
}

}  // namespace
