// SPDX-License-Identifier: MIT
// A stand-in for the TLS library that lacks one function the client calls
// (SSL_set1_host): the tests load it in the library's place, under its
// SONAME, to see that the client names the function it misses. It has every
// other function of libssl that the client looks up, as empty stubs that are
// never called, and the real libcrypto beneath it, as libssl has.
extern "C" {
void TLS_client_method() {}
void SSL_CTX_new() {}
void SSL_CTX_ctrl() {}
void SSL_CTX_set_options() {}
void SSL_CTX_set_verify() {}
void SSL_CTX_load_verify_locations() {}
void SSL_CTX_set_default_verify_paths() {}
void SSL_new() {}
void SSL_free() {}
void SSL_set_fd() {}
void SSL_ctrl() {}
void SSL_get0_param() {}
void SSL_connect() {}
void SSL_get_error() {}
void SSL_read() {}
void SSL_write() {}
void SSL_pending() {}
void SSL_shutdown() {}
void SSL_get_verify_result() {}
void SSL_get_version() {}
void SSL_get_current_cipher() {}
void SSL_CIPHER_get_name() {}
void SSL_set_bio() {}
void SSL_get1_peer_certificate() {}
}
