#include "velmor/updater/signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "velmor/test/temp_dir.h"

namespace velmor::updater {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteBytes;

std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

Signature ToSignature(std::string_view bytes) {
    Signature signature{};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

// An Ed25519 public key as SubjectPublicKeyInfo PEM: the fixed DER prefix, then the 32 key bytes.
std::string PublicPemOf(std::string_view raw_key) {
    return "-----BEGIN PUBLIC KEY-----\n" +
           EncodeBase64(FromHex("302a300506032b6570032100") + std::string(raw_key)) +
           "\n-----END PUBLIC KEY-----\n";
}

TEST(Base64, StandardAlphabetWithPadding) {
    EXPECT_EQ(EncodeBase64(""), "");
    EXPECT_EQ(EncodeBase64("f"), "Zg==");
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
    EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(EncodeBase64(FromHex("fbff")), "+/8=");
}

TEST(SignatureText, OnlyTheCanonicalBase64OfSixtyFourBytes) {
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 37 + 250));
    const std::string text = EncodeBase64(bytes);
    ASSERT_EQ(text.size(), 88u);
    const auto decoded = DecodeSignature(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);

    EXPECT_FALSE(DecodeSignature(""));
    EXPECT_FALSE(DecodeSignature(text.substr(0, 86)));             // padding left off
    EXPECT_FALSE(DecodeSignature(text + "===="));                  // too long
    EXPECT_FALSE(DecodeSignature(EncodeBase64(bytes + "x")));      // 65 bytes
    EXPECT_FALSE(DecodeSignature(EncodeBase64(bytes.substr(1))));  // 63 bytes
    EXPECT_FALSE(DecodeSignature(" " + text.substr(1)));
    EXPECT_FALSE(DecodeSignature(text.substr(0, 44) + "\n" + text.substr(45)));
    std::string url_safe = text;
    for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (url_safe != text) {
        EXPECT_FALSE(DecodeSignature(url_safe));
    }
    EXPECT_FALSE(DecodeSignature(std::string(84, 'A') + "A==="));  // padding too early
    EXPECT_FALSE(DecodeSignature(std::string(85, 'A') + "B=="));   // unused bits set
    EXPECT_TRUE(DecodeSignature(std::string(85, 'A') + "Q=="));    // the last byte's two bits
}

// RFC 8032, section 7.1, test 2: a one-byte message. Proves that the signature is plain Ed25519,
// checkable by any other implementation.
TEST(Ed25519, TheStandardTestVectorVerifies) {
    const std::string key =
        PublicPemOf(FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    const Signature signature =
        ToSignature(FromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
    ASSERT_TRUE(IsEd25519PublicKey(key));
    EXPECT_TRUE(VerifySignature(FromHex("72"), signature, key));
    EXPECT_FALSE(VerifySignature(FromHex("73"), signature, key));
    EXPECT_FALSE(VerifySignature("", signature, key));
    Signature flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(VerifySignature(FromHex("72"), flipped, key));
}

TEST(Ed25519, KeyPairsSignAndOnlyTheirOwnSignaturesVerify) {
    const auto keys = GenerateKeyPair();
    ASSERT_TRUE(keys);
    EXPECT_NE(keys->private_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(keys->public_pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    EXPECT_EQ(keys->public_pem.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(PublicKeyOf(keys->private_pem), keys->public_pem);
    const auto other = GenerateKeyPair();
    ASSERT_TRUE(other);
    EXPECT_NE(other->public_pem, keys->public_pem);

    const std::string data = "package bytes " + std::string("\0\1\2", 3) + " and more";
    const auto text = SignToBase64(data, keys->private_pem);
    ASSERT_TRUE(text);
    const auto signature = DecodeSignature(*text);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VerifySignature(data, *signature, keys->public_pem));
    EXPECT_FALSE(VerifySignature(data, *signature, other->public_pem));
    std::string changed = data;
    changed.back() ^= 0x20;
    EXPECT_FALSE(VerifySignature(changed, *signature, keys->public_pem));

    // Neither key serves the other's purpose, and keys of other kinds are refused.
    EXPECT_FALSE(IsEd25519PublicKey(keys->private_pem));
    EXPECT_FALSE(SignToBase64(data, keys->public_pem));
    EXPECT_FALSE(PublicKeyOf("not a key"));
    EXPECT_FALSE(IsEd25519PublicKey(""));
    EXPECT_FALSE(VerifySignature(data, *signature, ""));
}

TEST(Ed25519, KeysOfOtherKindsAreRefused) {
    TempDir dir;
    const std::string command = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" +
                                (dir / "rsa.pem").string() + "' 2>/dev/null && openssl pkey -in '" +
                                (dir / "rsa.pem").string() + "' -pubout -out '" +
                                (dir / "rsa-public.pem").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make an RSA key";
    EXPECT_FALSE(IsEd25519PublicKey(test::ReadBytes(dir / "rsa-public.pem")));
    EXPECT_FALSE(SignToBase64("data", test::ReadBytes(dir / "rsa.pem")));
}

TEST(PackageFileSignature, EveryMissingOrWrongPieceFails) {
    TempDir dir;
    const auto keys = *GenerateKeyPair();
    const std::string package(70000, 'z');
    WriteBytes(dir / "package.jar", package);
    WriteBytes(dir / "update-key.pem", keys.public_pem);
    const std::string signature = *SignToBase64(package, keys.private_pem);
    EXPECT_TRUE(VerifyPackageFile(dir / "package.jar", signature, dir / "update-key.pem"));
    EXPECT_TRUE(IsEd25519PublicKeyFile(dir / "update-key.pem"));

    EXPECT_FALSE(VerifyPackageFile(dir / "missing.jar", signature, dir / "update-key.pem"));
    EXPECT_FALSE(VerifyPackageFile(dir / "package.jar", signature, dir / "missing.pem"));
    EXPECT_FALSE(VerifyPackageFile(dir / "package.jar", "", dir / "update-key.pem"));
    EXPECT_FALSE(VerifyPackageFile(dir / "package.jar", signature.substr(1), dir / "update-key.pem"));
    EXPECT_FALSE(VerifyPackageFile(dir.path(), signature, dir / "update-key.pem"));  // a folder
    EXPECT_FALSE(VerifyPackageFile(dir / "package.jar", signature, dir.path()));
    EXPECT_FALSE(IsEd25519PublicKeyFile(dir / "missing.pem"));
    // A key file padded past the limit is not read.
    WriteBytes(dir / "padded.pem", keys.public_pem + std::string(kMaxKeyFileBytes, '\n'));
    EXPECT_FALSE(IsEd25519PublicKeyFile(dir / "padded.pem"));
    EXPECT_FALSE(VerifyPackageFile(dir / "package.jar", signature, dir / "padded.pem"));
    // One byte more at the end of the package.
    WriteBytes(dir / "longer.jar", package + "\n");
    EXPECT_FALSE(VerifyPackageFile(dir / "longer.jar", signature, dir / "update-key.pem"));
}

}  // namespace
}  // namespace velmor::updater
