// The skills hub's rules called directly: value readers and encoders, path
// rules over real symlinks, folder copies and the content hash, manifests, the
// agents' folders from the environment, cache freshness at its bounds, tree
// lookups, merge, the search mapping and the read-only source kinds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "skills_hub/discover.hpp"
#include "skills_hub/fsutil.hpp"
#include "skills_hub/home.hpp"
#include "skills_hub/params.hpp"
#include "skills_hub/scan.hpp"
#include "skills_hub/services.hpp"
#include "skills_hub/sources.hpp"
#include "skills_hub/values.hpp"
#include "skills_hub/hub_test_home.hpp"
#include "support/temp_home.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = skills_hub::core;
namespace fsutil = skills_hub::fsutil;
namespace discover = skills_hub::discover;
using ojson = nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::write_file;

// NaN never equals itself, so in a table it only marks a row whose result must be not-a-number.
// The loop has to ask std::isnan for such rows.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixture for the tests that touch folders, environment variables or the clock. The `root`, `home`
// and `now` they use come from HubHome. Tests of pure functions use plain TEST and need none of
// it.
class HubEnv : public skills_hub_tests::HubHome {
 protected:
  HubEnv() : HubHome("hub-rules") {}
};

std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }

TEST(HubValues, ReadersAndNumbers) {
  // The JSON text and the double it should read as. The numbers are compared exactly, which works
  // because the finite ones here, such as 4.25 and 0.5, have exact binary forms, and "1e400"
  // overflows to infinity, which equals itself.
  struct Case {
    const char* json;
    double f64;
  };
  // Text literals: an optional sign ("+" too), digits, fraction, exponent.
  // Named values and hexadecimal floats are not numbers here.
  const Case cases[] = {
      {"null", 0},        {"false", 0},         {"true", 1},         {"2.5", 2.5},          {"-7", -7},
      {"\"  4.25 \"", 4.25}, {"\"\"", 0},        {"\"   \"", 0},       {"\"+3\"", 3},         {"\"-3e2\"", -300},
      {"\".5\"", 0.5},    {"\"5.\"", 5},        {"\"1e400\"", INFINITY}, {"\"abc\"", kNaN},  {"\"inf\"", kNaN},
      {"\"nan\"", kNaN},  {"\"Infinity\"", kNaN}, {"\"0x10\"", kNaN},  {"\"1e\"", kNaN},      {"\"+-1\"", kNaN},
      {"\"1 2\"", kNaN},  {"\".\"", kNaN},      {"[]", kNaN},        {"{}", kNaN},
  };
  for (const auto& c : cases) {
    // The parsed value needs a name because value_as_f64 takes its address.
    auto v = ojson::parse(c.json);
    double got = core::value_as_f64(&v);
    // EXPECT_EQ would fail for NaN even when the reader is right, so NaN rows take their own
    // branch.
    if (std::isnan(c.f64))
      EXPECT_TRUE(std::isnan(got)) << c.json << " gave " << got;
    else
      EXPECT_EQ(got, c.f64) << c.json;
  }
  // A null pointer stands for a member that is not there, and reads as 0 just as a JSON null does.
  EXPECT_EQ(core::value_as_f64(nullptr), 0);

  auto zero = ojson(0), nul = ojson(nullptr), neg = ojson(-2.5), text = ojson("x"), seven = ojson("7");
  // Zero counts as "no number" here, along with null, an absent value and text that does not
  // parse. A stored 0 therefore cannot override a non-zero fallback, while -2.5 and the text "7"
  // can.
  EXPECT_EQ(core::number_or(&zero, 9), 9);
  EXPECT_EQ(core::number_or(&nul, 9), 9);
  EXPECT_EQ(core::number_or(nullptr, 9), 9);
  EXPECT_EQ(core::number_or(&text, 9), 9);
  EXPECT_EQ(core::number_or(&neg, 9), -2.5);
  EXPECT_EQ(core::number_or(&seven, 9), 7);

  // Whole doubles are written as JSON integers, so 3.0 becomes 3 and not 3.0. That still holds at
  // 9e15 and no longer at 1e16. The switch lies somewhere between the two, as does 2^53
  // (9007199254740992), up to which a double holds every whole number.
  EXPECT_EQ(core::json_number(3.0).dump(), "3");
  EXPECT_EQ(core::json_number(-3.0).dump(), "-3");
  EXPECT_EQ(core::json_number(2.5).dump(), "2.5");
  EXPECT_EQ(core::json_number(9e15).dump(), "9000000000000000");
  EXPECT_TRUE(core::json_number(1e16).is_number_float());
  // JSON has no spelling for NaN or infinity, so both become null.
  EXPECT_TRUE(core::json_number(kNaN).is_null());
  EXPECT_TRUE(core::json_number(INFINITY).is_null());

  // Fractions are cut toward zero, so -0.5 gives 0 and not -1. NaN gives 0, and values beyond the
  // 64-bit range stop at its ends. A bare cast of such a double would be undefined behaviour in
  // C++.
  EXPECT_EQ(core::truncate_i64(-0.5), 0);
  EXPECT_EQ(core::truncate_i64(7.9), 7);
  EXPECT_EQ(core::truncate_i64(kNaN), 0);
  EXPECT_EQ(core::truncate_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(core::truncate_i64(-1e300), std::numeric_limits<std::int64_t>::min());

  // The first letter is outside ASCII, so folding only A to Z would fail this line.
  EXPECT_TRUE(core::eq_ignore_case("ÄBC", "äbc"));
  EXPECT_FALSE(core::eq_ignore_case("abc", "abd"));

  auto obj = ojson::parse(R"({"n": 1.5, "b": false, "s": "x", "a": [1]})");
  // Numbers and booleans come back as their JSON text. An array, a missing member and a value that
  // is not an object all give the empty string, so a caller cannot tell these three apart.
  EXPECT_EQ(core::member_text(obj, "n"), "1.5");
  EXPECT_EQ(core::member_text(obj, "b"), "false");
  EXPECT_EQ(core::member_text(obj, "a"), "");
  EXPECT_EQ(core::member_text(obj, "missing"), "");
  EXPECT_EQ(core::member_text(ojson::array(), "n"), "");
}

TEST(HubValues, EncodersAndGithubAddresses) {
  // Form encoding turns a blank into "+", so a real "+" must become %2B, and "~" is escaped too.
  // The letter é is two UTF-8 bytes and gives two escapes, %C3%A9.
  EXPECT_EQ(core::form_encode("a b+c*-._~é"), "a+b%2Bc*-._%7E%C3%A9");
  // Component encoding differs from the form kind in three ways seen here: a blank is %20, "~"
  // stays, and so do "!", "'" and the parentheses. The slash is escaped, which makes this one
  // wrong for whole paths.
  EXPECT_EQ(core::component_encode("a b+c!~*'()/é"), "a%20b%2Bc!~*'()%2F%C3%A9");
  // Each piece is encoded but the slashes stay, and the empty piece between two slashes is kept
  // rather than collapsed.
  EXPECT_EQ(core::encode_repo_path("skills/my skill//SKILL.md"), "skills/my%20skill//SKILL.md");
  EXPECT_EQ(core::encode_repo_path(""), "");
  // A branch name may hold slashes, and they must survive: "dev/x" goes in as it is, while the
  // blank in the folder becomes %20.
  EXPECT_EQ(core::github_blob_url("o", "r", "dev/x", "a b/SKILL.md"), "https://github.com/o/r/blob/dev/x/a%20b/SKILL.md");
  // An unescaped "#" would start the fragment of the address and cut the path off at "a".
  EXPECT_EQ(core::github_raw_url("o", "r", "main", "a#b"), "https://raw.githubusercontent.com/o/r/main/a%23b");
}

TEST(HubFailures, CodesByKindAndErrno) {
  // Both EACCES and EPERM count as "permission". Errors without a code of their own, here ENOTDIR
  // and ENOSPC, fall back to "internal".
  const std::pair<int, const char*> by_errno[] = {
      {ENOENT, "not_found"}, {EACCES, "permission"}, {EPERM, "permission"}, {EEXIST, "conflict"},
      {ENOTDIR, "internal"}, {ENOSPC, "internal"}};
  for (auto& [err, code] : by_errno) {
    auto e = skills_hub::error_code(skills_hub::HubFailure::from_errno(err));
    EXPECT_EQ(e.code, code) << err;
    // The message is the system's own text for the errno, so it is compared with strerror and not
    // with a fixed string, which could differ between platforms.
    EXPECT_EQ(e.message, std::strerror(err));
  }
  // The same mapping must hold for a std::error_code, the form in which std::filesystem reports
  // its failures.
  EXPECT_EQ(skills_hub::error_code(skills_hub::HubFailure::from_error(std::make_error_code(std::errc::permission_denied))).code,
            "permission");
  EXPECT_EQ(skills_hub::error_code(skills_hub::HubFailure::rate_limited("slow down")).code, "rate_limited");
  EXPECT_EQ(skills_hub::error_code(skills_hub::HubFailure::coded("http", "HTTP 404")).message, "HTTP 404");
  EXPECT_EQ(skills_hub::to_json(skills_hub::error_code(skills_hub::HubFailure::internal("x"))).dump(),
            R"({"code":"internal","message":"x"})");
}

TEST(HubParams, ForceFlagTargetListsAndLimit) {
  // Only the text "1" forces. The boolean true, the number 1 and the text "true" do not, and
  // neither do parameters that are null.
  const std::pair<const char*, bool> force[] = {{R"({"force": "1"})", true},  {R"({"force": true})", false},
                                                {R"({"force": 1})", false},   {R"({"force": "true"})", false},
                                                {R"({})", false},             {R"(null)", false}};
  for (auto& [j, want] : force) EXPECT_EQ(skills_hub::params::force_flag(ojson::parse(j)), want) << j;

  // Items that are not text are dropped and the rest keep their order, so one bad entry does not
  // spoil the list.
  auto list = skills_hub::params::string_list(ojson::parse(R"({"targets": ["claude", 7, "codex", null]})"), "targets");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"claude", "codex"}));
  // A lone string is not taken as a list of one. It gives no list at all, as do parameters that
  // are not an object, and that is distinct from an empty list.
  EXPECT_FALSE(skills_hub::params::string_list(ojson::parse(R"({"targets": "claude"})"), "targets"));
  EXPECT_FALSE(skills_hub::params::string_list(ojson::parse("[1]"), "targets"));

  // A limit of 0 means the default of 50, but 0.5 is not zero when that choice is made and is cut
  // to 0 only afterwards. Negative values pass through unchanged, so a caller must cope with them,
  // and 1e30 stops at the largest 64-bit value.
  const std::pair<const char*, std::int64_t> limits[] = {
      {R"({})", 50},         {R"({"limit": 0})", 50},   {R"({"limit": "7"})", 7},    {R"({"limit": "x"})", 50},
      {R"({"limit": 0.5})", 0}, {R"({"limit": -3})", -3}, {R"({"limit": 1e30})", std::numeric_limits<std::int64_t>::max()},
      {R"([])", 50}};
  for (auto& [j, want] : limits) EXPECT_EQ(skills_hub::params::activity_limit(ojson::parse(j)), want) << j;
}

TEST(HubPaths, RelativePathRules) {
  struct Case {
    const char* text;
    const char* rel;       // normalize_rel_path
    const char* skill;     // normalize_skill_dir
    const char* name;      // skill_dir_name
  };
  // Backslashes become slashes and only the outer blanks go, so "a/ b " keeps its inner blank as
  // "a/ b" while the leaf name is trimmed to "b". A trailing slash is a valid path with an empty
  // leaf, hence no name. A skill folder may have no piece starting with a dot, at any depth,
  // though a dot inside a name is fine. A colon is refused anywhere, not only after a drive
  // letter.
  const Case cases[] = {
      {"  a/b  ", "a/b", "a/b", "b"},
      {"a\\b", "a/b", "a/b", "b"},
      {"a//b", "a//b", "a//b", "b"},
      {"a/b/", "a/b/", "a/b/", "<none>"},
      {"", "<none>", "<none>", "<none>"},
      {"   ", "<none>", "<none>", "<none>"},
      {"./a", "<none>", "<none>", "<none>"},
      {"a/../b", "<none>", "<none>", "<none>"},
      {"/abs", "<none>", "<none>", "<none>"},
      {"\\\\server\\share", "<none>", "<none>", "<none>"},
      {"C:/x", "<none>", "<none>", "<none>"},
      {"c:\\x", "<none>", "<none>", "<none>"},
      {"a/b:c", "<none>", "<none>", "<none>"},
      {".hidden", ".hidden", "<none>", ".hidden"},
      {"a/.git/b", "a/.git/b", "<none>", "b"},
      {"my.skill", "my.skill", "my.skill", "my.skill"},
      {"a/ b ", "a/ b", "a/ b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opt(fsutil::normalize_rel_path(c.text)), c.rel) << c.text;
    EXPECT_EQ(opt(fsutil::normalize_skill_dir(c.text)), c.skill) << c.text;
    EXPECT_EQ(opt(fsutil::skill_dir_name(c.text)), c.name) << c.text;
  }
  // The length is passed because a plain C string would end at the NUL, and the function would see
  // only a harmless "a".
  EXPECT_FALSE(fsutil::normalize_rel_path(std::string("a\0b", 3)));
  // One leading backslash is enough to look absolute, whereas a digit before the colon is no drive
  // letter.
  EXPECT_TRUE(fsutil::looks_absolute("\\x"));
  EXPECT_FALSE(fsutil::looks_absolute("1:/x"));

  // The work is done on the text alone, so the folders need not exist. The final slash has to go
  // as well, since fs::path treats "/a/c/" and "/a/c" as different.
  EXPECT_EQ(fsutil::lexical_absolute("/a/./b/../c/"), fs::path("/a/c"));
  // ".." at the top has nothing to remove and is dropped, so the result cannot climb above "/".
  EXPECT_EQ(fsutil::lexical_absolute("/../../x"), fs::path("/x"));
  EXPECT_EQ(fsutil::lexical_absolute("rel"), fs::current_path() / "rel");

  // Both kinds of slash separate pieces and trailing ones are skipped. A path made of slashes
  // alone has no leaf and gives an empty string.
  EXPECT_EQ(fsutil::lower_leaf_name("C:\\Skills\\My Skill\\"), "my skill");
  EXPECT_EQ(fsutil::lower_leaf_name("//"), "");
}

TEST_F(HubEnv, ResolveInRootOverRealLinks) {
  // The root handed to most rows. Inside it are a real folder, a link leading out and a plain
  // file, so each way of stepping through a path can be tried.
  const fs::path r = root / "skills";
  fs::create_directories(r / "real" / "inner");
  fs::create_directories(root / "outside" / "x");
  fs::create_directory_symlink(root / "outside", r / "link");
  write_file(r / "file", "f");
  write_file(root / "plainfile", "p");

  struct Case {
    fs::path root;
    const char* text;
    std::optional<fs::path> want;
  };
  // Pieces that do not exist yet are accepted, even when the root itself is missing, because a
  // path must be resolvable before its folder is made. Every piece before the last that does exist
  // must be a real folder, not a link or a file.
  const Case cases[] = {
      {r, "real/inner", r / "real" / "inner"},
      {r, "link/x", std::nullopt},              // a link as a first piece could lead anywhere
      {r, "real/../link", std::nullopt},        // ".." refused outright
      {r, "link", r / "link"},                  // the last piece is the caller's to judge
      {r, "real/link-missing", r / "real" / "link-missing"},
      {r, "missing/deeper", r / "missing" / "deeper"},
      {r, "file/x", std::nullopt},              // a file on the way
      {root / "no-such-root", "a/b", root / "no-such-root" / "a" / "b"},
      {root / "plainfile", "a", std::nullopt},  // a root that is a file
      {r, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fsutil::resolve_in_root(c.root, c.text);
    EXPECT_EQ(got ? got->string() : "<none>", c.want ? c.want->string() : "<none>") << c.text;
  }

  fs::create_directories(home / ".orvane-desk");
  // The error quotes the text as it was given, before any normalizing.
  auto managed = fsutil::managed_skill_path("../x");
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().error.message, "Invalid skill directory: ../x");
  EXPECT_EQ(*fsutil::managed_skill_path("s"), home / ".orvane-desk" / "skills-hub" / "managed" / "s");

  // Nesting is refused in both directions, whichever of the two folders is the outer one. The ".."
  // pieces are worked out first, though "x" does not exist on disk. "a" and "ab" share letters but
  // no folder, so paths must be compared piece by piece and not as string prefixes.
  const std::pair<std::pair<fs::path, fs::path>, bool> nested[] = {
      {{r / "a", r / "a" / "b"}, true},
      {{r / "a" / "b", r / "a"}, true},
      {{r / "a", r / "x" / ".." / "a" / "c"}, true},
      {{r / "a" / "x" / "..", r / "a"}, true},
      {{r / "a", r / "ab"}, false},
  };
  for (auto& [pair, refused] : nested) {
    auto s = fsutil::check_not_nested(pair.first, pair.second);
    EXPECT_EQ(!s, refused) << pair.first << " " << pair.second;
    if (!s) {
      EXPECT_EQ(s.error().error.message, "Refusing to sync a skill into its own directory tree");
    }
  }

  // Removing a link to a folder leaves the folder.
  fsutil::remove_path(r / "link");
  // symlink_status looks at the link itself. A plain exists() follows it, and would also say false
  // for a link that is still there but points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "link")));
  EXPECT_TRUE(fs::is_directory(root / "outside" / "x"));
  // Pruning stops at the first folder with content, and takes an empty root too.
  fs::create_directories(r / "p" / "q" / "s");
  // The second argument is the highest folder that may go. From "s" the walk removes "q" and then
  // "p", and the folder above is left alone.
  fsutil::prune_empty_dirs(r / "p" / "q" / "s", r / "p");
  EXPECT_FALSE(fs::exists(r / "p"));
  EXPECT_TRUE(fs::exists(r / "real"));
}

TEST_F(HubEnv, CopiesAndContentHash) {
  const fs::path src = root / "src";
  write_file(src / "SKILL.md", "---\nname: s\n---\n");
  write_file(src / "docs" / "a.txt", "A");
  write_file(root / "elsewhere.txt", "E");
  // This link leads to a file outside the source, the next one to a file inside it.
  fs::create_symlink(root / "elsewhere.txt", src / "docs" / "linked-out.txt");
  fs::create_symlink("../SKILL.md", src / "docs" / "linked.txt");
  // This link points at the folder that holds the source itself. Following it would copy the
  // neighbours and then come back into "src" again.
  fs::create_directory_symlink(root, src / "docs" / "up");

  // Links that stay in the source are followed: a link to a file becomes the
  // file. Links out of it are neither followed nor copied.
  ASSERT_TRUE(fsutil::replace_with_copy(src, root / "dst"));
  EXPECT_EQ(read_file(root / "dst" / "docs" / "linked.txt"), "---\nname: s\n---\n");
  EXPECT_FALSE(fs::is_symlink(root / "dst" / "docs" / "linked.txt"));
  // Checked without following, so a link copied as a link would be caught here too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst" / "docs" / "linked-out.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dst" / "docs" / "up")));
  // A target inside the source is refused, since the copy would otherwise be writing into the tree
  // it is reading.
  EXPECT_FALSE(fsutil::replace_with_copy(src, src / "docs"));

  // A broken link ends the copy with "not_found"; what was copied stays.
  const fs::path broken = root / "broken";
  write_file(broken / "a.txt", "a");
  fs::create_symlink("nowhere", broken / "z-dangling");
  // The result is kept so that the code of its error can be read below.
  auto copied = fsutil::copy_dir_all(broken, root / "broken-copy");
  ASSERT_FALSE(copied);
  EXPECT_EQ(skills_hub::error_code(copied.error()).code, "not_found");
  // Listing order decides how far it got; nothing copied is taken back.
  EXPECT_TRUE(fs::is_directory(root / "broken-copy"));
  // The order in which a folder lists its entries is unspecified, so "a.txt" may or may not have
  // come before the broken link. If it is there, it must be whole.
  if (fs::exists(root / "broken-copy" / "a.txt")) {
    EXPECT_EQ(read_file(root / "broken-copy" / "a.txt"), "a");
  }

  // A link back up the tree is copied once, not for ever.
  const fs::path cyc = root / "cyc";
  write_file(cyc / "sub" / "f.txt", "f");
  // Both links stay inside the source, so the rule about leaving it does not stop them. They have
  // to be recognised as leading to a folder the copy is already in.
  fs::create_directory_symlink(cyc, cyc / "sub" / "up");
  fs::create_directory_symlink(cyc / "sub", cyc / "sub" / "self");
  ASSERT_TRUE(fsutil::copy_dir_all(cyc, root / "cyc-copy"));
  EXPECT_EQ(read_file(root / "cyc-copy" / "sub" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(root / "cyc-copy" / "sub" / "up"));
  EXPECT_FALSE(fs::exists(root / "cyc-copy" / "sub" / "self"));

  // The hash: listing order, ".git" and links change nothing; a rename does.
  auto make = [&](const fs::path& dir, const std::vector<std::string>& order) {
    // The content depends on the file's name alone, so two trees made in different orders hold the
    // same bytes.
    for (auto& name : order) write_file(dir / name, "content of " + fs::path(name).filename().string());
  };
  // The same four files are written in two orders, which may make the two folders list
  // differently. The hash must not depend on that.
  make(root / "h1", {"b/y.txt", "a.txt", "b/x.txt", "c"});
  make(root / "h2", {"c", "b/x.txt", "a.txt", "b/y.txt"});
  write_file(root / "h2" / ".git" / "HEAD", "ref");
  // These links point into the tree itself, so following either one would feed the same files to
  // the hash twice.
  fs::create_symlink(root / "h2" / "a.txt", root / "h2" / "alias");
  fs::create_directory_symlink(root / "h2" / "b", root / "h2" / "bdir");
  const auto h1 = fsutil::content_hash(root / "h1");
  // SHA-256 has 32 bytes, written as 64 hexadecimal digits.
  EXPECT_EQ(h1.size(), 64u);
  EXPECT_EQ(h1, fsutil::content_hash(root / "h2"));
  // The file keeps its text "content of c", so only the name can make the hash differ.
  fs::rename(root / "h2" / "c", root / "h2" / "d");
  EXPECT_NE(h1, fsutil::content_hash(root / "h2"));
  // One known stream: "f\0" "0\0" "x" "\0".
  write_file(root / "h3" / "f", "x");
  // The literal is in pieces because "\00" in one piece would be read as a single octal escape and
  // lose the digit. The length of 6 is needed since the text holds NUL bytes: f, NUL, 0, NUL, x,
  // NUL.
  EXPECT_EQ(fsutil::content_hash(root / "h3"), util::sha256_hex(std::string("f\0" "0\0" "x\0", 6)));
  // A missing folder is not an error: it hashes like an empty stream. Callers that care must check
  // for the folder themselves.
  EXPECT_EQ(fsutil::content_hash(root / "missing"), util::sha256_hex(""));

  // Session logs: ".jsonl" in exact case, at any depth, links never followed.
  const fs::path logs = root / "projects";
  write_file(logs / "a" / "one.jsonl", "12345");
  write_file(logs / "a" / "b" / "two.jsonl", "1");
  write_file(logs / "upper.JSONL", "x");
  write_file(root / "linked.jsonl", "x");
  fs::create_symlink(root / "linked.jsonl", logs / "link.jsonl");
  fs::create_directory_symlink(logs / "a", logs / "alias");
  // Sets the modification time to the nanosecond and, through UTIME_OMIT, leaves the access time
  // alone. The temporary array lives until the end of the full expression, so its data() pointer
  // is valid during the call.
  ASSERT_EQ(::utimensat(AT_FDCWD, (logs / "a" / "one.jsonl").c_str(),
                        std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1'700'000'000, 123'456'789}}.data(), 0),
            0);
  std::vector<fsutil::SessionLogFile> found;
  fsutil::list_jsonl_files(logs, found);
  // Listing order is unspecified, so the files are sorted before being looked at by index.
  // "a/b/two.jsonl" comes first because "b" sorts before "o".
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.path < y.path; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, (logs / "a" / "b" / "two.jsonl").string());
  EXPECT_EQ(found[1].path, (logs / "a" / "one.jsonl").string());
  EXPECT_EQ(found[1].size, 5u);
  // 1,700,000,000 seconds and 123,456,789 nanoseconds give 1,700,000,000,123 milliseconds. The
  // rest is cut off.
  EXPECT_EQ(found[1].modified_ms, 1'700'000'000'123u);
}

TEST(HubManifest, FrontMatterCases) {
  struct Case {
    const char* label;
    std::string text;
    // Used as the name when the text gives none. If this is empty too, the name becomes "Skill".
    const char* fallback;
    const char* name;
    const char* description;
  };
  // Runs of blanks in a value shrink to one, and the lines of a block value are joined by single
  // blanks whether it began with ">" or "|". A block value lasts only while lines are indented
  // deeper than its key: with "description" at indent 2, "deep" at 4 belongs to it and "shallow"
  // at 2 ends it. A name that is empty once its quotes are gone counts as missing.
  const Case cases[] = {
      {"plain block", "---\nname: pdf\ndescription: Reads  PDFs\n---\nbody\n", "dir", "pdf", "Reads PDFs"},
      {"carriage returns", "---\r\nname: pdf\r\ndescription: Reads PDFs\r\n---\r\n", "dir", "pdf", "Reads PDFs"},
      {"leading blank line: no block, body searched", "\n---\nname: late\n---\n", "dir", "late", ""},
      {"key right after the hyphens opens no block", "---name: x\nname: y\n", "dir", "y", ""},
      {"closing line may carry more", "---\nname: a\n----- end\nname: b\n", "dir", "a", ""},
      {"unclosed block: whole text", "---\ndescription: d\n", "dir", "dir", "d"},
      {"folded block", "---\nname: n\ndescription: >-\n  first line\n  second line\nnext: 1\n---\n", "", "n",
       "first line second line"},
      {"block with an empty line", "---\ndescription: |\n  a\n\n  b\n---\n", "", "Skill", "a b"},
      {"block ended by an equal indent", "---\n  description: >\n    deep\n  shallow\n---\n", "", "Skill", "deep"},
      {"single quotes", "---\nname: 'quoted'\n---\n", "dir", "quoted", ""},
      {"unmatched quotes both go", "---\nname: \"half'\n---\n", "dir", "half", ""},
      {"a lone quote is empty", "---\nname: '\n---\n", "fallback", "fallback", ""},
      {"nothing at all", "", "", "Skill", ""},
      {"blank before the colon", "---\nname : x\nnames: y\n---\n", "f", "f", ""},
      {"indented key still matches", "---\n   name:   spaced   \n---\n", "f", "spaced", ""},
  };
  for (const auto& c : cases) {
    auto meta = skills_hub::scan::read_skill_meta(c.text, c.fallback);
    EXPECT_EQ(meta.name, c.name) << c.label;
    EXPECT_EQ(meta.description, c.description) << c.label;
  }
}

TEST_F(HubEnv, ManifestFileLookup) {
  const fs::path d = root / "m";
  fs::create_directories(d / "SKILL.md");  // a folder of that name does not count
  write_file(d / "skill.md", "x");
  // With the folder passed over, the search goes on to the lower-case spelling.
  EXPECT_EQ(skills_hub::scan::find_skill_manifest(d), d / "skill.md");
  fs::create_directories(root / "n");
  fs::create_symlink(root / "nowhere", root / "n" / "SKILL.md");
  // A link that leads nowhere does not count as a manifest.
  EXPECT_FALSE(skills_hub::scan::find_skill_manifest(root / "n"));
  write_file(root / "target.md", "t");
  fs::create_directories(root / "l");
  fs::create_symlink(root / "target.md", root / "l" / "SKILL.md");
  // A link to a real file does count, even when the file lies outside the folder. The path
  // returned is the link's own, not its target's.
  EXPECT_EQ(skills_hub::scan::find_skill_manifest(root / "l"), root / "l" / "SKILL.md");
}

TEST_F(HubEnv, HomeAndTargetFoldersFollowTheEnvironment) {
  namespace ts = skills_hub::target_sync;
  const fs::path app = home / ".orvane-desk";
  EXPECT_EQ(skills_hub::hub_home_dir(), app / "skills-hub");
  // An empty variable is the same as an unset one. Otherwise the hub's files would end up relative
  // to the current folder.
  platform::env::set("PALLIX_SKILLS_HUB_HOME", "");
  EXPECT_EQ(skills_hub::hub_home_dir(), app / "skills-hub");
  platform::env::set("PALLIX_SKILLS_HUB_HOME", "~/hub");
  // "~" is not expanded for this variable. It stays a literal piece of the path, unlike in
  // CLAUDE_CONFIG_DIR further down.
  EXPECT_EQ(skills_hub::hub_home_dir(), fs::path("~/hub"));
  EXPECT_EQ(skills_hub::discover_cache_path(), fs::path("~/hub/discover-cache.json"));
  EXPECT_EQ(skills_hub::trash_dir(), fs::path("~/hub/.trash"));

  auto dirs = [](const char* id) {
    std::string out;
    // Joining the folders with ";" checks their number and order in one comparison. The result of
    // find_target is used unchecked, so the id must be a known one.
    for (auto& d : ts::target_skill_dirs(*ts::find_target(id))) out += d.string() + ";";
    return out;
  };
  // Adding or removing a target means changing this count.
  EXPECT_EQ(ts::targets().size(), 14u);
  // Ids are matched in exact case.
  EXPECT_FALSE(ts::find_target("Claude"));
  // An unlisted target can still be found by its id.
  EXPECT_FALSE(ts::find_target("agents")->listed);
  EXPECT_EQ(dirs("claude"), (home / ".claude" / "skills").string() + ";");
  EXPECT_EQ(dirs("codex"), (app / "codex-home" / "skills").string() + ";");
  EXPECT_EQ(dirs("pi"), (home / ".pi" / "agent" / "skills").string() + ";");
  EXPECT_EQ(dirs("omp"), (home / ".omp" / "agent" / "skills").string() + ";");
  // One target may have several skill folders, and their order is part of what is checked.
  EXPECT_EQ(dirs("agy"), (home / ".gemini/antigravity-cli/skills").string() + ";" +
                             (home / ".gemini/antigravity/skills").string() + ";" +
                             (home / ".gemini/antigravity-ide/skills").string() + ";");
  EXPECT_EQ(dirs("opencode"), (home / ".config" / "opencode" / "skills").string() + ";");
  EXPECT_EQ(dirs("agents"), (home / ".agents" / "skills").string() + ";");

  platform::env::set("CLAUDE_CONFIG_DIR", "~/alt-claude");
  EXPECT_EQ(dirs("claude"), (home / "alt-claude" / "skills").string() + ";");
  platform::env::set("PI_CODING_AGENT_DIR", "/d/pi");
  // The variable names the agent's own folder, so only "skills" is added, without the "agent"
  // piece of the default path.
  EXPECT_EQ(dirs("pi"), "/d/pi/skills;");
  // With no variable of its own set, "omp" follows the one for "pi". The next step shows that its
  // own wins, so the order of these settings matters.
  EXPECT_EQ(dirs("omp"), "/d/pi/skills;");
  platform::env::set("OMP_CODING_AGENT_DIR", "/d/omp");
  EXPECT_EQ(dirs("omp"), "/d/omp/skills;");
  platform::env::set("XDG_CONFIG_HOME", "/x");
  EXPECT_EQ(dirs("opencode"), "/x/opencode/skills;");
  platform::env::set("ANTIGRAVITY_HOME", "/ag");
  EXPECT_EQ(ts::target_roots(*ts::find_target("agy"))[0], fs::path("/ag"));
}

TEST_F(HubEnv, CacheFreshnessAndDiscoveryCacheAtTheirBounds) {
  // The time is taken as JSON and not as a number, so a row can also pass it as text.
  auto cache = [&](ojson at, const char* fp, ojson payload) {
    return ojson{{"fingerprint", fp}, {"checkedAt", at}, {"updates", payload}};
  };
  // One hour of life, and a payload that must be an object because the last argument is true.
  auto fresh = [&](const ojson& c) {
    return skills_hub::cache_is_fresh(c, "fp", "checkedAt", 3'600'000, "updates", true);
  };
  // An age equal to the limit is already stale, and one millisecond less is fresh. A time in the
  // future counts as fresh.
  EXPECT_FALSE(fresh(cache(now - 3'600'000, "fp", ojson::object())));
  EXPECT_TRUE(fresh(cache(now - 3'599'999, "fp", ojson::object())));
  EXPECT_TRUE(fresh(cache(now + 50'000, "fp", ojson::object())));
  // The right moment written as text is not accepted as a time.
  EXPECT_FALSE(fresh(cache(std::to_string(now), "fp", ojson::object())));
  EXPECT_FALSE(fresh(cache(now, "FP", ojson::object())));
  EXPECT_FALSE(fresh(cache(now, "fp", ojson::array())));
  EXPECT_FALSE(fresh(ojson::array()));
  // With false as the last argument the payload must be an array instead.
  EXPECT_TRUE(skills_hub::cache_is_fresh(ojson{{"fingerprint", "u"}, {"generatedAt", now}, {"skills", ojson::array()}},
                                         "u", "generatedAt", 600'000, "skills", false));

  platform::env::set("PALLIX_SKILLS_HUB_HOME", (root / "hub").string());
  const std::vector<ojson> skills{ojson{{"name", "a"}}};
  // No cache file yet, which is a plain miss and not an error.
  EXPECT_FALSE(discover::read_discover_cache("fp"));
  ASSERT_TRUE(discover::write_discover_cache("fp", skills));
  // The whole file is compared, so the key order, the indent of two and the final newline are all
  // fixed. The time in it comes from the fixture's `now`, which the test moves by hand below.
  EXPECT_EQ(read_file(root / "hub" / "discover-cache.json"),
            "{\n  \"fingerprint\": \"fp\",\n  \"generatedAt\": " + std::to_string(now) +
                ",\n  \"skills\": [\n    {\n      \"name\": \"a\"\n    }\n  ]\n}\n");
  const auto written = now;
  EXPECT_FALSE(discover::read_discover_cache("other"));
  // This bound differs from the one in cache_is_fresh, where an age equal to the limit is stale.
  // Here the entry expires one millisecond later.
  now = written + 3'600'000;  // exactly an hour: still used
  auto hit = discover::read_discover_cache("fp");
  ASSERT_TRUE(hit);
  // The time handed back is when the cache was written, not when it was read.
  EXPECT_EQ(hit->second, written);
  EXPECT_EQ(ojson(hit->first).dump(), R"([{"name":"a"}])");
  now = written + 3'600'001;
  EXPECT_FALSE(discover::read_discover_cache("fp"));
  now = written - 10;  // a time in the future
  EXPECT_TRUE(discover::read_discover_cache("fp"));
  // The time is stored as a float here, and must still be read as the whole number
  // 1,700,000,000,000.
  write_file(root / "hub" / "discover-cache.json", R"({"fingerprint":"fp","generatedAt":1.7e12,"skills":[]})");
  now = 1'700'000'000'000;
  EXPECT_EQ(discover::read_discover_cache("fp")->second, 1'700'000'000'000);
}

// Builds a listing of files only. They all carry the same "sha", so it cannot tell entries apart.
std::vector<ojson> tree(std::initializer_list<const char*> blob_paths) {
  std::vector<ojson> out;
  for (auto* p : blob_paths) out.push_back(ojson{{"path", p}, {"type", "blob"}, {"sha", "s"}});
  return out;
}

TEST(HubDiscover, TreeRules) {
  EXPECT_TRUE(discover::is_manifest_path("SKILL.md"));
  EXPECT_TRUE(discover::is_manifest_path("a/b/Skill.MD"));
  // The whole last piece must be the manifest's name, in any case. An ending that merely matches
  // is not enough.
  EXPECT_FALSE(discover::is_manifest_path("a/xskill.md"));
  EXPECT_FALSE(discover::is_manifest_path("a/skill.md/x"));
  EXPECT_EQ(discover::manifest_dir("skill.md"), "");
  EXPECT_EQ(discover::manifest_dir("a/b/SKILL.md"), "a/b");
  // A path that is not a manifest comes back whole, so a caller must ask is_manifest_path first.
  EXPECT_EQ(discover::manifest_dir("a/README.md"), "a/README.md");

  auto entries = tree({"skills/pdf/SKILL.md", "skills/pdf/ref/x.txt", "skills/pdfx/a", "skills/deep/inner/SKILL.md"});
  // Neither of these two entries may be counted or upset a lookup: one is a folder, the other has
  // a path that is not text.
  entries.push_back(ojson{{"path", "skills/pdf/sub"}, {"type", "tree"}});
  entries.push_back(ojson{{"path", 7}, {"type", "blob"}});
  // The two are SKILL.md and ref/x.txt. "skills/pdfx/a" only shares the first letters, so the
  // match must include the slash after the folder.
  EXPECT_EQ(discover::blobs_under(entries, "skills/pdf").size(), 2u);
  EXPECT_TRUE(discover::has_manifest_under(entries, "skills/deep"));  // any depth below
  EXPECT_FALSE(discover::has_manifest_under(entries, "skills/pdfx"));
  // The empty folder matches nothing here, although the listing does hold manifests.
  EXPECT_FALSE(discover::has_manifest_under(entries, ""));
  EXPECT_EQ(discover::normalize_skill_key("  My:Skill "), "my-skill");

  struct Case {
    const char* label;
    std::vector<ojson> entries;
    const char* name;
    const char* want;
  };
  // An exact name beats a joined one at any depth. Among equals the shallower folder wins, and
  // then the lower bytes: "B/pdf" comes before "a/pdf" because B is 0x42 and a is 0x61. For the
  // wanted "pdf-tools", the folder "tools" matches because "pdf-" is a prefix joined by a hyphen.
  const Case cases[] = {
      {"exact", tree({"a/pdf/SKILL.md"}), "pdf", "a/pdf"},
      {"prefix-joined neighbour", tree({"a/anthropic-pdf/SKILL.md"}), "pdf", "a/anthropic-pdf"},
      // Rank 2 takes a "-"-joined prefix on either side, never a suffix.
      {"suffix-joined is no match", tree({"a/pdf-tools/skill.md"}), "pdf", "<none>"},
      {"candidate suffix of wanted", tree({"a/tools/skill.md"}), "pdf-tools", "a/tools"},
      {"wanted longer", tree({"a/pdf/SKILL.md"}), "x-pdf", "a/pdf"},
      {"merely contains", tree({"a/mypdfs/SKILL.md", "a/xpdf/SKILL.md"}), "pdf", "<none>"},
      {"exact beats neighbour even deeper", tree({"z-pdf/SKILL.md", "a/b/pdf/SKILL.md"}), "pdf", "a/b/pdf"},
      {"shallower wins", tree({"a/b/pdf/SKILL.md", "c/pdf/SKILL.md"}), "pdf", "c/pdf"},
      {"equal depth: bytes", tree({"b/pdf/SKILL.md", "B/pdf/SKILL.md", "a/pdf/SKILL.md"}), "pdf", "B/pdf"},
      {"colon matches hyphen", tree({"x/my-skill/SKILL.md"}), "My:Skill", "x/my-skill"},
      {"case of the folder", tree({"x/PDF/SKILL.md"}), "pdf", "x/PDF"},
      {"root manifest never", tree({"SKILL.md"}), "pdf", "<none>"},
      {"empty name", tree({"a/pdf/SKILL.md"}), "  ", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt(discover::find_dir_by_name(c.entries, c.name)), c.want) << c.label;

  auto moved = tree({"skills/new-place/pdf/SKILL.md", "skills/pdf-old/readme"});
  // "skills/pdf" has no manifest any more, so its last piece "pdf" is looked up by name and found
  // in its new place. "skills/pdf-old" is no candidate, having no manifest.
  EXPECT_EQ(opt(discover::locate_skill_dir(moved, "skills/pdf")), "skills/new-place/pdf");
  EXPECT_EQ(opt(discover::locate_skill_dir(moved, "skills/new-place/pdf")), "skills/new-place/pdf");
  EXPECT_EQ(opt(discover::locate_skill_dir(moved, "")), "<none>");
  EXPECT_EQ(opt(discover::locate_skill_dir(moved, "gone")), "<none>");
}

TEST(HubDiscover, MergeFingerprintAndSearchMapping) {
  // The first and third entries are one skill, since owner, repository and directory are compared
  // without case. The four entries thus become three, sorted by name: a, a, c.
  std::vector<ojson> found{
      ojson{{"name", "b"}, {"directory", "X"}, {"repoOwner", "O"}, {"repoName", "R"}, {"v", 1}},
      ojson{{"name", "a"}, {"directory", "y"}, {"repoOwner", "o"}, {"repoName", "r"}},
      ojson{{"name", "c"}, {"directory", "x"}, {"repoOwner", "o"}, {"repoName", "r"}, {"v", 2}},
      ojson{{"name", "a"}, {"directory", "z"}, {"repoOwner", "o"}, {"repoName", "r"}},
  };
  auto merged = discover::merge_discovered(found);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0]["directory"], "y");  // equal names keep their merged order
  EXPECT_EQ(merged[1]["directory"], "z");
  EXPECT_EQ(merged[2]["v"], 2);            // the later content, the earlier place

  auto repos = ojson::parse(R"([{"owner":"b","name":"n","branch":"main"},{"owner":"a","name":"n"},{"owner":"a","name":"m","branch":7}])");
  // The parts are sorted, so the order of the repositories does not change the fingerprint. A
  // missing branch leaves nothing after "@", and the number 7 is written as text.
  EXPECT_EQ(discover::repos_fingerprint({repos.begin(), repos.end()}), "a/m@7|a/n@|b/n@main");
  EXPECT_EQ(discover::repos_fingerprint({}), "");

  struct Case {
    const char* hit;
    const char* want;
  };
  // The key falls back from "id" to source and skill, and the name from "name" to "skillId" to
  // "Skill". Anything after the repository in "o/r/extra" is dropped. Installs of 12.0 become 12,
  // and the text "2.5" becomes a number. A source without both an owner and a repository, or one
  // like "o.x/r" or "o/r.git", gives no result.
  const Case cases[] = {
      {R"({"id":"i","skillId":"pdf","name":"PDF","source":"o/r/extra","installs":12.0})",
       R"({"key":"i","name":"PDF","description":"","directory":"pdf","repoOwner":"o","repoName":"r","repoBranch":"main","readmeUrl":"https://github.com/o/r","installs":12})"},
      {R"({"skillId":"pdf","source":"o/r"})",
       R"({"key":"o/r:pdf","name":"pdf","description":"","directory":"pdf","repoOwner":"o","repoName":"r","repoBranch":"main","readmeUrl":"https://github.com/o/r","installs":0})"},
      {R"({"name":"N","source":"o/r","installs":"2.5"})",
       R"({"key":"o/r:N","name":"N","description":"","directory":"N","repoOwner":"o","repoName":"r","repoBranch":"main","readmeUrl":"https://github.com/o/r","installs":2.5})"},
      {R"({"source":"o/r"})",
       R"({"key":"o/r:","name":"Skill","description":"","directory":"","repoOwner":"o","repoName":"r","repoBranch":"main","readmeUrl":"https://github.com/o/r","installs":0})"},
      {R"({"name":"x","source":"noslash"})", "<none>"},
      {R"({"name":"x","source":"o.x/r"})", "<none>"},
      {R"({"name":"x","source":"o/r.git"})", "<none>"},
      {R"({"name":"x","source":"/r"})", "<none>"},
      {R"({"name":"x"})", "<none>"},
  };
  for (const auto& c : cases) {
    auto got = skills_hub::updates_popular::search_result_to_summary(ojson::parse(c.hit));
    EXPECT_EQ(got ? got->dump() : "<none>", c.want) << c.hit;
  }

  // Owner and a non-empty signature are both needed. Only a non-zero number in "trashedAt" marks
  // an entry as trashed: 0 and the text "5" do not.
  const std::pair<const char*, bool> candidates[] = {
      {R"({"repoOwner":"o","repoName":"r","sourceSignature":"s"})", true},
      {R"({"repoOwner":"o","repoName":"r","sourceSignature":""})", false},
      {R"({"repoOwner":"o","repoName":"r","sourceSignature":"s","trashedAt":5})", false},
      {R"({"repoOwner":"o","repoName":"r","sourceSignature":"s","trashedAt":0})", true},
      {R"({"repoOwner":"o","repoName":"r","sourceSignature":"s","trashedAt":"5"})", true},
      {R"({"repoName":"r","sourceSignature":"s"})", false},
  };
  for (auto& [e, want] : candidates)
    EXPECT_EQ(skills_hub::updates_popular::is_update_candidate(ojson::parse(e)), want) << e;
}

TEST_F(HubEnv, ReadOnlyKindsAndSkillFolderScan) {
  namespace ts = skills_hub::target_sync;
  const fs::path codex = home / ".orvane-desk" / "codex-home";
  // The smallest folder that counts as a skill: one manifest with a name.
  auto skill = [](const fs::path& dir) { write_file(dir / "SKILL.md", "---\nname: x\n---\n"); };
  skill(codex / "skills" / ".system" / "codex-sys");
  skill(home / ".dsh" / "skills" / ".system" / "dsh-sys");
  skill(codex / "plugins" / "cache" / "vendor" / "tool" / "skills" / "plug");
  // The same name also exists as a system skill, so the lookup below has to choose between two
  // roots.
  skill(codex / "plugins" / "cache" / "vendor" / "tool" / "skills" / "codex-sys");
  fs::create_directories(home / ".claude" / "skills" / "mine");

  auto roots = ts::readonly_skill_roots();
  ASSERT_EQ(roots.size(), 3u);
  // The order matters, because readonly_kind takes its answer from the first root that has the
  // folder: "codex-sys" is "system" although a plugin has one too.
  EXPECT_EQ(roots[0], std::pair(codex / "skills" / ".system", std::string("system")));
  EXPECT_EQ(roots[1], std::pair(home / ".dsh" / "skills" / ".system", std::string("system")));
  EXPECT_EQ(roots[2], std::pair(codex / "plugins" / "cache" / "vendor" / "tool" / "skills", std::string("plugin")));

  // The "builtin" rows go by the name alone, as this test makes no such folder. "mine" lies in an
  // agent's ordinary skill folder, which is not a read-only root. "../x" is no valid path and "a/"
  // has no last piece.
  const std::pair<const char*, const char*> kinds[] = {
      {"codex-sys", "system"},            // the first root that has it
      {"group/dsh-sys", "system"},        // the last piece is looked up
      {"plug", "plugin"},
      {"pallix-plugin-creator", "builtin"},
      {"anywhere/pallix-plugin-creator", "builtin"},
      {"mine", "<none>"},
      {"../x", "<none>"},
      {"a/", "<none>"},
  };
  for (auto& [dir, want] : kinds) EXPECT_EQ(opt(ts::readonly_kind(dir)), want) << dir;
  EXPECT_EQ(ts::kind_priority("builtin"), 4);
  EXPECT_EQ(ts::kind_priority("system"), 3);
  EXPECT_EQ(ts::kind_priority("plugin"), 2);
  EXPECT_EQ(ts::kind_priority("local"), 1);
  // Names are matched in exact case, and an unknown kind ranks with "local" instead of failing.
  EXPECT_EQ(ts::kind_priority("Builtin"), 1);

  const fs::path r = root / "scan";
  skill(r / "top");
  skill(r / "top" / "inside");          // a skill's own folder is not entered
  skill(r / "g" / "sub" / "three");     // three levels: found
  skill(r / "g" / "sub" / "deeper" / "four");  // four levels: not
  skill(r / ".hidden" / "h");
  skill(r / "g" / ".sys");
  // A link is taken (never entered) while it stays in the root or leads into
  // the hub's managed store; one that leads out of the root holds nothing.
  skill(root / "linked-skill");
  fs::create_directory_symlink(root / "linked-skill", r / "b-link-out");
  // The target is relative to the folder holding the link, so it leads to "top" in the same root.
  // Both names are then listed, as the scan does not merge them.
  fs::create_directory_symlink("top", r / "b-link");
  skill(home / ".orvane-desk" / "skills-hub" / "managed" / "hubs");
  fs::create_directory_symlink(home / ".orvane-desk" / "skills-hub" / "managed" / "hubs", r / "d-hub-link");
  fs::create_directories(root / "linked-group" / "s");
  skill(root / "linked-group" / "s");
  fs::create_directory_symlink(root / "linked-group", r / "c-linkgroup");
  write_file(r / "file.txt", "x");
  // Paths are relative to the root and sorted. Folders starting with a dot are passed over at any
  // level, so "g/.sys" is missing although "g" was entered. "b-link-out" and "c-linkgroup" lead
  // out of the root, while "d-hub-link" does too but ends in the managed store.
  EXPECT_EQ(ts::scan_skill_folders(r), (std::vector<std::string>{"b-link", "d-hub-link", "g/sub/three", "top"}));
  // A missing root gives an empty list, not an error.
  EXPECT_TRUE(ts::scan_skill_folders(root / "missing").empty());
  // A root that is itself a link out of the folder holding it holds none.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(r, root / "elsewhere" / "scan-link");
  // The folder behind the link is the one that gave four skills above, so the empty result comes
  // from the link alone.
  EXPECT_TRUE(ts::scan_skill_folders(root / "elsewhere" / "scan-link").empty());
}

}  // namespace
