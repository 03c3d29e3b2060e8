// The memory review: a language model reads a stretch of conversation beside
// the bot's notes and the shared user profile, and proposes at most eight
// writes, which go through the staged-write service like the memory tool's.
// Every refusal and failure is an outcome, never a command error; only the
// caller decides when a review is due.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/pending.hpp"
#include "memory/review_channel.hpp"
#include "memory/store.hpp"
#include "util/result.hpp"
#include "util/strict_json.hpp"

namespace memory::review {

struct MemoryReviewArgs {
  std::string bot_id;  // "botId"
  std::string engine;
  std::optional<std::string> provider_id;  // "providerId"
  std::optional<std::string> model;
  std::string transcript;
};
util::strict_json::Read<MemoryReviewArgs> read_memory_review_args(const util::strict_json::Value& args);

struct ReviewOutcome {
  std::string status;  // "applied", "staged", "failed", "empty", "skipped"
  std::uint64_t applied = 0;
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> message;
  std::uint64_t at = 0;  // ms since the Unix epoch
};
// {status, applied, staged, failed, message?, at}
void to_json(nlohmann::ordered_json& out, const ReviewOutcome& outcome);
// With no counts, made now.
ReviewOutcome review_outcome(std::string status, std::optional<std::string> message = std::nullopt);

struct ReviewOp {
  MemoryTarget target = MemoryTarget::Memory;
  WriteOp op;
};

struct ParsedOps {
  std::vector<ReviewOp> ops;  // at most kMaxOps
  std::uint64_t invalid = 0;  // invalid elements and valid ones past the limit
};
constexpr std::size_t kMaxOps = 8;
constexpr std::size_t kTranscriptChars = 12'000;

util::Result<ParsedOps> parse_memory_ops(std::string_view reply);

// The last 12,000 characters after a line saying that earlier turns were left
// out, or the transcript itself when it is no longer.
std::string truncate_transcript(std::string_view transcript);

// A ledger as the prompt shows it: its rendered entries and its figures.
struct PromptLedger {
  std::string rendered;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
};
PromptLedger prompt_ledger(const MemoryLedger& ledger);
// The whole instruction; the transcript is truncated here.
std::string build_prompt(const PromptLedger& bot, const PromptLedger& user, std::string_view transcript);

struct SubmitCounts {
  std::uint64_t applied = 0;
  std::uint64_t staged = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> first_failure;
};
// Whether the writes wait for the user is read once, so one review's writes
// are all applied or all staged.
SubmitCounts submit_ops(db::Db& db, const std::string& bot_id, const std::vector<ReviewOp>& ops);

// Holds a bot id in the process-wide set of reviews in flight; dropping it
// (or end_review) takes the id out again, on every path out of a review.
class ReviewGuard {
 public:
  explicit ReviewGuard(std::string bot_id) : bot_id_(std::move(bot_id)) {}
  ReviewGuard(ReviewGuard&& other) noexcept : bot_id_(std::move(other.bot_id_)) { other.bot_id_.reset(); }
  ReviewGuard& operator=(ReviewGuard&&) = delete;
  ReviewGuard(const ReviewGuard&) = delete;
  ReviewGuard& operator=(const ReviewGuard&) = delete;
  ~ReviewGuard();

 private:
  std::optional<std::string> bot_id_;
};
// None while a review of the same bot (compared byte for byte) is in flight.
std::optional<ReviewGuard> begin_review(std::string bot_id);
void end_review(ReviewGuard guard);

ReviewOutcome memory_review(db::Db& db, const MemoryReviewArgs& args);

}  // namespace memory::review
