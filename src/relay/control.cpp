// The relay slot, the commands' bodies and the client's reports.
#include <cstdio>

#include "core/runtime.hpp"
#include "core/state.hpp"
#include "core/event_sink.hpp"
#include "relay/relay.hpp"
#include "settings/store.hpp"
#include "util/base64.hpp"
#include "util/json_member.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "web/web.hpp"
#include "util/diag.hpp"

namespace relay {

dispatch::json to_json(const RelayInfo& info) {
  dispatch::json out = dispatch::json::object();
  out["url"] = info.url;
  out["agentUrl"] = info.agent_url;
  out["connected"] = info.connected;
  // An absent error still appears as a null member, so a reader finds the same four names in each
  // answer.
  out["error"] = util::json_or_null<dispatch::json>(info.error);
  return out;
}

// The sender and its receivers share one block, so a receiver can still be asked after the sender
// has ended.
StopSignal::StopSignal() : shared_(std::make_shared<Shared>()) {}

namespace {
// The callers swap the list out under the mutex and come here after unlocking: a callback may use
// its receiver again, which takes the same mutex.
void fire_all(std::vector<std::function<void()>> watchers) {
  for (auto& fire : watchers) fire();
}
}  // namespace

// The end of the sender wakes waiters through sender_alive alone: neither the value nor the
// version changes.
StopSignal::~StopSignal() {
  if (!shared_) return;  // moved from
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(shared_->mu);
    shared_->sender_alive = false;
    watchers.swap(shared_->watchers);
  }
  shared_->cv.notify_all();
  fire_all(std::move(watchers));
}

// The version grows even when the value stays the same, so setting true twice counts as two
// changes. The watchers are swapped out, so a callback fires for one change and must be registered
// again for the next.
void StopSignal::set(bool value) {
  std::vector<std::function<void()>> watchers;
  {
    std::lock_guard lock(shared_->mu);
    shared_->value = value;
    ++shared_->version;
    watchers.swap(shared_->watchers);
  }
  shared_->cv.notify_all();
  fire_all(std::move(watchers));
}

StopSignal::Receiver StopSignal::subscribe() const { return Receiver(shared_); }

// True once no hold is open, at once if none was taken; false when the limit passes first.
bool StopSignal::wait_released(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [this] { return shared_->held == 0; });
}

// The hold has to be taken before the sender calls wait_released, which otherwise finds a count of
// zero and does not wait.
void StopSignal::Receiver::hold() {
  std::lock_guard lock(shared_->mu);
  ++shared_->held;
}

void StopSignal::Receiver::release() {
  {
    std::lock_guard lock(shared_->mu);
    // A surplus release leaves the count at zero, the value wait_released looks for.
    if (shared_->held > 0) --shared_->held;
  }
  shared_->cv.notify_all();
}

// A receiver starts at the present version: one made at version 3 is woken by the set that makes
// it 4, not by earlier ones. What was set before is read with value().
StopSignal::Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mu);
  seen_ = shared_->version;
}

bool StopSignal::Receiver::value() const {
  std::lock_guard lock(shared_->mu);
  return shared_->value;
}

bool StopSignal::Receiver::sender_gone() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->sender_alive;
}

// False means the time ran out. True covers both a change and the end of the sender, and
// sender_gone() tells them apart.
bool StopSignal::Receiver::wait_changed(std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(shared_->mu);
  // Once the sender is gone this stays true, so a loop around wait_changed has to leave on
  // sender_gone() or it spins.
  auto ready = [this] { return shared_->version != seen_ || !shared_->sender_alive; };
  if (timeout) {
    if (!shared_->cv.wait_for(lock, *timeout, ready)) return false;
  } else {
    shared_->cv.wait(lock, ready);
  }
  // Changes between two waits merge into one: with 3 seen and the version at 5, a single call
  // returns true and 5 is seen.
  seen_ = shared_->version;
  return true;
}

// The check and the registration share one lock, so no set can slip in between. A change already
// made fires at once on the calling thread; a later one fires on the thread that sets or destroys
// the signal.
void StopSignal::Receiver::on_change(std::function<void()> fire) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->version == seen_ && shared_->sender_alive) {
      shared_->watchers.push_back(std::move(fire));
      return;
    }
    seen_ = shared_->version;
  }
  fire();
}

RelayState::RelayState(RelayOptions options) : opts(std::move(options)) {}

std::shared_ptr<RelayState> make_relay_state(RelayOptions options) {
  return std::make_shared<RelayState>(std::move(options));
}

namespace {

void log_warning(const std::optional<std::string>& warning) {
  if (warning) diag::warn(diag::Component::relay, "settings committed with warning: {}", warning->c_str());
}

// Under the caller's settings write lock: load, change, save.
settings::SaveOutcome change_settings(RelayState& relay, const std::function<void(settings::AppSettings&)>& change) {
  // The file is read afresh under the lock, so the save keeps what others changed in the meantime.
  // A failed load returns before anything is written.
  auto loaded = settings::load_app_settings(relay.opts.settings_path);
  if (!loaded) return std::unexpected(loaded.error());
  change(*loaded);
  return settings::save_app_settings(*loaded, relay.opts.settings_path);
}

settings::SaveOutcome save_relay_target(RelayState& relay, const std::string& url, const std::string& key) {
  return change_settings(relay, [&](settings::AppSettings& s) {
    s.web_relay_url = url;
    s.web_relay_key = key;
  });
}

settings::SaveOutcome save_unattended_flag(RelayState& relay, bool enabled) {
  return change_settings(relay, [&](settings::AppSettings& s) { s.web_relay_unattended = enabled; });
}

RelayInfo info_of(const RelayHandle& handle) {
  return RelayInfo{handle.url, handle.agent_url, handle.connected, handle.error};
}

// Raising the old signal and letting the handle go happen outside the caller's
// view; the handle's end also tells the client its sender is gone.
void retire(std::optional<RelayHandle>& slot) {
  if (!slot) return;
  slot->stop.set(true);
  slot.reset();
}

}  // namespace

// Spaces and trailing slashes go first, then the web scheme becomes its socket counterpart; an
// address without a scheme gets wss.
util::Result<std::string> agent_url(std::string_view address, std::string_view key) {
  auto rest = util::trim_end_chars(util::trim_unicode_space_view(address), "/");
  if (rest.empty()) return util::fail("relay address is empty");
  std::string base;
  if (rest.starts_with("https://")) base = "wss://" + std::string(rest.substr(8));
  else if (rest.starts_with("http://")) base = "ws://" + std::string(rest.substr(7));
  else if (rest.starts_with("ws://") || rest.starts_with("wss://")) base = std::string(rest);
  else base = "wss://" + std::string(rest);
  // The key is escaped so that an "&" or "#" in it cannot end the parameter.
  return base + "/agent?key=" + util::url::query_escape(key);
}

std::string public_url(std::string_view address) {
  return std::string(util::trim_end_chars(util::trim_unicode_space_view(address), "/")) + "/";
}

std::string generate_relay_key() { return settings::generate_key(32); }

std::string encode_b64(std::string_view bytes) { return util::base64_encode(bytes); }

std::string decode_b64(std::string_view text) { return util::base64_decode(text).value_or(std::string()); }

// An absent flag counts as off, and a blank address or key gives no arguments, so there is nothing
// to start with.
std::optional<RelayArgs> unattended_relay_args(const settings::AppSettings& s) {
  if (!s.web_relay_unattended.value_or(false)) return std::nullopt;
  if (!s.web_relay_url || !s.web_relay_key) return std::nullopt;
  auto url = util::trim_unicode_space_view(*s.web_relay_url);
  auto key = util::trim_unicode_space_view(*s.web_relay_key);
  if (url.empty() || key.empty()) return std::nullopt;
  return RelayArgs{std::string(url), std::string(key)};
}

util::Result<RelayInfo> web_relay_start(app::AppState& state, std::string_view url_in,
                                        std::string_view key_in) {
  auto& relay = *state.relay;
  std::string url(util::trim_unicode_space_view(url_in));
  std::string key(util::trim_unicode_space_view(key_in));
  // The address is checked before the server starts or the settings change, so a blank one leaves
  // no trace.
  auto dial = agent_url(url, key);
  if (!dial) return util::fail(dial.error());

  web::StartOutcome server;
  {
    // This lock ends with the block, before the settings lock is taken: the two are not nested.
    auto lock = web::start_stop_lock(state);
    auto started = web::start_server(state);
    if (!started) return util::fail(started.error());
    server = std::move(*started);
  }

  RelayHandle handle;
  handle.url = public_url(url);
  handle.agent_url = *dial;
  // The number marks this start. Reports from the client of an earlier start carry another one and
  // leave the new slot alone.
  handle.generation = NEXT_GENERATION.fetch_add(1);
  // Subscribed before the handle enters the slot: from then on another thread may stop it, and the
  // receiver must count that as a change.
  auto receiver = handle.stop.subscribe();
  auto generation = handle.generation;

  RelayInfo info;
  std::optional<std::string> warning;
  {
    auto settings_lock = settings::settings_write_lock();
    auto saved = save_relay_target(relay, url, key);
    if (!saved) {
      settings_lock.unlock();
      // Only a server that this call started is stopped again; one that was already running stays.
      if (server.started) web::stop_server_if_token(state, server.info.token);
      return util::fail(saved.error());
    }
    warning = *saved;
    std::optional<RelayHandle> old;
    bool closed = false;
    {
      // Reading closed and filling the slot under one lock leaves shutdown_relay two cases: it
      // finds this handle in the slot, or closed was set first and the handle never gets in.
      std::lock_guard slot_lock(relay.slot_mu);
      closed = relay.closed;
      if (!closed) {
        old.swap(relay.slot);
        info = info_of(handle);
        relay.slot.emplace(std::move(handle));
      }
    }
    if (closed) return util::fail("the application is exiting");
    // Runs with slot_mu free, since raising the signal fires callbacks, which may report through
    // set_connected and need that mutex.
    retire(old);
  }
  log_warning(warning);
  auto client = relay.opts.client ? relay.opts.client : ClientTask(run_client);
  client(state, *dial, std::move(receiver), generation, server.info.port);
  return info;
}

// The unattended flag is cleared first, and a failed save returns with the connection still
// running. The saved address and key stay. An empty slot is no error.
util::Status web_relay_stop(app::AppState& state) {
  auto& relay = *state.relay;
  std::optional<std::string> warning;
  {
    auto settings_lock = settings::settings_write_lock();
    auto saved = save_unattended_flag(relay, false);
    if (!saved) return std::unexpected(saved.error());
    warning = *saved;
  }
  std::optional<RelayHandle> old;
  {
    std::lock_guard slot_lock(relay.slot_mu);
    old.swap(relay.slot);
  }
  retire(old);
  log_warning(warning);
  emit_relay_changed(state);
  return {};
}

// Leaves the settings alone, so an unattended relay is still marked as such at the next launch.
// The closed flag makes a start still under way give up.
void shutdown_relay(app::AppState& state) {
  auto& relay = *state.relay;
  std::optional<RelayHandle> old;
  {
    std::lock_guard slot_lock(relay.slot_mu);
    relay.closed = true;
    old.swap(relay.slot);
  }
  if (!old) return;
  // The client closes its connection on the network thread, which the web
  // access ends next: that waits for the close, for a bounded time.
  old->stop.set(true);
  (void)old->stop.wait_released(kExitCloseWait);
  retire(old);
}

std::optional<RelayInfo> web_relay_status(app::AppState& state) {
  auto& relay = *state.relay;
  std::lock_guard slot_lock(relay.slot_mu);
  if (!relay.slot) return std::nullopt;
  return info_of(*relay.slot);
}

// Changes the saved flag only; a running connection goes on as it is.
util::Status set_unattended(app::AppState& state, bool enabled) {
  auto& relay = *state.relay;
  std::optional<std::string> warning;
  {
    auto settings_lock = settings::settings_write_lock();
    auto saved = save_unattended_flag(relay, enabled);
    if (!saved) return std::unexpected(saved.error());
    warning = *saved;
  }
  log_warning(warning);
  if (state.emitter) settings::emit_settings_changed(*state.emitter);
  return {};
}

// A report from generation 4 after a start has put 5 in the slot changes nothing there. The event
// is sent after unlocking, so a listener can call web_relay_status.
void set_connected(app::AppState& state, std::uint64_t generation, bool connected) {
  {
    std::lock_guard slot_lock(state.relay->slot_mu);
    auto& slot = state.relay->slot;
    if (slot && slot->generation == generation) slot->connected = connected;
  }
  emit_relay_changed(state);
}

// An empty text clears the error.
void set_error(app::AppState& state, std::uint64_t generation, std::string_view text) {
  {
    std::lock_guard slot_lock(state.relay->slot_mu);
    auto& slot = state.relay->slot;
    if (slot && slot->generation == generation)
      slot->error = text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  emit_relay_changed(state);
}

// The event carries no state; a listener reads it with web_relay_status.
void emit_relay_changed(app::AppState& state) {
  if (state.emitter) state.emitter->emit("web://relay", "null");
}

}  // namespace relay
