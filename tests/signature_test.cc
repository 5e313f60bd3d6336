// The signature check of platform/signature.h against keys and signatures
// made here with the crypto library itself: base64 as keys and signatures
// are written, and a file's signature checked from what the name holds
// (never through a link, never anything but a regular file).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/signature.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// DecodeBase64 accepts a text only as a whole: padding may be left off, but a blank, line end,
// foreign character, surplus padding or lone leftover character gives std::nullopt rather than a
// partial result.
TEST(SignatureTest, Base64IsReadOnlyWhole) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zm9v", std::string("foo")},
      {"Zm8=", std::string("fo")},
      {"Zm8", std::string("fo")},  // padding left off
      {"Zg==", std::string("f")},
      {"AP8=", std::string("\0\xff", 2)},
      {"Zm9v\n", std::nullopt},  // line ends and blanks are the caller's to trim
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zm9v-_", std::nullopt},  // the URL alphabet is not this one
      {"Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.bytes);
  }
  // Round trips cover every length from 0 to 69 bytes, so each remainder modulo 3, and with it
  // each padding form, occurs many times; n * 37 spreads the byte values over the whole range.
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
    bytes += static_cast<char>(n * 37);
  }
  // One fixed encoding shows that the encoder writes the '=' padding even though the decoder also
  // takes the text without it.
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
}

TEST(SignatureTest, FileIsCheckedFromWhatItsNameHolds) {
  // sodium_init must succeed before any other libsodium call; it returns a negative value only on
  // failure.
  ASSERT_GE(sodium_init(), 0);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Keys and signature stay raw binary in std::string, sized by the library's constants, because
  // the functions under test take them in that form.
  std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
  std::string secret_key(crypto_sign_SECRETKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                      reinterpret_cast<unsigned char*>(secret_key.data()));
  const std::string content(200'000, 'p');  // more than one read
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytes(content),
                       content.size(), bytes(secret_key));
  EXPECT_TRUE(IsValidPublicKey(public_key));
  EXPECT_FALSE(IsValidPublicKey(public_key.substr(1)));
  EXPECT_FALSE(IsValidPublicKey(std::string(32, '\0')));

  TempDir tmp;
  const std::string signed_file = tmp / "signed";
  WriteFile(signed_file, content);
  // The changed file has the same length and differs only at byte 1000, so only the signature can
  // tell it apart.
  WriteFile(tmp / "changed", content.substr(0, 1000) + "q" + content.substr(1001));
  // The link points at the correctly signed file, so its ELOOP result shows that the name itself
  // is refused instead of its target being checked.
  fs::create_symlink(signed_file, tmp / "link");
  fs::create_directories(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  {
    WriteFile(tmp / "huge", "");
    fs::resize_file(tmp / "huge", kMaxSignedFileBytes + 1);  // sparse
  }
  std::string other_key = public_key;
  // Flipping one bit gives a key of the right length that does not belong to the secret key.
  other_key[5] ^= 1;
  struct Case {
    const char* name;
    std::string signature, key;
    int error;
    bool valid;
  } cases[] = {
      {"signed", signature, public_key, 0, true},
      {"changed", signature, public_key, 0, false},
      {"signed", signature.substr(1), public_key, 0, false},
      {"signed", signature, other_key, 0, false},
      {"signed", signature, "", 0, false},
      {"link", signature, public_key, ELOOP, false},
      {"dir", signature, public_key, EINVAL, false},
      {"fifo", signature, public_key, EINVAL, false},
      {"huge", signature, public_key, EFBIG, false},
      {"missing", signature, public_key, ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag starts opposite to the expected value, so a call that never sets it fails the test;
    // the return is 0 whenever the file was read, even if the signature does not match.
    bool valid = !c.valid;
    EXPECT_EQ(VerifyFileSignature(tmp / c.name, c.signature, c.key, &valid), c.error);
    EXPECT_EQ(valid, c.valid);
  }
  EXPECT_TRUE(VerifySignature(content, signature, public_key));
  EXPECT_FALSE(VerifySignature(content + "x", signature, public_key));
}

}  // namespace
}  // namespace doz
