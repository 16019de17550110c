/*
 * Runs texts through the masking in place and compares the result, with values registered
 * directly, with values kept by a HeldSecrets, and through the logger's own redaction. MaskIn is
 * handed no registration, so what it masks is state shared by the whole process. A test therefore
 * has to let go of its registrations before it ends, as the local handles and holders do, or a
 * later test could find a key masked that it expects in clear.
 */
#include "orbin/instrumentation/secret_values.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "orbin/instrumentation/logging.h"

namespace orbin {
namespace {

constexpr char kKey[] = "AIzaKey-0123456789";
constexpr char kToken[] = "dQw4w9WgXcQ:APA91b";

struct ShapeCase {
  std::string text;
  std::string masked;
};

// The shapes a host's text gives what the road sent or received; no key
// rule knows them all.
TEST(SecretValuesTest, MasksHeldValuesInAnyShape) {
  // Both handles are named so that they last to the end of the test; a discarded result would end
  // the masking at once.
  const SecretValues::Registration key = SecretValues::Add(kKey);
  const SecretValues::Registration token = SecretValues::Add(kToken);
  // Two keys back to back, 36 characters, come out as one mask, so touching values merge just as
  // overlapping ones do.
  const ShapeCase cases[] = {
      {"[('X-Varn-Api-Key', 'AIzaKey-0123456789'), ('Authorization', 'checkin 1:dQw4w9WgXcQ:APA91b v')]",
       "[('X-Varn-Api-Key', '<Redacted>'), ('Authorization', 'checkin 1:<Redacted> v')]"},
      {"putheader('Authorization', 'Corvauth 1:dQw4w9WgXcQ:APA91b')",
       "putheader('Authorization', 'Corvauth 1:<Redacted>')"},
      {"{\"security_token\": \"dQw4w9WgXcQ:APA91b\"}", "{\"security_token\": \"<Redacted>\"}"},
      {"body='token=\\\"dQw4w9WgXcQ:APA91b\\\"'", "body='token=\\\"<Redacted>\\\"'"},
      {"AIzaKey-0123456789AIzaKey-0123456789", "<Redacted>"},
      {"AIzaKey-0123456789", "<Redacted>"},
      {"AIzaKey-012345678", "AIzaKey-012345678"},  // one byte short: another value
      {"", ""},
  };
  for (const ShapeCase& c : cases) {
    std::string text = c.text;
    SecretValues::MaskIn(&text);
    EXPECT_EQ(text, c.masked) << c.text;
  }
}

TEST(SecretValuesTest, AValueIsMaskedWhileAnyHolderKeepsIt) {
  SecretValues::Registration first = SecretValues::Add(kKey);
  SecretValues::Registration second = SecretValues::Add(kKey);
  // Equal values count per registration: letting go of one must not unmask the other.
  first.reset();
  std::string text = kKey;
  SecretValues::MaskIn(&text);
  EXPECT_EQ(text, "<Redacted>");
  second.reset();
  text = kKey;
  SecretValues::MaskIn(&text);
  EXPECT_EQ(text, kKey);
}

TEST(SecretValuesTest, ShortValuesAreLeftToTheKeyRules) {
  EXPECT_EQ(SecretValues::Add("4242"), nullptr);
  std::string text = "device 4242 at 4242";
  SecretValues::MaskIn(&text);
  EXPECT_EQ(text, "device 4242 at 4242");
}

TEST(SecretValuesTest, HeldSecretsKeepTheLatestOnly) {
  std::string oldest = "first-secret-value";
  std::string text;
  {
    HeldSecrets held(/*most=*/2);
    held.Hold(oldest);
    held.Hold("second-secret-value");
    held.Hold("second-secret-value");  // held once
    // With room for two, this third value pushes out the oldest, which then reads in clear below.
    held.Hold("third-secret-value");
    text = oldest + " second-secret-value third-secret-value";
    SecretValues::MaskIn(&text);
    EXPECT_EQ(text, "first-secret-value <Redacted> <Redacted>");
  }
  // The holder is gone with its block, and its registrations with it.
  text = "third-secret-value";
  SecretValues::MaskIn(&text);
  EXPECT_EQ(text, "third-secret-value");
}

// The device's credentials are taken in again with each new token: in use,
// they outlast the tokens that replaced one another meanwhile.
TEST(SecretValuesTest, HeldSecretsKeepAValueTakenInAgain) {
  HeldSecrets held(/*most=*/2);
  held.Hold("credential-in-use");
  held.Hold("first-token-value");
  // Taking the credential in again moves it behind the first token, so the next new value pushes
  // out that token and not the credential.
  held.Hold("credential-in-use");
  held.Hold("second-token-value");
  std::string text = "credential-in-use first-token-value second-token-value";
  SecretValues::MaskIn(&text);
  EXPECT_EQ(text, "<Redacted> first-token-value <Redacted>");
}

TEST(SecretValuesTest, LogLinesMaskHeldValues) {
  const SecretValues::Registration key = SecretValues::Add(kKey);
  std::string line = std::string("Not raised: ValueError: ['X-Varn-Api-Key', '") + kKey + "']";
  Logger::RedactSensitiveText(&line);
  EXPECT_EQ(line, "Not raised: ValueError: ['X-Varn-Api-Key', '<Redacted>']");
}

}  // namespace
}  // namespace orbin
