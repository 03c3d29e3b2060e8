/*
 * Answers requests for plugin assets, from the request path to a complete response. The path is
 * parsed into a plugin id and a source kind; the source then yields a body, a redirect or an
 * error, which is finally turned into status, headers and body. Local and remote sources both load
 * the plugin's state and check its permissions themselves, so parsing alone grants nothing. A
 * remote redirect is not followed but rewritten as another asset path, which brings the next hop
 * back through the same parser and checks. Requests share just the remote limits and one
 * connection pool.
 */
#include "plugins/asset_protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "platform/http_client.hpp"
#include "plugins/access.hpp"
#include "plugins/asset_path.hpp"
#include "plugins/assets.hpp"
#include "plugins/grants.hpp"
#include "plugins/manifest.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/mime.hpp"
#include "util/path_inside.hpp"
#include "util/utf8.hpp"

namespace plugins::asset_protocol {

namespace {

// A sandbox directive without any allow token gives a response opened as a document an opaque
// origin and keeps its scripts from running.
constexpr std::string_view kSandboxPolicy = "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'";
// The types an untrusted body may keep; asset_response relabels others as
// application/octet-stream. HTML, SVG, CSS and script are absent on purpose of that rule. Entries
// must be lower case, because the lookup uses a lower-cased type.
constexpr std::string_view kPassiveTypes[] = {
    "application/json", "application/octet-stream", "text/plain", "image/png", "image/jpeg", "image/gif",
    "image/webp", "image/avif", "image/bmp", "image/x-icon", "audio/mpeg", "audio/ogg", "audio/wav", "audio/mp4",
    "audio/webm", "video/mp4", "video/webm", "video/ogg", "font/woff", "font/woff2", "font/ttf", "font/otf"};

// Plain range tests, so neither the locale nor a negative char value matters.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated or the plain form, either case; the grant lookup that follows
// compares the text exactly, so only the stored lower-case form ever matches.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), is_hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 grouping fall at these indices; the other 32 characters must
    // be hex digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The rest is "{base64url of the origin}/{path}". With the path "x.png" and the query "v=1" the
// target becomes the origin followed by "/x.png?v=1". Without a slash after the origin the request
// is refused, even if no path is wanted.
Parsed<util::url::Url> parse_remote(std::string_view rest, const std::optional<std::string>& query) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return AssetError::BadRequest;
  auto decoded = util::base64url_decode(rest.substr(0, slash));
  if (!decoded || !util::valid_utf8(*decoded)) return AssetError::BadRequest;
  auto origin_url = util::url::parse(*decoded);
  if (!origin_url || (origin_url->scheme != "http" && origin_url->scheme != "https") ||
      !origin_url->username.empty() || !origin_url->password.empty())
    return AssetError::BadRequest;
  auto serialised = util::url::origin_text(*origin_url);
  // The decoded text must equal the origin's own serialised form. One that carries a path or more
  // is refused, which lets the next line append to it by plain concatenation.
  if (!serialised || *serialised != *decoded) return AssetError::BadRequest;
  // The path keeps its percent escapes here, unlike the local kinds, and is left to the URL
  // parser.
  std::string target = *decoded + "/" + std::string(rest.substr(slash + 1));
  if (query) target += "?" + *query;
  auto url = util::url::parse(target);
  if (!url) return AssetError::BadRequest;
  return *url;
}

// Maps errno to an answer: a directory looks the same as a missing file, and causes not listed,
// such as EIO, become an internal error.
AssetError from_open_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR: return AssetError::NotFound;
    case EACCES:
    case EPERM:
    case ELOOP: return AssetError::Forbidden;  // ELOOP: a link put in the file's place
    default: return AssetError::Internal;
  }
}

AssetError from_read_error(const platform::file_read::Error& e) {
  using K = platform::file_read::Error::Kind;
  // These two kinds decide the answer by themselves; for the rest errno does.
  if (e.kind == K::NotRegular) return AssetError::NotFound;
  if (e.kind == K::TooLarge) return AssetError::TooLarge;
  return from_open_error(e.error);
}

// For the local kinds only: a Remote would make the last std::get throw. serve_plugin_asset sends
// Remote requests elsewhere before this is reached.
const fs::path& relative_of(const AssetRequest& r) {
  if (auto* b = std::get_if<Bundle>(&r)) return b->relative;
  if (auto* d = std::get_if<Doc>(&r)) return d->relative;
  return std::get<Dir>(r).relative;
}

// Finds the folder a local request may read from, and checks the permission that its kind needs.
// The state is loaded anew on each call, which is what gives the second call in read_local_asset
// its meaning.
Parsed<fs::path> asset_root(const fs::path& state_path, const fs::path& plugins_root,
                            const storage::StorageRoots& roots, const std::string& id, const AssetRequest& request) {
  auto state = assets::load_enabled_plugin(state_path, id);
  if (!state) return AssetError::Forbidden;
  auto require = [&](const char* permission) { return bool(assets::require_plugin_permission(*state, id, permission)); };
  if (std::holds_alternative<Bundle>(request)) {
    if (!require("assets:bundle")) return AssetError::Forbidden;
    // The plugins root is the application's own; only links below it count.
    auto root = storage::resolve_existing_prefix(plugins_root);
    // If the prefix cannot be resolved, the path is used as it was given.
    return (root ? *root : plugins_root) / id;
  }
  if (std::holds_alternative<Doc>(request)) {
    if (!require("plugin.storage")) return AssetError::Forbidden;
    auto dir = storage::resolve_document_dir(state_path, id, roots);
    if (!dir) return AssetError::Internal;
    return *dir;
  }
  if (!require("assets:directory")) return AssetError::Forbidden;
  const auto& wanted = std::get<Dir>(request).grant_id;
  // Grants are looked up under this plugin's id, so a grant id belonging to another plugin ends in
  // Forbidden, the same answer as for one that does not exist.
  if (auto it = state->asset_directories.find(id); it != state->asset_directories.end())
    for (const auto& g : it->second)
      if (g.grant_id == wanted) return fs::path(g.path);
  return AssetError::Forbidden;
}

// The reverse of parsing a remote path: prefix "/a", id "p1", path "/x.png" and query "v=1" give
// "/a/p1/remote/{encoded origin}/x.png?v=1". A fragment is not carried over.
std::string location_for(std::string_view prefix, const std::string& id, const util::url::Url& url) {
  auto origin = util::url::origin_text(url).value_or("");
  std::string path = url.path;
  if (url.query) path += "?" + *url.query;
  return fmt::format("{}/{}/remote/{}{}", prefix, id, util::base64url_encode(origin), path);
}

}  // namespace

unsigned status_of(AssetError error) {
  switch (error) {
    case AssetError::BadRequest: return 400;
    case AssetError::Forbidden: return 403;
    case AssetError::NotFound: return 404;
    case AssetError::TooLarge: return 413;
    case AssetError::BadGateway: return 502;
    case AssetError::GatewayTimeout: return 504;
    case AssetError::Internal: return 500;
  }
  // Reached just for a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new enumerator lacks a case.
  return 500;
}

Parsed<fs::path> parse_relative_asset_path(std::string_view text) {
  auto segments = assets::decode_asset_path_segments(text);
  if (!segments) return AssetError::BadRequest;
  std::string joined;
  for (const auto& s : *segments) {
    // Puts a slash before every segment but the first, even when the text so far is empty. Thus
    // "/a", split into "" and "a", is joined as "/a" again and reaches the path check with its
    // leading slash. The address comparison needs the loop variable to be a reference.
    if (!joined.empty() || &s != &segments->front()) joined += '/';
    joined += s;
  }
  auto safe = storage::safe_relative_path(joined);
  if (!safe) return AssetError::BadRequest;
  return *safe;
}

// For "/p1/bundle/img/a.png" the leading slash is dropped, the next slashes are found at 2 and 9,
// and the parts are "p1", "bundle" and "img/a.png". The id and kind are taken as sent, without
// percent-decoding; a path with fewer than three parts is a bad request.
Parsed<ParsedRequest> parse_asset_request(std::string_view path, const std::optional<std::string>& query) {
  if (!path.starts_with('/')) return AssetError::BadRequest;
  path.remove_prefix(1);
  auto first = path.find('/');
  if (first == std::string_view::npos) return AssetError::BadRequest;
  auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return AssetError::BadRequest;
  std::string id(path.substr(0, first));
  auto kind = path.substr(first + 1, second - first - 1);
  auto rest = path.substr(second + 1);
  // Must come before the id is used, since asset_root appends it to the plugins root as a folder
  // name.
  if (!manifest::is_valid_id(id)) return AssetError::BadRequest;

  auto relative = [&](std::string_view text) -> Parsed<fs::path> { return parse_relative_asset_path(text); };
  if (kind == "bundle" || kind == "doc") {
    auto rel = relative(rest);
    if (auto* e = std::get_if<AssetError>(&rel)) return *e;
    auto& p = std::get<fs::path>(rel);
    if (kind == "bundle") return ParsedRequest{id, Bundle{std::move(p)}};
    return ParsedRequest{id, Doc{std::move(p)}};
  }
  if (kind == "dir") {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return AssetError::BadRequest;
    auto grant = rest.substr(0, slash);
    // Just a check of form; whether the grant exists is decided later, in asset_root.
    if (!parses_as_uuid(grant)) return AssetError::BadRequest;
    auto rel = relative(rest.substr(slash + 1));
    if (auto* e = std::get_if<AssetError>(&rel)) return *e;
    return ParsedRequest{id, Dir{std::string(grant), std::move(std::get<fs::path>(rel))}};
  }
  if (kind == "remote") {
    auto url = parse_remote(rest, query);
    if (auto* e = std::get_if<AssetError>(&url)) return *e;
    return ParsedRequest{id, Remote{std::move(std::get<util::url::Url>(url))}};
  }
  return AssetError::BadRequest;
}

// Resolves the root, confines the file to it, reads it under a size limit and then resolves the
// root again before handing the bytes out. The request must be of a local kind.
AssetResult read_local_asset(const fs::path& state_path, const fs::path& plugins_root,
                             const storage::StorageRoots& roots, const std::string& id, const AssetRequest& request) {
  const fs::path& relative = relative_of(request);
  // Repeats the parser's check because a caller can also build the request directly.
  if (!storage::safe_relative_path(relative.string())) return AssetError::BadRequest;
  auto resolved = asset_root(state_path, plugins_root, roots, id, request);
  if (auto* e = std::get_if<AssetError>(&resolved)) return *e;
  const fs::path root = std::get<fs::path>(resolved);
  // Applies to granted folders alone: a recorded grant is not enough if its folder counts as
  // sensitive.
  if (std::holds_alternative<Dir>(request) && assets::is_sensitive_directory(root)) return AssetError::Forbidden;
  std::error_code ec;
  // The error_code overload does not throw; a root that cannot be examined reports false and is
  // answered as not found.
  if (!fs::exists(root, ec)) return AssetError::NotFound;

  const fs::path file = root / relative;
  if (!storage::ensure_within_root(root, file)) return AssetError::Forbidden;
  // Opened without following a last link and without waiting, then judged by
  // the descriptor: a FIFO or device in a granted folder is not found at once
  // instead of holding a pool thread.
  using platform::file_read::Links;
  auto opened = platform::file_read::open_regular(file, Links::Refuse);
  if (!opened) return from_read_error(opened.error());
  // Refuses by the size known at opening, before any memory is spent on the content.
  if (opened->size > kMaxLocalAsset) return AssetError::TooLarge;
  // Asks for one byte over the limit so that a file that grew after opening is noticed: 67108864
  // bytes pass, while 67108865 are too large.
  auto bytes = platform::file_read::read_up_to(*opened, kMaxLocalAsset + 1, file);
  if (!bytes) return from_read_error(bytes.error());
  if (bytes->size() > kMaxLocalAsset) return AssetError::TooLarge;

  // A grant revoked or a permission withdrawn during the read fails the request.
  auto again = asset_root(state_path, plugins_root, roots, id, request);
  if (auto* e = std::get_if<AssetError>(&again)) return *e;
  // The permission may still hold while the grant now names another folder, so the new root is
  // compared with the one that was read.
  if (!util::path_inside(std::get<fs::path>(again), root)) return AssetError::Forbidden;

  const std::string rel_text = relative.string();
  // Bundle files alone count as trusted. An HTML file from a document or granted folder is
  // therefore sent as application/octet-stream.
  const bool bundle = std::holds_alternative<Bundle>(request);
  return AssetBody{std::move(*bytes), std::string(util::mime_for_path(rel_text)), bundle};
}

// Hands out the one shared instance by reference with no lock around it, so change the limits only
// while no fetch is running.
RemoteServices& remote_services() {
  static RemoteServices services;
  return services;
}

namespace {

// Created on first use and shared by all remote fetches, so connections can be reused between
// requests.
std::shared_ptr<http::ConnectionPool> asset_connection_pool() {
  static auto pool = std::make_shared<http::ConnectionPool>();
  return pool;
}

// Returns no value when the fetch may go ahead. It is used for the requested URL and again for a
// redirect's target.
std::optional<AssetError> check_remote_url(const fs::path& state_path, const std::string& id,
                                           const util::url::Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.username.empty() || !url.password.empty())
    return AssetError::BadRequest;
  auto state = assets::load_enabled_plugin(state_path, id);
  if (!state) return AssetError::Forbidden;
  if (url.host.empty()) return AssetError::BadRequest;
  // A URL without a port is judged by its scheme's default, so https counts as port 443 when
  // permissions are compared.
  auto port = url.port ? url.port : util::url::default_port(url.scheme);
  // The at() call relies on the successful load above having found this id; it would throw
  // otherwise.
  const auto& permissions = state->plugins.at(id).permissions;
  if (!grants::network_allowed(permissions, url.host,
                               port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*port)) : std::nullopt))
    return AssetError::Forbidden;
  return std::nullopt;
}

// Only a timeout is told apart; other transport failures all become a bad gateway.
AssetError remote_error_kind(const http::Failure& failure) {
  return failure.kind == http::FailureKind::Timeout ? AssetError::GatewayTimeout : AssetError::BadGateway;
}

}  // namespace

// Checks permission, then fetches through two callbacks that can abort the transfer by returning a
// text. That text is the signal read afterwards: kStop means the head was enough, kTooLarge means
// the limit was passed.
AssetResult fetch_remote_asset(const fs::path& state_path, const std::string& id, const util::url::Url& url) {
  if (auto refused = check_remote_url(state_path, id, url)) return *refused;
  const auto& limits = remote_services();
  http::Request request;
  request.url = url.serialize();
  // Asks for an unencoded body. The response built later carries no Content-Encoding header, so
  // the client could not make sense of compressed bytes.
  request.headers = {{"Accept-Encoding", "identity"}};
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  // Redirects are handled below instead, where the target's permission is checked before anything
  // is sent to it.
  request.follow_redirects = false;
  request.pool = asset_connection_pool();

  constexpr std::string_view kStop = "asset head read";
  constexpr std::string_view kTooLarge = "asset body too large";
  long status = 0;
  http::Headers head;
  std::string body;
  auto on_head = [&](long s, const http::Headers& headers) -> std::optional<std::string> {
    // Status and headers are kept because they are needed after the transfer has ended.
    status = s;
    head = headers;
    if (s < 200 || s > 299) return std::string(kStop);  // no body is needed
    for (const auto& [name, value] : headers)
      if (util::ascii_lower(name) == "content-length") {
        std::uint64_t length = 0;
        try {
          // The header serves as an early hint. A value that cannot be parsed is skipped, since
          // on_chunk counts the real bytes anyway.
          length = std::stoull(value);
        } catch (...) {
          continue;
        }
        // Tested before reserving, so a server's claim cannot cause an allocation above the limit:
        // with the default of 8388608, a length of 8388609 ends the fetch here.
        if (length > limits.max_body) return std::string(kTooLarge);
        body.reserve(static_cast<std::size_t>(length));
      }
    return std::nullopt;
  };
  auto on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
    // Tested before appending, so the body does not grow past the limit even when no length was
    // announced.
    if (body.size() + chunk.size() > limits.max_body) return std::string(kTooLarge);
    body.append(chunk);
    return std::nullopt;
  };
  auto outcome = http::perform(request, on_head, on_chunk);
  if (outcome.aborted && *outcome.aborted == kTooLarge) return AssetError::TooLarge;
  // A reported failure counts only if no callback aborted; otherwise the abort text decides. An
  // abort with kStop goes on to the status checks below.
  if (!outcome.aborted && outcome.failure) return remote_error_kind(*outcome.failure);
  if (outcome.aborted && *outcome.aborted != kStop) return AssetError::BadGateway;

  // Finds the first header of that name. The name passed in must be lower case, as only the
  // received one is converted.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : head)
      if (util::ascii_lower(n) == name) return v;
    return std::nullopt;
  };
  // Other 3xx codes, such as 304, are not treated as redirects and end as a bad gateway further
  // down.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto location = header("location");
    if (!location || !util::valid_utf8(*location)) return AssetError::BadGateway;
    // A relative Location is resolved against the URL that was requested.
    auto next = util::url::resolve(url, *location);
    if (!next) return AssetError::BadGateway;
    // A permitted host may redirect to one that is not; that hop is refused here.
    if (auto refused = check_remote_url(state_path, id, *next)) return *refused;
    return AssetRedirect{std::move(*next)};
  }
  if (status == 404) return AssetError::NotFound;
  // Apart from 404, a remote error status is not passed on: a 403 or 500 from the server becomes
  // 502.
  if (status < 200 || status > 299) return AssetError::BadGateway;
  auto type = header("content-type");
  // A missing or non-UTF-8 type falls back to plain bytes. Remote bodies are marked untrusted
  // whatever their type.
  return AssetBody{std::move(body), type && util::valid_utf8(*type) ? *type : "application/octet-stream", false};
}

// Compares names without regard to case and returns the first match.
std::optional<std::string> AssetHttpResponse::header(std::string_view name) const {
  const auto wanted = util::ascii_lower(name);
  for (const auto& [n, v] : headers)
    if (util::ascii_lower(n) == wanted) return v;
  return std::nullopt;
}

AssetHttpResponse asset_response(unsigned status, std::string body, std::string_view content_type, bool trusted) {
  // Keeps the type without its parameters: "Image/PNG; q=1" becomes "Image/PNG". The lower-cased
  // copy is for comparison, while the header keeps the spelling received.
  std::string essence(util::trim_chars(content_type.substr(0, content_type.find(';')), " \t"));
  const std::string lower = util::ascii_lower(essence);
  if (!trusted && std::find(std::begin(kPassiveTypes), std::end(kPassiveTypes), lower) == std::end(kPassiveTypes))
    essence = "application/octet-stream";
  // An SVG of the bundle keeps its type but not the plugin's rights: an icon
  // the marketplace fetched could otherwise run script as the plugin.
  const bool sandboxed = !trusted || lower == "image/svg+xml";
  AssetHttpResponse r;
  r.status = status;
  // The length is taken here, before the body is moved below. The nosniff header stops browsers
  // from guessing a type other than the one declared, which the relabelling above depends on.
  r.headers = {{"Content-Type", essence},
               {"Content-Length", std::to_string(body.size())},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
               {"Access-Control-Allow-Headers", "Accept, Content-Type"}};
  if (sandboxed) r.headers.emplace_back("Content-Security-Policy", std::string(kSandboxPolicy));
  r.body = std::move(body);
  return r;
}

// The body is the status's reason phrase, or a fixed text where the HTTP library offers none or a
// bracketed placeholder.
AssetHttpResponse asset_error_response(unsigned status) {
  auto reason = http::reason_phrase(status);
  if (reason.empty() || reason.starts_with('<')) reason = "Asset error";
  return asset_response(status, reason, "text/plain", false);
}

namespace {

AssetHttpResponse finish_asset_response(AssetResult result, const std::string& id, std::string_view prefix) {
  if (auto* body = std::get_if<AssetBody>(&result))
    return asset_response(200, std::move(body->body), body->content_type, body->trusted);
  if (auto* error = std::get_if<AssetError>(&result)) return asset_error_response(status_of(*error));
  const auto& next = std::get<AssetRedirect>(result).url;
  const std::string location = location_for(prefix, id, next);
  std::string_view again = location;
  // The parser expects a path that starts at "/{id}", so the caller's prefix is removed before the
  // check.
  again.remove_prefix(prefix.size());
  std::optional<std::string> query;
  if (auto q = again.find('?'); q != std::string_view::npos) {
    query = std::string(again.substr(q + 1));
    again = again.substr(0, q);
  }
  // Runs the new location through the parser that the client's next request will meet; if it would
  // be refused there, the client gets 502 now instead of a useless redirect.
  if (std::holds_alternative<AssetError>(parse_asset_request(again, query))) return asset_error_response(502);
  // Whatever redirect code the server used, the client gets 307, which keeps the method, so a HEAD
  // stays a HEAD.
  auto r = asset_response(307, "", "text/plain", false);
  r.headers.emplace_back("Location", location);
  return r;
}

}  // namespace

AssetHttpResponse serve_plugin_asset(std::string_view method, std::string_view path,
                                     const std::optional<std::string>& query, std::string_view link_prefix) {
  // Answered before the path is looked at, so OPTIONS succeeds for any path.
  if (method == "OPTIONS") return asset_response(204, "", "text/plain", false);
  if (method != "GET" && method != "HEAD") {
    auto r = asset_response(405, "", "text/plain", false);
    r.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
    return r;
  }
  // Parsing fails before any state, disk or network is touched.
  auto parsed = parse_asset_request(path, query);
  if (auto* e = std::get_if<AssetError>(&parsed)) return asset_error_response(status_of(*e));
  auto& request = std::get<ParsedRequest>(parsed);
  AssetResult result;
  if (auto* remote = std::get_if<Remote>(&request.request)) {
    result = fetch_remote_asset(plugins_state_path(), request.plugin_id, remote->url);
  } else {
    auto roots = storage::storage_roots();
    // Without storage roots no local kind is attempted, not even a bundle, which does not use
    // them.
    if (!roots) result = AssetError::Internal;
    else result = read_local_asset(plugins_state_path(), plugins_root(), *roots, request.plugin_id, request.request);
  }
  auto response = finish_asset_response(std::move(result), request.plugin_id, link_prefix);
  // HEAD does all the work of GET and drops just the body, so Content-Length still states the size
  // a GET would return.
  if (method == "HEAD") response.body.clear();
  return response;
}

}  // namespace plugins::asset_protocol
