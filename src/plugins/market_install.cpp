// Installing from the marketplace: every file the index pins is downloaded
// from the plugin's release, checked against its digest, and the folder is
// handed to the ordinary installer. The downloaded manifest must agree with
// the index on id, version and the permissions the user was shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file_read.hpp"
#include "plugins/files.hpp"
#include "plugins/manifest.hpp"
#include "plugins/market.hpp"
#include "platform/unique_fd.hpp"
#include "util/json_describe.hpp"
#include "util/utf8.hpp"

namespace plugins::market {

namespace {

namespace fs = std::filesystem;
namespace sj = util::strict_json;

// Takes the error number as an argument, so callers pass errno straight after the failing call,
// before another call can overwrite it.
std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The folder the downloads go to: made fresh (an existing one is never reused)
// and owner-only, and removed with everything in it on every way out.
class MarketDownloadFolder {
 public:
  // Picks the parent from the services override, else the system's temporary directory, else /tmp,
  // and adds a folder named from the id and a new UUID. An id of "notes" gives
  // "pallix-market-notes-" plus the UUID. The id becomes part of a path here, so the caller
  // validates it first.
  static util::Result<MarketDownloadFolder> create(const std::string& id) {
    fs::path parent;
    if (services().temp_parent) {
      parent = *services().temp_parent;
    } else {
      std::error_code ec;
      parent = fs::temp_directory_path(ec);
      if (ec) parent = "/tmp";
    }
    const auto folder = parent / fmt::format("pallix-market-{}-{}", id, util::new_uuid());
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return util::fail(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    // Plain mkdir fails when the name is already taken, even by a link, whereas create_directories
    // would accept an existing directory. That is why only the parent goes through
    // create_directories.
    if (::mkdir(folder.c_str(), 0700) != 0) return util::fail(fmt::format("mkdir {}: {}", folder.string(), errno_text(errno)));
    return MarketDownloadFolder(folder);
  }
  // The source's path is emptied explicitly, because a moved-from path has no guaranteed value.
  // Without that, the source's destructor could delete the folder its new owner still uses.
  MarketDownloadFolder(MarketDownloadFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  MarketDownloadFolder& operator=(MarketDownloadFolder&&) = delete;
  ~MarketDownloadFolder() {
    // A failed removal is dropped, since a destructor has no result to return it in.
    if (!path_.empty()) (void)remove_dir_if_exists(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit MarketDownloadFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Creates or overwrites one file. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link; links in earlier components are still followed. A failure midway leaves a partial
// file behind.
util::Status write_market_file(const fs::path& file, std::string_view bytes) {
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.fd < 0) return util::fail(fmt::format("write {}: {}", file.string(), errno_text(errno)));
  // write may take fewer bytes than offered, so the view shrinks by what was taken: 10,000 bytes
  // with 4,096 written leaves 5,904 for the next round. An interrupted call repeats with the same
  // remainder, and empty input skips the loop, leaving an empty file.
  while (!bytes.empty()) {
    const auto n = ::write(fd.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(fmt::format("write {}: {}", file.string(), errno_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Rust-like escapes of a string inside the debug notation.
void quote_debug(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = util::decode_utf8(text, i, cp);
    // A byte that does not decode is shown as U+FFFD and skipped alone, so the loop always
    // advances and the valid text after it still appears.
    if (n == 0) {
      n = 1;
      cp = 0xFFFD;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (cp < 0x20 || cp == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        else
          util::append_utf8(out, cp);
    }
    i += n;
  }
  out += '"';
}

// Appends to one shared string and calls itself for array items and object values, so the
// recursion goes as deep as the JSON is nested. The object {"id": 7} comes out as Object {"id":
// Number(7)}.
void debug_into(std::string& out, const sj::Value& v) {
  using Kind = sj::Value::Kind;
  switch (v.kind) {
    case Kind::Null: out += "Null"; return;
    case Kind::Bool: out += v.boolean ? "Bool(true)" : "Bool(false)"; return;
    case Kind::Int: out += fmt::format("Number({})", v.int_value); return;
    case Kind::UInt: out += fmt::format("Number({})", v.uint_value); return;
    case Kind::Float: out += "Number(" + util::format_float_shortest(v.float_value) + ")"; return;
    case Kind::String:
      out += "String(";
      quote_debug(out, v.text);
      out += ')';
      return;
    case Kind::Array:
      out += "Array [";
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        debug_into(out, v.items[i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += "Object {";
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ", ";
        quote_debug(out, v.members[i].key);
        out += ": ";
        debug_into(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

// Lets callers test a member's type without first checking that it exists: a non-object and a
// missing key both give the shared static value. Otherwise the reference points into the object
// and must not outlive it.
const sj::Value& member_or_null(const sj::Value& object, std::string_view key) {
  static const sj::Value null;
  if (!object.is_object()) return null;
  const auto* found = object.find(key);
  return found ? *found : null;
}

// Whether the icon path is one of the pinned files, which lie directly in the folder.
bool names_pinned_file(const std::string& icon, const std::map<std::string, std::string>& pinned) {
  // Normalising is purely textual and makes different spellings of one file compare equal:
  // "./icon.png" and "art/../icon.png" both become "icon.png", the form in which the pins are
  // keyed.
  const auto normal = fs::path(icon).lexically_normal().generic_string();
  return pinned.contains(normal);
}

}  // namespace

std::string debug_json(const sj::Value& value) {
  std::string out;
  debug_into(out, value);
  return out;
}

// An icon that is absent or not a string gives nullopt, and the installer then skips the artwork
// step without logging.
std::optional<std::string> manifest_icon_path(const sj::Value& manifest) {
  const auto& icon = member_or_null(manifest, "icon");
  if (!icon.is_string()) return std::nullopt;
  return local_artwork_path(icon.text);
}

util::Status materialize_artwork(const fs::path& folder, const std::string& path, std::string_view bytes) {
  // The path is checked here again, so callers need not have gone through manifest_icon_path. It
  // has to precede the join below, because joining an absolute path would discard the folder.
  auto local = local_artwork_path(path);
  if (!local) return util::fail(fmt::format("{}: not a materializable artwork path", path));
  const auto file = folder / *local;
  const auto parent = file.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return util::fail(fmt::format("mkdir {}: {}", parent.string(), ec.message()));
  return write_market_file(file, bytes);
}

// Index checks come first, then downloads, manifest checks, artwork and finally install_plugin.
// Any failure before that last call returns with nothing handed to the installer. Artwork is the
// exception: its problems are logged and the install goes on.
util::Result<PluginInfo> plugin_install_from_marketplace(const MarketInstallRequest& request) {
  const std::string& id = request.id;
  TRY(manifest::is_valid_id(id));
  auto index = TRY(load_index(false));
  auto found = std::find_if(index->begin(), index->end(), [&](const MarketPlugin& p) { return p.id == id; });
  if (found == index->end()) return util::fail(fmt::format("{}: not in the marketplace index", id));
  const MarketPlugin& row = *found;
  // The repo and version are both used to build the download addresses, so they are checked before
  // the first request.
  if (!is_valid_repo_slug(row.repo)) return util::fail(fmt::format("{}: invalid repo slug {}", id, row.repo));
  if (!manifest::parse_version(row.version))
    return util::fail(fmt::format("{}: index version {} is not x.y.z", id, row.version));
  if (!row.sha256.contains("manifest.json")) return util::fail(fmt::format("{}: index pins no manifest.json hash", id));
  // Each name serves as part of an address and as a file name in the folder. All are checked
  // before anything is fetched, so one bad name stops the install without a download.
  for (const auto& [name, digest] : row.sha256)
    if (!is_valid_asset_name(name)) return util::fail(fmt::format("{}: invalid asset name {} in index", id, name));

  // This must stay alive until install_plugin returns, since the request's source points into it.
  auto folder = TRY(MarketDownloadFolder::create(id));
  const auto& svc = services();
  // The map is ordered by the bytes of its names: downloads go in that order.
  for (const auto& [name, pinned] : row.sha256) {
    // The timeout and size cap apply to each file separately, not to the set. The digest is
    // requested because the comparison below needs it.
    auto body = TRY(http_get_capped(release_asset_url(row.repo, row.version, name), svc.download_timeout, kAssetCap,
                                    /*digest=*/true));
    // Compared byte for byte with the lower-case digest: a pin written in
    // upper case never matches, so the index must carry the canonical form.
    if (pinned != body.sha256)
      return util::fail(fmt::format("{}: SHA-256 mismatch (index pins {}, got {}) — refusing to install", name, pinned,
                                    body.sha256));
    // Only reached after the digest matched, and it writes the same buffer that was received.
    TRY(write_market_file(folder.path() / name, body.bytes));
  }

  // The pin check above guarantees that this file was among the downloads. The cap equals the
  // download's, so the size accepted there is accepted here.
  auto text = platform::file_read::read_capped(folder.path() / "manifest.json", kAssetCap);
  if (!text) return util::fail(platform::file_read::reason(text.error()));
  auto parsed = sj::parse(*text);
  if (!parsed) return util::fail(fmt::format("{}: downloaded manifest.json does not parse: {}", id, parsed.error().render()));
  const sj::Value& manifest = *parsed;
  // The type test comes first because text is compared only for strings. A numeric id of 7 is
  // reported as Number(7), a missing one as Null.
  if (const auto& v = member_or_null(manifest, "id"); !v.is_string() || v.text != id)
    return util::fail(fmt::format("{}: downloaded manifest id {} disagrees with the index", id, debug_json(v)));
  if (const auto& v = member_or_null(manifest, "version"); !v.is_string() || v.text != row.version)
    return util::fail(
        fmt::format("{}: downloaded manifest version {} != index version {}", id, debug_json(v), row.version));
  // The installer grants what the manifest asks for; the user was shown the index's list.
  if (const auto& asked = member_or_null(manifest, "permissions"); asked.is_array()) {
    // Asking for less than the index lists is fine; only extras are collected, each once. With
    // "net" listed and "net", "clip", "clip" asked for, the error names "clip" a single time.
    std::vector<std::string> unlisted;
    for (const auto& p : asked.items) {
      // An entry that is not a string takes its debug text as its name, so the error can still
      // show it.
      const std::string name = p.is_string() ? p.text : debug_json(p);
      if (std::find(row.permissions.begin(), row.permissions.end(), name) == row.permissions.end() &&
          std::find(unlisted.begin(), unlisted.end(), name) == unlisted.end())
        unlisted.push_back(name);
    }
    if (!unlisted.empty())
      return util::fail(fmt::format("{}: downloaded manifest asks for permissions the index does not list: {}", id,
                                    fmt::join(unlisted, ", ")));
  }

  if (auto icon = manifest_icon_path(manifest)) {
    if (names_pinned_file(*icon, row.sha256)) {
      // Verified bytes are never replaced by unhashed ones from an address that can change.
      market_log(fmt::format("{}: artwork not materialized: {} is a pinned file", id, *icon));
    } else if (row.icon) {
      // No digest is requested, as the index carries only an address for the icon and no pin to
      // compare with.
      auto art = http_get_capped(*row.icon, svc.download_timeout, kIconCap);
      if (!art)
        market_log(fmt::format("{}: artwork unavailable: {}", id, art.error()));
      else if (auto put = materialize_artwork(folder.path(), *icon, art->bytes); !put)
        market_log(fmt::format("{}: artwork not materialized: {}", id, put.error()));
    } else {
      market_log(fmt::format("{}: manifest declares {} but the index carries no artwork", id, *icon));
    }
  }

  InstallRequest install;
  // The installer works directly from the temporary folder, which is deleted once this function
  // returns.
  install.source = folder.path();
  install.source_label = "marketplace";
  install.root = request.root;
  install.state_path = request.state_path;
  install.emitter = request.emitter;
  return install_plugin(install);
}

}  // namespace plugins::market
