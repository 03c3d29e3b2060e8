// The way back from the user: answers to pending questions and decisions on
// plan reviews, delivered over each engine's own channel.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/run/adapter.hpp"
#include "engine/run/launch.hpp"
#include "engine/run/plan_review.hpp"
#include "engine/run/registry.hpp"
#include "util/result.hpp"

namespace db { class Db; }
namespace event_sink { class EventSink; }
namespace platform::process { class Child; }

namespace engine {

struct AnswerOptions {
  // How long an answer the engine acknowledges asynchronously (a Codex
  // turn/steer) waits for the acknowledgement.
  std::chrono::milliseconds ack_limit = std::chrono::seconds(10);
};

// The body of `answer_question`. Every failure leaves the question pending.
util::Status answer_question(Registries& reg, const std::string& session_id, const std::string& request_id,
                             const std::optional<nlohmann::ordered_json>& answers, const AnswerOptions& options = {});

inline constexpr std::string_view kFeedbackMarker = "__PALLIX_PLAN_FEEDBACK__";

// A copy with the marker replaced by the feedback (removed without one) in every
// string, through arrays and object values; keys are left alone.
nlohmann::ordered_json replace_feedback_marker(const nlohmann::ordered_json& value,
                                               const std::optional<std::string>& feedback);

struct PlanRespondOutcome {
  std::string outcome;  // "applied" or "conflict"
  PlanReview review;
};
nlohmann::ordered_json plan_respond_outcome_json(const PlanRespondOutcome& outcome);

struct PlanDecisionServices {
  std::shared_ptr<Registries> registry;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<event_sink::EventSink> sink;  // the engine sink, for Codex turns
};

// The body of `respond_plan_review`.
util::Result<PlanRespondOutcome> respond_plan_review(const PlanDecisionServices& services, const std::string& plan_id,
                                                     std::int64_t expected_revision, PlanDecision decision,
                                                     const std::optional<std::string>& feedback);

// Returns the revision from "submitting" to its earlier status, then `message`;
// the restore's own failure replaces the message.
std::string restore_after_failed_delivery(db::Db& db, const std::string& plan_id, std::int64_t revision,
                                          PlanReviewStatus earlier, std::string message);

}  // namespace engine
