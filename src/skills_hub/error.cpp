/*
 * Builds the hub's failure values and reduces them to the code and message a command answers with.
 * A failure starts from a text, an explicit code, an errno or a `std::error_code`; its kind then
 * decides whether the stored code is used.
 */
#include "skills_hub/error.hpp"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/beneath.hpp"

namespace skills_hub {

HubFailure HubFailure::internal(std::string message) { return {Kind::Internal, {"internal", std::move(message)}}; }
HubFailure HubFailure::rate_limited(std::string message) {
  return {Kind::RateLimited, {"rate_limited", std::move(message)}};
}
HubFailure HubFailure::coded(std::string code, std::string message) {
  return {Kind::Coded, {std::move(code), std::move(message)}};
}
// The kind is Coded even for an unmapped errno: ENOSPC gives the code "internal" with the system's
// text.
HubFailure HubFailure::from_errno(int error) { return coded(errno_code(error), platform::beneath::reason(error)); }
HubFailure HubFailure::from_error(std::error_code error) {
  // Only these two categories carry errno values here; a 2 from another category must not turn
  // into "not_found".
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return coded(errno_code(error.value()), error.message());
  return internal(error.message());
}

std::string errno_code(int error) {
  switch (error) {
    case ENOENT: return "not_found";
    case EACCES:
    case EPERM: return "permission";
    case EEXIST: return "conflict";
    default: return "internal";
  }
}

HubError error_code(const HubFailure& failure) {
  // The switch has no default, so a compiler can warn when a new kind is not handled.
  switch (failure.kind) {
    case HubFailure::Kind::RateLimited: return {"rate_limited", failure.error.message};
    case HubFailure::Kind::Coded: return failure.error;
    case HubFailure::Kind::Internal: break;
  }
  return {"internal", failure.error.message};
}

ojson to_json(const HubError& error) {
  ojson out = ojson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

HubError task_failure(std::string_view description) {
  constexpr std::string_view kPoolPrefix = "task failed";
  // The prefix and the separator are stripped independently: "task failed: boom" and "boom" both
  // become "skills task failed: boom".
  if (description.starts_with(kPoolPrefix)) description.remove_prefix(kPoolPrefix.size());
  if (description.starts_with(": ")) description.remove_prefix(2);
  return {"internal", "skills task failed: " + std::string(description)};
}

}  // namespace skills_hub
