// The scripted loopback stand-in for GitHub (API and raw host) and the skills
// search service (tests/peers/skills_fake.py): replies scripted per target
// ({status, body | body_hex | body_file, delay, stall, truncate}), every
// request it received on record ({method, target, absolute, headers}).
#pragma once
#include "support/scripted_fake.hpp"

namespace testing_support {

class SkillsFake : public ScriptedFake {
 public:
  explicit SkillsFake(const std::filesystem::path& dir) : ScriptedFake(dir, "skills_fake.py") {}
};

}  // namespace testing_support
