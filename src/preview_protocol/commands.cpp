// The artifact document commands: the front end hands over an agent's HTML and
// frames /__artifact/<token>; it releases the token when the frame goes.
#include "core/bind_command.hpp"
#include "preview_protocol/document_store.hpp"
#include "util/arg_record.hpp"

namespace {

namespace ar = util::arg_record;
namespace sj = util::strict_json;

struct ArtifactHtmlArgs {
  std::string html;
};
struct ArtifactTokenArgs {
  std::string token;
};

sj::Read<ArtifactHtmlArgs> read_artifact_html_args(const sj::Value& v) {
  ArtifactHtmlArgs a;
  return ar::finished(ar::read_record(v, "ArtifactHtmlArgs", {ar::text("html", a.html)}), std::move(a));
}
sj::Read<ArtifactTokenArgs> read_artifact_token_args(const sj::Value& v) {
  ArtifactTokenArgs a;
  return ar::finished(ar::read_record(v, "ArtifactTokenArgs", {ar::text("token", a.token)}), std::move(a));
}

[[maybe_unused]] const bool artifact_commands_bound = [] {
  dispatch::bind_command("artifact_document_create", read_artifact_html_args, [](const ArtifactHtmlArgs& a) {
    return dispatch::reply_of(preview_protocol::document_store().create(a.html));
  });
  dispatch::bind_command("artifact_document_release", read_artifact_token_args, [](const ArtifactTokenArgs& a) {
    preview_protocol::document_store().release(a.token);
    return dispatch::Reply(nullptr);
  });
  return true;
}();

}  // namespace
