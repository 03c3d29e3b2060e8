// The artifact document commands: the front end hands over an agent's HTML and
// frames /__artifact/<token>; it releases the token when the frame goes.
#include <nlohmann/json.hpp>

#include "core/dispatch.hpp"
#include "preview_protocol/document_store.hpp"

namespace {

using dispatch::Args;
using dispatch::Context;
using dispatch::Reply;

ORVANE_BIND("artifact_document_create", [](Context&, const Args& a) -> Reply {
  auto token = preview_protocol::document_store().create(a.str("html"));
  if (!token) return dispatch::error(token.error());
  return dispatch::json(*token);
});

ORVANE_BIND("artifact_document_release", [](Context&, const Args& a) -> Reply {
  preview_protocol::document_store().release(a.str("token"));
  return nullptr;
});

}  // namespace
