/*
 * Wraps libsodium for SHA-256, Ed25519 keys and signatures, and base64; hex encoding and decoding
 * are written here. The functions that call into the library first make sure it is initialized.
 * The private key holds the seed followed by the public key, and ed25519PublicKey reads the public
 * key back from it directly.
 */
#include "platform/crypto.h"

#include <sodium.h>

#include <cstdlib>

#include "platform/random.h"

namespace qt::platform {

namespace {

// sodium_init is idempotent and thread-safe; it fails only when no entropy source exists.
void ensureSodium() {
  // If the library cannot initialize, the process ends rather than letting later calls run on an
  // uninitialized library.
  if (sodium_init() < 0) std::abort();
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  ensureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytesOf(data), data.size());
  return hexEncode({reinterpret_cast<const char*>(digest), sizeof digest});
}

Ed25519Seed ed25519RandomSeed() {
  Ed25519Seed seed;
  randomBytes(seed.data(), seed.size());
  return seed;
}

Ed25519PrivateKey ed25519FromSeed(const Ed25519Seed& seed) {
  ensureSodium();
  Ed25519PublicKey pub;
  Ed25519PrivateKey key;
  // The public half is also written to pub, but only the 64-byte key is returned, and its last 32
  // bytes already hold the public key.
  crypto_sign_seed_keypair(pub.data(), key.data(), seed.data());
  return key;
}

Ed25519PublicKey ed25519PublicKey(const Ed25519PrivateKey& key) {
  Ed25519PublicKey pub;
  std::copy(key.begin() + 32, key.end(), pub.begin());
  return pub;
}

Ed25519Signature ed25519Sign(const Ed25519PrivateKey& key, std::string_view message) {
  ensureSodium();
  Ed25519Signature sig;
  // Detached form: only the 64-byte signature is written, and the signature-length output is not
  // requested.
  crypto_sign_detached(sig.data(), nullptr, bytesOf(message), message.size(), key.data());
  return sig;
}

bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature) {
  ensureSodium();
  return crypto_sign_verify_detached(signature.data(), bytesOf(message), message.size(),
                                     key.data()) == 0;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error(ErrorKind::kParse, "hex: odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error(ErrorKind::kParse, "hex: invalid character");
    // Each output byte comes from two input characters, high nibble first: "4f" gives 0x4f.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  ensureSodium();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytesOf(bytes), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  ensureSodium();
  // The buffer is sized for the largest output this input length allows: three bytes for every
  // four characters, plus room for a final partial group.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                             text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Rejects outright invalid input and also input the decoder stopped short of, such as characters
  // after the padding. No characters are skipped, since the ignore set is null.
  if (rc != 0 || end != text.data() + text.size()) {
    return Error(ErrorKind::kParse, "base64: invalid input");
  }
  out.resize(len);
  return out;
}

}  // namespace qt::platform
