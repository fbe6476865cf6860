// The cryptographic primitives the tool needs, over libsodium: SHA-256, Ed25519 from a seed,
// and the two text encodings keys and signatures travel in (lowercase hex, standard base64).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qt::platform {

using Ed25519Seed = std::array<unsigned char, 32>;
// Seed followed by the public key, as RFC 8032 implementations store it.
using Ed25519PrivateKey = std::array<unsigned char, 64>;
using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view data);

// A fresh seed from the secure random source.
Ed25519Seed ed25519RandomSeed();
Ed25519PrivateKey ed25519FromSeed(const Ed25519Seed& seed);
Ed25519PublicKey ed25519PublicKey(const Ed25519PrivateKey& key);
// Pure Ed25519 (no pre-hashing, no context).
Ed25519Signature ed25519Sign(const Ed25519PrivateKey& key, std::string_view message);
bool ed25519Verify(const Ed25519PublicKey& key, std::string_view message,
                   const Ed25519Signature& signature);

std::string hexEncode(std::string_view bytes);
// Accepts lower- and upper-case digits; fails on odd length or any other character.
Result<std::string> hexDecode(std::string_view text);
// Standard alphabet (+ and /) with padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

template <size_t N>
std::string_view asBytes(const std::array<unsigned char, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace qt::platform
