// The failure values of the skills hub: `HubFailure`, what every fallible hub
// operation returns, and `HubError`, the {code, message} object both hub
// commands answer with.
#pragma once
#include <expected>
#include <string>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"  // TRY

namespace skills_hub {

using ojson = nlohmann::ordered_json;

// code: "invalid_input", "not_found", "conflict", "permission", "readonly",
// "rate_limited", "network", "http" or "internal".
struct HubError {
  std::string code;
  std::string message;
};

struct HubFailure {
  enum class Kind { RateLimited, Coded, Internal };
  Kind kind = Kind::Internal;
  HubError error;  // for RateLimited and Internal only the message counts

  static HubFailure internal(std::string message);
  static HubFailure rate_limited(std::string message);
  static HubFailure coded(std::string code, std::string message);
  // A file-system failure: the system's text, the code by its kind.
  static HubFailure from_errno(int error);
  static HubFailure from_error(std::error_code error);
};

template <class T>
using Result = util::Expected<T, HubFailure>;
using Status = util::Expected<void, HubFailure>;
inline std::unexpected<HubFailure> fail(HubFailure failure) { return std::unexpected<HubFailure>(std::move(failure)); }

// ENOENT "not_found", EACCES and EPERM "permission", EEXIST "conflict", the rest "internal".
std::string errno_code(int error);

HubError error_code(const HubFailure& failure);
ojson to_json(const HubError& error);

// What a hub command answers when its blocking task failed; `description` is
// the pool's account of the failure ("task failed: ...").
HubError task_failure(std::string_view description);

}  // namespace skills_hub
