/*
 * Generates an Ed25519 key pair and writes the public key and signatures in minisign's text
 * format. The signature text goes through sign() twice, once for the data and once for the
 * signature with its trusted comment; the wrapped forms are Base64 over the whole text. Failures
 * in OpenSSL are thrown as std::runtime_error.
 */
#include "support/minisign_signer.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "core/encoding.hpp"

namespace zolmi::test {

// Owns the OpenSSL key and keeps its type out of the header. EVP_PKEY_free accepts null, so a
// failed generation cleans up as well.
struct MinisignSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

MinisignSigner::MinisignSigner(core::minisign::KeyId key_id) : key_id_(key_id), key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_->pkey) throw std::runtime_error("Ed25519 key generation failed");
    std::size_t length = public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &length) != 1) {
        throw std::runtime_error("Ed25519 public key export failed");
    }
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Key.
MinisignSigner::~MinisignSigner() = default;
MinisignSigner::MinisignSigner(MinisignSigner&&) noexcept = default;
MinisignSigner& MinisignSigner::operator=(MinisignSigner&&) noexcept = default;

core::Ed25519Signature MinisignSigner::sign(std::span<const std::uint8_t> message) const {
    core::Ed25519Signature signature{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = signature.size();
    // Ed25519 takes no separate digest, hence the null digest argument, and it signs the message
    // in a single call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::string MinisignSigner::public_key_text() const {
    // Algorithm, key id and raw key: 2 + 8 + 32 = 42 bytes, which makes 56 Base64 characters.
    std::vector<std::uint8_t> blob{'E', 'd'};
    blob.insert(blob.end(), key_id_.begin(), key_id_.end());
    blob.insert(blob.end(), public_key_.begin(), public_key_.end());
    return "untrusted comment: minisign public key " + core::minisign::key_id_text(key_id_) + "\n" +
           core::base64_encode(blob) + "\n";
}

std::string MinisignSigner::wrapped_public_key() const { return core::base64_encode(public_key_text()); }

std::string MinisignSigner::signature_text(std::span<const std::uint8_t> data, bool prehashed,
                                           const std::string& trusted_comment) const {
    core::Ed25519Signature signature = prehashed ? sign(core::blake2b512(data)) : sign(data);
    // The second letter tells a verifier what was signed: 'D' for the BLAKE2b-512 hash of the
    // data, 'd' for the data itself.
    std::vector<std::uint8_t> blob{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), key_id_.begin(), key_id_.end());
    blob.insert(blob.end(), signature.begin(), signature.end());
    // The second signature covers the raw signature followed by the trusted comment's text,
    // without its "trusted comment: " label, so changing either one breaks it.
    std::vector<std::uint8_t> global(signature.begin(), signature.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    core::Ed25519Signature global_signature = sign(global);
    return "untrusted comment: signature from minisign secret key\n" + core::base64_encode(blob) +
           "\ntrusted comment: " + trusted_comment + "\n" + core::base64_encode(global_signature) + "\n";
}

std::string MinisignSigner::wrapped_signature(std::span<const std::uint8_t> data) const {
    return core::base64_encode(signature_text(data));
}

}  // namespace zolmi::test
