#pragma once

#include <string>

// Password hashing and bearer tokens. The store keeps only hashes: an Argon2id string for passwords
// and a BLAKE2b digest for tokens (which carry 256 random bits, so a fast hash is enough).
namespace credentials {

// Throws UserError when libsodium cannot start.
void init();

// Argon2id, interactive limits. Throws UserError when memory runs out.
std::string hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

// 32 random bytes, URL-safe base64 without padding (43 characters).
std::string new_token();
// Hex BLAKE2b-256 of the token: what the store keeps.
std::string token_digest(const std::string& token);

} // namespace credentials
