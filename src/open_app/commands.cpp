// Command bindings of the external applications and program icons. Each may
// block (a program to start, the file manager asked over D-Bus, an icon read),
// so each answers from the blocking pool.
#include "core/dispatch.hpp"
#include "files/args.hpp"
#include "open_app/open_app.hpp"

namespace open_app {
namespace {

using dispatch::Args;
using dispatch::json;
using dispatch::Reply;

Reply answer(const util::Status& status) {
  if (!status) return dispatch::error(status.error());
  return json(nullptr);
}

template <class ReadFn, class Work>
void deferred(const Args& a, dispatch::Deferred d, ReadFn read, Work work) {
  auto record = read(util::strict_json::from_json(a.raw()));
  if (!record) return d.answer(dispatch::error(util::arg_record::message(record.error())));
  dispatch::answer_blocking(std::move(d), [r = std::move(*record), work]() -> Reply { return work(r); });
}

ORVANE_BIND_DEFERRED("open_workspace_in", [](dispatch::Context&, const Args& a, dispatch::Deferred d) {
  deferred(a, std::move(d), read_open_workspace_args,
           [](const OpenWorkspaceArgs& r) { return answer(open_workspace_in(r)); });
});

ORVANE_BIND_DEFERRED("open_custom_program", [](dispatch::Context&, const Args& a, dispatch::Deferred d) {
  deferred(a, std::move(d), read_open_custom_program_args,
           [](const OpenCustomProgramArgs& r) { return answer(open_custom_program(r)); });
});

ORVANE_BIND_DEFERRED("reveal_in_file_manager", [](dispatch::Context&, const Args& a, dispatch::Deferred d) {
  deferred(a, std::move(d), files::read_path_args,
           [](const files::PathArgs& r) { return answer(reveal_in_file_manager(r.path)); });
});

ORVANE_BIND_DEFERRED("get_program_icon", [](dispatch::Context&, const Args& a, dispatch::Deferred d) {
  deferred(a, std::move(d), read_get_program_icon_args, [](const GetProgramIconArgs& r) -> Reply {
    auto icon = get_program_icon(r.executable_path);
    return icon ? json(*icon) : json(nullptr);
  });
});

}  // namespace
}  // namespace open_app
