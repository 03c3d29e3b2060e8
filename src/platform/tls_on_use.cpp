// libssl and libcrypto loaded with their first call rather than at exec.
// Relocating libcrypto's data alone took some 150 copy-on-write page faults at
// every start, and nothing before the first answer hashes, encrypts or speaks
// TLS.
//
// The program does not link either library. Instead it defines, for each
// function it calls, a symbol of the same name: a few instructions that jump
// to the library's function, whose address is looked up with the first call
// (platform::SharedLibrary) and kept. No header changes, so Boost's `::SSL_*`
// calls and OpenSSL's own inline helpers come here as well. A function the
// list below lacks is left undefined, and the link names it.
//
// The symbols are hidden: the libraries loaded later (libcurl, libssh2 behind
// libgit2, libssl itself) bind to the real functions, never to these.
#include <cstring>

#include "platform/shared_library.hpp"
#include "platform/tls_on_use.hpp"

namespace platform::tls {

// The library's file name, as the build found it (a generated file). libssl
// brings libcrypto with it, and a lookup through its handle finds both.
extern const char kSslSoname[];

#if defined(__x86_64__)
util::Result<void> load_now() {
  TRY(platform::SharedLibrary::load(kSslSoname));
  return {};
}
#else
// Linked at exec on other machines.
util::Result<void> load_now() { return {}; }
#endif

}  // namespace platform::tls

#if defined(__x86_64__)

// Called by the shared entry below with the function's slot: eight bytes for
// the address, then the function's name. Answers the address, kept in the slot.
extern "C" __attribute__((visibility("hidden"), used)) void* orvane_tls_bind(void** slot) {
  // Loaded already (load_now) unless that failed; then tried once more here.
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* address = platform::SharedLibrary::required_function(platform::tls::kSslSoname, name, "[tls]");
  // Threads racing on a first call store the same address.
  __atomic_store_n(slot, address, __ATOMIC_RELEASE);
  return address;
}

// Each function: load its slot; when set, jump there with the caller's
// registers and stack untouched. The first time, the shared entry keeps every
// register that can carry an argument (%al included, for variadic calls)
// around the lookup, then jumps the same way.
asm(R"(
  .text
  .p2align 4
  .type orvane_tls_first_call, @function
orvane_tls_first_call:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  call orvane_tls_bind
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  jmp *%r11
  .size orvane_tls_first_call, .-orvane_tls_first_call

  .macro orvane_tls_function name
  .data
  .p2align 3
orvane_tls_slot_\name:
  .quad 0
  .asciz "\name"
  .text
  .p2align 4
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  movq orvane_tls_slot_\name(%rip), %r11
  testq %r11, %r11
  jz 1f
  jmp *%r11
1:
  leaq orvane_tls_slot_\name(%rip), %r11
  jmp orvane_tls_first_call
  .size \name, .-\name
  .endm

  orvane_tls_function BIO_ctrl
  orvane_tls_function BIO_ctrl_pending
  orvane_tls_function BIO_free
  orvane_tls_function BIO_new_bio_pair
  orvane_tls_function BIO_new_mem_buf
  orvane_tls_function BIO_read
  orvane_tls_function BIO_write
  orvane_tls_function CRYPTO_free
  orvane_tls_function ERR_clear_error
  orvane_tls_function ERR_get_error
  orvane_tls_function ERR_lib_error_string
  orvane_tls_function ERR_reason_error_string
  orvane_tls_function OPENSSL_thread_stop
  orvane_tls_function PEM_read_bio_X509
  orvane_tls_function SHA256_Final
  orvane_tls_function SHA256_Init
  orvane_tls_function SHA256_Update
  orvane_tls_function SSL_CTX_ctrl
  orvane_tls_function SSL_CTX_free
  orvane_tls_function SSL_CTX_get_cert_store
  orvane_tls_function SSL_CTX_get_default_passwd_cb_userdata
  orvane_tls_function SSL_CTX_get_ex_data
  orvane_tls_function SSL_CTX_get_verify_callback
  orvane_tls_function SSL_CTX_new
  orvane_tls_function SSL_CTX_set_default_passwd_cb_userdata
  orvane_tls_function SSL_CTX_set_default_verify_paths
  orvane_tls_function SSL_CTX_set_ex_data
  orvane_tls_function SSL_CTX_set_options
  orvane_tls_function SSL_CTX_set_verify
  orvane_tls_function SSL_accept
  orvane_tls_function SSL_connect
  orvane_tls_function SSL_ctrl
  orvane_tls_function SSL_free
  orvane_tls_function SSL_get_error
  orvane_tls_function SSL_get_ex_data
  orvane_tls_function SSL_get_ex_data_X509_STORE_CTX_idx
  orvane_tls_function SSL_get_shutdown
  orvane_tls_function SSL_get_verify_mode
  orvane_tls_function SSL_get_verify_result
  orvane_tls_function SSL_new
  orvane_tls_function SSL_read
  orvane_tls_function SSL_set_bio
  orvane_tls_function SSL_set_ex_data
  orvane_tls_function SSL_set_verify
  orvane_tls_function SSL_shutdown
  orvane_tls_function SSL_write
  orvane_tls_function TLS_client_method
  orvane_tls_function TLS_method
  orvane_tls_function TLS_server_method
  orvane_tls_function X509_STORE_CTX_get_current_cert
  orvane_tls_function X509_STORE_CTX_get_error_depth
  orvane_tls_function X509_STORE_CTX_get_ex_data
  orvane_tls_function X509_STORE_add_cert
  orvane_tls_function X509_check_host
  orvane_tls_function X509_check_ip_asc
  orvane_tls_function X509_free
  orvane_tls_function X509_verify_cert_error_string

  .purgem orvane_tls_function
  .text
)");

#endif
