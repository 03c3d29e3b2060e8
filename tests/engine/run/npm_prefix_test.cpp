// npm's global prefix worked out without npm, checked against the machine's
// real npm run in the same folder with the same environment and files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/run/npm_prefix.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using engine::resolve::plain_npm_prefix;
using engine::resolve::plain_npmrc_prefix;

namespace {

// Every file below keeps npm from asking its registry for news.
constexpr const char* kQuiet = "update-notifier=false\n";

struct RealNpm {
  fs::path npm;
  std::string path_value;  // the folders of npm and node
  RealNpm() {
    auto found_npm = platform::process::find_program("npm");
    auto found_node = platform::process::find_program("node");
    if (!found_npm || !found_node) return;
    npm = *found_npm;
    path_value = npm.parent_path().string();
    if (found_node->parent_path() != npm.parent_path()) path_value += ":" + found_node->parent_path().string();
  }
  // What `npm config get prefix` prints, trimmed; "" when it failed.
  std::string ask(const platform::env::Environment& env, const fs::path& cwd) const {
    platform::process::SpawnOptions options;
    options.program = npm;
    options.args = {"config", "get", "prefix"};
    options.env = env;
    options.cwd = cwd;
    options.stdin_mode = platform::process::Stdio::Null;
    options.stdout_mode = platform::process::Stdio::Pipe;
    options.stderr_mode = platform::process::Stdio::Pipe;
    auto out = platform::process::run_with_timeout(options, std::chrono::seconds(20));
    if (!out || !out->status.success()) return "";
    auto text = out->stdout_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
};

// Whether a folder above `folder` holds an npmrc. Scratch folders of a build
// under /tmp lie in the account's home, whose own npmrc is then one a project
// could have put there: the look-up must give nothing for it.
bool npmrc_above(const fs::path& folder) {
  for (fs::path p = folder.parent_path();; p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p / ".npmrc", ec))) return true;
    if (p == p.root_path() || p.empty()) return false;
  }
}

}  // namespace

TEST(NpmPrefix, PlainFilesGiveWhatNpmItselfPrints) {
  RealNpm real;
  ASSERT_FALSE(real.npm.empty()) << "npm and node are test peers";
  testing_support::ScratchDir dir("npm-prefix");
  struct Case {
    const char* what;
    std::string user_npmrc;  // none when empty
    std::string global_npmrc_under_user_prefix;
  };
  const std::string d = dir.path().string();
  std::vector<Case> cases = {
      {"no files: beside node", "", ""},
      {"the user's prefix among comments and other keys",
       std::string(kQuiet) + "; a comment\n# another\n//registry.example/:_authToken=abc\nprefix=" + d + "/global\n",
       ""},
      {"spaces, a home-relative folder and a closing slash", std::string(kQuiet) + "  prefix =  ~/npm-global/  \n",
       ""},
      {"steps that resolve away and a doubled slash",
       std::string(kQuiet) + "prefix=" + d + "/a/./b/../c//d\r\n", ""},
      {"the last of two prefixes", std::string(kQuiet) + "prefix=/first\nprefix=" + d + "/second\n", ""},
      {"the user's prefix over the global file under it", std::string(kQuiet) + "prefix=" + d + "/u\n",
       "prefix=" + d + "/from-global\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto home = dir / ("home" + std::to_string(i));
    auto cwd = dir / ("work" + std::to_string(i));
    fs::create_directories(home);
    fs::create_directories(cwd);
    testing_support::write_file(home / ".npmrc", c.user_npmrc.empty() ? std::string(kQuiet) : c.user_npmrc);
    if (!c.global_npmrc_under_user_prefix.empty())
      testing_support::write_file(dir / "u" / "etc" / "npmrc", std::string(kQuiet) + c.global_npmrc_under_user_prefix);
    platform::env::Environment env{{"HOME", home.string()}, {"PATH", real.path_value}};
    auto worked_out = plain_npm_prefix(real.npm, env, cwd);
    if (npmrc_above(dir.path())) {
      EXPECT_FALSE(worked_out) << c.what << ": an npmrc above the working folder";
      continue;
    }
    ASSERT_TRUE(worked_out) << c.what;
    EXPECT_EQ(*worked_out, real.ask(env, cwd)) << c.what;
  }
}

TEST(NpmPrefix, WhatOnlyNpmCanTellGivesNothing) {
  RealNpm real;
  ASSERT_FALSE(real.npm.empty()) << "npm and node are test peers";
  testing_support::ScratchDir dir("npm-prefix-not-plain");
  auto home = dir / "home";
  auto cwd = dir / "work";
  fs::create_directories(home);
  fs::create_directories(cwd / "sub");
  testing_support::write_file(home / ".npmrc", kQuiet);
  platform::env::Environment plain{{"HOME", home.string()}, {"PATH", real.path_value}};
  if (npmrc_above(dir.path())) {
    // Nothing below could tell more than this.
    EXPECT_FALSE(plain_npm_prefix(real.npm, plain, cwd / "sub")) << "an npmrc above the working folder";
    return;
  }
  ASSERT_TRUE(plain_npm_prefix(real.npm, plain, cwd / "sub"));

  auto with = [&](std::string name, std::string value) {
    auto env = plain;
    env[name] = value;
    return env;
  };
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("npm_config_cache", "/c"), cwd)) << "a configuration variable";
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("NPM_CONFIG_PREFIX", "/p"), cwd)) << "in capitals";
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("PREFIX", "/p"), cwd));
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("NODE_OPTIONS", "--require /x.js"), cwd));
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("PATH", "rel:" + real.path_value), cwd)) << "a relative folder first";

  // A shim first on the PATH decides which node runs.
  testing_support::write_file(dir / "shim" / "node", "#!/bin/sh\nexec node \"$@\"\n");
  ::chmod((dir / "shim" / "node").c_str(), 0755);
  EXPECT_FALSE(plain_npm_prefix(real.npm, with("PATH", (dir / "shim").string() + ":" + real.path_value), cwd));
  // A stand-in npm that is no npm package.
  testing_support::write_file(dir / "fake" / "npm", "#!/bin/sh\necho /x\n");
  ::chmod((dir / "fake" / "npm").c_str(), 0755);
  EXPECT_FALSE(plain_npm_prefix(dir / "fake" / "npm", plain, cwd));

  // A project's file in the working folder or above it.
  testing_support::write_file(cwd / ".npmrc", "color=false\n");
  EXPECT_FALSE(plain_npm_prefix(real.npm, plain, cwd / "sub"));
  fs::remove(cwd / ".npmrc");
  // The user's file unreadable as a file.
  fs::remove(home / ".npmrc");
  fs::create_directories(home / ".npmrc");
  EXPECT_FALSE(plain_npm_prefix(real.npm, plain, cwd));
}

// Debian's npm keeps a builtin npmrc beside its package.json that names its
// prefix and its global file; npm's own package from the registry keeps none.
// The machine's npm is copied, so both layouts run for real whichever it is.
TEST(NpmPrefix, ABuiltinFileIsReadAsNpmReadsIt) {
  RealNpm real;
  ASSERT_FALSE(real.npm.empty()) << "npm and node are test peers";
  testing_support::ScratchDir dir("npm-builtin");
  const std::string d = dir.path().string();
  std::error_code ec;
  auto package = fs::canonical(real.npm, ec).parent_path().parent_path();
  ASSERT_FALSE(ec) << real.npm;
  fs::copy(package, dir / "npm", fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  ASSERT_FALSE(ec) << ec.message();
  RealNpm copied = real;
  copied.npm = dir / "npm" / "bin" / "npm-cli.js";
  const std::string debians = "# DO NOT MODIFY THIS FILE - use /etc/npmrc instead.\nglobalconfig=" + d +
                              "/etc/npmrc\nglobalignorefile=" + d + "/etc/npmignore\nprefix=" + d + "/usr/local\n";
  struct Case {
    const char* what;
    std::string builtin;  // none when empty
    std::string user_prefix_line;
    std::string global_file;  // under the scratch folder
    std::string global_text;
  };
  std::vector<Case> cases = {
      {"no builtin file", "", "", "", ""},
      {"Debian's builtin file alone", debians, "", "", ""},
      {"Debian's global file", debians, "", "etc/npmrc", "prefix=" + d + "/from-global\n"},
      {"the user's prefix over Debian's", debians, "prefix=" + d + "/mine\n", "etc/npmrc", "prefix=" + d + "/g\n"},
      {"a builtin prefix whose global file lies under it", "prefix=" + d + "/b\n", "", "b/etc/npmrc",
       "prefix=" + d + "/under-b\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    fs::remove(dir / "npm" / "npmrc");
    fs::remove_all(dir / "etc");
    fs::remove_all(dir / "b");
    if (!c.builtin.empty()) testing_support::write_file(dir / "npm" / "npmrc", c.builtin);
    if (!c.global_file.empty()) testing_support::write_file(dir / c.global_file, std::string(kQuiet) + c.global_text);
    auto home = dir / ("home" + std::to_string(i));
    auto cwd = dir / ("work" + std::to_string(i));
    fs::create_directories(cwd);
    testing_support::write_file(home / ".npmrc", std::string(kQuiet) + c.user_prefix_line);
    platform::env::Environment env{{"HOME", home.string()}, {"PATH", real.path_value}};
    auto worked_out = plain_npm_prefix(copied.npm, env, cwd);
    if (npmrc_above(dir.path())) {
      EXPECT_FALSE(worked_out) << c.what << ": an npmrc above the working folder";
      continue;
    }
    ASSERT_TRUE(worked_out) << c.what;
    EXPECT_EQ(*worked_out, copied.ask(env, cwd)) << c.what;
  }
  // What only npm reads for sure in a builtin file.
  for (std::string text : {"prefix=${HOME}/x\n", "globalconfig=relative\n", "[s]\nprefix=/p\n", "Prefix=/p\n"}) {
    testing_support::write_file(dir / "npm" / "npmrc", text);
    platform::env::Environment env{{"HOME", (dir / "home0").string()}, {"PATH", real.path_value}};
    EXPECT_FALSE(plain_npm_prefix(copied.npm, env, dir / "work0")) << text;
  }
}

TEST(NpmPrefix, NpmrcTexts) {
  const std::string home = "/h/me";
  struct Case {
    std::string text;
    std::optional<std::optional<std::string>> prefix;
  };
  using Some = std::optional<std::string>;
  std::vector<Case> cases = {
      {"", Some()},
      {"color=false\n; prefix=/commented\n  # prefix=/too\n", Some()},
      {"prefix=/p", Some("/p")},
      {"prefix=~/g/", Some("/h/me/g")},
      {"prefix=~/", Some("/h/me")},
      {"prefix=/a/../../b/.", Some("/b")},
      {"prefix=/", Some("/")},
      // Only npm reads these for sure.
      {"[section]\nprefix=/s\n", std::nullopt},
      {"prefix=${HOME}/x\n", std::nullopt},
      {"prefix=\"/q\"\n", std::nullopt},
      {"prefix=/x ;inline\n", std::nullopt},
      {"prefix=relative\n", std::nullopt},
      {"prefix=~user/x\n", std::nullopt},
      {"prefix\n", std::nullopt},
      {"prefix[]=/a\n", std::nullopt},
      {"Prefix=/a\n", std::nullopt},
      {"globalconfig=/etc/other\n", std::nullopt},
      {"\"key\"=1\n", std::nullopt},
      {"prefix=/caf\xc3\xa9\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_npmrc_prefix(c.text, home), c.prefix) << c.text;
}
