/*
 * Works out where the program keeps its data and where data of other layouts lies. Nearly every
 * path grows from one of two bases: home_dir, which finds the user's home, and app_home_dir, which
 * prefers a portable folder named in portable-data.json beside the executable. That choice is made
 * once and kept in g_override, while home_dir is worked out again at each call. A portable file
 * that fails a check is ignored silently, and the default under the home applies.
 */
#include "app/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"

namespace paths {

namespace {

constexpr const char* kDefaultHomeName = ".orvane-desk";

// Decodes one UTF-8 sequence at `i`; 0 when it is not well-formed (overlong
// forms, surrogates and values above U+10FFFF included).
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this check also keeps the loop below
  // from reading past `s`.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length, so C0 80 (length 2, value 0, below 0x80) fails as overlong, and ED
  // A0 80 fails because it yields the surrogate D800.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_length(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of valid UTF-8.
std::string trim_unicode(std::string_view s) {
  char32_t cp;
  // `first` at s.size() means that no visible character has been seen yet; `last` is the byte just
  // after the latest one, so white space inside the text stays.
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto n = utf8_length(s, i, cp);
    if (n == 0) return std::string(s);
    if (!is_unicode_space(cp)) {
      if (first == s.size()) first = i;
      last = i + n;
    }
    i += n;
  }
  if (first == s.size()) return {};
  return std::string(s.substr(first, last - first));
}

// Components as the inside-home rule compares them: empty and "." parts
// carry no meaning and are dropped.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    auto part = p.substr(i, j - i);
    // A "." is kept only as the very first part of a relative path: "./a" gives ".", "a", while
    // "/x/./a" gives "/", "x", "a".
    if (!part.empty() && !(part == "." && !out.empty())) out.push_back(std::move(part));
    i = j + 1;
  }
  return out;
}

bool lies_inside(const std::string& path, const std::string& home) {
  auto p = components(path);
  auto h = components(home);
  // Whole parts are compared, not characters: with home /home/u, /home/u/data and /home/u itself
  // are inside, but /home/u2 is not. An empty home contains nothing.
  if (h.empty() || p.size() < h.size()) return false;
  return std::equal(h.begin(), h.end(), p.begin());
}

std::optional<fs::path> g_override;
std::once_flag g_override_once;

}  // namespace

fs::path home_dir() {
  if (auto h = platform::env::inherited("HOME"); h && !h->empty()) return *h;
  // The passwd entry steps in when HOME is unset or empty; its text is copied into the returned
  // path, since getpwuid owns the buffer.
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

std::optional<fs::path> portable_app_home_in(const fs::path& exe_dir, const fs::path& home) {
  std::ifstream in(exe_dir / "portable-data.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  // The JSON reader would skip a byte-order mark; the file's rules do not.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;

  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into "no portable home".
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("appHome");
  if (it == doc.end() || !it->is_string()) return std::nullopt;

  auto trimmed = trim_unicode(it->get_ref<const std::string&>());
  // Only an absolute path counts, because a relative one would depend on the working directory at
  // start.
  if (trimmed.empty() || trimmed[0] != '/') return std::nullopt;
  if (lies_inside(trimmed, home.string())) return std::nullopt;
  return fs::path(trimmed);
}

std::optional<fs::path> portable_app_home() {
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  return portable_app_home_in(*dir, home_dir());
}

fs::path app_home_dir() {
  // The portable file is read at the first call only, so an edit to it takes effect at the next
  // start, and concurrent first callers wait for the same answer.
  std::call_once(g_override_once, [] { g_override = portable_app_home(); });
  if (g_override) return *g_override;
  return home_dir() / kDefaultHomeName;
}

std::error_code ensure_app_home() {
  std::error_code ec;
  // Missing parents are created too, and a directory that already exists is not an error.
  fs::create_directories(app_home_dir(), ec);
  return ec;
}

util::Result<fs::path> executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail("resolve current executable: " + ec.message());
  if (!exe.has_parent_path()) return util::fail("current executable has no parent directory");
  return exe.parent_path();
}

// These four follow app_home_dir, so a portable home moves them together; the paths below them do
// not depend on it.
fs::path config_json_path() { return app_home_dir() / "config.json"; }
fs::path settings_json_path() { return app_home_dir() / "settings.json"; }
fs::path app_db_path() { return app_home_dir() / "app.db"; }
fs::path codex_home_dir() { return app_home_dir() / "codex-home"; }

fs::path pallix_dot_dir() { return home_dir() / ".pallix"; }
fs::path legacy_agents_json_path() { return pallix_dot_dir() / "agent.json"; }
fs::path roaming_data_dir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask; the emptiness test
  // must come before the look at the first character.
  if (auto x = platform::env::inherited("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  return home_dir() / ".config";
}
fs::path legacy_identifier_dir() { return roaming_data_dir() / "com.lorbek.pallix"; }
fs::path legacy_settings_json_path() { return legacy_identifier_dir() / "settings.json"; }
fs::path legacy_workspaces_json_path() { return legacy_identifier_dir() / "workspaces.json"; }
fs::path codex_prompts_dir() {
  if (auto c = platform::env::get("CODEX_HOME"); c && !c->empty()) return fs::path(*c) / "prompts";
  return home_dir() / ".codex" / "prompts";
}

}  // namespace paths
