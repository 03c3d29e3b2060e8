// Prints its whole environment as one JSON object on standard output.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

int main() {
  nlohmann::json out = nlohmann::json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::fputs(out.dump().c_str(), stdout);
  return 0;
}
