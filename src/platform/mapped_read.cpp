#include "platform/mapped_read.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

namespace platform::mapped_read {

namespace {

thread_local int t_guards = 0;
struct sigaction g_before {};
std::uintptr_t g_page = 4096;

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_before.sa_flags & SA_SIGINFO) {
    if (g_before.sa_sigaction) return g_before.sa_sigaction(sig, info, context);
  } else if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    return g_before.sa_handler(sig);
  }
  // The default action, taken as the fault comes back when this returns.
  ::signal(sig, SIG_DFL);
}

void on_bus(int sig, siginfo_t* info, void* context) {
  if (t_guards > 0 && info->si_code == BUS_ADRERR) {
    // A page of zeros in place of the one past the file's end; the faulting
    // read is retried on it when this returns.
    auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(g_page - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(page), g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
    if (zeros != MAP_FAILED) return;
  }
  pass_on(sig, info, context);
}

void install() {
  g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction act {};
  act.sa_sigaction = on_bus;
  act.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  ::sigaction(SIGBUS, &act, &g_before);
}

}  // namespace

Guard::Guard() {
  static std::once_flag installed;
  std::call_once(installed, install);
  ++t_guards;
}

Guard::~Guard() { --t_guards; }

}  // namespace platform::mapped_read
