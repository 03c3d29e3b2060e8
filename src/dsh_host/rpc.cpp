/*
 * Builds JSON envelopes, posts them to a DSH host and turns the replies into values or errors. The
 * calls meet in post_body, which picks a client by whether the base is loopback, adds the stored
 * cookie and has the argument text written straight into the request body. The reply then goes to
 * decode_reply, or to describe_host's own reading of the same envelope. Transport trouble is
 * reported apart from what the host answered, so a PostReply stands for a received HTTP response
 * of whatever status.
 */
#include "dsh_host/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "dsh_host/credentials.hpp"
#include "platform/http_client.hpp"
#include "util/ascii.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace dsh_host {

namespace {

HostClient make_client(const char* name, bool use_proxy, bool follow_redirects) {
  return HostClient{name, use_proxy, follow_redirects, std::chrono::milliseconds(800),
                    std::chrono::milliseconds(3000), std::make_shared<http::ConnectionPool>()};
}

// Gives a shared null when the value is no object or lacks the key, so lookups can be chained on a
// malformed reply without a check at each step. Otherwise the reference points into the object
// passed in, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

// A header value libcurl would send as it stands: a control character (a line
// feed above all) would end the header early and start another.
bool valid_header_value(std::string_view value) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xE4 would be negative, count as
  // below 0x20 and be refused. An empty value passes.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool is_loopback_host(std::string_view host) {
  static constexpr std::array<std::string_view, 6> kLoopback = {"127.0.0.1", "localhost", "::1",
                                                                "0.0.0.0",   "[::1]",     "[::]"};
  auto h = util::ascii_lower(util::trim_unicode_space_view(host));
  return std::find(kLoopback.begin(), kLoopback.end(), h) != kLoopback.end();
}

bool is_loopback_base(std::string_view base) {
  std::string s = util::ascii_lower(util::trim_unicode_space_view(base));
  std::string_view rest = s;
  if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  auto authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  auto host = authority;
  // A colon starts a port only if nothing but digits follow it, since an IPv6 literal has colons
  // of its own. "[::1]:7000" is cut to "[::1]", while in a plain "[::1]" the text after the last
  // colon is "1]", so the host stays whole.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      host = authority.substr(0, colon);
  }
  return is_loopback_host(host);
}

// Function-local statics: built once, safe against concurrent first calls.
// Never destroyed: a request still running on the blocking pool when the
// process exits (an autostart, a status poll) must not find its client gone.
const HostClient& http_client_for(std::string_view base) {
  // Loopback requests go out without the proxy, which on another machine would look for the
  // loopback address on itself.
  static const HostClient& loopback = *new HostClient(make_client("rpc-loopback", false, true));
  static const HostClient& other = *new HostClient(make_client("rpc-other", true, true));
  return is_loopback_base(base) ? loopback : other;
}

const HostClient& exchange_client_for(std::string_view base) {
  static const HostClient& loopback = *new HostClient(make_client("exchange-loopback", false, false));
  static const HostClient& other = *new HostClient(make_client("exchange-other", true, false));
  return is_loopback_base(base) ? loopback : other;
}

namespace {

// The envelope's text up to its arguments; "}}" closes it after them. The
// arguments are written in their place rather than copied into the envelope:
// a prompt's images make them megabytes.
std::string envelope_head(std::string_view rpc_id, std::string_view method) {
  json envelope = json::object();
  envelope["type"] = "client-request";
  envelope["rpcId"] = std::string(rpc_id);
  envelope["method"] = std::string(method);
  envelope["payload"] = json::object();
  // payload has to be the last member and args the last inside it: the dump then ends in null}},
  // and cutting those six characters leaves the text open right after "args":.
  envelope["payload"]["args"] = nullptr;
  std::string head = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  // The last member of the last object: every quote inside the strings before is escaped.
  constexpr std::string_view placeholder = "null}}";
  head.resize(head.size() - placeholder.size());
  return head;
}

// Counts what a dump writes, so that the body is sized once.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

void dump_compact(const json& value, nlohmann::detail::output_adapter_t<char> to) {
  nlohmann::detail::serializer<json> writer(std::move(to), ' ', json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
}

void append_args(std::string& body, const json& args) {
  // The first dump only counts, the second writes. Reserving the counted length plus 2 for the
  // closing "}}" spares a large body repeated regrowth. Both dumps must use the same settings, or
  // the count would not fit.
  auto counter = std::make_shared<CountingOutput>();
  dump_compact(args, counter);
  body.reserve(body.size() + counter->count + 2);
  dump_compact(args, nlohmann::detail::output_adapter<char>(body));
}

}  // namespace

std::string request_envelope(std::string_view rpc_id, std::string_view method, const json& args) {
  std::string body = envelope_head(rpc_id, method);
  append_args(body, args);
  body.append("}}");
  return body;
}

namespace {

// write_args gets the body ending right after "args": and must append exactly one JSON value, as
// the braces added afterwards close payload and envelope. An unusable cookie or a failed transport
// is an error here; an HTTP status such as 401 or 500 is not and comes back in the PostReply.
util::Result<PostReply> post_body(std::string_view base, std::string_view method,
                                  const std::function<void(std::string&)>& write_args) {
  const HostClient& client = http_client_for(base);
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/{}", base, method);
  req.connect_timeout = client.connect_timeout;
  req.total_timeout = client.total_timeout;
  req.follow_redirects = client.follow_redirects;
  req.max_redirects = 10;
  req.use_proxy_env = client.use_proxy;
  req.pool = client.pool;
  req.headers.emplace_back("Content-Type", "application/json");
  // libcurl would otherwise hold bodies over 1 KiB back for a 100 Continue
  req.headers.emplace_back("Expect", "");
  if (auto creds = load_credentials(base)) {
    if (!valid_header_value(creds->cookie))
      return util::fail(fmt::format("无法连接 {}（{}）", base, "stored cookie is not a valid header value"));
    req.headers.emplace_back("Cookie", creds->cookie);
  }
  req.body = envelope_head(util::new_uuid(), method);
  write_args(req.body);
  req.body.append("}}");

  // Set once the response head has arrived. It tells a host that broke off during its body from
  // one that could not be reached, and the two get different messages.
  bool head_seen = false;
  auto outcome = http::perform(req, [&](long, const http::Headers&) -> std::optional<std::string> {
    head_seen = true;
    return std::nullopt;
  });
  if (outcome.failure) {
    if (head_seen && outcome.failure->kind == http::FailureKind::ResponseBody)
      return util::fail(fmt::format("{} 响应读取失败（{}）", method, outcome.failure->message));
    return util::fail(fmt::format("无法连接 {}（{}）", base, outcome.failure->message));
  }
  if (!outcome.response) return util::fail(fmt::format("无法连接 {}（{}）", base, "no response"));
  PostReply reply;
  reply.status = static_cast<std::uint16_t>(outcome.response->status);
  // Bad bytes are replaced before parsing, so that one of them does not cost the whole reply. With
  // exceptions off, text that is not JSON comes back as discarded; it is turned into null, which
  // decode_reply and describe_host reject as no server-response.
  std::string text = util::strict_json::lossy_utf8(outcome.response->body);
  reply.body = json::parse(text, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

}  // namespace

util::Result<PostReply> post_envelope(std::string_view base, std::string_view method, const json& args) {
  return post_body(base, method, [&](std::string& body) { append_args(body, args); });
}

util::Expected<json, RpcError> decode_reply(std::string_view method, const PostReply& reply) {
  // Comes before the body is looked at, since a 401 need not carry an envelope. Other statuses are
  // not examined: a 500 whose body is a proper envelope is decoded like a 200.
  if (reply.status == 401)
    return std::unexpected(RpcError{
        "unauthorized",
        fmt::format("{} 未授权（401）：host 凭据缺失或已失效，请在设置里重新启动 DSH host。", method), nullptr});
  const json& type = member(reply.body, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "server-response")
    return std::unexpected(
        RpcError{"bad-envelope", fmt::format("{} 响应格式不正确（非 server-response）", method), nullptr});
  const json& result = member(reply.body, "result");
  const json& ok = member(result, "ok");
  // Anything but a literal true counts as a refusal, so a reply without ok ends below with the
  // code "unknown" unless it names one. A success without a value yields null.
  if (ok.is_boolean() && ok.get<bool>()) return member(result, "value");
  const json& error = member(result, "error");
  const json& code = member(error, "code");
  const json& message = member(error, "message");
  RpcError e;
  e.code = code.is_string() ? code.get<std::string>() : "unknown";
  e.message = fmt::format("{} 被拒绝：{}", method, message.is_string() ? message.get<std::string>() : "未知错误");
  e.details = member(error, "details");
  return std::unexpected(std::move(e));
}

util::Expected<json, RpcError> rpc_call_writing(std::string_view base, std::string_view method,
                                               const std::function<void(std::string& body)>& write_args) {
  auto reply = post_body(base, method, write_args);
  if (!reply) return std::unexpected(RpcError{"transport", reply.error(), nullptr});
  return decode_reply(method, *reply);
}

util::Expected<json, RpcError> rpc_call(std::string_view base, std::string_view method, const json& args) {
  return rpc_call_writing(base, method, [&](std::string& body) { append_args(body, args); });
}

util::Result<json> rpc(std::string_view base, std::string_view method, const json& args) {
  auto r = rpc_call(base, method, args);
  if (!r) return util::fail(std::move(r.error().message));
  return std::move(*r);
}

// Reads the reply itself rather than through decode_reply: a 401 becomes a kind of its own, and
// the message for a bad envelope carries the HTTP status.
util::Expected<json, DescribeError> describe_host(std::string_view base) {
  auto reply = post_envelope(base, "settings/describe", json::object());
  if (!reply) return std::unexpected(DescribeError::failed(reply.error()));
  if (reply->status == 401) return std::unexpected(DescribeError::unauthorized());
  const json& type = member(reply->body, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "server-response")
    return std::unexpected(DescribeError::failed(fmt::format("describe 响应格式不正确（HTTP {}）", reply->status)));
  const json& result = member(reply->body, "result");
  const json& ok = member(result, "ok");
  if (ok.is_boolean() && ok.get<bool>()) return member(result, "value");
  const json& message = member(member(result, "error"), "message");
  return std::unexpected(DescribeError::failed(
      fmt::format("describe 被拒绝：{}", message.is_string() ? message.get<std::string>() : "未知错误")));
}

}  // namespace dsh_host
