#pragma once

// Hashes, random bytes and signature checks on OpenSSL 3, and the minisign
// verifier that update packages are checked with.
//
// Failures of OpenSSL itself that cannot happen with a working library (an
// allocation failing, the default provider missing a digest) throw
// std::runtime_error; everything that depends on the input is a Result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zolmi::core {

// ---- SHA-256 ----

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything passed so far; the object is spent afterwards.
    Sha256Digest finish();

private:
    void* context_ = nullptr;  // EVP_MD_CTX
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Hashes a file in blocks, so files of any size take little memory. Errors
// carry the I/O cause ("open <path>: ...", "read <path>: ...").
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// ---- BLAKE2b-512 ----

using Blake2b512Digest = std::array<std::uint8_t, 64>;
Blake2b512Digest blake2b512(std::span<const std::uint8_t> bytes);

// ---- Random bytes ----

// Fills `out` from the cryptographically secure generator. Without a working
// generator nothing secret can be made safely, so a failure ends the process.
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// ---- Ed25519 ----

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// True when `signature` is a valid Ed25519 signature of `message` by `key`.
bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);

// ---- minisign ----
//
// Public key text (two lines):
//   untrusted comment: minisign public key <KEY ID>
//   base64( "Ed" | key id (8 bytes) | Ed25519 public key (32 bytes) )
// Signature text (four lines):
//   untrusted comment: <anything>
//   base64( "Ed" or "ED" | key id (8 bytes) | signature (64 bytes) )
//   trusted comment: <text>
//   base64( global signature (64 bytes) )
// "Ed" signs the data itself, "ED" signs its BLAKE2b-512 digest. The global
// signature signs the 64 signature bytes followed by the trusted comment text,
// so the trusted comment cannot be altered either. Lines may end in "\r\n".
namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

enum class SignatureAlgorithm {
    Legacy,     // "Ed": the signature covers the data
    Prehashed,  // "ED": the signature covers BLAKE2b-512 of the data
};

struct PublicKey {
    KeyId key_id{};
    Ed25519PublicKey key{};
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId key_id{};
    Ed25519Signature signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    Ed25519Signature global_signature{};
};

// The key id as minisign prints it: the 8 bytes read as a little-endian
// number, 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& key_id);

// The two-line public key text.
Result<PublicKey> parse_public_key(std::string_view text);
// The key line alone (its Base64 text).
Result<PublicKey> decode_public_key(std::string_view base64_line);
// The four-line signature text.
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over
// the trusted comment. Any failure is an error that says which check failed.
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

}  // namespace minisign

}  // namespace zolmi::core
