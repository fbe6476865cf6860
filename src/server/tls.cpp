/*
 * Wraps OpenSSL for the server side. TlsContext::load builds one server context from a PEM
 * certificate chain and key, and TlsSession::start binds a per-connection SSL object in accept
 * state to an existing descriptor. read and write both pass through outcome, which turns OpenSSL
 * return codes into IoResult states and records whether a blocked call is waiting to read or to
 * write. Each wrapper owns its OpenSSL object and frees it in its destructor.
 */
#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>

namespace qt::server {
namespace {

SSL_CTX* ctxOf(const TlsContext& c) { return static_cast<SSL_CTX*>(c.native()); }

// Takes the oldest queued error code and then empties the queue, so later calls start clean. The
// text is cut to fit the 256-byte buffer.
std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::load(const std::string& certPath,
                                                     const std::string& keyPath) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error(ErrorKind::kIo, "create TLS context: " + sslErrorText());
  // The context is owned before it is configured, so every early return below frees it through the
  // destructor.
  std::unique_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With partial writes, SSL_write may report fewer bytes than were asked for. The moving-buffer
  // mode lets a retry after kWouldBlock pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error(ErrorKind::kInvalidArgument,
                 "cannot load TLS certificate " + certPath + " with key " + keyPath);
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::unique_ptr<TlsSession>> TlsSession::start(const TlsContext& ctx, int fd) {
  SSL* ssl = SSL_new(ctxOf(ctx));
  if (ssl == nullptr) return Error(ErrorKind::kIo, "create TLS session: " + sslErrorText());
  // The session is owned at once, so the failing SSL_set_fd path below still frees it.
  std::unique_ptr<TlsSession> out(new TlsSession(ssl));
  if (SSL_set_fd(ssl, fd) != 1) return Error(ErrorKind::kIo, "TLS session: " + sslErrorText());
  SSL_set_accept_state(ssl);
  return out;
}

TlsSession::~TlsSession() { SSL_free(static_cast<SSL*>(ssl_)); }

bool TlsSession::established() const { return SSL_is_init_finished(static_cast<SSL*>(ssl_)) == 1; }

platform::IoResult TlsSession::outcome(int ret) {
  using State = platform::IoResult::State;
  wantsRead_ = wantsWrite_ = false;
  if (ret > 0) return {State::kDone, static_cast<size_t>(ret)};
  int err = SSL_get_error(static_cast<SSL*>(ssl_), ret);
  // SSL_get_error relies on an empty error queue before the next I/O call, so the queue is cleared
  // after each outcome.
  ERR_clear_error();
  if (err == SSL_ERROR_WANT_READ) {
    wantsRead_ = true;
    return {State::kWouldBlock, 0};
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    wantsWrite_ = true;
    return {State::kWouldBlock, 0};
  }
  if (err == SSL_ERROR_ZERO_RETURN) return {State::kClosed, 0};
  return {State::kFailed, 0};
}

platform::IoResult TlsSession::read(char* buf, size_t size) {
  // SSL_read takes an int count, so larger requests are clamped to INT_MAX and the caller sees the
  // shorter count in kDone.
  int n = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  return outcome(SSL_read(static_cast<SSL*>(ssl_), buf, n));
}

platform::IoResult TlsSession::write(const char* data, size_t size) {
  int n = static_cast<int>(size > INT_MAX ? INT_MAX : size);
  return outcome(SSL_write(static_cast<SSL*>(ssl_), data, n));
}

}  // namespace qt::server
