/*
 * Hashes byte ranges and files, draws random bytes, and parses and checks minisign keys and
 * signatures, with OpenSSL doing the cryptography. The one-shot digests share a helper, while file
 * hashing feeds blocks to a Sha256 object and finishes it once. Minisign text passes through line
 * splitting, Base64 decoding and exact size checks into PublicKey and Signature values, on which
 * verify then runs up to two Ed25519 checks. Malformed input comes back as a failed Result or as
 * false; a failing digest call throws, and a failing random generator aborts the process.
 */
#include "core/crypto.hpp"
#include "core/encoding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/encoding.hpp"

namespace zolmi::core {
namespace {

// Takes the oldest entry off this thread's OpenSSL error queue, so an entry left behind by an
// earlier call would be reported as the cause; that is why ed25519_verify clears the queue. An
// empty queue gives "no detail".
[[noreturn]] void openssl_fault(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "no detail";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error(fmt::format("{}: {}", what, text));
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Lets ed25519_verify release the key even when openssl_fault throws because no context could be
// made.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// N must equal the output size of md, 32 for SHA-256 and 64 for BLAKE2b-512: OpenSSL writes into
// the array before the length is compared with N.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot_digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, N> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1 || length != N) {
        openssl_fault("digest");
    }
    return digest;
}

}  // namespace

// ---- SHA-256 ----

Sha256::Sha256() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) openssl_fault("SHA-256 context");
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        EVP_MD_CTX_free(context);
        openssl_fault("SHA-256 init");
    }
    context_ = context;
}

// After a move context_ is null, which EVP_MD_CTX_free accepts and ignores.
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

// Without the self check, assigning an object to itself would free its context and then store the
// dangling pointer again.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

// Needs a live context: not after a move, which leaves context_ null, and not after finish.
void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
        openssl_fault("SHA-256 update");
    }
}

void Sha256::update(std::string_view bytes) { update(as_bytes(bytes)); }

// Finalizes the context without starting it afresh, so a second message needs a new Sha256. The
// context stays allocated until the destructor or a move assignment frees it.
Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length) != 1 ||
        length != digest.size()) {
        openssl_fault("SHA-256 final");
    }
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return one_shot_digest<32>(EVP_sha256(), bytes); }
Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }
std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

// Reads until end of file instead of relying on a size taken beforehand. A short read does no
// harm, because just the bytes returned are hashed. With full reads, a 70000-byte file passes
// through as 65536 and then 4464 bytes.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error(errno, fmt::format("open {}", path.string())));
    Sha256 hasher;
    std::vector<std::uint8_t> block(1 << 16);
    for (;;) {
        ssize_t count = ::read(fd, block.data(), block.size());
        if (count < 0) {
            // A signal arrived before any byte was read, so nothing is lost and the same read is
            // tried again.
            if (errno == EINTR) continue;
            // close may overwrite errno, so the cause is saved first.
            int error = errno;
            ::close(fd);
            return fail(io_error(error, fmt::format("read {}", path.string())));
        }
        // Zero means end of file; an empty file gets here at once and yields the digest of no
        // bytes.
        if (count == 0) break;
        // Past count the buffer may still hold bytes of an earlier block, so the span stops there.
        hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(count)));
    }
    ::close(fd);
    return hasher.finish();
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    auto digest = sha256_file(path);
    if (!digest) return fail(std::move(digest.error()));
    return hex_encode(*digest);
}

// ---- BLAKE2b-512 ----

Blake2b512Digest blake2b512(std::span<const std::uint8_t> bytes) {
    return one_shot_digest<64>(EVP_blake2b512(), bytes);
}

// ---- Random bytes ----

void fill_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes its length as an int, so a larger span is filled in chunks of at most
        // INT_MAX bytes.
        int chunk = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
        if (RAND_bytes(out.data(), chunk) != 1) {
            std::fputs("fatal: the cryptographic random generator failed\n", stderr);
            std::abort();
        }
        out = out.subspan(static_cast<std::size_t>(chunk));
    }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    fill_random(bytes);
    return bytes;
}

// ---- Ed25519 ----

bool ed25519_verify(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) {
        // A key that OpenSSL refuses counts as a failed verification; its queue entries are
        // dropped so that a later openssl_fault does not report them.
        ERR_clear_error();
        return false;
    }
    MdCtx context(EVP_MD_CTX_new());
    if (!context) openssl_fault("Ed25519 context");
    // Ed25519 does its own hashing, so no digest type is given and the whole message goes in with
    // one call. Comparing with 1 matters because an error can be negative, which would count as
    // true.
    bool valid = EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                 EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                                  message.size()) == 1;
    ERR_clear_error();  // a refused signature leaves entries in the thread's error queue
    return valid;
}

// ---- minisign ----

namespace minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits on "\n", dropping one "\r" before each line end.
std::vector<std::string_view> split_lines(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b": a final line end adds no empty line, though an empty line in
    // the middle is kept. The views point into text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// base64_decode skips no white space, so blanks around a key or signature line have to go first.
std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Does no range check; callers compare the size first, so that offset + N stays within bytes.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

}  // namespace

// Walks the bytes from last to first: 01 02 03 04 05 06 07 08 becomes "0807060504030201".
std::string key_id_text(const KeyId& key_id) {
    std::string out;
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

Result<PublicKey> decode_public_key(std::string_view base64_line) {
    auto bytes = base64_decode(trim_spaces(base64_line));
    if (!bytes) return fail(std::move(bytes.error()).context("minisign public key is not valid Base64"));
    // 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42, which is where offsets 2 and 10
    // below come from.
    if (bytes->size() != 42) {
        return fail(fmt::format("minisign public key has {} bytes, expected 42", bytes->size()));
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("minisign public key uses an unsupported algorithm");
    PublicKey key;
    key.key_id = take<8>(*bytes, 2);
    key.key = take<32>(*bytes, 10);
    return key;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = split_lines(text);
    // Lines after the second are ignored, and the comment's text is not kept.
    if (lines.size() < 2) return fail("minisign public key: expected a comment line and a key line");
    if (!lines[0].starts_with(kUntrustedPrefix)) {
        return fail("minisign public key: the first line must start with \"untrusted comment: \"");
    }
    return decode_public_key(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 4) return fail("minisign signature: expected four lines");
    if (!lines[0].starts_with(kUntrustedPrefix)) {
        return fail("minisign signature: the first line must start with \"untrusted comment: \"");
    }
    auto signature_bytes = base64_decode(trim_spaces(lines[1]));
    if (!signature_bytes) {
        return fail(std::move(signature_bytes.error()).context("minisign signature is not valid Base64"));
    }
    // 2 + 8 + 64 = 74, with the same layout as the public key up to offset 10.
    if (signature_bytes->size() != 74) {
        return fail(fmt::format("minisign signature has {} bytes, expected 74", signature_bytes->size()));
    }
    Signature signature;
    std::uint8_t first = (*signature_bytes)[0];
    std::uint8_t second = (*signature_bytes)[1];
    if (first == 'E' && second == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else if (first == 'E' && second == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else {
        return fail("minisign signature uses an unsupported algorithm");
    }
    signature.key_id = take<8>(*signature_bytes, 2);
    signature.signature = take<64>(*signature_bytes, 10);

    if (!lines[2].starts_with(kTrustedPrefix)) {
        return fail("minisign signature: the third line must start with \"trusted comment: \"");
    }
    // Kept exactly, with no trimming, because verify feeds these bytes to the global signature
    // check; one dropped space would make it fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

    auto global_bytes = base64_decode(trim_spaces(lines[3]));
    if (!global_bytes) {
        return fail(std::move(global_bytes.error()).context("minisign global signature is not valid Base64"));
    }
    if (global_bytes->size() != 64) {
        return fail(fmt::format("minisign global signature has {} bytes, expected 64", global_bytes->size()));
    }
    signature.global_signature = take<64>(*global_bytes, 0);
    return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
    // Compared first, so a signature made with another key is reported with both ids and not as a
    // bare verification failure.
    if (signature.key_id != key.key_id) {
        return fail(fmt::format("the signature's key id {} is not the public key's id {}",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    bool valid = false;
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        // The 64 raw digest bytes are themselves the signed message here, not their hexadecimal
        // text.
        Blake2b512Digest digest = blake2b512(data);
        valid = ed25519_verify(key.key, digest, signature.signature);
    } else {
        valid = ed25519_verify(key.key, data, signature.signature);
    }
    if (!valid) return fail("signature verification failed");

    // An empty trusted comment leaves just the 64 signature bytes as the message; a 10-byte
    // comment makes it 74 bytes.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, global_message, signature.global_signature)) {
        return fail("trusted comment verification failed");
    }
    return {};
}

}  // namespace minisign

}  // namespace zolmi::core
