/*
 * Runs a Python peer as a child process and talks to it through files: replies go out in a JSON
 * script, and requests come back from a log with one JSON value per line. The constructor writes
 * the script, spawns the peer and blocks until the peer's port arrives on its stdout. Each later
 * change to the replies updates the object in memory and rewrites the whole script from it.
 */
#include "support/scripted_fake.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

std::filesystem::path peer_script(const std::string& peer) {
#ifdef ORVANE_TEST_SOURCE_DIR
  return std::filesystem::path(ORVANE_TEST_SOURCE_DIR) / "peers" / peer;
#else
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "peers" / peer;
#endif
}

}  // namespace

ScriptedFake::ScriptedFake(const std::filesystem::path& dir, const std::string& peer,
                           std::vector<std::string> extra_args)
    : log_(dir / "fake-requests.jsonl"), script_(dir / "fake-script.json") {
  namespace proc = platform::process;
  std::filesystem::create_directories(dir);
  write_script();
  group_ = *proc::KillGroup::create();
  proc::SpawnOptions o;
  auto python = proc::find_program("python3");
  if (!python) throw std::runtime_error("python3 is not on PATH");
  o.program = *python;
  o.args = {peer_script(peer).string(), log_.string(), script_.string()};
  for (auto& a : extra_args) o.args.push_back(std::move(a));
  o.stdout_mode = proc::Stdio::Pipe;
  o.group = group_;
  auto child = proc::spawn(o);
  if (!child) throw std::runtime_error(peer + " did not start");
  child_ = std::move(*child);
  // The first stdout line is the port in decimal: "40213" and a newline give port_ 40213. End of
  // file ends the loop too, so a peer that exits without printing leaves an empty line, on which
  // std::stoi throws.
  std::string line;
  char c;
  while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  port_ = std::stoi(line);
}

ScriptedFake::~ScriptedFake() {
  group_->kill();
  (void)child_.wait();
}

std::string ScriptedFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedFake::write_script() {
  // Renamed into place: the fake reads it at any moment.
  const auto tmp = script_.string() + ".tmp";
  std::ofstream(tmp, std::ios::trunc) << replies_.dump();
  std::filesystem::rename(tmp, script_);
}

void ScriptedFake::reply(const std::string& target, const nlohmann::json& reply) {
  replies_[target] = reply;
  write_script();
}

void ScriptedFake::clear_replies() {
  replies_ = nlohmann::json::object();
  write_script();
}

std::vector<nlohmann::json> ScriptedFake::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> ScriptedFake::targets() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r["target"].get<std::string>());
  return out;
}

// With the file gone, requests() and targets() return empty lists until a log exists there again.
void ScriptedFake::clear_log() { std::filesystem::remove(log_); }

}  // namespace testing_support
