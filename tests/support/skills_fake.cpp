/*
 * Starts the Python skills fake in a kill group and shares two files with it in the given folder:
 * the script of replies, written here, and the log of requests, read back here. The base URL rests
 * on the port read from the child's stdout during construction, and destruction kills the group
 * before it waits for the child.
 */
#include "support/skills_fake.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

std::filesystem::path fake_script() {
#ifdef ORVANE_TEST_SOURCE_DIR
  return std::filesystem::path(ORVANE_TEST_SOURCE_DIR) / "peers" / "skills_fake.py";
#else
  return std::filesystem::path(ORVANE_SOURCE_DIR) / "tests" / "peers" / "skills_fake.py";
#endif
}

}  // namespace

SkillsFake::SkillsFake(const std::filesystem::path& dir) : log_(dir / "fake-requests.jsonl"), script_(dir / "fake-script.json") {
  namespace proc = platform::process;
  std::filesystem::create_directories(dir);
  // Written while replies_ is still an empty object, so the script file already exists when the
  // peer starts.
  write_script();
  group_ = *proc::KillGroup::create();
  proc::SpawnOptions o;
  auto python = proc::find_program("python3");
  if (!python) throw std::runtime_error("python3 is not on PATH");
  o.program = *python;
  o.args = {fake_script().string(), log_.string(), script_.string()};
  o.stdout_mode = proc::Stdio::Pipe;
  o.group = group_;
  auto child = proc::spawn(o);
  if (!child) throw std::runtime_error("the skills fake did not start");
  child_ = std::move(*child);
  std::string line;
  char c;
  while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  port_ = std::stoi(line);
}

SkillsFake::~SkillsFake() {
  group_->kill();
  (void)child_.wait();
}

std::string SkillsFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SkillsFake::write_script() {
  // Renamed into place: the fake reads it at any moment.
  const auto tmp = script_.string() + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename; a named stream would still hold unwritten bytes at that point.
  std::ofstream(tmp, std::ios::trunc) << replies_.dump();
  std::filesystem::rename(tmp, script_);
}

void SkillsFake::reply(const std::string& target, const nlohmann::json& reply) {
  replies_[target] = reply;
  write_script();
}

void SkillsFake::clear_replies() {
  replies_ = nlohmann::json::object();
  write_script();
}

std::vector<nlohmann::json> SkillsFake::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Keeps the order of the log and its repeats: a target requested twice appears twice.
std::vector<std::string> SkillsFake::targets() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r["target"].get<std::string>());
  return out;
}

void SkillsFake::clear_log() { std::filesystem::remove(log_); }

}  // namespace testing_support
