/*
 * Turns a failed libgit2 call into one line of text. The return code comes from the caller, while
 * message and class come from the error the library keeps for the thread, so the text must be
 * built before another libgit2 call replaces that error. Both numbers are then looked up in fixed
 * tables, and a miss just drops that part of the text.
 */
#include "git/error.hpp"

#include <git2.h>
#include "platform/git2_on_use.hpp"

#include <array>

#include <fmt/format.h>

namespace git {

namespace {

// Classes 1 to 34, in the order of their numbers.
constexpr std::array<std::string_view, 34> kClassNames = {
    "NoMemory", "Os",       "Invalid",   "Reference", "Zlib",     "Repository", "Config",    "Regex",
    "Odb",      "Index",    "Object",    "Net",       "Tag",      "Tree",       "Indexer",   "Ssl",
    "Submodule", "Thread",  "Stash",     "Checkout",  "FetchHead", "Merge",     "Ssh",       "Filter",
    "Revert",   "Callback", "CherryPick", "Describe", "Rebase",   "Filesystem", "Patch",     "Worktree",
    "Sha1",     "Http"};

struct CodeName {
  int code;
  std::string_view name;
};
// -37 (Timeout) is named although this library version has no such code.
constexpr CodeName kCodeNames[] = {
    {-3, "NotFound"},       {-4, "Exists"},        {-5, "Ambiguous"},      {-6, "BufSize"},
    {-7, "User"},           {-8, "BareRepo"},      {-9, "UnbornBranch"},   {-10, "Unmerged"},
    {-11, "NotFastForward"}, {-12, "InvalidSpec"}, {-13, "Conflict"},      {-14, "Locked"},
    {-15, "Modified"},      {-16, "Auth"},         {-17, "Certificate"},   {-18, "Applied"},
    {-19, "Peel"},          {-20, "Eof"},          {-21, "Invalid"},       {-22, "Uncommitted"},
    {-23, "Directory"},     {-24, "MergeConflict"}, {-33, "HashsumMismatch"}, {-34, "IndexDirty"},
    {-35, "ApplyFail"},     {-36, "Owner"},        {-37, "Timeout"},
};

}  // namespace

std::optional<std::string_view> error_class_name(int klass) {
  // Class n sits at index n - 1, so 2 reads kClassNames[1], "Os". Without the test, 0 would wrap
  // to a huge index.
  if (klass < 1 || klass > static_cast<int>(kClassNames.size())) return std::nullopt;
  return kClassNames[static_cast<std::size_t>(klass - 1)];
}

std::optional<std::string_view> error_code_name(int code) {
  for (const auto& c : kCodeNames)
    if (c.code == code) return c.name;
  return std::nullopt;
}

// "gone" with class 3 and code -3 gives "gone; class=Invalid (3); code=NotFound (-3)"; with class
// 0 and code -1 it stays "gone".
std::string format_error(std::string_view message, int klass, int code) {
  std::string out(message);
  if (auto name = error_class_name(klass)) out += fmt::format("; class={} ({})", *name, klass);
  if (auto name = error_code_name(code)) out += fmt::format("; code={} ({})", *name, code);
  return out;
}

std::string error_text(int code) {
  const git_error* e = git_error_last();
  // GIT_ERROR_NONE is 0 and has no name, so this text carries at most a code part.
  if (!e) return format_error("an unknown git error occurred", GIT_ERROR_NONE, code);
  return format_error(e->message ? e->message : "", e->klass, code);
}

util::Status fail_rc(int code) { return util::fail(error_text(code)); }

}  // namespace git
