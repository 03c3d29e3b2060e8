// The web access server's life: start and stop under one lock, the slot, the
// access token and its rotation, and the link with its address.
#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstdio>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/context/config.hpp"
#include "core/event_sink.hpp"
#include "core/runtime.hpp"
#include "core/state.hpp"
#include "platform/accept_loop.hpp"
#include "platform/env.hpp"
#include "settings/store.hpp"
#include "util/conn_backlog.hpp"
#include "util/json_member.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "web/web_impl.hpp"
#include "util/diag.hpp"

namespace web {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The event tap: one more target of the application emitter while the server
// runs. Remote sessions subscribe to it; with none, events are discarded.
// Each frame is built once, its payload spliced as emitted, and shared by
// every session's writer.
class EventTap : public event_sink::EmitTarget {
 public:
  explicit EventTap(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}
  void emit(std::string_view name, std::string_view payload) override {
    std::string frame;
    auto quoted = nlohmann::json(std::string(name)).dump();
    frame.reserve(payload.size() + quoted.size() + 32);
    frame += R"({"type":"event","name":)";
    frame += quoted;
    frame += R"(,"payload":)";
    frame += payload;
    frame += '}';
    hub_->publish(std::move(frame));
  }
  event_sink::Uptake uptake() override { return hub_->levels().uptake(util::ConnBacklog::kResumeBytes); }

 private:
  std::shared_ptr<EventHub> hub_;
};

std::optional<fs::path> default_user_home() {
  if (auto home = platform::env::get("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto account = platform::env::account_home_dir()) return fs::path(*account);
  return std::nullopt;
}

WebAccess& access_of(app::AppState& state) {
  if (!state.web) throw std::logic_error("web access state is not set up");
  return *state.web;
}

std::string access_link(const std::string& ip, std::uint16_t port, const std::string& token) {
  return fmt::format("http://{}:{}/?token={}", ip, port, token);
}

// The stored token when it is usable; otherwise `fresh`, saved while the
// settings could be read. Under the settings write lock, so a rotation or a
// pairing running meanwhile is never overwritten.
std::string start_token(const WebAccess& access, event_sink::EmitTarget* emitter) {
  std::string fresh = new_access_token();
  std::string chosen;
  auto committed = settings::commit_settings(
      access.opts.settings_path,
      [&](settings::AppSettings& s) {
        if (s.web_access_token && !util::trim_unicode_space(*s.web_access_token).empty()) {
          chosen = *s.web_access_token;
          return false;
        }
        s.web_access_token = fresh;
        chosen = fresh;
        return true;
      },
      emitter);
  (void)committed;  // a failed read or save: the new token serves this server only
  return chosen.empty() ? fresh : chosen;
}

void stop_handle(ServerHandle handle, event_sink::EventEmitter* emitter) {
  handle.server->routes.shutdown->store(true);
  handle.server->close();
  handle.server->routes.events->close();
  if (emitter) emitter->remove_target(handle.server->tap_id);
}

}  // namespace

void Server::close() {
  if (closed.exchange(true)) return;
  auto self = shared_from_this();
  auto shut = [self] {
    beast::error_code ignored;
    self->pause.cancel();
    self->acceptor.close(ignored);
  };
  if (io.get_executor().running_in_this_thread()) return shut();
  // A start right after a stop binds the same port: it must not find the old
  // listener still open. A loop that no longer runs never closes it, so the
  // wait is bounded.
  auto done = std::make_shared<std::promise<void>>();
  auto closed_now = done->get_future();
  asio::post(io, [shut, done] {
    shut();
    done->set_value();
  });
  if (closed_now.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    diag::warn(diag::Component::web, "the listener did not close within 2 s");
}

WebAccess::WebAccess(WebAccessOptions options) : opts(std::move(options)) {
  if (!opts.user_home) opts.user_home = default_user_home;
  if (!opts.clock) opts.clock = util::now_ms;
  if (!opts.plugin_assets) opts.plugin_assets = plugin_assets_unavailable;
}

WebAccess::~WebAccess() {
  std::unique_lock lock(io_mu_);
  if (!io_) return;
  guard_.reset();
  io_->stop();
  wait_for_loop(lock);
}

void WebAccess::stop_network() {
  std::unique_lock lock(io_mu_);
  network_stopped_ = true;
  if (!io_) return;
  guard_.reset();
  io_->stop();
  wait_for_loop(lock);
}

void WebAccess::wait_for_loop(std::unique_lock<std::mutex>& lock) {
  auto ended = std::move(loop_ended_);
  auto io = io_;
  lock.unlock();
  // On the network thread itself the loop ends once this handler returns.
  if (ended.valid() && !io->get_executor().running_in_this_thread()) ended.wait();
}

asio::io_context& WebAccess::io() {
  std::lock_guard lock(io_mu_);
  if (!io_ && network_stopped_) io_ = std::make_shared<asio::io_context>(1);
  if (!io_) {
    io_ = std::make_shared<asio::io_context>(1);
    guard_.emplace(asio::make_work_guard(*io_));
    auto ended = std::make_shared<std::promise<void>>();
    loop_ended_ = ended->get_future();
    bool started = runtime::spawn_thread("web-net", [io = io_, ended] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          diag::error(diag::Component::web, "network thread: {}", e.what());
        }
      }
      // The relay's TLS dials gave this thread random generators and an error
      // queue of its own; they go here, where the loop ends, rather than in
      // the library's exit hook for the thread, which left them behind now and
      // then.
      OPENSSL_thread_stop();
      ended->set_value();
    });
    // Past the exit nothing runs the context: posts to it are dropped.
    if (!started) ended->set_value();
  }
  return *io_;
}

std::shared_ptr<asio::io_context> WebAccess::io_owner() {
  io();
  std::lock_guard lock(io_mu_);
  return io_;
}

std::shared_ptr<WebAccess> make_web_access(WebAccessOptions options) {
  return std::make_shared<WebAccess>(std::move(options));
}

std::string random_hex_uuid() {
  auto id = util::new_uuid();
  std::erase(id, '-');
  return id;
}

std::string new_access_token() { return random_hex_uuid() + random_hex_uuid(); }

std::unique_lock<std::mutex> start_stop_lock(app::AppState& state) {
  return std::unique_lock(access_of(state).start_stop);
}

util::Result<StartOutcome> start_server(app::AppState& state) {
  auto& access = access_of(state);
  if (access.closed) return util::fail("the application is exiting");
  {
    std::lock_guard lock(access.slot_mu);
    if (access.slot) return StartOutcome{access.slot->info, false};
  }
  auto loaded = settings::load_app_settings(access.opts.settings_path);
  auto record = loaded ? std::move(*loaded) : settings::default_app_settings();
  std::string token;
  if (loaded) {
    token = start_token(access, state.emitter.get());
  } else {
    token = new_access_token();
  }

  auto server = std::make_shared<Server>(access.io());
  auto hub = std::make_shared<EventHub>();
  auto tap = std::make_shared<EventTap>(hub);
  server->tap_id = state.emitter ? state.emitter->add_target(tap) : 0;
  server->routes = RouteState{state.db,
                              state.emitter,
                              access.shared_from_this(),
                              std::make_shared<SharedToken>(token),
                              std::make_shared<std::atomic<bool>>(false),
                              hub,
                              &state,
                              access.opts.context ? access.opts.context->config.version : std::string()};
  const std::uint16_t wanted = record.web_access_port.value_or(0);
  auto undo = [&] {
    if (state.emitter) state.emitter->remove_target(server->tap_id);
    beast::error_code ignored;
    server->acceptor.close(ignored);
  };
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), wanted);
  server->acceptor.open(ep.protocol(), ec);
  if (!ec) server->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) server->acceptor.bind(ep, ec);
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    undo();
    if (wanted != 0)
      return util::fail(
          fmt::format("端口 {} 绑定失败（可能已被占用或权限不足）: {}", wanted, ec.message()));
    return util::fail("bind: " + ec.message());
  }
  auto local = server->acceptor.local_endpoint(ec);
  if (ec) {
    undo();
    return util::fail("local_addr: " + ec.message());
  }
  const std::uint16_t port = local.port();

  auto hooks = std::make_shared<platform::AcceptHooks>();
  std::weak_ptr<Server> weak = server;
  std::weak_ptr<WebAccess> weak_access = access.shared_from_this();
  std::weak_ptr<event_sink::EventEmitter> weak_emitter = state.emitter;
  hooks->stopped = [weak] {
    auto s = weak.lock();
    return !s || s->closed.load();
  };
  hooks->on_socket = [weak](tcp::socket socket) {
    if (auto s = weak.lock()) serve_connection(std::move(socket), s->routes);
  };
  hooks->on_fatal = [weak, weak_access, weak_emitter](const beast::error_code& error) {
    diag::error(diag::Component::web, "server stopped: {}", error.message().c_str());
    // A listener that can take no more connections is not shown as running.
    runtime::spawn_blocking([weak, weak_access, weak_emitter] {
      auto a = weak_access.lock();
      auto s = weak.lock();
      if (!a || !s) return;
      std::lock_guard start_stop(a->start_stop);
      std::optional<ServerHandle> taken;
      {
        std::lock_guard lock(a->slot_mu);
        if (a->slot && a->slot->server == s) taken = std::exchange(a->slot, std::nullopt);
      }
      auto emitter = weak_emitter.lock();
      if (taken) stop_handle(std::move(*taken), emitter.get());
    });
  };
  // The server holds its hooks through the pending accept only.
  asio::post(access.io(), [server, hooks] {
    if (!server->closed) platform::accept_loop(server->acceptor, server->pause, kAcceptPause, hooks);
  });

  WebAccessInfo info;
  info.available_ips = available_ips(access.opts.addresses);
  auto lan = preferred_lan_ip(access.opts.addresses);
  if (!lan && !info.available_ips.empty()) lan = info.available_ips.front().ip;
  info.lan_ip = lan.value_or("127.0.0.1");
  info.port = port;
  info.token = token;
  info.url = access_link(info.lan_ip, port, token);

  WebAccessInfo running;
  {
    std::lock_guard lock(access.slot_mu);
    if (!access.slot) {
      access.slot = ServerHandle{server, info};
      return StartOutcome{std::move(info), true};
    }
    running = access.slot->info;
  }
  stop_handle(ServerHandle{server, info}, state.emitter.get());
  return StartOutcome{std::move(running), false};
}

util::Result<WebAccessInfo> web_access_start(app::AppState& state) {
  auto lock = start_stop_lock(state);
  auto r = TRY(start_server(state));
  return std::move(r.info);
}

void web_access_stop(app::AppState& state) {
  auto& access = access_of(state);
  std::lock_guard start_stop(access.start_stop);
  std::optional<ServerHandle> taken;
  {
    std::lock_guard lock(access.slot_mu);
    taken = std::exchange(access.slot, std::nullopt);
  }
  if (taken) stop_handle(std::move(*taken), state.emitter.get());
}

void shutdown_web_access(app::AppState& state) {
  auto& access = access_of(state);
  std::shared_ptr<Server> server;
  {
    std::lock_guard start_stop(access.start_stop);
    access.closed = true;
    std::optional<ServerHandle> taken;
    {
      std::lock_guard lock(access.slot_mu);
      taken = std::exchange(access.slot, std::nullopt);
    }
    if (taken) {
      server = taken->server;
      stop_handle(std::move(*taken), state.emitter.get());
    }
  }
  // Sessions and the relay's connections end with the thread, unanswered.
  access.stop_network();
  // The close posted by the stop may never have run: with no thread left on
  // the context, the listener is closed here, so the port refuses at once.
  if (server) {
    beast::error_code ignored;
    server->acceptor.close(ignored);
  }
}

void stop_server_if_token(app::AppState& state, std::string_view token) {
  auto& access = access_of(state);
  std::optional<ServerHandle> taken;
  {
    std::lock_guard lock(access.slot_mu);
    if (access.slot && access.slot->info.token == token) taken = std::exchange(access.slot, std::nullopt);
  }
  if (taken) stop_handle(std::move(*taken), state.emitter.get());
}

asio::io_context& network_context(app::AppState& state) { return access_of(state).io(); }
std::shared_ptr<asio::io_context> network_context_owner(app::AppState& state) { return access_of(state).io_owner(); }

std::optional<WebAccessInfo> web_access_status(app::AppState& state) {
  auto& access = access_of(state);
  std::lock_guard lock(access.slot_mu);
  if (!access.slot) return std::nullopt;
  auto info = access.slot->info;
  info.available_ips = available_ips(access.opts.addresses);
  return info;
}

std::vector<LanIpEntry> web_access_available_ips(app::AppState& state) {
  return available_ips(access_of(state).opts.addresses);
}

util::Result<std::string> rotate_access_token(app::AppState& state) {
  auto& access = access_of(state);
  // Held so that a start cannot read the old token after this has saved the
  // new one, nor two rotations leave the server and the file apart.
  std::lock_guard start_stop(access.start_stop);
  auto token = new_access_token();
  TRY(settings::commit_settings(
      access.opts.settings_path,
      [&](settings::AppSettings& s) {
        s.web_access_token = token;
        return true;
      },
      state.emitter.get()));
  // A leaked link stops working at once, not at the next start.
  std::lock_guard lock(access.slot_mu);
  if (access.slot) {
    access.slot->server->routes.token->set(token);
    access.slot->info.token = token;
    access.slot->info.url = access_link(access.slot->info.lan_ip, access.slot->info.port, token);
  }
  return token;
}

dispatch::json to_json(const LanIpEntry& entry) {
  dispatch::json j;
  j["ip"] = entry.ip;
  j["label"] = entry.label;
  j["interfaceName"] = util::json_or_null<dispatch::json>(entry.interface_name);
  return j;
}

dispatch::json to_json(const std::vector<LanIpEntry>& entries) {
  auto list = dispatch::json::array();
  for (auto& e : entries) list.push_back(to_json(e));
  return list;
}

dispatch::json to_json(const WebAccessInfo& info) {
  dispatch::json j;
  j["url"] = info.url;
  j["port"] = info.port;
  j["token"] = info.token;
  j["lanIp"] = info.lan_ip;
  j["availableIps"] = to_json(info.available_ips);
  return j;
}

}  // namespace web
