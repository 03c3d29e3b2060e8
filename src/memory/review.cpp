/*
 * Runs one memory review from start to finish. memory_review checks the bot's switch, takes the
 * bot's in-flight slot, resolves a provider into a channel, renders both ledgers and the
 * transcript into one prompt, and asks the model. The reply is parsed into operations, which
 * submit_ops hands one by one to the pending-write service. Each stage can end the run early with
 * a ReviewOutcome. The shared state is the mutex-guarded set of bot ids, which begin_review fills
 * and the ReviewGuard destructor empties.
 */
#include "memory/review.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "bots/store.hpp"
#include "config/store.hpp"
#include "provider_files/launch_env.hpp"
#include "util/arg_record.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace memory::review {

namespace {

// Ends in a newline so that the kept part of the transcript starts on its own line.
constexpr std::string_view kOmittedLine = "……（更早的对话已省略）\n";
constexpr std::string_view kEmptyLedger = "（空）";
constexpr std::string_view kOrigin = "review";

// An id stays in `bots` from begin_review until its guard is destroyed; both sides take `mutex`
// before touching the set.
struct InFlight {
  std::mutex mutex;
  std::set<std::string> bots;
};
// A function-local static gives the process one set, and C++ makes its first construction
// thread-safe.
InFlight& in_flight() {
  static InFlight set;
  return set;
}

// Trims before read_op compares, so " add " still matches "add"; a missing key or a non-string
// value gives none.
std::optional<std::string> trimmed_string(const nlohmann::ordered_json& element, std::string_view key) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return util::trim_unicode_space(it->get_ref<const std::string&>());
}

std::optional<std::string> nonblank_field(const nlohmann::ordered_json& element, std::string_view key) {
  auto it = element.find(key);
  return provider_files::value_nonempty_str(it == element.end() ? nullptr : &*it);
}

// The element as an operation, or none when it is not a usable one.
std::optional<ReviewOp> read_op(const nlohmann::ordered_json& element) {
  if (!element.is_object()) return std::nullopt;
  auto action = trimmed_string(element, "action");
  auto target = trimmed_string(element, "target");
  if (!action || !target) return std::nullopt;
  ReviewOp op;
  if (*target == "memory")
    op.target = MemoryTarget::Memory;
  else if (*target == "user")
    op.target = MemoryTarget::User;
  else
    return std::nullopt;
  // Which texts are required depends on the action: an add that also carries old_text is still
  // accepted and the fragment ignored, while a replace without old_text is rejected.
  auto content = nonblank_field(element, "content");
  auto old_text = nonblank_field(element, "old_text");
  if (*action == "add" && content)
    op.op = WriteOp::add(std::move(*content));
  else if (*action == "replace" && content && old_text)
    op.op = WriteOp::replace(std::move(*old_text), std::move(*content));
  else if (*action == "remove" && old_text)
    op.op = WriteOp::remove(std::move(*old_text));
  else
    return std::nullopt;
  return op;
}

ReviewOutcome outcome(std::string status, std::optional<std::string> message = std::nullopt) {
  return review_outcome(std::move(status), std::move(message));
}

}  // namespace

ReviewOutcome review_outcome(std::string status, std::optional<std::string> message) {
  ReviewOutcome out;
  out.status = std::move(status);
  out.message = std::move(message);
  // A clock before the epoch is clamped to 0 first, because casting -1 to unsigned would yield
  // 18446744073709551615.
  out.at = static_cast<std::uint64_t>(std::max<std::int64_t>(util::now_ms(), 0));
  return out;
}

util::strict_json::Read<MemoryReviewArgs> read_memory_review_args(const util::strict_json::Value& args) {
  namespace ar = util::arg_record;
  MemoryReviewArgs a;
  return ar::finished(ar::read_record(args, "MemoryReviewArgs",
                                      {ar::text("botId", a.bot_id), ar::text("engine", a.engine),
                                       ar::opt_text("providerId", a.provider_id), ar::opt_text("model", a.model),
                                       ar::text("transcript", a.transcript)}),
                      std::move(a));
}

void to_json(nlohmann::ordered_json& out, const ReviewOutcome& o) {
  out = nlohmann::ordered_json::object();
  out["status"] = o.status;
  out["applied"] = o.applied;
  out["staged"] = o.staged;
  out["failed"] = o.failed;
  util::set_if_present(out, "message", o.message);
  out["at"] = o.at;
}

util::Result<ParsedOps> parse_memory_ops(std::string_view reply) {
  // Cutting from the first '{' to the last '}' drops prose or a code fence around the object. A
  // stray brace in that prose widens the slice, and the parse then normally fails.
  const auto open = reply.find('{');
  const auto close = reply.rfind('}');
  // For "}{" open is 1 and close is 0; without the last test the length passed to substr would
  // wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return util::fail("reply contained no JSON object");
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(reply.substr(open, close - open + 1));
  } catch (const nlohmann::json::exception& e) {
    // The parser's message can quote bytes of the reply, so it is made valid UTF-8 before it goes
    // into an outcome.
    return util::fail("invalid JSON: " + util::lossy_utf8(e.what()));
  }
  ParsedOps parsed;
  // The slice starts with '{', so a successful parse is an object. A missing or null list means
  // nothing to save, which is not an error.
  auto ops = doc.find("memory_ops");
  if (ops == doc.end() || ops->is_null()) return parsed;
  if (!ops->is_array()) return util::fail("memory_ops is not an array");
  for (const auto& element : *ops) {
    auto op = read_op(element);
    // The first eight usable elements win, in reply order. Nine valid elements and one invalid one
    // give 8 ops and an invalid count of 2.
    if (op && parsed.ops.size() < kMaxOps)
      parsed.ops.push_back(std::move(*op));
    else
      ++parsed.invalid;
  }
  return parsed;
}

std::string truncate_transcript(std::string_view transcript) {
  const auto chars = util::count_chars(transcript);
  if (chars <= kTranscriptChars) return std::string(transcript);
  // The surplus is counted in characters but cut in bytes: at 12,005 characters the first 5 go,
  // which is 15 bytes if each takes three, so the cut never splits a character.
  const auto dropped = util::prefix_chars(transcript, chars - kTranscriptChars).size();
  return std::string(kOmittedLine) + std::string(transcript.substr(dropped));
}

PromptLedger prompt_ledger(const MemoryLedger& ledger) {
  return PromptLedger{store::render_entries(ledger.entries), ledger.used, ledger.limit};
}

std::string build_prompt(const PromptLedger& bot, const PromptLedger& user, std::string_view transcript) {
  const auto shown = [](const PromptLedger& l) {
    return util::trim_unicode_space(l.rendered).empty() ? std::string(kEmptyLedger) : l.rendered;
  };
  const auto figures = [](const PromptLedger& l) { return std::to_string(l.used) + "/" + std::to_string(l.limit); };
  const std::string lines[] = {
      "你是记忆整理员。阅读下面的对话片段，判断有没有值得长期保存的信息。",
      "",
      "当前 Bot 笔记（MEMORY，" + figures(bot) + " 字）：",
      shown(bot),
      "",
      "当前用户画像（USER，" + figures(user) + " 字）：",
      shown(user),
      "",
      "对话片段：",
      truncate_transcript(transcript),
      "",
      "判断标准：",
      "- 只保存以后的对话里还会用到的信息：用户偏好、纠正、踩坑经验、环境事实、重要结果",
      "- 宁缺毋滥：没有值得保存的内容就返回空数组",
      "- 优先用 replace 合并已有条目，不要新增相似条目",
      "- 用户的偏好和习惯写 target=user；项目与环境事实、纠正、踩坑写 target=memory",
      "- 严禁保存密钥、密码、token 或敏感个人信息",
      "- 不保存琐碎信息、公共知识、大段代码或日志、只跟本次会话有关的临时信息",
      "",
      "只输出一个 JSON 对象，不要解释，不要 Markdown 代码块：",
      R"({"memory_ops":[{"action":"add|replace|remove","target":"memory|user","content":"完整的新条目（replace 时是整条新内容）","old_text":"replace/remove 时用来唯一定位旧条目的子串","reason":"一句话原因"}]})",
  };
  std::string prompt;
  for (const auto& line : lines) {
    // Comparing addresses singles out the first element, which works because the loop binds by
    // reference. Newlines therefore stand between lines, with none at the end.
    if (&line != &lines[0]) prompt += '\n';
    prompt += line;
  }
  return prompt;
}

SubmitCounts submit_ops(db::Db& db, const std::string& bot_id, const std::vector<ReviewOp>& ops) {
  const bool approval = bots::memory_writes_need_approval(bot_id);
  SubmitCounts counts;
  for (const auto& op : ops) {
    auto written = pending::submit_write(db, op.target, bot_id, approval, op.op, std::string(kOrigin));
    // A failed write doesn't stop the loop or undo earlier ones; later failures are counted, but
    // the first message is kept.
    if (!written) {
      ++counts.failed;
      if (!counts.first_failure) counts.first_failure = written.error().message;
    } else if (written->staged) {
      ++counts.staged;
    } else {
      ++counts.applied;
    }
  }
  return counts;
}

ReviewGuard::~ReviewGuard() {
  // A moved-from guard holds no id, so just the last owner removes it from the set.
  if (!bot_id_) return;
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  set.bots.erase(*bot_id_);
}

std::optional<ReviewGuard> begin_review(std::string bot_id) {
  auto& set = in_flight();
  std::lock_guard lock(set.mutex);
  // insert copies the id and reports false when it is already there; the original is then moved
  // into the guard.
  if (!set.bots.insert(bot_id).second) return std::nullopt;
  return std::optional<ReviewGuard>(std::in_place, std::move(bot_id));
}

// Taking the guard by value ends its life with this call, and its destructor does the removal.
void end_review(ReviewGuard guard) { (void)guard; }

ReviewOutcome memory_review(db::Db& db, const MemoryReviewArgs& args) {
  if (!bots::bot_memory_review_enabled(args.bot_id)) return outcome("skipped", "disabled");
  // Held until this function returns, so the slot also covers the model call and the writes.
  auto guard = begin_review(args.bot_id);
  if (!guard) return outcome("skipped", "busy");

  auto provider = config::resolve_launch_provider(args.engine, args.provider_id);
  // Two layers are unwrapped: an error from the lookup is a failure, while a successful lookup
  // that found no provider is a skip.
  if (!provider) return outcome("failed", std::move(provider).error());
  if (!*provider) return outcome("skipped", "no_channel");
  auto channel = resolve_channel(args.engine, **provider, args.model);
  if (!channel) return outcome("skipped", "channel_incomplete: " + channel.error());

  auto bot_ledger = store::ledger(db, MemoryTarget::Memory, args.bot_id);
  if (!bot_ledger) return outcome("failed", bot_ledger.error().message);
  auto user_ledger = store::ledger(db, MemoryTarget::User, std::string());
  if (!user_ledger) return outcome("failed", user_ledger.error().message);
  const auto prompt = build_prompt(prompt_ledger(*bot_ledger), prompt_ledger(*user_ledger), args.transcript);

  // One libcurl handle per exchange: there is no client to build that could fail.
  auto reply = ask_model(*channel, prompt);
  if (!reply) return outcome("failed", std::move(reply).error());
  // The answer can take a minute; a review switched off meanwhile writes nothing.
  if (!bots::bot_memory_review_enabled(args.bot_id)) return outcome("skipped", "disabled");

  auto parsed = parse_memory_ops(*reply);
  if (!parsed) return outcome("failed", "review reply: " + parsed.error());
  // With nothing usable, invalid elements appear in the message and not in the failed count.
  if (parsed->ops.empty()) {
    if (parsed->invalid > 0) return outcome("empty", std::to_string(parsed->invalid) + " invalid ops ignored");
    return outcome("empty");
  }
  const auto counts = submit_ops(db, args.bot_id, parsed->ops);
  // One applied write outranks the rest: 1 applied and 2 failed reports "applied" with the first
  // failure as its message. "failed" means that no write went through.
  auto out = outcome(counts.applied > 0 ? "applied" : counts.staged > 0 ? "staged" : "failed", counts.first_failure);
  out.applied = counts.applied;
  out.staged = counts.staged;
  // Unusable or surplus elements count as failures too: 2 refused writes and 1 invalid element
  // give 3.
  out.failed = counts.failed + parsed->invalid;
  return out;
}

}  // namespace memory::review
