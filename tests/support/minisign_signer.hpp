#pragma once

// A minisign signer for tests: a fresh Ed25519 key pair from OpenSSL and the
// public key and signature texts written from the format, so update packages
// can be signed (and mis-signed) inside a test.
//
//     zolmi::test::MinisignSigner signer;
//     std::string pubkey = signer.wrapped_public_key();       // the updater's configured key
//     std::string signature = signer.signature_text(package);  // four lines

#include <memory>
#include <span>
#include <string>

#include "core/crypto.hpp"

namespace zolmi::test {

class MinisignSigner {
public:
    explicit MinisignSigner(core::minisign::KeyId key_id = {0x2f, 0x2b, 0x5e, 0x3c, 0x7a, 0x6f, 0x6e, 0x6a});
    ~MinisignSigner();
    MinisignSigner(MinisignSigner&&) noexcept;
    MinisignSigner& operator=(MinisignSigner&&) noexcept;

    // A raw Ed25519 signature of `message`.
    core::Ed25519Signature sign(std::span<const std::uint8_t> message) const;
    // The two-line public key text.
    std::string public_key_text() const;
    // The public key text in Base64 (152 characters), as an updater is configured.
    std::string wrapped_public_key() const;
    // The four-line signature text ("ED", prehashed, unless `prehashed` is false).
    std::string signature_text(std::span<const std::uint8_t> data, bool prehashed = true,
                               const std::string& trusted_comment = "timestamp:1735689600\tfile:package") const;
    // The signature text in Base64, as update manifests usually carry it.
    std::string wrapped_signature(std::span<const std::uint8_t> data) const;

    const core::minisign::KeyId& key_id() const { return key_id_; }

private:
    struct Key;
    core::minisign::KeyId key_id_;
    std::unique_ptr<Key> key_;
    core::Ed25519PublicKey public_key_{};
};

}  // namespace zolmi::test
