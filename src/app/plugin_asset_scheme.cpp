#include "app/plugin_asset_scheme.hpp"

#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "plugins/asset_protocol.hpp"
#include "shell/shell.hpp"

namespace lib {

namespace {

void handle_pluginasset_request(shell::SchemeRequest request, shell::SchemeResponder responder) {
  // Every kind blocks: local files on the disk, remote ones in the blocking
  // HTTP client.
  runtime::spawn_blocking([request = std::move(request), responder = std::move(responder)] {
    std::optional<std::string> query;
    if (!request.query.empty()) query = request.query;
    // The bridge keeps a HEAD answer's length and drops its body itself.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    auto served = plugins::asset_protocol::serve_plugin_asset(method, request.path.empty() ? "/" : request.path,
                                                              query, "");
    shell::SchemeResponse response;
    response.status = served.status;
    response.headers = std::move(served.headers);
    response.body = std::move(served.body);
    responder(std::move(response));
  });
}

}  // namespace

void register_plugin_asset_scheme(shell::Bridge& bridge) { bridge.register_scheme("pluginasset", handle_pluginasset_request); }

}  // namespace lib
