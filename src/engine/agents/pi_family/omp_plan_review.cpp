/*
 * Finds the plan file on disk that belongs to an approval request and builds a plan review from
 * its full text, since the request itself shows just a preview. The session's folder name is
 * rebuilt from the workspace path and the environment, candidate files in it are tried in order,
 * and the first whose opening lines equal the preview is accepted. The review leaves with
 * ready-made reply frames for both choices. If no file matches, or one cannot be read properly,
 * the request ends as an Error record instead of a review.
 */
#include "engine/agents/pi_family/omp_plan_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "engine/run/json_access.hpp"
#include "engine/run/reader.hpp"
#include "engine/run/record.hpp"
#include "engine/run/rpc.hpp"
#include "platform/env.hpp"
#include "util/path_inside.hpp"
#include "util/pieces.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace engine::omp_acp {

namespace fs = std::filesystem;

namespace {

// Applied twice in read_candidate: to the size reported for the open file and to the bytes
// actually read.
constexpr std::size_t kMaxPlanBytes = 1'048'576;
constexpr std::size_t kPreviewLines = 12;
// These two labels recognise the request and are also sent back as the answer, so they have to
// equal the agent's wording exactly.
constexpr std::string_view kApprove = "Approve and execute";
constexpr std::string_view kRefine = "Refine plan";
constexpr std::string_view kTruncated = "\n\xE2\x80\xA6";  // "\n…"

using json_access::field;

bool iends_with(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // The casts are needed because tolower is undefined for negative values, which bytes above
    // 0x7F are where char is signed.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// A path that cannot be resolved, such as one that does not exist, is used as it stands, so a
// folder name can still be worked out.
fs::path canonical_or(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  return ec ? path : c;
}

std::string dashed(std::string text) {
  for (auto& c : text)
    if (c == '/' || c == '\\' || c == ':') c = '-';
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) { return util::split_pieces(text, '\n'); }

std::string system_error_text(int err) { return std::system_category().message(err); }

}  // namespace

// Recognises the request by its choices and not by its message: a form whose value enum holds
// exactly the two labels, in either order. A third choice makes it something else.
bool is_plan_elicitation(const Json& params) {
  if (field(params, "mode") != Json("form")) return false;
  const auto& values = field(field(field(field(params, "requestedSchema"), "properties"), "value"), "enum");
  if (!values.is_array() || values.size() != 2) return false;
  auto has = [&](std::string_view v) {
    return std::any_of(values.begin(), values.end(), [&](const Json& e) { return e.is_string() && e.get<std::string>() == v; });
  };
  return has(kApprove) && has(kRefine);
}

// Gathers the environment in one place; the path functions below take the result as a parameter
// and do not read these variables themselves.
PlanLookup plan_lookup_from_environment() {
  PlanLookup l;
  l.pi_coding_agent_dir = platform::env::get("PI_CODING_AGENT_DIR");
  l.xdg_data_home = platform::env::get("XDG_DATA_HOME");
  l.home = platform::env::get("HOME");
  l.pi_config_dir = platform::env::get("PI_CONFIG_DIR");
  std::error_code ec;
  l.temp_dir = fs::temp_directory_path(ec);
  if (ec) l.temp_dir = "/tmp";
  return l;
}

// With prefix "-" the path work/app gives "-work-app", and with "-tmp" it gives "-tmp-work-app";
// the test on the last character prevents a doubled dash. An empty relative path, the base folder
// itself, gives the bare prefix.
std::string session_dir_name(std::string_view prefix, const fs::path& relative) {
  auto text = dashed(util::lossy_utf8(relative.generic_string()));
  if (text.empty()) return std::string(prefix);
  if (prefix.ends_with('-')) return fmt::format("{}{}", prefix, text);
  return fmt::format("{}-{}", prefix, text);
}

// Cleans the path by its text alone, without touching links: /a/./b/../c becomes /a/c, and a ".."
// at the root is dropped. If the current folder is unknown, a relative path stays relative.
fs::path absolute_clean_path(const fs::path& path) {
  fs::path base = path;
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    base = (ec ? fs::path(".") : cwd) / path;
  }
  std::vector<fs::path> parts;
  for (const auto& part : base.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = base.root_path();
  for (auto& p : parts) out /= p;
  return out;
}

// Rebuilds the folder name for a workspace, trying home, then the temp folder, then the full path.
// With HOME at /home/u, /home/u/work/app gives "-work-app", while /srv/app gives "--srv-app--".
std::string session_folder_name(const fs::path& workspace, const PlanLookup& lookup) {
  const auto clean = absolute_clean_path(workspace);
  const auto ws = canonical_or(clean);
  if (lookup.home) {
    auto home = canonical_or(absolute_clean_path(*lookup.home));
    // Both sides are resolved through links first, since a home reached by a link would otherwise
    // not count as a parent. Home comes before temp, which matters when one lies inside the other.
    if (auto rest = util::path_below(ws, home)) return session_dir_name("-", *rest);
  }
  if (auto rest = util::path_below(ws, canonical_or(lookup.temp_dir))) return session_dir_name("-tmp", *rest);
  // The full-path form uses the cleaned path, not the resolved one, so links in the workspace path
  // keep their names here.
  auto text = util::path_text(clean);
  auto first = text.find_first_not_of("/\\");
  text = first == std::string::npos ? std::string() : text.substr(first);
  return "--" + dashed(text) + "--";
}

std::vector<fs::path> sessions_roots(const PlanLookup& lookup) {
  // An explicit agent folder replaces the other roots altogether. A blank value counts as unset.
  if (lookup.pi_coding_agent_dir && !util::trim_unicode_space(*lookup.pi_coding_agent_dir).empty())
    return {fs::path(*lookup.pi_coding_agent_dir) / "sessions"};
  std::vector<fs::path> roots;
  if (lookup.xdg_data_home && !util::trim_unicode_space(*lookup.xdg_data_home).empty()) {
    std::error_code ec;
    auto omp = fs::path(*lookup.xdg_data_home) / "omp";
    // The XDG root counts just when its omp folder already exists. The home root is added after
    // it, so XDG folders are searched first.
    if (fs::exists(omp, ec)) roots.push_back(omp / "sessions");
  }
  if (lookup.home) roots.push_back(fs::path(*lookup.home) / lookup.pi_config_dir.value_or(".omp") / "agent" / "sessions");
  return roots;
}

// Collects the "local" folders of the session across the roots. The underscore in the suffix keeps
// session "bc" from matching an entry "x_abc". A root that is missing or unreadable is passed
// over.
std::vector<fs::path> artifacts_folders(const fs::path& workspace, const std::string& session_id,
                                        const PlanLookup& lookup) {
  const auto name = session_folder_name(workspace, lookup);
  const auto suffix = "_" + session_id;
  std::vector<fs::path> out;
  for (const auto& root : sessions_roots(lookup)) {
    std::error_code ec;
    fs::directory_iterator it(root / name, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto entry_name = it->path().filename().native();
      if (!util::valid_utf8(entry_name) || !entry_name.ends_with(suffix) || entry_name.ends_with(".jsonl")) continue;
      // A separate error code, because the loop stops on ec and one unreadable entry should not
      // end the listing.
      std::error_code dir_ec;
      auto local = it->path() / "local";
      if (fs::is_directory(local, dir_ec)) out.push_back(local);
    }
  }
  return out;
}

// Derives the file name the title suggests, or none when it does not end in "-plan" once cleaned.
// "Fix: API  plan" loses its colon, has each run of spaces turned into one dash, and gives
// "Fix-API-plan.md".
std::optional<std::string> plan_slug_name(std::string_view title) {
  if (title.size() > 2 && iends_with(title, ".md")) title.remove_suffix(3);
  std::string slug;
  for (std::size_t i = 0; i < title.size();) {
    char32_t cp = 0;
    auto n = util::decode_utf8(title, i, cp);
    // An undecodable byte is skipped singly, so decoding picks up again at the next character.
    // Valid characters outside ASCII are dropped further down unless they are spaces.
    if (n == 0) {
      i += 1;
      continue;
    }
    i += n;
    if (util::is_unicode_space(cp)) {
      if (!slug.empty() && slug.back() != '-') slug.push_back('-');
    } else if (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '_' || cp == '-')) {
      slug.push_back(static_cast<char>(cp));
    }
  }
  auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The ending is matched in any case but written in lower case: "Add Login Plan.md" gives
  // "Add-Login-plan.md".
  if (slug.size() > 5 && iends_with(slug, "-plan")) return slug.substr(0, slug.size() - 5) + "-plan.md";
  return std::nullopt;
}

// Orders the names to try: the one derived from the title, then PLAN.md if the listing lacks it,
// then the listed files from newest to oldest. The first two may not exist; read_candidate skips a
// missing file.
std::vector<std::string> candidate_names(const fs::path& folder, const std::optional<std::string>& derived) {
  struct Listed {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<Listed> listed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // symlink_status looks at the entry itself, so links are not listed even when they point at a
    // regular file.
    auto status = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(status)) continue;
    auto name = it->path().filename().string();
    if (!iends_with(name, "plan.md")) continue;
    std::error_code t_ec;
    // On failure this yields the smallest time value, which sorts the file last instead of
    // dropping it.
    auto modified = fs::last_write_time(it->path(), t_ec);
    listed.push_back({std::move(name), modified});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.modified > b.modified; });
  std::vector<std::string> names;
  if (derived) names.push_back(*derived);
  if (std::none_of(listed.begin(), listed.end(), [](const Listed& l) { return l.name == "PLAN.md"; }))
    names.push_back("PLAN.md");
  for (auto& l : listed) names.push_back(l.name);
  // The derived name may be in the listing as well; its first, higher place is kept.
  std::vector<std::string> unique;
  for (auto& n : names)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(n);
  return unique;
}

// Compares the first 12 lines of the file with the preview, after taking off the mark that says it
// was cut.
bool matches_preview(std::string_view text, std::string_view preview) {
  bool truncated = preview.ends_with(kTruncated);
  if (truncated) preview.remove_suffix(kTruncated.size());
  auto pieces = split_lines(text);
  std::string head;
  for (std::size_t i = 0; i < std::min(pieces.size(), kPreviewLines); ++i) {
    if (i) head += '\n';
    head += pieces[i];
  }
  // The cut mark has to agree with the length: a 13-line file needs a preview of 12 lines plus the
  // mark, and a 12-line file needs one without it.
  return head == preview && truncated == (pieces.size() > kPreviewLines);
}

// Returns the first non-empty level-one heading. "## Steps" is passed over because its second
// character is not a space or tab, and so is a bare "# ".
std::optional<std::string> plan_title(std::string_view text) {
  for (auto line : split_lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.size() < 2 || line[0] != '#' || (line[1] != ' ' && line[1] != '\t')) continue;
    auto rest = util::trim_chars(line.substr(1), " \t");
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

namespace {

// One candidate: the accepted text, none to try the next, or a failure that
// ends the review.
util::Result<std::optional<std::string>> read_candidate(const fs::path& folder, const std::string& name,
                                                        std::string_view preview, bool& mismatch) {
  std::error_code ec;
  auto canonical_folder = fs::canonical(folder, ec);
  if (ec) return util::fail(fmt::format("计划目录 {} 不可读: {}", util::path_text(folder), ec.message()));
  auto file = fs::canonical(folder / name, ec);
  // A candidate that does not exist is no error, since the derived name and PLAN.md are guesses.
  if (ec) return std::optional<std::string>();
  // Compared in resolved form on both sides, so a link inside the folder that leads elsewhere
  // shows its real target. This ends the whole review instead of moving on to the next name.
  if (!util::path_below(file, canonical_folder))
    return util::fail(fmt::format("计划文件 `{}` 经符号链接逃逸出 OMP 会话 artifacts 目录，拒绝读取", name));
  // Opened without following links and measured on the open file, so a swap
  // after the check cannot lead outside.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // The path was already resolved, so a link at its end can have appeared just since then; the
    // candidate is skipped.
    if (errno == ELOOP) return std::optional<std::string>();
    return util::fail(system_error_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::fail(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::optional<std::string>();
  const auto too_big = fmt::format("计划文件 `{}` 超过 1 MiB 上限，拒绝读取", name);
  // Refuses a large file before reading it. The check inside the loop covers a file that grows
  // after this point.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPlanBytes) return util::fail(too_big);
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(system_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxPlanBytes) return util::fail(too_big);
  }
  if (!util::valid_utf8(text)) return util::fail(fmt::format("计划文件 `{}` 不是合法 UTF-8，拒绝当作计划正文", name));
  if (matches_preview(text, preview)) return std::optional<std::string>(std::move(text));
  // Lets the caller tell a plan whose text differs from the absence of any plan file, as the two
  // get different messages.
  mismatch = true;
  return std::optional<std::string>();
}

}  // namespace

// Checks the request against the plan on disk and fills in the review. For the message: Approve
// plan "Login plan" and start implementation? the title is Login plan, and whatever follows the
// question mark is the preview.
util::Result<PlanElicitationReview> review_plan_elicitation(const std::string& run_id, const fs::path& workspace,
                                                            const std::string& session_id, const Json& request_id,
                                                            const Json& params, const PlanLookup& lookup) {
  const auto& message_value = field(params, "message");
  if (!message_value.is_string()) return util::fail("OMP 计划 elicitation 缺少 message，无法核验正文");
  const auto& message = message_value.get_ref<const std::string&>();
  constexpr std::string_view kHead = "Approve plan \"";
  constexpr std::string_view kTail = "\" and start implementation?";
  const auto bad_form = "OMP 计划 elicitation 的 message 不是计划审批格式，拒绝凭摘要批准";
  if (!message.starts_with(kHead)) return util::fail(bad_form);
  std::string_view rest = std::string_view(message).substr(kHead.size());
  auto at = rest.find(kTail);
  if (at == std::string_view::npos) return util::fail(bad_form);
  auto message_title = util::trim_unicode_space(rest.substr(0, at));
  if (message_title.empty()) return util::fail(bad_form);
  auto preview = rest.substr(at + kTail.size());
  // Removes just the one separator, so line breaks that belong to the preview itself still count
  // in the comparison.
  if (preview.starts_with("\n\n")) preview.remove_prefix(2);

  auto folders = artifacts_folders(workspace, session_id, lookup);
  if (folders.empty())
    return util::fail("在本机 OMP 会话目录中找不到该会话的 artifacts 目录（自定义 session-dir/profile 布局未覆盖），按失败关闭拒绝批准");
  const auto derived = plan_slug_name(message_title);
  bool mismatch = false;
  std::optional<std::string> accepted;
  for (const auto& folder : folders) {
    for (const auto& name : candidate_names(folder, derived)) {
      // TRY leaves the function on a failure, so an oversized or unreadable candidate stops the
      // search even if a later one would match.
      accepted = TRY(read_candidate(folder, name, preview, mismatch));
      if (accepted) break;
    }
    if (accepted) break;
  }
  if (!accepted) {
    if (mismatch)
      return util::fail("计划文件与 elicitation 预览不一致（提案后正文被改动？），按失败关闭拒绝批准；请让引擎重新提案");
    return util::fail("OMP 会话 artifacts 目录中没有计划文件（local://*plan.md），按失败关闭拒绝批准");
  }

  PlanElicitationReview out;
  auto& r = out.review;
  // Derived from the session, so session abc gives omp-acp-plan/abc for each plan raised in it.
  r.plan_id = "omp-acp-plan/" + session_id;
  r.revision = 0;
  r.engine = "omp";
  r.session_id = session_id;
  r.workspace_path = util::path_text(workspace);
  r.run_id = run_id;
  // The plan's own heading is preferred to the title in the message. It has to be read before the
  // next line moves the text away.
  r.title = plan_title(*accepted).value_or(message_title);
  r.content = std::move(*accepted);
  r.content_hash = plan_review::content_hash(r.content);
  r.complete = true;
  r.review_kind = PlanReviewKind::NativeRequest;
  // A JSON-RPC id may be a string or a number: "a1" is stored without quotes and 7 becomes "7".
  // The reply frames use the original value, because the type must match there.
  r.native_plan_id = request_id.is_string() ? request_id.get<std::string>() : request_id.dump();
  r.exec_permission = "auto";
  r.status = PlanReviewStatus::AwaitingReview;
  r.execution = PlanExecution::NotStarted;
  r.created_at = r.updated_at = util::now_ms();
  // Both replies are built now, while the request id is at hand. Asking for changes also uses the
  // action "accept", since the choice lies in the value and not in the action.
  auto frame = [&](std::string_view value) {
    return build_jsonrpc_response(request_id, Json{{"action", "accept"}, {"content", {{"value", value}}}});
  };
  out.native_context = Json::object();
  out.native_context["route"] = "stdin";
  out.native_context["contentHash"] = r.content_hash;
  out.native_context["frames"] = Json{{"approve", frame(kApprove)}, {"changes", frame(kRefine)}};
  return out;
}

// The caller gets no return value: success and failure both go through normalize_engine_record, so
// a request that cannot be verified shows up in the run as an Error record.
void raise_plan_review(const reader::RunReaderContext& run, reader::RunEventContext& ctx, const fs::path& workspace,
                       const std::string& session_id, const Json& request_id, const Json& params) {
  auto reviewed = review_plan_elicitation(run.run_id, workspace, session_id, request_id, params, plan_lookup_from_environment());
  if (!reviewed) return reader::normalize_engine_record(run, ctx, record::Error{reviewed.error()});
  reader::normalize_engine_record(
      run, ctx,
      record::PlanReviewRaised{std::move(reviewed->native_context), std::make_shared<PlanReview>(std::move(reviewed->review))});
}

}  // namespace engine::omp_acp
