// A scratch folder holding one account: orvane.json, the private Codex home
// and the sealing key file.
#pragma once
#include "orvane/orvane.hpp"
#include "support/temp_home.hpp"

struct OrvaneDir {
  testing_support::ScratchDir scratch{"orvane"};
  std::filesystem::path dir = scratch.path();
  orvane::Locations where{dir / "roaming" / "dev.orvane.desk" / "orvane.json", dir / "codex-home",
                          dir / "seal" / "seal.key"};
};
