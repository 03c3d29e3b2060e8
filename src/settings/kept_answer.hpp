// get_app_settings' answer, kept as text beside the settings record it was
// made from (store.cpp), so that a read of an unchanged file sends it as it is.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace settings {

// The normalised record as JSON; its text is kept for the read below.
util::Result<nlohmann::ordered_json> app_settings_json(const std::filesystem::path& settings_path);
// That text when memory holds it for the file as it stands now (its stamp and
// the pets folder looked at), the defaults' text while the file is missing;
// none when the file must be read again or the answer made first, which
// app_settings_json does.
std::shared_ptr<const std::string> kept_app_settings_text(const std::filesystem::path& settings_path);
// The same for a call that had arrived by `arrived`: a look at the stamp begun
// since then stands for its own.
std::shared_ptr<const std::string> kept_app_settings_text(const std::filesystem::path& settings_path,
                                                          std::chrono::steady_clock::time_point arrived);

}  // namespace settings
