#include "git/diff.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"
#include "platform/mapped_read.hpp"

#include "git/error.hpp"
#include "git/handles.hpp"
#include "git/index_file.hpp"
#include "git/repo.hpp"
#include "git/shown_path.hpp"
#include "util/utf8.hpp"

namespace git {

namespace {

struct Printer {
  std::string text;
  bool truncated = false;
};

int print_piece(const git_diff_delta*, const git_diff_hunk*, const git_diff_line* line, void* payload) {
  auto& p = *static_cast<Printer*>(payload);
  std::string_view raw(line->content, line->content_len);
  // Content that is not UTF-8 is decoded lossily, so every line keeps its end.
  std::string lossy;
  std::string_view piece = raw;
  if (!util::valid_utf8(raw)) {
    lossy = util::lossy_utf8(raw);
    piece = lossy;
  }
  // One byte is counted for the origin whether or not the piece has one.
  if (p.text.size() + piece.size() + 1 > MAX_DIFF_TEXT_BYTES) {
    p.truncated = true;
    return GIT_EUSER;
  }
  switch (line->origin) {
    case GIT_DIFF_LINE_CONTEXT:
    case GIT_DIFF_LINE_ADDITION:
    case GIT_DIFF_LINE_DELETION: p.text += line->origin; break;
    default: break;
  }
  p.text += piece;
  return 0;
}

}  // namespace

util::Result<std::string> collect_diff(const std::string& path, const std::string& file, bool staged) {
  Repo repo = TRY(open_repo(path));
  if (file.find('\0') != std::string::npos) return util::fail(std::string(kNulInText));
  std::string spec = file;
  for (auto& c : spec)
    if (c == '\\') c = '/';
  spec = TRY(changed_path_shown_as(repo.get(), spec));
  char* spec_ptr = spec.data();
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.pathspec.strings = &spec_ptr;
  options.pathspec.count = 1;
  // Reading a large index is most of a one-file diff's time, and grows with
  // the repository: a plain path takes only its own entries, as the
  // repository's index too, since attributes are looked up there. The path
  // then names itself alone, and the walks visit nothing beside it.
  Index narrowed = spec.empty() ? nullptr : narrowed_index(repo.get(), spec);
  if (narrowed) {
    git_repository_set_index(repo.get(), narrowed.get());
    options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }

  git_diff* raw = nullptr;
  if (staged) {
    Tree tree;
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo.get()) == 0) {
      Reference head(raw_head);
      git_object* peeled = nullptr;
      if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) == 0)
        tree.reset(reinterpret_cast<git_tree*>(peeled));
    }
    if (int rc = git_diff_tree_to_index(&raw, repo.get(), tree.get(), narrowed.get(), &options); rc != 0)
      return util::fail(error_text(rc));
  } else {
    options.flags |= GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
    if (int rc = git_diff_index_to_workdir(&raw, repo.get(), narrowed.get(), &options); rc != 0)
      return util::fail(error_text(rc));
  }
  Diff diff(raw);

  Printer printer;
  // The library maps working-tree files to read them, and one may be saved
  // shorter meanwhile.
  platform::mapped_read::Guard shortened_files;
  if (int rc = git_diff_print(diff.get(), GIT_DIFF_FORMAT_PATCH, print_piece, &printer); rc != 0) {
    if (!(printer.truncated && rc == GIT_EUSER)) return util::fail(error_text(rc));
  }
  if (printer.truncated) {
    if (!printer.text.empty() && printer.text.back() != '\n') printer.text += '\n';
    printer.text += kDiffTruncatedNotice;
  }
  return std::move(printer.text);
}

}  // namespace git
