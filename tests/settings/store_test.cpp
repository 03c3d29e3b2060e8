// The settings store: load, save, path checks, the environment for children,
// the commit sequence, the commands and the pairing key.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "platform/env.hpp"
#include "platform/windows.hpp"
#include "settings/commands.hpp"
#include "settings/kept_answer.hpp"
#include "settings/pairing.hpp"
#include "settings/path_checks.hpp"
#include "settings/store.hpp"
#include "support/shell_edit.hpp"
#include "support/temp_home.hpp"

// POSIX leaves the declaration of this variable to the program. The test that starts itself as a
// child copies its entries.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using settings::AppSettings;
using testing_support::read_file;
using testing_support::edit_with_shell;
using testing_support::ScratchDir;
using testing_support::write_file;

// Keeps emitted events in order of arrival so that tests can count and compare them. Access is
// locked because some tests commit from several threads at once.
class RecordingEmitter : public event_sink::EmitTarget {
 public:
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // The views are copied into strings, since the caller's buffers need not outlive the call.
    events_.emplace_back(std::string(name), std::string(payload));
  }
  // Hands out a copy made under the lock, so the caller can walk it while other threads go on
  // emitting.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() { return events().size(); }

 private:
  // Guards events_ for both the writer and the readers.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A window system reduced to a set of labels and a log of theme changes. The remaining operations
// do nothing and report success, apart from update, which reports that nothing was updated.
class RecordingWindows : public platform::Windows {
 public:
  // Labels that count as open windows; a test may insert one directly instead of calling create.
  std::set<std::string> existing;
  // One entry per set_theme call, in call order, with the label and the theme passed.
  std::vector<std::pair<std::string, std::optional<std::string>>> themes;
  util::Status create(const platform::WindowSpec& spec) override {
    existing.insert(spec.label);
    return {};
  }
  std::optional<platform::WindowState> get(std::string_view label) const override {
    // Windows outside the set are reported as absent, which is how a test plays an application
    // whose main window is not there yet.
    if (!existing.count(std::string(label))) return std::nullopt;
    return platform::WindowState{};
  }
  std::vector<std::string> labels() const override { return {existing.begin(), existing.end()}; }
  bool update(std::string_view, const std::function<void(platform::WindowState&)>&) override { return false; }
  util::Status set_theme(std::string_view label, std::optional<std::string> theme) override {
    // Logged without looking at existing, so an empty log proves that the code under test made no
    // call, not that the fake refused one.
    themes.emplace_back(std::string(label), std::move(theme));
    return {};
  }
  util::Status eval(std::string_view, std::string_view) override { return {}; }
  util::Status close(std::string_view) override { return {}; }
  util::Status destroy(std::string_view) override { return {}; }
};

// Hooks a test installs for the proxy neighbours; put back on scope exit.
struct HookGuard {
  // The hooks are process-wide. The destructor installs an empty set and not the previous one, so
  // two guards must not overlap.
  explicit HookGuard(settings::SaveHooks hooks) { settings::set_save_hooks(std::move(hooks)); }
  ~HookGuard() { settings::set_save_hooks({}); }
};

// An application home inside a scratch folder.
struct Home {
  // The order of these members matters: home is built from dir and file from home, and members are
  // initialised in the order they are declared.
  ScratchDir dir{"settings"};
  fs::path home = dir / "app-home";
  fs::path file = home / "settings.json";
  // Creates the folder but no settings.json, so a test that stores nothing begins with a missing
  // file.
  Home() { fs::create_directories(home); }
  void store(const std::string& json) { write_file(file, json); }
  // Reads the disk with the plain JSON parser and not the settings reader, so a test sees what was
  // written before defaults or normalisation apply. Broken content throws.
  nlohmann::json stored() const { return nlohmann::json::parse(read_file(file)); }
};

// What a child started now sees of one variable.
std::optional<std::string> child_sees(const std::string& name) {
  // Runs /usr/bin/env with the environment that real children get and reads the variable from its
  // output. These strings own the bytes that the pointers in envp refer to, so they must live
  // until the spawn.
  auto envp_strings = platform::env::to_envp(platform::env::child_environment());
  std::vector<char*> envp;
  for (auto& s : envp_strings) envp.push_back(s.data());
  // posix_spawn finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Makes the pipe's write end the child's standard output. The read end is closed in the child,
  // which has no use for it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char arg0[] = "/usr/bin/env";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  // The result is kept and judged later, so that the spawn actions and both pipe ends are released
  // on failure too.
  int rc = posix_spawn(&pid, arg0, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until end of file, which arrives because the parent closed its own write end first; with
  // it open, the loop would wait forever. Output is drained before the wait, so a child with much
  // to print cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fds[0]);
  // Without a child there is no process to wait for.
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The equals sign belongs to the prefix, so that asking for "HOME" does not match a variable
  // such as "HOMEPAGE".
  std::string prefix = name + "=";
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    // A last line without a newline ends at the end of the text; the step to end + 1 then leaves
    // the loop.
    if (end == std::string::npos) end = out.size();
    auto line = out.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  // Absent is reported as nullopt, whereas a variable set to nothing gives an empty string.
  return std::nullopt;
}

// An empty key passes as well, so callers check the length separately.
bool alphabet_only(const std::string& key) {
  return key.find_first_not_of(settings::kPairingKeyAlphabet) == std::string::npos;
}

// ---------------------------------------------------------------------------
// Load and normalise

TEST(SettingsLoad, MissingBlankAndBrokenFiles) {
  Home h;
  // A missing file is no error: it reads as the defaults, and reading does not create it.
  auto missing = settings::load_app_settings(h.file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, settings::default_app_settings());
  EXPECT_FALSE(fs::exists(h.file));

  h.store(" \n\t ");
  EXPECT_EQ(settings::load_app_settings(h.file).value(), settings::default_app_settings());

  // A broken file is an error instead of a silent return to defaults. The message starts with the
  // path, and the command hands it on unchanged.
  h.store("{\"theme\": \"dark\",}");
  auto broken = settings::load_app_settings(h.file);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse " + h.file.string() + ": ")) << broken.error();
  EXPECT_EQ(settings::get_app_settings_command(h.file).error(), broken.error());

  // The lone byte e9 is not valid UTF-8, so the failure belongs to the "read" stage and JSON
  // parsing is not blamed.
  h.store("{\"theme\": \"caf\xe9\"}");
  EXPECT_TRUE(settings::load_app_settings(h.file).error().starts_with("read " + h.file.string() + ": "));
}

TEST(SettingsLoad, NormalisesPetScaleAndPetId) {
  Home h;
  // This is the sole pet folder, so "cat-1" is the one id that survives below.
  fs::create_directories(h.home / "pets" / "cat-1");
  struct Case {
    std::string members;
    double scale;
    std::string pet_id;
    bool enabled;
  } cases[] = {
      {R"("petScale": 3, "petId": "  cat-1 ", "petEnabled": true)", 1.5, "cat-1", true},
      {R"("petScale": 0.1, "petId": "dog", "petEnabled": true)", 0.5, "", false},
      {R"("petScale": 1.25, "petId": "Cat-1", "petEnabled": true)", 1.25, "", false},
      {R"("petId": "   ", "petEnabled": true)", 1.0, "", false},
  };
  // The scale is held between 0.5 and 1.5: 3 becomes 1.5, 0.1 becomes 0.5 and 1.25 stays. The id
  // is trimmed and must name an existing pet folder; otherwise it is emptied and the pet is
  // switched off, even if the file enabled it.
  for (const auto& c : cases) {
    h.store("{" + c.members + "}");
    auto s = settings::load_app_settings(h.file);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->pet_scale, c.scale) << c.members;
    EXPECT_EQ(s->pet_id, c.pet_id) << c.members;
    EXPECT_EQ(s->pet_enabled, c.enabled) << c.members;
  }
  // JSON has no way to write NaN, so this record is built by hand and normalised directly. The
  // result is the default of 1.0, not one of the limits.
  AppSettings nan;
  nan.pet_scale = std::numeric_limits<double>::quiet_NaN();
  settings::normalize_app_settings(nan, h.home);
  EXPECT_EQ(nan.pet_scale, 1.0);
}

TEST(SettingsLoad, AnotherProgramsEditIsSeenAtTheNextRead) {
  // Every edit keeps the file's size; some also put its modification time back.
  struct Case {
    const char* what;
    bool settled;  // the record was read long after the file last changed
    // Run by a shell, with the settings file as "$1".
    const char* script;
    double scale;
  } cases[] = {
      {"in place, right after our read", false, R"(printf '{"petScale": 1.25}' > "$1")", 1.25},
      {"in place, right after our read, time put back", false,
       R"(touch -r "$1" "$1.ref" && printf '{"petScale": 1.25}' > "$1" && touch -r "$1.ref" "$1" && rm "$1.ref")",
       1.25},
      {"in place, time put back", true,
       R"(touch -r "$1" "$1.ref" && printf '{"petScale": 1.25}' > "$1" && touch -r "$1.ref" "$1" && rm "$1.ref")",
       1.25},
      {"replaced by a rename, time put back", true,
       R"(printf '{"petScale": 1.25}' > "$1.new" && touch -r "$1" "$1.new" && mv "$1.new" "$1")", 1.25},
      {"removed", true, R"(rm "$1")", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    h.store(R"({"petScale": 0.75})");
    // Lets the file's last change grow old before the first read, so both situations are covered:
    // a file that has just changed and one at rest.
    if (c.settled) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Two reads give the second one a chance to be answered from the kept record, which the edit
    // must then make invalid.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(settings::load_app_settings(h.file).value().pet_scale, 0.75);
    edit_with_shell(c.script, h.file);
    // Loading and the command are both checked, since either could return the old 0.75. After a
    // removal the expected 1.0 is the default.
    EXPECT_EQ(settings::load_app_settings(h.file).value().pet_scale, c.scale);
    EXPECT_EQ(settings::get_app_settings_command(h.file).value()["petScale"], c.scale);
  }
}

TEST(SettingsLoad, KeptRecordFollowsThePetsFolderAndOurOwnWrites) {
  Home h;
  h.store(R"({"petId": "cat-1", "petEnabled": true})");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The pet folder is missing, so normalisation empties the id. The kept record therefore depends
  // on the pets folder as well as on the file.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(settings::load_app_settings(h.file).value().pet_id, "");
  // settings.json is not touched here. Watching that file alone would keep the empty id alive.
  fs::create_directories(h.home / "pets" / "cat-1");
  EXPECT_EQ(settings::load_app_settings(h.file).value().pet_id, "cat-1");
  EXPECT_TRUE(settings::load_app_settings(h.file).value().pet_enabled);

  // A write through update_settings must replace the kept record too, or the next load would
  // return the old scale.
  ASSERT_TRUE(settings::update_settings(h.file, [](AppSettings& s) { s.pet_scale = 1.25; }));
  EXPECT_EQ(settings::load_app_settings(h.file).value().pet_scale, 1.25);
  // A file of another path is never answered from the record of this one.
  Home other;
  other.store(R"({"petScale": 0.5})");
  EXPECT_EQ(settings::load_app_settings(other.file).value().pet_scale, 0.5);
  // Loading the other file must not disturb the answer for this one either.
  EXPECT_EQ(settings::load_app_settings(h.file).value().pet_scale, 1.25);
}

TEST(SettingsLoad, KeptAnswerIsTheAnswerOfTheFileAsItStands) {
  Home h;
  // Every edit below keeps the file's size.
  h.store(R"({"petId": "cat-1", "petEnabled": true, "petScale": 0.75})");
  // The function gives a pointer to a finished answer, or null when none can be vouched for. A
  // null tells the caller to go through app_settings_json.
  EXPECT_EQ(settings::kept_app_settings_text(h.file), nullptr) << "no answer made yet";
  (void)settings::app_settings_json(h.file).value();
  EXPECT_EQ(settings::kept_app_settings_text(h.file), nullptr) << "read while the file had only just changed";
  // An answer made right after a change is not kept, so the file has to rest first.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Makes an answer and then expects it to be kept. The order matters, since app_settings_json is
  // the call that fills the memory.
  auto settled = [&] {
    auto answer = settings::app_settings_json(h.file).value();
    auto kept = settings::kept_app_settings_text(h.file);
    EXPECT_NE(kept, nullptr);
    // The same text the record's own serialisation gives.
    EXPECT_EQ(answer, settings::serialize_app_settings(settings::load_app_settings(h.file).value()));
    // If nothing was kept, an empty value lets the test carry on and report, instead of following
    // a null pointer.
    return kept ? nlohmann::json::parse(*kept) : nlohmann::json();
  };
  EXPECT_EQ(settled()["petId"], "");

  // The stored text names cat-1 all along, but the kept answer has an empty petId. Creating the
  // folder must invalidate it although the file is unchanged.
  fs::create_directories(h.home / "pets" / "cat-1");
  EXPECT_EQ(settings::kept_app_settings_text(h.file), nullptr) << "made while the pet's folder was missing";
  EXPECT_EQ(settled()["petId"], "cat-1");
  fs::remove(h.home / "pets" / "cat-1");
  EXPECT_EQ(settled()["petId"], "") << "the answer without the pet still holds";

  // Rewrites the content in place and restores the old modification time, so size, time and inode
  // number are the same as before. Replacing 0.75 by 1.25 keeps the length.
  edit_with_shell(R"(touch -r "$1" "$1.ref" && sed 's/0.75/1.25/' "$1" > "$1.new" && cat "$1.new" > "$1" && )"
                  R"(touch -r "$1.ref" "$1" && rm "$1.ref" "$1.new")",
                  h.file);
  EXPECT_EQ(settings::kept_app_settings_text(h.file), nullptr) << "another program's edit";
  EXPECT_EQ(settings::app_settings_json(h.file).value()["petScale"], 1.25);

  // The edit was a fresh change, so the file must rest again before an answer is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(settled()["petScale"], 1.25);
  // After a commit of our own the old text is gone at once, and the next full call gives the new
  // 0.5.
  ASSERT_TRUE(settings::update_settings(h.file, [](AppSettings& s) { s.pet_scale = 0.5; }));
  EXPECT_EQ(settings::kept_app_settings_text(h.file), nullptr) << "our own write";
  EXPECT_EQ(settings::app_settings_json(h.file).value()["petScale"], 0.5);

}

// A home that never saved settings is answered from memory too, and a file
// that appears there afterwards, even at once, is what the next call answers.
TEST(SettingsLoad, KeptAnswerOfAMissingFileGivesWayToAFileThatAppears) {
  Home h;
  const auto defaults = settings::serialize_app_settings(settings::default_app_settings());
  // Unlike an existing file, a missing one has a kept answer from the first call, with no
  // app_settings_json beforehand and no resting time.
  for (int i = 0; i < 2; ++i) {
    auto kept = settings::kept_app_settings_text(h.file);
    ASSERT_NE(kept, nullptr) << "a missing file";
    EXPECT_EQ(*kept, defaults.dump());
    EXPECT_EQ(settings::app_settings_json(h.file).value(), defaults);
  }
  // The time argument says when a call arrived. This moment lies before the next look at the path,
  // so that look stays good for it.
  auto before = std::chrono::steady_clock::now();
  ASSERT_NE(settings::kept_app_settings_text(h.file, before), nullptr);
  // From here on the disk holds a file while the last look still says there is none.
  edit_with_shell(R"(printf '{"petScale": 1.25}' > "$1")", h.file);
  auto early = settings::kept_app_settings_text(h.file, before);
  ASSERT_NE(early, nullptr) << "a call that arrived before the file takes the look made then";
  EXPECT_EQ(*early, defaults.dump());
  // With a later arrival time the earlier look is too old. The new look finds a file that has no
  // kept answer, hence null.
  EXPECT_EQ(settings::kept_app_settings_text(h.file, std::chrono::steady_clock::now()), nullptr)
      << "a call after the file appeared looks again";
  EXPECT_EQ(settings::app_settings_json(h.file).value()["petScale"], 1.25);
  // Removed again: the defaults, from memory.
  edit_with_shell(R"(rm "$1")", h.file);
  // A current arrival time forces a new look, which finds the file gone again.
  auto kept = settings::kept_app_settings_text(h.file, std::chrono::steady_clock::now());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, defaults.dump());
  // A folder that cannot hold the file (a file in the way) reads as missing too.
  Home blocked;
  // The home folder is replaced by a plain file of the same name, so the settings path runs
  // through something that is not a folder.
  fs::remove_all(blocked.home);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line looks at it.
  std::ofstream(blocked.home.string()) << "x";
  ASSERT_NE(settings::kept_app_settings_text(blocked.file), nullptr);
  EXPECT_EQ(settings::app_settings_json(blocked.file).value(), defaults);
}

// A call takes the last look at the file's stamp only when that look began
// once the call had arrived: a call that arrives after another program's edit
// looks again and is not answered from memory.
TEST(SettingsLoad, KeptAnswerTakesOnlyALookBegunSinceTheCallArrived) {
  Home h;
  h.store(R"({"petScale": 0.75})");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  (void)settings::app_settings_json(h.file).value();
  // Taken before the look below, which therefore counts as begun after this call arrived.
  auto before = std::chrono::steady_clock::now();
  auto kept = settings::kept_app_settings_text(h.file, before);
  ASSERT_NE(kept, nullptr);
  edit_with_shell(R"(sed 's/0.75/1.25/' "$1" > "$1.new" && cat "$1.new" > "$1" && rm "$1.new")", h.file);
  // The edit is already on disk, yet the same kept text comes back, because the look made for the
  // earlier time is reused. The pointers are compared, not just the contents.
  EXPECT_EQ(settings::kept_app_settings_text(h.file, before), kept) << "arrived before the look";
  EXPECT_EQ(settings::kept_app_settings_text(h.file, std::chrono::steady_clock::now()), nullptr)
      << "arrived after the edit";
  EXPECT_EQ(settings::app_settings_json(h.file).value()["petScale"], 1.25);
}

// ---------------------------------------------------------------------------
// Path checks

TEST(PathChecks, ProgramPaths) {
  // Programs under temporary folders are refused, so the scratch folder has to lie outside them
  // for the accepted cases to pass.
  ScratchDir dir("prog");
  auto program = dir / "shell";
  write_file(program, "#!/bin/sh\n");
  auto canonical = fs::canonical(program);
  fs::create_symlink(program, dir / "link");

  EXPECT_EQ(settings::validate_program_path("   ").error(), "empty path");
  EXPECT_EQ(settings::validate_program_path("bash").error(), "bash: not an absolute path");
  // The tilde is not expanded for programs, in contrast to the Codex home below.
  EXPECT_EQ(settings::validate_program_path("~/bin/sh").error(), "~/bin/sh: not an absolute path");
  auto absent = (dir / "absent").string();
  EXPECT_EQ(settings::validate_program_path(absent).error(), absent + ": cannot resolve (No such file or directory)");
  // Surrounding blanks are trimmed, and the result is the canonical path, with links resolved as
  // in the next check.
  EXPECT_EQ(settings::validate_program_path("  " + program.string() + "\t").value(), canonical);
  EXPECT_EQ(settings::validate_program_path((dir / "link").string()).value(), canonical);
  // A folder is accepted as well: the check is about resolving and location, not about what kind
  // of entry the path names.
  EXPECT_EQ(settings::validate_program_path(dir.path().string()).value(), fs::canonical(dir.path()));

  // mkstemp writes the final name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orvane-prog-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Both calls need the file on disk, so they run before it is removed. The message quotes the
  // canonical path, which is why that is kept.
  auto in_tmp = fs::canonical(tmpl);
  auto r = settings::validate_program_path(tmpl);
  fs::remove(tmpl);
  EXPECT_EQ(r.error(), in_tmp.string() + ": binaries under /tmp are not allowed");
}

TEST(PathChecks, CodexHomes) {
  ScratchDir dir("codex");
  // Made canonical first, since the validator returns resolved paths and the scratch path might
  // itself contain a link.
  auto home = fs::canonical(dir.path());
  write_file(home / "file", "x");
  fs::create_directories(home / "real");
  fs::create_symlink(home / "real", home / "alias");

  EXPECT_EQ(settings::validate_codex_home("~", home).value(), home);
  // A folder that does not exist yet is accepted, with blanks trimmed and the tilde replaced by
  // the home passed in. If something does exist there, it must be a directory, as the "~/file"
  // check shows.
  EXPECT_EQ(settings::validate_codex_home(" ~/later/x ", home).value(), home / "later/x");
  EXPECT_EQ(settings::validate_codex_home((home / "alias").string(), home).value(), home / "real");
  EXPECT_EQ(settings::validate_codex_home("~/file", home).error(), (home / "file").string() + ": not a directory");
  EXPECT_EQ(settings::validate_codex_home("codex", home).error(), "codex: not an absolute path");
  EXPECT_EQ(settings::validate_codex_home("  ", home).error(), "Path is empty");
  // Without a known home the tilde cannot be expanded, and that is an error of its own.
  EXPECT_EQ(settings::validate_codex_home("~", std::nullopt).error(), "Cannot determine home directory");
  // The temporary folder rule holds for paths that do not exist as well.
  EXPECT_EQ(settings::validate_codex_home("/tmp/orvane-not-there/codex", home).error(),
            "/tmp/orvane-not-there/codex: homes under /tmp are not allowed");
}

TEST(PathChecks, TemporaryFoldersMatchWholeComponents) {
  // A path and the temporary folder that the refusal must name.
  struct Case {
    const char* path;
    const char* prefix;  // null: accepted
  } cases[] = {
      {"/tmp", "/tmp"},
      {"/tmp/a/b", "/tmp"},
      {"/var/folders/x", "/var/folders"},
      {"/private/tmp/x", "/private/tmp"},
      {"/private/var/folders/y", "/private/var/folders"},
      {"/tmpfiles/x", nullptr},
      {"/private/tmpx/x", nullptr},
      {"/var/tmp/x", nullptr},
  };
  for (const auto& c : cases) {
    // The word passed here becomes the subject of the message, so programs and homes share one
    // check.
    auto r = settings::reject_temp_location(c.path, "homes");
    // "/tmpfiles" starts with the letters of "/tmp" but is another folder, so a plain prefix
    // comparison would refuse too much.
    if (!c.prefix) {
      EXPECT_TRUE(r) << c.path;
    } else {
      // The longer prefix is named where it applies: "/private/tmp/x" is reported under
      // "/private/tmp".
      EXPECT_EQ(r.error(), std::string(c.path) + ": homes under " + c.prefix + " are not allowed");
    }
  }
}

// ---------------------------------------------------------------------------
// Save

TEST(SettingsSave, ValidatesAndDropsRejectedValues) {
  Home h;
  auto program = h.dir / "bin" / "tool";
  write_file(program, "x");
  // Absolute but not tidy, so the stored value shows whether a path was kept as typed or replaced
  // by its resolved form.
  auto unresolved = (h.dir / "bin" / ".." / "bin" / "tool").string();
  auto codex = h.dir / "codex";
  fs::create_directories(codex);
  write_file(h.dir / "plain-file", "x");

  // Built from a parsed value with good and bad entries mixed, so that one save shows what is
  // refused, what is changed and what passes through.
  auto s = settings::deserialize_app_settings(nlohmann::json{
      {"webRelayOn", true},
      {"claudeBin", "bin/claude"},
      {"kimiBin", 5},
      {"grokBin", ""},
      {"piBin", unresolved},
      {"unrelated", "bin/x"},
      {"terminalShellPath", "bash"},
      {"codexHome", (h.dir / "plain-file").string()},
      {"webAuthEnabled", false},
      {"webAuthKey", "OLDKEY"},
      {"petScale", 2},
  });
  ASSERT_TRUE(s) << s.error();
  // A bad path does not stop the save. It succeeds, and the returned text lists what was dropped.
  auto warning = settings::save_app_settings(*s, h.file);
  ASSERT_TRUE(warning) << warning.error();
  EXPECT_EQ(*warning, "rejected settings: claudeBin: bin/claude: not an absolute path; "
                      "terminalShellPath: bash: not an absolute path; codexHome: " +
                          (h.dir / "plain-file").string() + ": not a directory");
  auto j = h.stored();
  EXPECT_FALSE(j.contains("webRelayOn"));
  // A refused program entry disappears entirely, whereas the refused record fields further down
  // stay as keys with null.
  EXPECT_FALSE(j.contains("claudeBin"));
  // The check applies to non-empty text under program keys. A number, an empty string and a
  // relative path under "unrelated" are stored as they came.
  EXPECT_EQ(j["kimiBin"], 5);
  EXPECT_EQ(j["grokBin"], "");
  // A valid program path is stored as typed, still with its "..", although the check resolves it.
  EXPECT_EQ(j["piBin"], unresolved);
  EXPECT_EQ(j["unrelated"], "bin/x");
  EXPECT_TRUE(j["terminalShellPath"].is_null());
  EXPECT_TRUE(j["codexHome"].is_null());
  // With authentication off the old key is cleared instead of being kept for later.
  EXPECT_TRUE(j["webAuthKey"].is_null());
  // Saving applies the same limits as loading, so 2 is stored as 1.5.
  EXPECT_EQ(j["petScale"], 1.5);
  // The text ends at the closing brace, without a newline.
  EXPECT_EQ(read_file(h.file).back(), '}');

  // Accepted values: shell trimmed (not resolved), codexHome resolved, no warning.
  AppSettings ok;
  ok.terminal_shell_path = "  " + unresolved + " ";
  ok.codex_home = " " + codex.string() + "/. ";
  // Authentication is on and no key is given, so the save has to generate one.
  ok.web_auth_enabled = true;
  EXPECT_EQ(settings::save_app_settings(ok, h.file).value(), std::nullopt);
  j = h.stored();
  EXPECT_EQ(j["terminalShellPath"], unresolved);
  EXPECT_EQ(j["codexHome"], fs::canonical(codex).string());
  auto key = j["webAuthKey"].get<std::string>();
  EXPECT_EQ(key.size(), 8u);
  EXPECT_TRUE(alphabet_only(key)) << key;

  // Blank paths mean "not set": they are stored as null and cause no warning.
  AppSettings blanks;
  blanks.terminal_shell_path = "   ";
  blanks.codex_home = "";
  blanks.web_auth_enabled = true;
  // An empty key that is present is kept as it is; generation happens when the key is absent.
  blanks.web_auth_key = "";
  EXPECT_EQ(settings::save_app_settings(blanks, h.file).value(), std::nullopt);
  j = h.stored();
  EXPECT_TRUE(j["terminalShellPath"].is_null());
  EXPECT_TRUE(j["codexHome"].is_null());
  EXPECT_EQ(j["webAuthKey"], "");
}

// A folder whose name is not UTF-8 cannot be stored as text without naming
// another folder; it is refused rather than stored with replacement characters.
TEST(SettingsSave, CodexHomeThatIsNotUtf8IsRefused) {
  Home h;
  // A single byte e9 is allowed in a Linux file name but is not valid UTF-8.
  auto odd = h.dir.path() / std::string("caf\xe9");
  fs::create_directories(odd);
  fs::create_symlink(odd, h.dir / "alias");
  AppSettings s;
  // The setting itself is plain text. The invalid byte shows up once the link has been resolved.
  s.codex_home = (h.dir / "alias").string();
  auto warning = settings::save_app_settings(s, h.file);
  ASSERT_TRUE(warning) << warning.error();
  // The message must be text, so the bad byte appears there as the three bytes of the replacement
  // character U+FFFD.
  EXPECT_EQ(*warning, "rejected settings: codexHome: " + (fs::canonical(h.dir.path()) / "caf\xef\xbf\xbd").string() +
                          ": not valid UTF-8");
  EXPECT_TRUE(h.stored()["codexHome"].is_null());
  // The save also clears the field in the caller's record, so memory and disk agree afterwards.
  EXPECT_EQ(s.codex_home, std::nullopt);
}

TEST(SettingsSave, FailuresLeaveTheFileAlone) {
  Home h;
  h.store("{\"theme\": \"dark\"}");
  // Values for the two service tiers and the expected refusal. "Priority" fails because of its
  // capital letter, and when both are wrong, the OMP tier is the one reported.
  struct Case {
    std::optional<std::string> omp, codex;
    std::string error;
  } cases[] = {
      {std::nullopt, "Priority", "Invalid Codex service tier"},
      {"fast", "fast", "Invalid OMP OpenAI service tier"},
      {"", std::nullopt, "Invalid OMP OpenAI service tier"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.omp_openai_service_tier = c.omp;
    s.codex_service_tier = c.codex;
    EXPECT_EQ(settings::save_app_settings(s, h.file).error(), c.error);
  }
  // Both tiers are valid here, so the save gets as far as the proxy check.
  AppSettings fine;
  fine.omp_openai_service_tier = "priority";
  fine.codex_service_tier = "default";

  std::vector<std::string> applied;
  settings::SaveHooks recording;
  recording.validate_proxy = [](bool enabled, const std::optional<std::string>& url) -> util::Status {
    if (enabled && !url) return util::fail("Proxy URL is required when network proxy is enabled.");
    return {};
  };
  // Logs its calls, so the test can tell whether the proxy was applied before the refusal.
  recording.apply_proxy = [&](bool, const std::optional<std::string>& url) -> std::optional<std::string> {
    applied.push_back(url.value_or("none"));
    return std::nullopt;
  };
  // Declared after applied, so the hooks that refer to that list are removed before the list is
  // destroyed.
  HookGuard hooks(recording);
  fine.system_proxy_enabled = true;
  EXPECT_EQ(settings::save_app_settings(fine, h.file).error(), "Proxy URL is required when network proxy is enabled.");
  // Validation comes before application: a refused proxy setting must not have taken effect
  // already.
  EXPECT_TRUE(applied.empty());
  // The text is identical to the one stored at the start, after three refused tiers and one
  // refused proxy.
  EXPECT_EQ(read_file(h.file), "{\"theme\": \"dark\"}");
}

TEST(SettingsSave, SecretsStayWithTheOwner) {
  ScratchDir dir("mode");
  // Not created here, so the save has to make the folder and give it its permissions.
  auto home = dir / "fresh-home";
  auto file = home / "settings.json";
  AppSettings s;
  s.web_access_token = "secret";
  ASSERT_TRUE(settings::save_app_settings(s, file));
  // The folder is open to its owner alone and the file gets read and write for the owner,
  // regardless of what the umask would leave.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A file an older build left readable by others is tightened on the next save.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(settings::save_app_settings(s, file));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SettingsSave, ChildrenStartedAfterwardsSeeProxyAndCodexHome) {
  Home h;
  auto codex = h.dir / "codex-home";
  fs::create_directories(codex);
  // Stands in for the shell's proxy application, which writes the same overlay.
  settings::SaveHooks stand_in;
  // Sets the variable in the overlay when a proxy is on and resets it otherwise, returning a
  // warning in the second case to show what becomes of such text.
  stand_in.apply_proxy = [](bool enabled, const std::optional<std::string>& url) -> std::optional<std::string> {
    if (enabled && url) {
      platform::env::set("HTTPS_PROXY", *url);
      return std::nullopt;
    }
    platform::env::reset("HTTPS_PROXY");
    return "proxy not applied";
  };
  HookGuard hooks(stand_in);
  AppSettings s;
  s.system_proxy_enabled = true;
  s.system_proxy_url = "http://127.0.0.1:3128";
  s.codex_home = codex.string();
  ASSERT_EQ(settings::save_app_settings(s, h.file).value(), std::nullopt);
  // Checked in a real child process, because the overlay matters for what children inherit.
  EXPECT_EQ(child_sees("HTTPS_PROXY"), "http://127.0.0.1:3128");
  EXPECT_EQ(child_sees("CODEX_HOME"), fs::canonical(codex).string());
  EXPECT_TRUE(settings::codex_home_applied());

  s.system_proxy_enabled = false;
  s.codex_home.reset();
  // The text returned by the proxy hook becomes the warning of the save, which still succeeds.
  EXPECT_EQ(settings::save_app_settings(s, h.file).value(), "proxy not applied");
  // Clearing the setting brings back what this process inherited, which may be nothing or a value
  // from the test run's own environment.
  EXPECT_EQ(child_sees("CODEX_HOME"), platform::env::inherited("CODEX_HOME"));
  EXPECT_FALSE(settings::codex_home_applied());
}

// Run by the test below in a child that inherited CODEX_HOME.
TEST(SettingsEnvChild, DISABLED_InheritedCodexHomeSurvives) {
  // The parent passes the folder in this variable. Without it, for instance when disabled tests
  // are run by hand, there is nothing to check.
  auto dir = platform::env::inherited("ORVANE_SETTINGS_CHILD_DIR");
  if (!dir) GTEST_SKIP();
  fs::path home = fs::path(*dir) / "app-home";
  fs::path file = home / "settings.json";
  AppSettings s;
  // No codexHome has been set so far, so saving must leave the inherited value in place.
  ASSERT_TRUE(settings::save_app_settings(s, file));
  EXPECT_EQ(platform::env::get("CODEX_HOME"), "/inherited/codex");
  s.codex_home = *dir;
  ASSERT_TRUE(settings::save_app_settings(s, file));
  EXPECT_EQ(platform::env::get("CODEX_HOME"), fs::canonical(*dir).string());
  // Blanks count as unset, and the inherited value returns instead of the variable being removed.
  s.codex_home = "  ";
  ASSERT_TRUE(settings::save_app_settings(s, file));
  EXPECT_EQ(platform::env::get("CODEX_HOME"), "/inherited/codex");
  EXPECT_EQ(child_sees("CODEX_HOME"), "/inherited/codex");
}

TEST(SettingsSave, InheritedCodexHomeIsNeverRemoved) {
  ScratchDir dir("inherit");
  // CODEX_HOME is put in first and filtered from the copied environment below, so the child gets
  // exactly one value. The folder variable keeps the child test from skipping itself.
  std::vector<std::string> env_strings = {"CODEX_HOME=/inherited/codex", "ORVANE_SETTINGS_CHILD_DIR=" + dir.path().string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("CODEX_HOME=")) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Resolves to the running test binary on Linux, so the child is the same program with another
  // filter.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SettingsEnvChild.DISABLED_InheritedCodexHomeSurvives";
  // The child test carries the DISABLED_ prefix to stay out of normal runs, and needs this flag to
  // run at all.
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A crash or signal must fail too, so a normal exit is required in addition to status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child test failed, status " << status;
}

// ---------------------------------------------------------------------------
// Commit sequence and commands

TEST(SettingsCommit, ConcurrentWritersLoseNoUpdate) {
  Home h;
  RecordingEmitter events;
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Reading, changing and writing have to form one step. If two threads started from the
        // same stored record, the later write would erase the earlier one.
        auto r = settings::update_settings(
            h.file,
            [&](AppSettings& s) {
              s.sidebar_thread_limit += 1;
              s.archived_workspaces.push_back(std::to_string(t) + "-" + std::to_string(i));
            },
            &events);
        if (!r) failures++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = settings::load_app_settings(h.file).value();
  // Six threads with fifteen updates make 90 increments on top of the default. A lost update would
  // show here, in the list and possibly nowhere else.
  EXPECT_EQ(s.sidebar_thread_limit, settings::kDefaultSidebarThreadLimit + kThreads * kEach);
  EXPECT_EQ(s.archived_workspaces.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(events.count(), std::size_t(kThreads * kEach));

  // A failed load or save emits nothing and writes nothing.
  h.store("{");
  EXPECT_FALSE(settings::update_settings(h.file, [](AppSettings&) {}, &events));
  // The stored tier is invalid, so this load works and the save is refused; the "{" above fails at
  // the load already.
  h.store("{\"codexServiceTier\": \"x\"}");
  EXPECT_EQ(settings::update_settings(h.file, [](AppSettings&) {}, &events).error(), "Invalid Codex service tier");
  EXPECT_EQ(events.count(), std::size_t(kThreads * kEach));
  EXPECT_EQ(read_file(h.file), "{\"codexServiceTier\": \"x\"}");
}

TEST(SettingsCommands, UpdateEmitsOnEveryAttemptAndRescansOnCodexHomeChange) {
  Home h;
  RecordingEmitter events;
  int rescans = 0;
  auto rescan = [&] { rescans++; };
  auto codex = h.dir / "codex";
  fs::create_directories(codex);
  // Starts from the full default record, as a caller that sends back everything it was given
  // would.
  auto record = settings::serialize_app_settings(settings::default_app_settings());

  // Wraps the record in the argument object of the command. The extra "other" argument has to be
  // ignored.
  auto update = [&](nlohmann::ordered_json rec) {
    return settings::update_app_settings_command(h.file, &events, nlohmann::json{{"settings", rec}, {"other", 1}}, rescan);
  };
  record["codexHome"] = codex.string();
  // There is no stored file yet, so this codexHome is a change and triggers a rescan. Sending the
  // same record again does not.
  EXPECT_EQ(update(record).value(), std::nullopt);
  EXPECT_EQ(rescans, 1);
  EXPECT_EQ(update(record).value(), std::nullopt);
  EXPECT_EQ(rescans, 1);

  record["codexServiceTier"] = "PRIORITY";
  EXPECT_EQ(update(record).error(), "Invalid Codex service tier");
  // Three saves were attempted and three events sent, the refused one included. This differs from
  // update_settings, which stays silent on failure.
  EXPECT_EQ(events.count(), 3u);
  EXPECT_EQ(events.events().back(), (std::pair<std::string, std::string>{"settings://changed", "null"}));

  // Argument errors: nothing saved, nothing emitted.
  record["codexServiceTier"] = nullptr;
  // A fractional size fails while the arguments are read, before a save is attempted, so neither
  // this call nor the next adds an event.
  record["uiFontSize"] = 16.5;
  EXPECT_NE(update(record).error().find("settings.uiFontSize: invalid type"), std::string::npos);
  EXPECT_EQ(settings::update_app_settings_command(h.file, &events, nlohmann::json::object()).error(),
            "missing field `settings`");
  EXPECT_EQ(events.count(), 3u);

  // A broken stored file does not stop an update; its codexHome counts as absent.
  h.store("{ nope");
  record["uiFontSize"] = 18;
  EXPECT_EQ(update(record).value(), std::nullopt);
  // The old codexHome cannot be read from the broken file and counts as absent, so the folder in
  // the record looks new and is rescanned.
  EXPECT_EQ(rescans, 2);
  auto got = settings::get_app_settings_command(h.file).value();
  EXPECT_EQ(got["uiFontSize"], 18);
  EXPECT_EQ(got.begin().key(), "theme");
}

TEST(SettingsCommands, WindowTheme) {
  RecordingWindows windows;
  // With no "main" window open, and with no window system at all in the next line, the call must
  // simply do nothing.
  settings::set_window_theme(&windows, false);
  settings::set_window_theme(nullptr, true);
  EXPECT_TRUE(windows.themes.empty());
  windows.existing.insert("main");
  settings::set_window_theme(&windows, true);
  settings::set_window_theme(&windows, false);
  ASSERT_EQ(windows.themes.size(), 2u);
  // The flag selects the name: true gives "dark" and false gives "light", both for the window
  // labelled "main".
  EXPECT_EQ(windows.themes[0], (std::pair<std::string, std::optional<std::string>>{"main", "dark"}));
  EXPECT_EQ(windows.themes[1].second, "light");
}

// ---------------------------------------------------------------------------
// Pairing key

TEST(PairingKey, GeneratedKeysUseTheWholeAlphabetEvenly) {
  std::map<char, int> counts;
  constexpr int kKeys = 7000;  // 56,000 characters, 2,000 expected each
  for (int i = 0; i < kKeys; ++i) {
    auto key = settings::generate_pairing_key();
    ASSERT_EQ(key.size(), 8u);
    for (char c : key) counts[c]++;
  }
  // As many distinct characters as the alphabet has, together with the membership check below,
  // means that each letter was used and no other.
  ASSERT_EQ(counts.size(), settings::kPairingKeyAlphabet.size());
  for (auto [c, n] : counts) {
    EXPECT_NE(settings::kPairingKeyAlphabet.find(c), std::string_view::npos) << c;
    // Folding the uneven remainder would lift "2".."5" to about 2,222; six
    // standard deviations around 2,000 stay below that.
    EXPECT_GT(n, 1730) << c;
    EXPECT_LT(n, 2200) << c;
  }
}

TEST(PairingKey, Matching) {
  struct Case {
    std::string submitted, stored;
    bool match;
  } cases[] = {
      {"BCDF2345", "BCDF2345", true},  {"bcdf2345", "BCDF2345", true}, {"bCdF2345", "BCDF2345", true},
      {" BCDF2345", "BCDF2345", false}, {"BCDF2345 ", "BCDF2345", false}, {"BCDF", "BCDF2345", false},
      {"BCDF2346", "BCDF2345", false}, {"käy", "KÄY", false},           {"kÄy", "KÄY", true},
      {"[", "{", false},               {"@", "`", false},
  };
  // Case is folded for ASCII letters alone, so "ä" and "Ä" differ. "[" and "{", like "@" and "`",
  // are 0x20 apart just as upper and lower case letters are, and must not be folded together.
  // Blanks and length count.
  for (const auto& c : cases) EXPECT_EQ(settings::pairing_keys_match(c.submitted, c.stored), c.match) << c.submitted;
}

TEST(PairingKey, AuthOffWritesNothing) {
  Home h;
  RecordingEmitter events;
  // Rotation with authentication off is a success that does nothing, and it does not create a
  // missing file.
  EXPECT_TRUE(settings::rotate_pairing_key(h.file, &events));
  EXPECT_FALSE(fs::exists(h.file));
  h.store(R"({"webAuthEnabled": false, "webAuthKey": "BCDF2345"})");
  EXPECT_TRUE(settings::rotate_pairing_key(h.file, &events));
  // Even the correct key is refused while authentication is off.
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "BCDF2345").value());
  // Comparing the raw text shows that the file was not rewritten, since a save would have added
  // the remaining keys.
  EXPECT_EQ(read_file(h.file), R"({"webAuthEnabled": false, "webAuthKey": "BCDF2345"})");
  EXPECT_EQ(events.count(), 0u);
}

TEST(PairingKey, ConsumeOnceAndRotate) {
  Home h;
  RecordingEmitter events;
  // A key outside the generated alphabet, to show that matching treats non-ASCII letters as exact
  // bytes.
  h.store(R"({"webAuthEnabled": true, "webAuthKey": "ab-ÄÖ"})");
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "").value());
  // Three misses: an empty key, a different non-ASCII letter and a mere beginning of the key. None
  // of them uses up the key or sends an event.
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "ab-äÖ").value());
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "AB-Ä").value());
  EXPECT_EQ(events.count(), 0u);
  // Differs from the stored key in ASCII case alone, so it matches. Success replaces the key,
  // which is why the same text fails on the next line.
  EXPECT_TRUE(settings::consume_pairing_key(h.file, &events, "AB-ÄÖ").value());
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "AB-ÄÖ").value());
  EXPECT_EQ(events.count(), 1u);
  auto key = h.stored()["webAuthKey"].get<std::string>();
  EXPECT_EQ(key.size(), 8u);
  EXPECT_TRUE(alphabet_only(key));

  EXPECT_TRUE(settings::rotate_pairing_key(h.file, &events));
  auto rotated = h.stored()["webAuthKey"].get<std::string>();
  EXPECT_EQ(events.count(), 2u);
  // Should the random new key happen to equal the old one, an empty key is submitted instead, so
  // the expected refusal holds either way.
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, key == rotated ? "" : key).value());

  h.store(R"({"webAuthEnabled": true, "webAuthKey": ""})");
  // An empty stored key means that there is nothing to match, so an empty submission must not get
  // in.
  EXPECT_FALSE(settings::consume_pairing_key(h.file, &events, "").value());
}

TEST(PairingKey, TwoThreadsOneKeyExactlyOneWins) {
  Home h;
  RecordingEmitter events;
  for (int round = 0; round < 5; ++round) {
    h.store(R"({"webAuthEnabled": true, "webAuthKey": "BCDF2345"})");
    std::atomic<int> wins{0}, errors{0};
    // Holds both threads at the start line, so that their calls overlap as much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        // One thread submits lower case and the other upper case. Both match the stored key, so
        // the outcome depends on who comes first.
        auto r = settings::consume_pairing_key(h.file, &events, t ? "bcdf2345" : "BCDF2345");
        if (!r) errors++;
        else if (*r) wins++;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    // Checking and replacing the key must be one step. If both threads could check before either
    // replaced it, there would be two wins.
    EXPECT_EQ(wins.load(), 1);
  }
}

TEST(PairingKey, RefusedAndWarnedSaves) {
  Home h;
  RecordingEmitter events;
  // The invalid tier makes a save impossible. Rotation and consumption must then report the error
  // and leave the key as it was, since a key that cannot be replaced must not count as used.
  h.store(R"({"webAuthEnabled": true, "webAuthKey": "BCDF2345", "codexServiceTier": "turbo"})");
  EXPECT_EQ(settings::rotate_pairing_key(h.file, &events).error(), "Invalid Codex service tier");
  EXPECT_EQ(settings::consume_pairing_key(h.file, &events, "BCDF2345").error(), "Invalid Codex service tier");
  EXPECT_EQ(h.stored()["webAuthKey"], "BCDF2345");
  EXPECT_EQ(events.count(), 0u);

  // A relative shell path is dropped with a warning and does not stop the commit, so the key does
  // change.
  h.store(R"({"webAuthEnabled": true, "webAuthKey": "BCDF2345", "terminalShellPath": "sh"})");
  // Rotation has no warning in its result, so the text is expected on standard error. Capture
  // covers this one call.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(settings::rotate_pairing_key(h.file, &events));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[settings] pairing key rotation committed with warning: rejected settings: "
                 "terminalShellPath: sh: not an absolute path\n");
  EXPECT_NE(h.stored()["webAuthKey"], "BCDF2345");
  EXPECT_EQ(events.count(), 1u);
}

TEST(PairingKey, RotationRunsAtOnceThenEveryPeriod) {
  // Stands in for a timer: tasks are collected with their delays and run by hand, so no real time
  // passes.
  std::deque<std::pair<std::chrono::nanoseconds, std::function<void()>>> pending;
  int rotations = 0;
  auto rotation = settings::PairingKeyRotation::start(
      [&] { rotations++; }, [&](std::chrono::nanoseconds d, std::function<void()> t) { pending.emplace_back(d, t); });
  // Takes the oldest task out of the queue before running it, because the task schedules its
  // successor into the same queue. The returned delay is the one that this task was scheduled
  // with.
  auto step = [&] {
    auto [delay, task] = pending.front();
    pending.pop_front();
    task();
    return delay;
  };
  // Starting schedules the first run and leaves the running to the scheduler.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(step(), std::chrono::nanoseconds{0});
  EXPECT_EQ(rotations, 1);
  EXPECT_EQ(step(), std::chrono::seconds{600});
  // Each run plans the next one 600 seconds ahead, so three steps make three rotations.
  EXPECT_EQ(step(), std::chrono::seconds{600});
  EXPECT_EQ(rotations, 3);
  rotation->stop();
  // The task queued before the stop still runs, but it neither rotates nor schedules another,
  // which leaves the queue empty.
  step();
  EXPECT_EQ(rotations, 3);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
