/*
 * Checks hashing, random bytes, Ed25519 and minisign verification against published vectors and
 * against signatures made by a test signer. The minisign cases go through one helper that parses
 * the key, parses the signature and then verifies, so the error text tells which stage refused.
 * Most refusal cases start from valid input and alter one thing, which ties the failure to that
 * change. Both signature forms, over the data itself and over its hash, have to behave alike.
 */
#include "core/crypto.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include "support/minisign_signer.hpp"

#include "core/encoding.hpp"
#include "support/temp_dir.hpp"

namespace zolmi::core {
namespace {

// Bad hex is reported as a failure but the test goes on with an empty vector, since EXPECT does
// not leave the function.
std::vector<std::uint8_t> from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// Copies at most N bytes, so a text that is too long cannot write past the array; one that is too
// short leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
    auto bytes = from_hex(text);
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string_view input, digest;
    };
    for (auto [input, digest] : {
             Case{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
         }) {
        EXPECT_EQ(sha256_hex(input), digest) << input;
        EXPECT_EQ(hex_encode(sha256(input)), digest);
    }
}

TEST(Sha256, IncrementalAndFileHashesMatchTheOneShot) {
    // A million "a" (the FIPS 180-2 long vector), spread over many read blocks.
    const std::string million(1'000'000, 'a');
    const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

    Sha256 hasher;
    // Ten pieces of 99,991 bytes make 999,910, and substr cuts the last piece to the remaining 90.
    // 99,991 is not a multiple of SHA-256's 64-byte block, so the hasher must carry a partial
    // block from one update to the next.
    for (std::size_t offset = 0; offset < million.size(); offset += 99'991) {
        hasher.update(std::string_view(million).substr(offset, 99'991));
    }
    EXPECT_EQ(hex_encode(hasher.finish()), expected);

    test::TempDir dir;
    auto path = dir / "big.bin";
    // The stream is a temporary and closes at the end of this statement, so all bytes are in the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << million;
    auto file_hash = sha256_file_hex(path);
    ASSERT_TRUE(file_hash.has_value()) << file_hash.error().chain();
    EXPECT_EQ(*file_hash, expected);

    auto empty_path = dir / "empty.bin";
    // Opening the stream is what creates the file; nothing is written, so its hash must equal that
    // of the empty string.
    std::ofstream(empty_path, std::ios::binary).flush();
    EXPECT_EQ(CHECKED_VALUE(sha256_file_hex(empty_path)), sha256_hex(""));
}

TEST(Sha256, MissingFileIsAnIoError) {
    test::TempDir dir;
    auto result = sha256_file(dir / "absent.bin");
    ASSERT_FALSE(result.has_value());
    // The error has the path added as context, and find still reaches the I/O error beneath it.
    // That lets callers test the kind without reading the message.
    const IoError* io = result.error().find<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind, IoErrorKind::NotFound);
    EXPECT_EQ(result.error().chain(),
              "open " + (dir / "absent.bin").string() + ": No such file or directory (os error 2)");
}

TEST(Blake2b512, KnownVectors) {
    EXPECT_EQ(hex_encode(blake2b512({})),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    std::string abc = "abc";
    EXPECT_EQ(hex_encode(blake2b512(std::vector<std::uint8_t>(abc.begin(), abc.end()))),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(RandomBytes, FillsTheRequestedCountWithDifferentValues) {
    auto first = random_bytes(32);
    auto second = random_bytes(32);
    EXPECT_EQ(first.size(), 32u);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so equal results mean the
    // source is broken.
    EXPECT_NE(first, second);
    EXPECT_TRUE(random_bytes(0).empty());
}

TEST(Ed25519, VerifiesTheRfc8032VectorAndRefusesAlterations) {
    // RFC 8032, section 7.1, test 2 (one-byte message 0x72).
    auto key = array_from_hex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    auto signature = array_from_hex<64>(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    std::vector<std::uint8_t> message{0x72};
    EXPECT_TRUE(ed25519_verify(key, message, signature));

    // Message, signature and key are each altered by a single bit while the other two stay right;
    // 0x72 to 0x73 is the lowest bit. Each change alone must be enough to refuse.
    EXPECT_FALSE(ed25519_verify(key, std::vector<std::uint8_t>{0x73}, signature));
    auto bad_signature = signature;
    bad_signature[10] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(key, message, bad_signature));
    auto other_key = key;
    other_key[0] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(other_key, message, signature));
}

using test::MinisignSigner;  // writes minisign texts from the format itself

class Minisign : public ::testing::Test {
protected:
    static constexpr minisign::KeyId kKeyId{0x2f, 0x2b, 0x5e, 0x3c, 0x7a, 0x6f, 0x6e, 0x6a};
    MinisignSigner signer{kKeyId};
    std::vector<std::uint8_t> package = std::vector<std::uint8_t>(100'000, 0x5a);
    std::string comment = "timestamp:1735689600\tfile:zolmi-1.2.0.update";

    // Stops at the first stage that fails and passes its error on, so a broken key is reported
    // even if the signature is broken too. The data is looked at only after both texts have
    // parsed.
    Status check(const std::string& public_key_text, const std::string& signature_text,
                 std::span<const std::uint8_t> data) {
        auto key = minisign::parse_public_key(public_key_text);
        if (!key) return fail(std::move(key.error()));
        auto signature = minisign::parse_signature(signature_text);
        if (!signature) return fail(std::move(signature.error()));
        return minisign::verify(*key, *signature, data);
    }
};

TEST_F(Minisign, KeyIdIsPrintedAsALittleEndianNumber) {
    // The number is printed with its highest byte first, so the stored bytes appear in reverse:
    // the last one, 0x6a, gives the leading "6A".
    EXPECT_EQ(minisign::key_id_text(kKeyId), "6A6E6F7A3C5E2B2F");
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
    for (bool prehashed : {true, false}) {
        auto result = check(signer.public_key_text(), signer.signature_text(package, prehashed, comment), package);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // result that holds a value.
        EXPECT_TRUE(result.has_value()) << prehashed << ": " << result.error().chain();
    }
    auto signature = minisign::parse_signature(signer.signature_text(package, true, comment));
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->algorithm, minisign::SignatureAlgorithm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, comment);
    EXPECT_EQ(signature->key_id, kKeyId);
}

TEST_F(Minisign, AcceptsTheBase64WrappedKeyAndCrLfLines) {
    // The updater's configured key is the whole key text in Base64: 152 characters.
    std::string wrapped = base64_encode(signer.public_key_text());
    // Base64 turns 3 bytes into 4 characters, so 152 characters stand for 112 to 114 bytes: the
    // comment line and the key line together.
    EXPECT_EQ(wrapped.size(), 152u);
    auto unwrapped = base64_decode(wrapped);
    ASSERT_TRUE(unwrapped.has_value());
    std::string key_text(unwrapped->begin(), unwrapped->end());

    std::string signature_text = signer.signature_text(package, true, comment);
    std::string crlf;
    for (char c : signature_text) {
        // Puts a carriage return before each newline, as an editor or a transfer in text mode may
        // do. If the parser kept it, the trusted comment would end in an extra character and its
        // signature would fail.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    auto result = check(key_text, crlf, package);
    EXPECT_TRUE(result.has_value()) << result.error().chain();
}

TEST_F(Minisign, RefusesTamperedDataAndTamperedTrustedComment) {
    for (bool prehashed : {true, false}) {
        std::string signature_text = signer.signature_text(package, prehashed, comment);
        auto tampered = package;
        // One flipped bit in the middle of 100,000 bytes; the length stays the same, so only the
        // content can give it away.
        tampered[54'321] ^= 0x01;
        auto result = check(signer.public_key_text(), signature_text, tampered);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "signature verification failed");

        // Drops the last byte without changing the others: 99,999 bytes must not pass for the
        // signed 100,000.
        auto truncated = std::span<const std::uint8_t>(package).first(package.size() - 1);
        EXPECT_FALSE(check(signer.public_key_text(), signature_text, truncated).has_value());

        std::string edited = signature_text;
        // The new version has the same length, and the package and its own signature are left
        // alone. What fails is the second signature, which covers the trusted comment, hence the
        // different message below.
        edited.replace(edited.find("1.2.0"), 5, "9.9.9");
        result = check(signer.public_key_text(), edited, package);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), "trusted comment verification failed");
    }
}

TEST_F(Minisign, RefusesAWrongKeyIdAndAnotherKeysSignature) {
    MinisignSigner other_id({1, 2, 3, 4, 5, 6, 7, 8});
    // The ids are compared before any signature is checked, so the message names both. The bytes 1
    // to 8 print in reverse as 0807060504030201.
    auto result = check(signer.public_key_text(), other_id.signature_text(package, true, comment), package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "the signature's key id 0807060504030201 is not the public key's id 6A6E6F7A3C5E2B2F");

    // Same key id, different secret key: the signature itself fails.
    MinisignSigner impostor(kKeyId);
    result = check(signer.public_key_text(), impostor.signature_text(package, true, comment), package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "signature verification failed");
}

TEST_F(Minisign, RefusesMalformedTexts) {
    std::string key_text = signer.public_key_text();
    std::string signature_text = signer.signature_text(package, true, comment);
    // Takes the text after the first newline; the next statement removes the closing newline,
    // leaving bare Base64 that can be decoded and altered.
    std::string key_line = key_text.substr(key_text.find('\n') + 1);
    key_line.pop_back();

    struct Case {
        std::string name;
        std::string key, signature;
        std::string error;
    };
    // Replaces one line, counted from 0, and keeps its newline, so the number of lines stays the
    // same. Index 1 skips one newline and lands on the Base64 line. The text comes in by value, so
    // the caller's copy is unchanged.
    auto replace_line = [](std::string text, int index, const std::string& line) {
        std::size_t start = 0;
        for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
        std::size_t end = text.find('\n', start);
        return text.replace(start, end - start, line);
    };
    // The decoded key has 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
    auto key_blob = CHECKED_VALUE(base64_decode(key_line));
    auto other_algorithm = key_blob;
    // In the minisign format "ED" marks a prehashed signature, while a public key says "Ed" in
    // both cases. A key that says "ED" must therefore be refused, although a signature may say it.
    other_algorithm[1] = 'D';
    auto signature_line = signature_text.substr(signature_text.find('\n') + 1);
    signature_line = signature_line.substr(0, signature_line.find('\n'));
    auto signature_blob = CHECKED_VALUE(base64_decode(signature_line));
    auto bad_signature_algorithm = signature_blob;
    bad_signature_algorithm[0] = 'X';

    // Each row leaves the other text valid, so the expected message can come only from the damaged
    // part. The lengths are one short of the rule: 41 bytes for 42, and 63 for 64.
    std::vector<Case> cases = {
        {"key line only", key_line, signature_text,
         "minisign public key: expected a comment line and a key line"},
        {"key without comment prefix", "comment\n" + key_line + "\n", signature_text,
         "minisign public key: the first line must start with \"untrusted comment: \""},
        {"key not Base64", replace_line(key_text, 1, key_line + "!"), signature_text,
         "minisign public key is not valid Base64"},
        {"key too short", replace_line(key_text, 1, base64_encode(std::span(key_blob).first(41))), signature_text,
         "minisign public key has 41 bytes, expected 42"},
        {"key algorithm", replace_line(key_text, 1, base64_encode(other_algorithm)), signature_text,
         "minisign public key uses an unsupported algorithm"},
        {"signature lines missing", key_text, signature_text.substr(0, signature_text.find("trusted comment:") - 1),
         "minisign signature: expected four lines"},
        {"signature algorithm", key_text, replace_line(signature_text, 1, base64_encode(bad_signature_algorithm)),
         "minisign signature uses an unsupported algorithm"},
        {"trusted prefix", key_text, replace_line(signature_text, 2, "comment: " + comment),
         "minisign signature: the third line must start with \"trusted comment: \""},
        {"global signature length", key_text, replace_line(signature_text, 3, base64_encode(std::string(63, 'x'))),
         "minisign global signature has 63 bytes, expected 64"},
    };
    for (const auto& test : cases) {
        auto result = check(test.key, test.signature, package);
        // Must be an ASSERT, because the next statement reads error(), which exists only on a
        // failed result.
        ASSERT_FALSE(result.has_value()) << test.name;
        EXPECT_EQ(result.error().to_string(), test.error) << test.name;
    }
}

}  // namespace
}  // namespace zolmi::core
