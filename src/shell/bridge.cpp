// The bridge's life: started on a loopback port, announced, run, stopped.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/file_read.hpp"
#include "settings/atomic_write.hpp"
#include "shell/bridge_impl.hpp"
#include "util/ascii.hpp"
#include "util/diag.hpp"

namespace shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Whether the runtime file still announces the bridge of `token`: one that a
// later launch wrote in its place is that launch's to remove.
bool announces_bridge(const fs::path& file, const std::string& token) {
  auto text = platform::file_read::read_capped(file, platform::file_read::kMaxRecordBytes,
                                               platform::file_read::Links::Refuse);
  if (!text) return false;
  auto doc = json::parse(*text, nullptr, false);
  auto named = doc.is_object() ? doc.find("token") : doc.end();
  return named != doc.end() && named->is_string() && named->get_ref<const std::string&>() == token;
}

// The kernel's generator: the crypto library's would load its configuration
// and seed itself before the first answer, for these 32 bytes.
std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      diag::error(diag::Component::shell, "no randomness for the bridge token");
      std::abort();
    }
    filled += std::size_t(n);
  }
  return util::hex_lower(std::span<const unsigned char>(bytes));
}


class DesktopTarget : public event_sink::EmitTarget {
 public:
  explicit DesktopTarget(std::weak_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
  void emit(std::string_view name, std::string_view payload) override {
    if (auto b = bridge_.lock()) deliver(*b, std::nullopt, name, payload);
  }
  void emit_batch(std::string_view name, std::string_view payload) override {
    if (auto b = bridge_.lock()) b->impl().deliver(std::nullopt, name, payload, /*checked=*/true);
  }
  void take_batch(std::string_view name, event_sink::BatchText payload) override {
    if (auto b = bridge_.lock()) b->impl().deliver_batch(name, std::move(payload));
  }
  void emit_to(std::string_view label, std::string_view name, std::string_view payload) override {
    if (auto b = bridge_.lock()) deliver(*b, std::string(label), name, payload);
  }
  event_sink::Uptake uptake() override {
    auto b = bridge_.lock();
    return b ? b->impl().uptake() : event_sink::Uptake::NoReceiver;
  }

 private:
  static void deliver(Bridge& b, std::optional<std::string> label, std::string_view name, std::string_view payload);
  std::weak_ptr<Bridge> bridge_;
  friend class shell::Bridge;
};

}  // namespace

void Bridge::Impl::restart() {
  std::function<void()> r;
  {
    std::lock_guard lock(mu);
    r = restart_fn;
  }
  if (r) r();
  else default_restart();
}

dispatch::Reply Bridge::Impl::update_check() {
  // No updater plugin checks here: no update (null).
  return dispatch::Reply(json(nullptr));
}


void Bridge::Impl::default_restart() {
  // Re-execute this program with its own arguments; the teardown has ended
  // every run and its process tree by now.
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(cmdline, arg, '\0')) args.push_back(arg);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || args.empty()) return;
  std::function<void()> td;
  {
    std::lock_guard lock(mu);
    td = std::exchange(teardown, nullptr);
  }
  if (td) td();
  if (owner) owner->stop();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // `environ` is never changed after start-up: it is the inherited environment.
  ::execve(exe.c_str(), argv.data(), environ);
  diag::error(diag::Component::shell, "restart failed");
}

void DesktopTarget::deliver(Bridge& b, std::optional<std::string> label, std::string_view name,
                            std::string_view payload) {
  b.impl().deliver(std::move(label), name, payload);
}

// ---- Bridge ----

Options application_options(std::shared_ptr<const context::AppContext> context) {
  Options o;
  o.home = paths::home_dir();
  o.app_home = paths::app_home_dir();
  o.handle_signals = true;
  o.context = std::move(context);
  return o;
}

Bridge::Bridge() : impl_(std::make_unique<Impl>()) {}

Bridge::~Bridge() { stop(); }

util::Result<std::shared_ptr<Bridge>> Bridge::start(Options options) {
  std::shared_ptr<Bridge> b(new Bridge());
  auto& i = *b->impl_;
  i.owner = b.get();
  i.self = b;
  i.ctx = options.context ? options.context
                          : std::make_shared<const context::AppContext>(context::build_context(nullptr));
  i.opts = std::move(options);
  i.token = random_token();
  if (auto st = i.listen(); !st) return util::fail(st.error());
  i.cookie_name = fmt::format("orvane_bridge_{}", i.port);
  i.target = std::make_shared<DesktopTarget>(b);
  if (i.opts.handle_signals) {
    i.signals.emplace(*i.io, SIGINT, SIGTERM);
    i.signals->async_wait([](const beast::error_code& ec, int) {
      if (!ec) detail::request_quit(0);
    });
  }
  i.guard.emplace(i.io->get_executor());
  i.accept_next();
  // Beast builds its table of header names on first use: the I/O thread
  // builds it while start-up goes on, rather than inside the first
  // connection's request read, on the way to the first answer.
  asio::post(*i.io, [] { (void)http::string_to_field("host"); });
  i.io_thread = std::thread([&i] { i.io->run(); });

  if (i.opts.announce_on_start) {
    if (auto st = b->announce(); !st) {
      b->stop();
      return util::fail(st.error());
    }
  }
  return b;
}

util::Status Bridge::announce() {
  auto& i = *impl_;
  if (i.opts.write_runtime_file) {
    i.runtime_file = i.opts.app_home / "shell-bridge.json";
    std::error_code ec;
    fs::remove(i.runtime_file, ec);  // a stale copy would keep its own permission bits
    nlohmann::ordered_json rt{{"url", main_url()}, {"port", i.port}, {"token", i.token}, {"pid", ::getpid()}};
    // It describes this process alone: after a crash of the system it would be
    // stale whether or not it reached the disk, so its writing is not waited for.
    auto st = settings::write_json_atomic(i.runtime_file, rt, {.owner_only = true, .durable = false});
    if (!st) {
      return util::fail("write " + i.runtime_file.string() + ": " + st.error());
    }
    ::chmod(i.runtime_file.c_str(), 0600);
  }
  if (i.opts.print_url) {
    std::cout << main_url() << std::endl;
  }
  return {};
}

void Bridge::restart() { impl_->restart(); }

void Bridge::stop() {
  auto& i = *impl_;
  if (i.stopped.exchange(true)) return;
  detail::flush_gathered_answers();
  asio::post(*i.io, [&i] {
    beast::error_code ec;
    i.acceptor.close(ec);
    if (i.signals) i.signals->cancel(ec);
    i.accept_pause.cancel();
    i.close_all_sessions();
  });
  i.guard.reset();
  if (i.io_thread.joinable()) {
    // Let pending writes flush briefly, then stop whatever is still waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!i.io->stopped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    i.io->stop();
    i.io_thread.join();
  }
  if (!i.runtime_file.empty() && announces_bridge(i.runtime_file, i.token)) {
    std::error_code ec;
    fs::remove(i.runtime_file, ec);
  }
}

std::uint16_t Bridge::port() const { return impl_->port; }
const std::string& Bridge::token() const { return impl_->token; }
std::string Bridge::app_origin() const { return impl_->app_origin(); }
std::string Bridge::main_url() const { return fmt::format("http://localhost:{}/?token={}", impl_->port, impl_->token); }

std::string Bridge::plugin_host_label(std::string_view plugin_id) {
  return util::hex_lower(plugin_id);
}

void Bridge::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->schemes[std::move(scheme)] = std::move(handler);
}

void Bridge::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->command_handler = std::move(handler);
}

void Bridge::set_memory_answers(MemoryAnswers answers) { impl_->memory_answers.store(answers); }

void Bridge::set_answered_in_place(AnsweredInPlace answers) { impl_->answered_in_place.store(answers); }

void Bridge::set_teardown(std::function<void()> teardown) {
  std::lock_guard lock(impl_->mu);
  impl_->teardown = std::move(teardown);
}

void Bridge::set_restart(std::function<void()> restart) {
  std::lock_guard lock(impl_->mu);
  impl_->restart_fn = std::move(restart);
}

std::shared_ptr<event_sink::EmitTarget> Bridge::desktop_target() { return impl_->target; }

int Bridge::run() {
  int status = detail::run_main_loop();
  std::function<void()> td;
  {
    std::lock_guard lock(impl_->mu);
    td = std::exchange(impl_->teardown, nullptr);
  }
  if (td) {
    try {
      td();
    } catch (const std::exception& e) {
      diag::error(diag::Component::shell, "teardown failed: {}", e.what());
    }
  }
  detail::end_main_loop();
  return status;
}

void Bridge::quit(int status) { detail::request_quit(status); }

}  // namespace shell
