// The per-workspace Ed25519 signing key and the event signatures that chain a buffer's lines.
// The canonical payload form, the signing message and the signature are wire formats: the
// ingest service recomputes them byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "pipeline/event.h"
#include "platform/crypto.h"
#include "util/result.h"

namespace qt::pipeline {

using PrivateKey = platform::Ed25519PrivateKey;

// Longest buffer line accepted when looking up the previous signature.
inline constexpr size_t kMaxChainLine = 16 * 1024 * 1024;

// "session.key" in the state directory: the raw 32-byte seed.
std::string sessionKeyPath();
// Writes a fresh random seed to the key file (0600, directory 0700), replacing any file there.
Status generateSessionKeypair();
// Writes the given seed the same way; for callers that need a known key.
Status saveSessionSeed(const platform::Ed25519Seed& seed);
// How many times this process has written the key file: a cache of the key that saw the same
// count has not been replaced from this process.
uint64_t sessionKeyWrites();
// No key file: nullopt. A 32-byte file: the key derived from it. Any other length:
// "session.key has invalid length N".
Result<std::optional<PrivateKey>> loadSessionKeypair();
// The public key of the session key in standard base64, or "" when none can be loaded.
std::string devicePubKeyB64();
std::string publicKeyB64(const PrivateKey& key);

// The canonical JSON text of a value: no white space, object members sorted by key bytes,
// integral doubles as integers, records hashed through their JSON form.
Result<std::string> canonicalJSON(const json::Value& value);
// The "QLT-EVT-V1" message signed for an event with the given previous signature.
Result<std::string> buildSigningMessage(std::string_view prevSig, const Event& event);
// The event's signature as 128 lowercase hex characters. The event is not changed.
Result<std::string> signEvent(std::string_view prevSig, const PrivateKey& key, const Event& event);
// Checks event.Sig over the message built with event.PrevSig against a base64 public key.
// Fails with a reason when the key or signature is malformed or the signature does not verify.
Status verifyEventSignature(std::string_view pubKeyB64, const Event& event);
// The "sig" of the last non-blank line of the buffer ("" when the file is missing, has no
// such line, or that line is unsigned). Reads from the end: the cost does not grow with the
// buffer's size.
Result<std::string> readLastChainSig(const std::string& bufferPath);

}  // namespace qt::pipeline
