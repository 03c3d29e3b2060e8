// The sign-in: the launch-token exchange against the scripted host, and the
// credentials file read back.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "dsh_host/credentials.hpp"
#include "dsh_host/output.hpp"
#include "fake_host.hpp"
#include "dsh_host/rpc.hpp"
#include "platform/secret.hpp"
#include "support/loopback_port.hpp"

namespace {

namespace fs = std::filesystem;
using dsh_host::HostCredentials;
using dsh_test::FakeHost;
using Env = std::map<std::string, std::string>;
using testing_support::read_file;

// Six requests with 5 ms as the pause, so that a failing exchange finishes quickly.
constexpr dsh_host::ExchangeTiming kQuick{6, std::chrono::milliseconds(5)};

// Fixture for sign-ins stored under a scratch home. A test either runs an exchange against a
// FakeHost or calls persist_credentials() directly, then reads back through load_credentials() or
// cookie_for() and, where the stored form matters, from the file itself.
class DshCredentials : public ::testing::Test {
 protected:
  dsh_test::ScratchHome home;
  // Sets the token and the flag by hand, which leaves out the parsing of a token line, and runs
  // the exchange to its end on the calling thread. The flag must be down again after success and
  // failure alike, or later token lines would be passed over.
  void exchange(dsh_host::LaunchTokenState& state) {
    state.token = dsh_test::kToken;
    state.exchanging = true;
    dsh_host::exchange_launch_token(state);
    EXPECT_FALSE(state.exchanging);
  }
};

TEST_F(DshCredentials, ExchangeStoresTheTrimmedPairSealed) {
  FakeHost fake(Env{{"FAKE_DSH_COOKIE", "dsh_sid=s3cr3t-cookie ; Path=/; HttpOnly; SameSite=Lax"}});
  dsh_host::LaunchTokenState state(fake.origin(), kQuick);
  exchange(state);
  // Only the name=value part of the cookie is kept: the blank before the semicolon and the
  // attributes Path, HttpOnly and SameSite are cut off.
  EXPECT_EQ(dsh_host::load_credentials(fake.origin()), (HostCredentials{"dsh_sid=s3cr3t-cookie", dsh_test::kToken}));
  EXPECT_EQ(dsh_host::cookie_for(fake.origin()), "dsh_sid=s3cr3t-cookie");
  // Origins are compared as exact text, so a trailing slash finds nothing.
  EXPECT_FALSE(dsh_host::load_credentials(fake.origin() + "/"));
  // the exchange sent no cookie and asked once
  auto rec = fake.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["target"], std::string("/?token=") + dsh_test::kToken);
  EXPECT_FALSE(dsh_test::recorded_header(rec[0], "Cookie"));

  // and the stored cookie opens the host's RPC
  auto text = read_file(dsh_host::credentials_path());
  // Neither the cookie nor the token may appear in the file in clear.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find(dsh_test::kToken), std::string::npos);
}

TEST_F(DshCredentials, FailedExchangesGiveOneFallbackLine) {
  // One answer has the wrong redirect status, the other the right status without a cookie; neither
  // may count as a sign-in.
  for (const char* mode : {"302", "303-no-cookie"}) {
    SCOPED_TRACE(mode);
    FakeHost fake(Env{{"FAKE_DSH_EXCHANGE", mode}});
    dsh_host::LaunchTokenState state(fake.origin(), kQuick);
    ::testing::internal::CaptureStderr();
    exchange(state);
    // The comparison covers the whole captured text, so six failed requests together give a single
    // line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[dsh] launch token exchange failed; keeping probe-driven fallback\n");
    EXPECT_EQ(fake.records().size(), 6u);  // the 302 was not followed
    EXPECT_FALSE(dsh_host::load_credentials(fake.origin()));
  }
}

TEST_F(DshCredentials, TokenLineDuringAnExchangeIsNotExamined) {
  FakeHost fake(Env{{"FAKE_DSH_EXCHANGE", "302"}});
  // Two requests with 300 ms between them keep the first exchange open long enough for the second
  // line to arrive in the middle of it.
  dsh_host::LaunchTokenState state(fake.origin(), {2, std::chrono::milliseconds(300)});
  // handle_token_line() runs the exchange before it returns, so the first line needs its own
  // thread. The loop below waits for its first request before the second line is sent.
  std::thread first([&] { dsh_host::handle_token_line("http://h/?token=first\n", state); });
  while (fake.records().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(state.exchanging);
  dsh_host::handle_token_line("http://h/?token=second\n", state);
  first.join();
  // The second line neither replaced the token nor caused a request.
  EXPECT_EQ(state.token, "first");
  for (auto& r : fake.records()) EXPECT_EQ(r["target"], "/?token=first");
  // once it is over, a new line is examined again
  dsh_host::handle_token_line("no token\n", state);
  EXPECT_FALSE(state.exchanging);
}

TEST_F(DshCredentials, FileIsSortedSealedAndOwnerOnly) {
  HostCredentials b{"b_sid=bbbbbb", "token-bbbbbb"}, a{"a_sid=aaaaaa", "token-aaaaaa"};
  // zeta is stored before alpha, so the order checked below comes from sorting and not from
  // insertion.
  dsh_host::persist_credentials("http://zeta:1", b);
  dsh_host::persist_credentials("http://alpha:2", a);
  auto text = read_file(dsh_host::credentials_path());
  for (auto* clear : {"bbbbbb", "aaaaaa"}) EXPECT_EQ(text.find(clear), std::string::npos) << text;
  auto alpha = text.find("\"http://alpha:2\"");
  ASSERT_NE(alpha, std::string::npos);
  EXPECT_LT(alpha, text.find("\"http://zeta:1\""));
  EXPECT_LT(text.find("\"cookie\""), text.find("\"launch_token\""));
  // Pins the layout: two-space indentation, with cookie ahead of launch_token in each entry.
  EXPECT_TRUE(text.starts_with("{\n  \"http://alpha:2\": {\n    \"cookie\": \""));
  struct ::stat st;
  ASSERT_EQ(::stat(dsh_host::credentials_path().c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner and
  // nothing else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dsh_host::load_credentials("http://zeta:1"), b);
  EXPECT_EQ(dsh_host::load_credentials("http://alpha:2"), a);
  // a newer sign-in replaces only its own origin
  HostCredentials b2{"b_sid=new", "token-new"};
  dsh_host::persist_credentials("http://zeta:1", b2);
  EXPECT_EQ(dsh_host::load_credentials("http://zeta:1"), b2);
  EXPECT_EQ(dsh_host::load_credentials("http://alpha:2"), a);
}

TEST_F(DshCredentials, MalformedEntryLeavesTheOthersReadableAndKept) {
  // The key comes from the same key file the code under test uses, so entries sealed here can be
  // opened by load_credentials().
  auto key = platform::secret::load_or_create_key(home.key_file());
  ASSERT_TRUE(key);
  // Nested pairs that start with a string become JSON objects. The entries are one sealed pair,
  // one in clear with an extra member, one without launch_token and one whose cookie is a number.
  nlohmann::json file = {
      {"http://good:1", {{"cookie", platform::secret::seal_base64(*key, "g=1")},
                         {"launch_token", platform::secret::seal_base64(*key, "tok-g")}}},
      {"http://plain:2", {{"cookie", "p=2"}, {"launch_token", "tok-p"}, {"extra", 1}}},
      {"http://broken:3", {{"cookie", "only-cookie"}}},
      {"http://wrong-type:4", {{"cookie", 5}, {"launch_token", "t"}}},
  };
  testing_support::write_file(dsh_host::credentials_path(), file.dump(2));
  EXPECT_EQ(dsh_host::load_credentials("http://good:1"), (HostCredentials{"g=1", "tok-g"}));
  EXPECT_EQ(dsh_host::load_credentials("http://plain:2"), (HostCredentials{"p=2", "tok-p"}));
  EXPECT_FALSE(dsh_host::load_credentials("http://broken:3"));
  EXPECT_FALSE(dsh_host::load_credentials("http://wrong-type:4"));

  dsh_host::persist_credentials("http://new:5", {"n=5", "tok-n"});
  auto after = nlohmann::json::parse(read_file(dsh_host::credentials_path()));
  // Four entries plus the new one: storing a sign-in rewrites the file but does not drop entries
  // it cannot use.
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(after["http://broken:3"], file["http://broken:3"]);
  EXPECT_EQ(after["http://wrong-type:4"], file["http://wrong-type:4"]);
  // Clear text is accepted when read and replaced by its sealed form at the next write; the value
  // read back stays the same.
  EXPECT_NE(after["http://plain:2"]["cookie"], "p=2");  // sealed now
  for (auto* origin : {"http://good:1", "http://plain:2", "http://new:5"})
    EXPECT_TRUE(dsh_host::load_credentials(origin)) << origin;
  EXPECT_EQ(dsh_host::load_credentials("http://plain:2"), (HostCredentials{"p=2", "tok-p"}));
}

TEST_F(DshCredentials, UnreadableFilesReadAsNothing) {
  // The last text is an object, but its entry for the origin is a number.
  for (const char* text : {"", "not json", "[1,2]", "\"text\"", "{\"http://x:1\": 5}"}) {
    testing_support::write_file(dsh_host::credentials_path(), text);
    EXPECT_FALSE(dsh_host::load_credentials("http://x:1")) << text;
  }
  // a file that is not an object is replaced by the next sign-in
  dsh_host::persist_credentials("http://x:1", {"c=1", "t"});
  // Before this write the file held the last text of the loop, so the unusable entry for the same
  // origin was replaced.
  EXPECT_EQ(dsh_host::load_credentials("http://x:1"), (HostCredentials{"c=1", "t"}));
}

TEST_F(DshCredentials, WithoutAKeyNothingIsWritten) {
  // A regular file takes the place of the key folder, so no key can be created or loaded.
  testing_support::write_file(home.dir.path() / "keys", "a file where the key folder should be");
  ::testing::internal::CaptureStderr();
  dsh_host::persist_credentials("http://x:1", {"c=1", "t"});
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[dsh] persisting host credentials failed: ")) << err;
  // Without a key the write is given up; the pair is not stored in clear instead.
  EXPECT_FALSE(fs::exists(dsh_host::credentials_path()));
}

TEST_F(DshCredentials, ConcurrentExchangesForTwoOriginsKeepBoth) {
  FakeHost one(Env{{"FAKE_DSH_COOKIE", "one=1; Path=/"}});
  FakeHost two(Env{{"FAKE_DSH_COOKIE", "two=2; Path=/"}});
  for (int round = 0; round < 5; ++round) {
    // Both exchanges update the same credentials file. In the first round neither origin is in it
    // yet, so a write based on a copy read before the other one finished would lose an entry.
    dsh_host::LaunchTokenState s1(one.origin(), kQuick), s2(two.origin(), kQuick);
    std::thread a([&] { exchange(s1); });
    std::thread b([&] { exchange(s2); });
    a.join();
    b.join();
    EXPECT_EQ(dsh_host::cookie_for(one.origin()), "one=1");
    EXPECT_EQ(dsh_host::cookie_for(two.origin()), "two=2");
  }
}

// The watchers on a real host's output sign in, and the cookie opens its RPC.
TEST_F(DshCredentials, WatchedHostSignsIn) {
  // The port is picked before the host starts, because the origin is needed both for the host's
  // arguments and for the launch-token state.
  auto port = testing_support::closed_port();
  auto origin = "http://127.0.0.1:" + std::to_string(port);
  namespace proc = platform::process;
  auto group = proc::KillGroup::create().value();
  proc::SpawnOptions o;
  o.program = testing_support::peer_program("fake_dsh");
  o.args = {"web", "--host", "127.0.0.1", "--port", std::to_string(port), "--no-open"};
  auto vars = platform::env::child_environment();
  // The fake host prints its token line on standard error, so the sign-in has to come through that
  // stream's reader.
  vars["FAKE_DSH_TOKEN_STREAM"] = "stderr";
  o.env = vars;
  o.stdout_mode = proc::Stdio::Pipe;
  o.stderr_mode = proc::Stdio::Pipe;
  o.group = group;
  auto child = proc::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto tail = std::make_shared<dsh_host::OutputTail>();
  auto state = std::make_shared<dsh_host::LaunchTokenState>(origin);
  auto log = dsh_host::open_log_sink();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path.parent_path(), home.app_home() / "dsh-host-logs");
  // One reader thread per stream. Each takes over its end of the pipe, while tail, state and log
  // are shared between the two.
  std::thread out(dsh_host::read_host_output, child->release_stdout(), tail, state, log);
  std::thread err(dsh_host::read_host_output, child->release_stderr(), tail, state, log);
  // The wait ends as soon as the cookie is stored, or after ten seconds; the steady clock is not
  // moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dsh_host::cookie_for(origin) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked while the host is still running, but checked only after the joins: a failed ASSERT
  // returns from the test, and destroying a joinable thread would end the whole program.
  auto described = dsh_host::describe_host(origin);
  // Killing the host closes its ends of the pipes, which lets the readers reach the end of their
  // input and the joins return.
  group->kill();
  (void)child->wait();
  out.join();
  err.join();
  ASSERT_TRUE(described) << (described ? "" : described.error().message);
  EXPECT_EQ((*described)["writable"], true);
  // Read after both readers have finished, so the log is complete. The token line must show up as
  // the redacted marker and nowhere in its own words.
  auto logged = read_file(log->path);
  EXPECT_NE(logged.find("fake dsh web starting"), std::string::npos);
  EXPECT_NE(logged.find("=== [redacted] launch token line ===\n"), std::string::npos);
  EXPECT_EQ(logged.find("token="), std::string::npos);
}

}  // namespace
