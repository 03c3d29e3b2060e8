// The pure rules of the plugin registry, taken from the permission spec
// document the program carries: ids, grants, admission, versions, permission
// names, asset path segments and the remote dispatcher's argument records.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/args.hpp"
#include "plugins/asset_path.hpp"
#include "plugins/grants.hpp"
#include "plugins/manifest.hpp"
#include "util/arg_record.hpp"
#include "util/url.hpp"

namespace {

using nlohmann::json;
namespace grants = plugins::grants;
namespace manifest = plugins::manifest;

// Tests the plugin rules as plain functions, with no process or files involved. The first test
// walks the valid and invalid examples in the JSON spec built into the program, which is parsed
// once here and then shared; the others add edge cases as small tables. Network rules are checked
// through url_admitted, which turns a URL into the host and port that a grant is compared with.
// The last test feeds JSON text through the argument readers and compares the exact error,
// including its column.
const json& permissions_spec_doc() {
  static const json doc = json::parse(manifest::kPermissionsSpec);
  return doc;
}

// The URL's port, or its scheme's default, as the capability commands pass it.
std::optional<bool> url_admitted(const std::vector<std::string>& granted, const std::string& url) {
  auto parsed = util::url::parse(url);
  // A URL that does not parse, or has another scheme, is refused whatever the grants say.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  // Grants are compared by port, so a URL without one needs the scheme's: http gives 80 and https
  // 443.
  auto port = parsed->port ? parsed->port : util::url::default_port(parsed->scheme);
  return grants::network_allowed(granted, parsed->host, port ? std::optional<std::uint16_t>(*port) : std::nullopt);
}

TEST(PluginGrammar, VectorsOfTheSpecDocument) {
  for (auto& id : permissions_spec_doc()["pluginIdShapes"]["valid"]) EXPECT_TRUE(manifest::is_valid_id(id.get<std::string>())) << id;
  for (auto& id : permissions_spec_doc()["pluginIdShapes"]["invalid"]) {
    auto r = manifest::is_valid_id(id.get<std::string>());
    ASSERT_FALSE(r) << id;
    // The whole message is compared, with the rejected id in front, so rewording the rule breaks
    // this line.
    EXPECT_EQ(r.error(), id.get<std::string>() +
                             ": invalid plugin id (want dot-separated [a-z0-9][a-z0-9-]* segments, 2..=64 bytes)");
  }
  for (auto& g : permissions_spec_doc()["networkGrantShapes"]["valid"]) EXPECT_TRUE(grants::parse_network_grant(g.get<std::string>())) << g;
  for (auto& g : permissions_spec_doc()["networkGrantShapes"]["invalid"]) EXPECT_FALSE(grants::parse_network_grant(g.get<std::string>())) << g;
  for (auto& c : permissions_spec_doc()["networkAllow"])
    EXPECT_EQ(url_admitted(c["grants"].get<std::vector<std::string>>(), c["url"]), c["allowed"].get<bool>()) << c.dump();
  for (auto& g : permissions_spec_doc()["execGrantShapes"]["valid"])
    EXPECT_TRUE(manifest::permission_accepted(g.get<std::string>())) << g;
  for (auto& g : permissions_spec_doc()["execGrantShapes"]["invalid"])
    EXPECT_FALSE(manifest::permission_accepted(g.get<std::string>())) << g;
  for (auto& c : permissions_spec_doc()["execAllow"])
    EXPECT_EQ(grants::exec_allowed(c["grants"].get<std::vector<std::string>>(), c["bin"].get<std::string>()),
              c["allowed"].get<bool>())
        << c.dump();
  // Pins the number of names, so adding or removing a permission in the spec means changing this
  // number as well. The next line alone would follow the spec without notice.
  EXPECT_EQ(manifest::known_permissions().size(), 36u);
  EXPECT_EQ(manifest::known_permissions(), permissions_spec_doc()["knownPermissions"].get<std::set<std::string>>());
}

TEST(PluginGrammar, GrantFormsBeyondTheVectors) {
  // The host is lowercased and a plus sign before the port is accepted. std::get throws if the
  // ports were read as a range instead of a single number.
  auto g = grants::parse_network_grant("network:Api.Example.com:+443");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->host, "api.example.com");
  EXPECT_EQ(std::get<std::uint16_t>(g->ports), 443);
  auto none = grants::parse_network_grant("network:NONE");
  ASSERT_TRUE(none);  // only the exact body "none" is the base permission
  EXPECT_EQ(none->host, "none");
  EXPECT_FALSE(grants::parse_network_grant("network:a_b"));
  EXPECT_FALSE(grants::parse_network_grant("network:[::1]"));
  EXPECT_FALSE(grants::network_allowed({"network:h"}, "[::1]", 80));
  EXPECT_TRUE(manifest::permission_accepted("network:none"));
  // The base permission opens no host, not even one that is itself called none.
  EXPECT_FALSE(grants::network_allowed({"network:none"}, "none", 80));
  // 0 in the table means refused, which works because port 0 is itself refused. Leading zeros do
  // not count, however many there are. The long numbers guard against wrapping: 4294967376 is 2^32
  // + 80 and 18446744073709551696 is 2^64 + 80, and either would turn into 80 in an integer of
  // that width.
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"65535", 65535}, {"+8080", 8080}, {"", 0}, {"0", 0}, {"65536", 0}, {"++1", 0}, {"-1", 0}, {"1a", 0},
           {"000080", 80}, {"+0065535", 65535}, {"0000000000000000000000001", 1}, {"000000", 0}, {"0065536", 0},
           {"4294967376", 0}, {"18446744073709551696", 0}, {"99999999999999999999999999999", 0}})
    EXPECT_EQ(grants::parse_grant_port(text).value_or(0), port) << text;
  // A zero-padded port is that port, as a manifest permission and as a grant.
  EXPECT_TRUE(manifest::permission_accepted("network:127.0.0.1:000080"));
  EXPECT_TRUE(grants::network_allowed({"network:127.0.0.1:000080"}, "127.0.0.1", 80));
  // Both ends of a range may be padded, and the upper end belongs to it: 7680-7690 admits 7690.
  EXPECT_TRUE(grants::network_allowed({"network:h:0007680-07690"}, "h", 7690));
  EXPECT_FALSE(grants::network_allowed({"network:h:4294967376"}, "h", 80));  // 2^32 + 80 does not wrap to 80
}

TEST(PluginGrammar, Versions) {
  using V = manifest::Version;
  // A version has exactly three numeric parts, so two, four, an empty one or a leading v are
  // refused.
  EXPECT_FALSE(manifest::parse_version("1.2"));
  EXPECT_FALSE(manifest::parse_version("1.2.3.4"));
  EXPECT_FALSE(manifest::parse_version("v1.2.3"));
  EXPECT_FALSE(manifest::parse_version("1..3"));
  EXPECT_FALSE(manifest::parse_version("1.-2.3"));
  EXPECT_FALSE(manifest::parse_version("++1.2.3"));
  EXPECT_EQ(manifest::parse_version("01.2.3"), (V{1, 2, 3}));
  EXPECT_EQ(manifest::parse_version("+1.2.3"), (V{1, 2, 3}));
  // The largest 64-bit value still fits; one more is refused instead of wrapping to 0.
  EXPECT_EQ(manifest::parse_version("18446744073709551615.0.0"), (V{UINT64_MAX, 0, 0}));
  EXPECT_FALSE(manifest::parse_version("18446744073709551616.0.0"));
  // Parts are compared as numbers, so 10 is above 9, where a comparison of the text would put
  // 1.10.0 first.
  EXPECT_GT(*manifest::parse_version("1.10.0"), *manifest::parse_version("1.9.9"));
}

TEST(PluginGrammar, PermissionNamesOfAnArray) {
  std::set<std::string> names{"existing"};
  manifest::collect_known_permissions(json::parse(R"(["fs.read", "net.fetch", "fs.read"])"), names);
  // Names are added to what the set already holds, and the repeated fs.read counts once.
  EXPECT_EQ(names, (std::set<std::string>{"existing", "fs.read", "net.fetch"}));
  // A non-string entry ends the program. EXPECT_DEATH runs the block in a child process and looks
  // for the text in its stderr.
  EXPECT_DEATH(
      {
        std::set<std::string> s;
        manifest::collect_known_permissions(json::parse(R"(["fs.read", 7])"), s);
      },
      "knownPermissions entries are strings");
}

TEST(PluginGrammar, AssetPathSegments) {
  using Segs = std::vector<std::string>;
  // nullopt means the path is refused. Segments are split at plain slashes and checked after
  // decoding: %2E%2E is refused like "..", and a%2Fb is refused since the slash would end up
  // inside a segment. Empty segments are kept, so "a//b/" gives four. Cut-off escapes and bytes
  // that are not UTF-8, such as %FF, fail. A plus sign stays a plus sign and does not become a
  // space.
  const std::pair<std::string, std::optional<Segs>> cases[] = {
      {"icons/app.png", Segs{"icons", "app.png"}},
      {"a%20b/c", Segs{"a b", "c"}},
      {"a//b/", Segs{"a", "", "b", ""}},
      {"%E4%B8%AD.txt", Segs{"中.txt"}},
      {"a%2Fb", std::nullopt},
      {"a%5cb", std::nullopt},
      {"../x", std::nullopt},
      {"./x", std::nullopt},
      {"%2E%2E/x", std::nullopt},
      {"x/%2e", std::nullopt},
      {"x/ab%4", std::nullopt},
      {"x/%", std::nullopt},
      {"%zz", std::nullopt},
      {"%FF", std::nullopt},
      {"a+b", Segs{"a+b"}},
  };
  for (auto& [path, expected] : cases) {
    auto got = plugins::assets::decode_asset_path_segments(path);
    if (expected) {
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(*got, *expected) << path;
    } else {
      EXPECT_FALSE(got) << path;
    }
  }
}

TEST(PluginGrammar, ArgumentRecordsOfTheRemoteDispatcher) {
  namespace sj = util::strict_json;
  namespace pa = plugins::args;
  // Folds the three outcomes into one string, so each check below is a single comparison. A parse
  // error gets its own prefix, which keeps it apart from an error of the reader.
  auto read = [](const char* text, auto reader) -> std::string {
    auto v = sj::parse(text);
    if (!v) return "parse: " + v.error().render();
    auto r = reader(*v);
    return r ? "<ok>" : util::arg_record::message(r.error());
  };
  // Unknown fields such as extra are ignored.
  EXPECT_EQ(read(R"({"pluginId":"a.b","path":"/x","extra":[1]})", pa::read_plugin_asset_path_args), "<ok>");
  EXPECT_EQ(read(R"({"path":"/x"})", pa::read_plugin_asset_path_args), "missing field `pluginId` at line 1 column 1");
  // Column 30 is the opening quote of the second name, so a duplicate is reported where it occurs,
  // while an absent field is reported at the start of the record.
  EXPECT_EQ(read(R"({"id":"a.b","name":"main.js","name":"x"})", pa::read_plugin_read_file_args),
            "duplicate field `name` at line 1 column 30");
  EXPECT_EQ(read(R"({"pluginId":7})", pa::read_plugin_host_args),
            "invalid type: integer `7`, expected a string at line 1 column 13");
  // A record may also come as an array, with its fields by position, but then the count must be
  // right: one element is refused where two are wanted.
  EXPECT_EQ(read(R"(["a.b"])", pa::read_plugin_asset_path_args),
            "invalid length 1, expected struct PluginAssetPathArgs with 2 elements at line 1 column 1");
  EXPECT_EQ(read(R"(["a.b","k"])", pa::read_plugin_storage_get_args), "<ok>");
  auto v = *sj::parse(R"({"pluginId":"a.b","path":"/w","meta":null})");
  // A null meta reads as if the field were absent; the object in the next case is kept as given.
  EXPECT_FALSE(pa::read_plugin_add_workspace_args(v)->meta);
  v = *sj::parse(R"({"pluginId":"a.b","path":"/w","meta":{"k":1}})");
  EXPECT_EQ(sj::to_ordered_json(*pa::read_plugin_add_workspace_args(v)->meta).dump(), R"({"k":1})");
  for (auto reader : {pa::read_plugin_asset_id_args})
    EXPECT_EQ(read(R"({})", reader), "missing field `pluginId` at line 1 column 1");
  EXPECT_EQ(read(R"({"pluginId":"a"})", pa::read_plugin_asset_revoke_args), "missing field `grantId` at line 1 column 1");
  EXPECT_EQ(read(R"({"id":"a","path":1})", pa::read_plugin_read_artwork_args),
            "invalid type: integer `1`, expected a string at line 1 column 18");
}

}  // namespace
