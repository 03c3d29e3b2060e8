// The plugin scheme's wiring: the bridge has matched the path's plugin against
// the request's host; each request is served on the blocking pool.
#pragma once

namespace shell { class Bridge; }

namespace lib {

void register_plugin_asset_scheme(shell::Bridge& bridge);

}  // namespace lib
