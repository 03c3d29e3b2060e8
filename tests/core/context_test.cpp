// The compiled configuration and the access table, without a bridge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/context/config.hpp"
#include "support/temp_home.hpp"

namespace {

// Builds the context with no bridge (nullptr) and pins its compiled-in values, so a version bump
// has to be made here as well, in both the text and the parsed minor number.
TEST(Context, ConfigurationValues) {
  auto ctx = context::build_context(nullptr);
  EXPECT_EQ(ctx.config.product_name, "Orvane Desk");
  EXPECT_EQ(ctx.config.version, "0.2.0");
  EXPECT_EQ(ctx.config.identifier, "dev.orvane.desk");
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_EQ(ctx.package_info.version.minor, 2u);
  // 1024 bytes are 16 x 16 pixels of four bytes each. Index 3 is the alpha of the first pixel, and
  // (8 * 16 + 8) * 4 + 3 = 547 is the alpha of row 8, column 8, near the middle.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(ctx.default_window_icon.rgba[3], 0);             // corner transparent
  EXPECT_EQ(ctx.default_window_icon.rgba[(8 * 16 + 8) * 4 + 3], 255);
  auto endpoints = context::update_endpoints(ctx);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_TRUE(endpoints[0].starts_with("https://") && endpoints[0].ends_with("/dl/latest.json"));

  auto key = context::update_pubkey(ctx);
  // The key is base64 text: 152 characters in groups of four give 38 * 3 = 114 bytes, which fit
  // the 160-byte buffer. The length is asserted before decoding so that a longer key can't overrun
  // it.
  ASSERT_EQ(key.size(), 152u);
  unsigned char decoded[160];
  // EVP_DecodeBlock counts padding as zero bytes, so n is 114 although the text has 113. Without
  // the subtraction below, the string would end in a stray NUL.
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), int(key.size()));
  std::string text(reinterpret_cast<char*>(decoded), std::size_t(n - 1));  // one byte of base64 padding
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto line2 = text.substr(text.find('\n') + 1);
  unsigned char raw[64];
  // The second line is base64 of its own. Its closing newline is left out of the length, and 56
  // characters without padding decode to 42 bytes: two of algorithm, eight of key id and 32 of
  // key.
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(line2.data()), int(line2.size() - 1)), 42);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
}

TEST(Context, ContentSecurityPolicyText) {
  // The whole policy is compared as one string, so the order of sources and the "; " between
  // directives count too. The literals are joined by the compiler; dropping a trailing space from
  // one would glue two sources together.
  EXPECT_EQ(context::content_security_policy(),
            "default-src 'self'; "
            "script-src 'self' https://hm.baidu.com blob: pluginasset: http://pluginasset.localhost; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: asset: http://asset.localhost http://hm.baidu.com https://hm.baidu.com "
            "pluginasset: http://pluginasset.localhost https:; "
            "connect-src 'self' ipc: http://ipc.localhost pluginasset: http://pluginasset.localhost; "
            "frame-src 'self' pallix-preview: http://pallix-preview.localhost; "
            "media-src 'self' blob: pluginasset: http://pluginasset.localhost; "
            "font-src 'self' data:");
}

// Just a few of the paths below exist on disk. project/src/logo.png is allowed without ever being
// created, so the answer must not depend on the file being there.
TEST(Context, AssetScope) {
  testing_support::ScratchDir dir("scope");
  auto home = dir.path() / "home";
  auto app_home = home / ".orvane-desk";
  testing_support::write_file(home / "Pictures/a.png", "x");
  testing_support::write_file(home / ".ssh/id_rsa", "k");
  std::filesystem::create_directories(dir.path() / "outside");
  // By its spelling, Pictures/keys/id_rsa has no hidden part and would pass. It is refused because
  // the link leads into .ssh, so this case needs a real link on disk.
  std::filesystem::create_symlink(home / ".ssh", home / "Pictures/keys");
  struct Case {
    std::filesystem::path path;
    bool allowed;
  };
  const Case cases[] = {
      {home / "Pictures/a.png", true},
      {home / "project/src/logo.png", true},
      // Hidden names are reached only by a pattern that writes the dot.
      {home / "project/.hidden/x.txt", false},
      {home / "project/.env", false},
      {home / ".npmrc", false},
      {home / ".bash_history", false},
      {home / ".pi/agent/auth.json", false},
      {home / ".local/share/opencode/auth.json", false},
      {home / "Pictures/.thumbs/a.png", false},
      // The application home, whatever lies there.
      {app_home / "pasted-images/p.png", false},
      {app_home / "desktop.lock", false},
      {app_home / "plugins.json", false},
      {home / ".ssh/id_rsa", false},
      {home / ".aws/credentials", false},
      {home / ".gnupg/x", false},
      {home / ".pallix-next/a/b", false},
      {home / ".codex/auth.json", false},
      {home / ".config/anything", false},
      {home / ".netrc", false},
      {home / ".git-credentials", false},
      {home / "Pictures/keys/id_rsa", false},  // a link into .ssh
      {home / "Pictures/../.ssh/id_rsa", false},
      {app_home / "settings.json", false},
      {app_home / "config.json", false},
      {app_home / "app.db", false},
      {app_home / "app.db-wal", false},
      {app_home / "app.db.corrupted-1700000000000", false},
      {app_home / "app.db.corrupted-1700000000000-wal", false},
      {app_home / "secret.key", false},
      {dir.path() / "outside/x", false},
      {home, false},
      {"relative/a.png", false},
  };
  for (auto& c : cases) EXPECT_EQ(context::asset_path_allowed(c.path, home, app_home), c.allowed) << c.path;

  // An application home that portable data put elsewhere in the home is denied as well.
  testing_support::write_file(home / "portable/data/plugins.json", "{}");
  // The same file is asked about twice with nothing changed but the application home: denied when
  // it lies inside that home, allowed when the home is elsewhere. No part of the path is hidden,
  // so the denial can come from the argument alone.
  EXPECT_FALSE(context::asset_path_allowed(home / "portable/data/plugins.json", home, home / "portable/data"));
  EXPECT_TRUE(context::asset_path_allowed(home / "portable/data/plugins.json", home, app_home));
  // A home whose own path has hidden names and glob characters is taken as written.
  const auto odd_home = dir.path() / ".cache" / "h[1]*";
  testing_support::write_file(odd_home / "Pictures/a.png", "x");
  // Read as a pattern, `h[1]*` would match a name such as h1x but not the literal directory, and
  // the dot of .cache would count as hidden. Both must hold for the home itself while names below
  // it are still checked, as the .npmrc case shows.
  EXPECT_TRUE(context::asset_path_allowed(odd_home / "Pictures/a.png", odd_home, odd_home / ".orvane-desk"));
  EXPECT_FALSE(context::asset_path_allowed(odd_home / ".npmrc", odd_home, odd_home / ".orvane-desk"));
}

// Checks the matcher on bare strings, with no home and no file system. A wildcard, a `?` or a
// bracket set doesn't match a leading dot, and `**` doesn't pass through a hidden directory on its
// way to a later part.
TEST(Context, ScopePatternsAndHiddenNames) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/h/**", "/h/a", true},
      {"/h/**", "/h/a/b/c.png", true},
      {"/h/**", "/h", true},  // `**` is also no level at all
      {"/h/**", "/h/.env", false},
      {"/h/**", "/h/a/.git/config", false},
      {"/h/**", "/h/.a/b", false},
      {"/h/*", "/h/a", true},
      {"/h/*", "/h/a/b", false},
      {"/h/*", "/h/.a", false},
      {"/h/?a", "/h/.a", false},
      {"/h/[.]a", "/h/.a", false},
      {"/h/*.png", "/h/a.png", true},
      {"/h/*.png", "/h/.png", false},
      {"/h/.*", "/h/.a", true},  // the pattern writes the dot
      {"/h/\\.a", "/h/.a", true},
      {"/h/.ssh/**", "/h/.ssh/id_rsa", true},
      {"/h/.ssh/**", "/h/.ssh/keys/id_rsa", true},
      {"/h/.ssh/**", "/h/.ssh/.old", false},
      {"/h/.ssh/**", "/h/.sshx/a", false},
      {"/h/**/.env", "/h/p/q/.env", true},
      {"/h/**/.env", "/h/.p/.env", false},
      {"/h/a.b/**", "/h/a.b/c", true},  // a dot inside a name is no hidden name
      {"/h/**/x", "/h/x", true},
      {"/h/**", "/g/a", false},
  };
  for (auto& c : cases) EXPECT_EQ(context::scope_pattern_match(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
  // The scope is returned with $HOME still unexpanded, and the order of the deny list is part of
  // the comparison.
  const auto scope = context::asset_scope();
  EXPECT_EQ(scope.allow, std::vector<std::string>{"$HOME/**"});
  EXPECT_EQ(scope.deny, (std::vector<std::string>{"$HOME/.ssh/**", "$HOME/.aws/**", "$HOME/.gnupg/**", "$HOME/.orvane-desk/**"}));
}

// Pins the number of granted ids, so adding or removing a grant has to be matched here.
TEST(Context, AccessTableShape) {
  auto ac = context::build_access_control();
  EXPECT_EQ(ac.table.allowed.size(), 108u);
  for (auto& [id, grants] : ac.table.allowed) {
    // Asserted rather than expected, because the next lines index the first grant.
    ASSERT_EQ(grants.size(), 1u) << id;
    EXPECT_EQ(grants[0].window_patterns, (std::vector<std::string>{"main", "pet-overlay"}));
    // The comparison on the right is a bool: a scope key must be present for open_url and absent
    // for every other id.
    EXPECT_EQ(grants[0].scope_key.has_value(), id == "plugin:opener|open_url") << id;
  }
  EXPECT_TRUE(ac.table.denied.empty());
  EXPECT_FALSE(ac.table.lists_own_commands);
  // A remote page never reaches an own command or a platform one.
  context::Caller remote{context::PageKind::Remote, "main", "main", "https://evil.example"};
  // The remote caller carries the label "main", which the grants' window patterns do match. It is
  // refused all the same, so the page kind must decide before the label can help.
  EXPECT_EQ(context::admit(ac.table, remote, "git_status").error, "Command git_status not allowed by ACL");
  EXPECT_FALSE(context::admit(ac.table, remote, "plugin:app|version").admitted);
  context::Caller plugin{context::PageKind::PluginAsset, "main", "main", ""};
  // A plugin page may call plugin_exec_run, but the shorter plugin_exec is refused: sharing the
  // start of an admitted name isn't enough.
  EXPECT_TRUE(context::admit(ac.table, plugin, "plugin_exec_run").admitted);
  EXPECT_FALSE(context::admit(ac.table, plugin, "plugin_exec").admitted);
}

TEST(Context, GlobPatterns) {
  EXPECT_TRUE(context::glob_match("main", "main"));
  EXPECT_FALSE(context::glob_match("main", "main2"));
  EXPECT_TRUE(context::glob_match("pet-*", "pet-overlay", false));
  EXPECT_FALSE(context::glob_match("a*", "a/b", false));
  EXPECT_TRUE(context::glob_match("a**", "a/b", false));
  EXPECT_TRUE(context::glob_match("w[0-9]?", "w1x"));
  EXPECT_FALSE(context::glob_match("w[!0-9]", "w1"));
  EXPECT_TRUE(context::glob_match("https://*", "https://a/b/c"));
}

}  // namespace
