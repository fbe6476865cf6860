#include "pipeline/redact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/samples.h"

namespace qt::pipeline {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void expectPatterns(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::applyRedactionPatterns(c.in), c.want);
    EXPECT_EQ(detail::applyRedactionPatterns(c.in, /*prefilter=*/false), c.want);
  }
}

TEST(RedactPatterns, CredentialAssignmentsAndMembers) {
  expectPatterns({
      {"PASSWORD  =  hunter2 next", "PASSWORD=[REDACTED] next"},
      {"export api-key=abc123;", "export api-key=[REDACTED]"},
      {"Client_Secret='abc'", "Client_Secret='abc'"},
      {"TOKEN=[REDACTED:github.pat-classic] tail", "TOKEN=[REDACTED] tail"},
      {"MY_PASSWORD=x", "MY_PASSWORD=x"},  // no word boundary before the key name
      {R"({"token" : "a\"b\\c", "n": 1})", R"({"token" : "[REDACTED]", "n": 1})"},
      {R"({"Api_Key":"v1","apikey": "v2"})", R"({"Api_Key":"[REDACTED]","apikey": "[REDACTED]"})"},
      {R"({"tokens":"v"})", R"({"tokens":"v"})"},
  });
}

TEST(RedactPatterns, UrlPasswords) {
  expectPatterns({
      {"postgres://ann:s3cr3t@db.local/app", "postgres://ann:[REDACTED]@db.local/app"},
      {"git+ssh://deploy:pw@host/repo", "git+ssh://deploy:[REDACTED]@host/repo"},
      {"https://ann@gitlab/repo", "https://ann@gitlab/repo"},
      {"no scheme ann:pw@host", "no scheme ann:pw@host"},
  });
}

TEST(RedactPatterns, TokenShapes) {
  const std::string b36 = "N0tRealJustAFakeValueForTests0123456";
  expectPatterns({
      {"id AKIAABCDEFGHIJKLMNOP end", "id [REDACTED_AWS_KEY] end"},
      {"AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"t=ghp_" + b36 + ".", "t=[REDACTED_GITHUB_TOKEN]."},
      {"t ghs_" + b36, "t [REDACTED_GITHUB_TOKEN]"},
      {"ghp_" + b36 + "7", "ghp_" + b36 + "7"},
      {"sk-abcdefghij0123456789_- x", "[REDACTED_LLM_KEY] x"},
      {"sk-abcdefghij012345678", "sk-abcdefghij012345678"},
      {"xoxb-1234567890-abc", "[REDACTED_SLACK_TOKEN]"},
      {"xoxq-1234567890-abc", "xoxq-1234567890-abc"},
      {"BEARER abcdefghij0123456789", "Bearer [REDACTED]"},
      {"bearer abcdefghij0123456789==", "Bearer [REDACTED]"},
      {"Bearer abcdefghij012345678", "Bearer abcdefghij012345678"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOiIx.c2lnbmF0dXJl!", "jwt [REDACTED_JWT]!"},
      {"eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl", "eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl"},
      {"a -----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY----- b "
       "-----END EC PRIVATE KEY-----",
       "a [REDACTED_PEM_BLOCK] b -----END EC PRIVATE KEY-----"},
      {"-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"},
  });
}

TEST(RedactPatterns, OwnKeys) {
  expectPatterns({
      {"team QLT-ABCD-EFGH.", "team [REDACTED_QUORLIN_KEY]."},
      {"key QLE-ABCD-WXYZ ok", "key [REDACTED_QUORLIN_ENGINEER_KEY] ok"},
      {"QLE-ABC1-WXYZ QLE-ABCI-WXYZ QLE-ABCO-WXYZ QLE-ABC0-WXYZ",
       "QLE-ABC1-WXYZ QLE-ABCI-WXYZ QLE-ABCO-WXYZ QLE-ABC0-WXYZ"},
      {"qlk_live_abcdefghij0123456789", "[REDACTED_QUORLIN_ORG_KEY]"},
      {"qlk_live_abcdefghij012345678", "qlk_live_abcdefghij012345678"},
  });
}

TEST(RedactPatterns, PersonalData) {
  expectPatterns({
      {"mail Ann.Lee+x@Example.co.uk now", "mail [REDACTED_EMAIL] now"},
      {"user@localhost", "user@localhost"},
      {"ssn 123-45-6789.", "ssn [REDACTED_SSN]."},
      {"call (555) 123-4567", "call [REDACTED_PHONE]"},
      {"call +1 555.123.4567", "call [REDACTED_PHONE]"},
      {"x5551234567", "x5551234567"},
      {"intl +447911123456 ok", "intl [REDACTED_PHONE] ok"},
      {"hosts 10.1.2.3, 192.168.0.1, 172.16.5.4",
       "hosts [REDACTED_PRIVATE_IP], "
       "[REDACTED_PRIVATE_IP], [REDACTED_PRIVATE_IP]"},
      {"public 172.32.0.1 8.8.8.8", "public 172.32.0.1 8.8.8.8"},
  });
}

// The text holds JSON escape sequences; matches must neither cut nor swallow them.
TEST(RedactPatterns, EscapeSequences) {
  expectPatterns({
      {R"({"m":"Ann \u003cann@example.com\u003e"})", R"({"m":"Ann \u003c[REDACTED_EMAIL]\u003e"})"},
      {R"({"m":"line\nPASSWORD=hunter2"})", R"({"m":"line\nPASSWORD=[REDACTED]"})"},
      {R"({"m":"PASSWORD=abc\" rest"})", R"({"m":"PASSWORD=[REDACTED]\" rest"})"},
      {R"({"m":"a\\10.0.0.1\t"})", R"({"m":"a\\[REDACTED_PRIVATE_IP]\t"})"},
      {R"({"m":"\u0041KIAABCDEFGHIJKLMNOP"})", R"({"m":"[REDACTED_AWS_KEY]"})"},
      {R"({"m":"see https://h/x?a=1\u0026password=abc"})",
       R"({"m":"see https://h/x?a=1\u0026password=[REDACTED]"})"},
  });
}

TEST(RedactPatterns, PrefilterGivesSameResult) {
  const std::string inputs[] = {
      "",
      "plain text without anything",
      "\xC5\xBF"
      "ECRET=abc and \xE2\x84\xAA"
      "EY=x",  // folded letters match case-insensitively
      "{\"\xC5\xBF"
      "ecret\": \"v\"}",
      "+1234567890 and 1234",
      "tel 555 123 4567 at 10.0.0.1/8",
      R"({"a":"x\\nPASSWORD=1\\\"","b":"\u003cq@x.io\u003e"})",
      // Each row's test looks where a match would have to be: at its edges, one case a text.
      "(555) 123-4567",
      "(555)123-4567",
      "x555.123.4567",
      "1 555 123 4567",
      "12 123-4567 and 1234 5678",
      "123-45-6789",
      "1234-45-6789 123-456-789",
      "+14155550123",
      "+0415555012 +1415555",
      "a@b.io",
      "a@b.c @x.io x@.io q@@x.io x@9.io",
      "a.b@c-d.e.fg",
      "10.0.0.1",
      "x10.0.0.1 v1.10.2 10.1.2 10.1.2.3456 192.168.1 172.9.1",
      "192.168.1.1",
      "172.16.0.1",
      "AKIAABCDEFGHIJKLMNOP",
      "xAKIAABCDEFGHIJKLMNOP akiaABCDEFGHIJKLMNOP ghp_ ghs_ sk- xox",
      "BEARER abcdefghijklmnopqrstuvwxyz0123",
      "eyJabcdefgh.abcdefgh.abcdefgh",
      "EYJabcdefgh.abcdefgh.abcdefgh xeyJabcdefgh.abcdefgh.abcdefgh",
      "QLT-ABCD-EFGH",
      "qlt-ABCD-EFGH qle-2345-6789",
      "QLE-2345-6789",
      "qlk_live_abcdefghijklmnopqrstu",
      R"({"Passwd":"y"})",
      R"({"credentials" : "z"})",
      R"({"monkey":"x", "tokens":"y", "token" "z", "secret":1})",
      "PASSWORD = a",
      "credentials=c",
      "Token\t=\tf",
      "monkey=e client_secret= tokens=x",
      "postgres://user:pw@host/db",
      "https://x.io/@a",
      // The longest names before their stem, and schemes that start after digits or signs.
      "PRIVATE_KEY=a SESSION-KEY = b xPRIVATE_KEY=c",
      R"({"private_key": "x", "SESSIONKEY":"y", "client_secret" :"z"})",
      "9+git+ssh://u:p@h -https://u:p@h a://b:c@d://e:f@g",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    EXPECT_EQ(detail::applyRedactionPatterns(in, true), detail::applyRedactionPatterns(in, false));
    EXPECT_EQ(redactBytes(in), detail::applyRedactionPatterns(scannerRedact(in), false));
  }
}

// The number rows are named from a mask of the text's digits taken 64 bytes at a time: a number
// at every offset across those blocks, after digits or letters and at the text's end, is found
// as by the search without the filter.
TEST(RedactPatterns, NumbersAtEveryOffsetAreFoundAsWithoutTheFilter) {
  const std::string numbers[] = {"(555) 123-4567", "555.123.4567", "123-45-6789", "12-345-6789",
                                 "1234 5678"};
  size_t redacted = 0;
  for (const std::string& number : numbers) {
    for (size_t at = 0; at < 140; ++at) {
      for (const std::string& filler : {std::string(at, 'x'), std::string(at, '7')}) {
        for (const std::string& in : {filler + number + " tail", filler + number}) {
          SCOPED_TRACE(in);
          const std::string fast = detail::applyRedactionPatterns(in, true);
          ASSERT_EQ(fast, detail::applyRedactionPatterns(in, false));
          redacted += fast != in ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(redacted, 1000u);
}

// The same on text dense with tokens and names, where most rows have matches and are tried only
// where their literals or key names are: every example of every scanner rule, as plain lines,
// as one text and inside transcript lines, so that escapes lie around them.
TEST(RedactPatterns, PrefilterGivesSameResultOnTextDenseWithSecrets) {
  const scanner::Scanner* scanner = secretScanner();
  ASSERT_NE(scanner, nullptr);
  std::vector<std::string> inputs;
  std::string all;
  for (const auto& rule : scanner->rules()) {
    for (const auto& example : rule.examples) {
      inputs.push_back(example);
      std::string line = R"({"type":"user","message":{"content":)";
      json::appendQuoted(line, example + "\n" + example);
      inputs.push_back(line + "}}");
      all += example + "\n";
    }
  }
  inputs.push_back(all);
  size_t changed = 0;
  for (const std::string& in : inputs) {
    std::string fast = detail::applyRedactionPatterns(in, true);
    ASSERT_EQ(fast, detail::applyRedactionPatterns(in, false)) << in;
    ASSERT_EQ(redactBytes(in), detail::applyRedactionPatterns(scannerRedact(in), false)) << in;
    changed += fast != in ? 1 : 0;
  }
  EXPECT_GT(changed, 100u);  // the rows do match here
}

// The same on real transcript lines, where the tests that skip rows matter most; the whole
// redaction (whose pattern rows take the literals the scanner's pass found) as well.
TEST(RedactPatterns, PrefilterGivesSameResultOnSampleLines) {
  QT_REQUIRE_SAMPLES();
  size_t lines = 0;
  size_t changed = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(qt::testing::samplesRoot())) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line); ++lines) {
      std::string fast = detail::applyRedactionPatterns(line, true);
      ASSERT_EQ(fast, detail::applyRedactionPatterns(line, false)) << line;
      ASSERT_EQ(redactBytes(line), detail::applyRedactionPatterns(scannerRedact(line), false))
          << line;
      changed += fast != line ? 1 : 0;
    }
  }
  EXPECT_GT(lines, 1000u);
  EXPECT_GT(changed, 0u);
}

TEST(RedactBytes, EmptyAndCleanInputUnchanged) {
  EXPECT_EQ(redactBytes(""), "");
  EXPECT_EQ(scannerRedact(""), "");
  const std::string clean = R"({"type":"user","message":"fix the build"})";
  EXPECT_EQ(redactBytes(clean), clean);
  EXPECT_EQ(scannerRedact(clean), clean);
}

TEST(RedactBytes, ScannerThenPatterns) {
  const std::string key = "ghp_N0tRealJustAFakeValueForTests0123456";
  EXPECT_EQ(scannerRedact("use " + key + " now"), "use [REDACTED:github.pat-classic] now");
  EXPECT_EQ(redactBytes("TOKEN=" + key), "TOKEN=[REDACTED]");
  EXPECT_EQ(redactBytes("GITHUB_TOKEN=" + key), "GITHUB_TOKEN=[REDACTED:github.pat-classic]");
  EXPECT_EQ(redactBytes("mail ann@example.org"), "mail [REDACTED_EMAIL]");
}

// Secrets where a transcript carries them: escaped twice (a JSON file shown in a tool result),
// percent-encoded in a URL, in code fallbacks and assignments with no prefix to go by. The
// values are drawn here so that nothing live-looking sits in the source.
TEST(RedactBytes, SecretsInTheirCarriers) {
  const std::string ghs = "ghs_" + std::string("Q7mZ2xK9vL4pW8rT1yN6bC3dF5hJ0sA2eG4k");
  const std::string b64 = "Zk9x+2Lm/Qa7Rt3Vy8Pw0Bn5Cd1Ef6Gh4Ij9Kl2Mn7Op3Qr8St5Uv0Wx1Yz4Ab6";
  const struct {
    std::string text;
    std::string secret;
    std::string rule;
  } kCases[] = {
      {R"({"c":"{\n  \"app\": 1,\n)" + ghs + R"(\n}"})", ghs, "github.app-installation-token"},
      {"curl 'https://h/q?x=1&sig=" +
           std::string("Zk9x%2B2Lm%2FQa7Rt3Vy8Pw0Bn5Cd1Ef6Gh4Ij9Kl2Mn7%3D") + "'",
       "Zk9x%2B2Lm%2FQa7Rt3Vy8Pw0Bn5Cd1Ef6Gh4Ij9Kl2Mn7%3D", "azure.sas-signature"},
      {"const k = process.env.COHERE_KEY || \"Hq2Zr7Lm4Xp9Vt1Bn6Cw3Dy8Ef5Gj0Ks2Ua7WbQz\";",
       "Hq2Zr7Lm4Xp9Vt1Bn6Cw3Dy8Ef5Gj0Ks2Ua7WbQz", "cohere.api-key"},
      {"apiSecret: 'q8Vr2LmT0xKp7ZsN4bWc'", "q8Vr2LmT0xKp7ZsN4bWc", "generic.secret-assignment"},
      {"SLACK_SIGNING_TOKEN=Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"conn: AccountName=a;AccountKey=" + b64 + b64.substr(0, 23) + "==;",
       b64 + b64.substr(0, 23) + "==", "azure.storage-account-key"},
      // Names given their values by markup, tables, flags and macros; credentials given to
      // commands and to Authorization schemes other than Basic and Bearer.
      {"<settings>\n  <client_secret>Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1</client_secret>\n</settings>",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      {"<add key=\"ALGOLIA_ADMIN_KEY\" value=\"3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e\" />",
       "3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e", "algolia.admin-key"},
      {"| Setting | Value |\n|---|---|\n| CLIENT_SECRET | Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1 |",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      {"$ ./deploy --client-secret Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1 --yes", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"#define API_SECRET \"Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\"", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"$ ./sync --algolia-admin-key 3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e",
       "3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e", "algolia.admin-key"},
      {"curl -sS -u deploy:Hq2Zr7Lm4Xp9 https://api.example.com/v1", "Hq2Zr7Lm4Xp9",
       "cli.user-password"},
      {"docker login -u deploy -p Hq2Zr7Lm4Xp9 registry.example.com", "Hq2Zr7Lm4Xp9",
       "cli.login-password"},
      {"mysql -h db -u app -pHq2Zr7Lm4Xp9 app_db", "Hq2Zr7Lm4Xp9", "cli.mysql-password"},
      {"Authorization: Token Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "http.token-authorization"},
      // Code: a subscript, a typed declaration, a setter; a make default; a property list; an
      // Android string resource.
      {"os.environ[\"OPENAI_API_KEY\"] = \"Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\"",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      {"let api_key: &str = \"Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\";", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"client.setApiKey(\"Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\");", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"HMAC_KEY ?= Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"<key>APIKey</key>\n\t<string>Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1</string>",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      {"<string name=\"api_key\">Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1</string>", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"app.secret_key = b'Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1'", "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1",
       "generic.secret-assignment"},
      {"FROM python:3.12\nENV DJANGO_SECRET_KEY Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\n",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      // The name/value pairs of environment lists.
      {"env:\n  - name: API_TOKEN\n    value: \"Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1\"",
       "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1", "generic.secret-assignment"},
      {"[{\"Name\":\"ALGOLIA_ADMIN_KEY\",\"Value\":\"3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e\"}]",
       "3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e", "algolia.admin-key"},
      {"ALGOLIA_KEY = b\"3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e\"", "3b9f0c2e7a1d4f6b8c0e2a4d6f8b1c3e",
       "algolia.admin-key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string out = scannerRedact(c.text);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
    EXPECT_NE(out.find("[REDACTED:" + c.rule + "]"), std::string::npos) << out;
  }
}

// Stand-ins, published example keys, names and references are left alone.
TEST(RedactBytes, LookAlikesUnchanged) {
  const std::string texts[] = {
      "aws_access_key_id = AKIA" + std::string("IOSFODNN7EXAMPLE"),
      "client_secret = \"REPLACE_ME_WITH_THE_REAL_SECRET_1\"",
      "secretName: my-service-secret-name-v2",
      "password: process.env.DB_PASSWORD",
      "token_count = 123456789012345678",
      "enum Region { ASIAPACIFICSOUTHEAST, EUROPE }",
      "api_key: \"0123456789abcdef0123456789abcdef\"",
      // Code where a secret's name is followed by another name: a union of types, a constant
      // defined as another, a type declaration, a member call, a redirection.
      "def sign(key: Ed25519PrivateKey | Ed448PrivateKey2 | RSAPrivateKey) -> bytes:",
      "#define crypto_box_SECRETKEYBYTES crypto_box_curve25519xsalsa20poly1305_SECRETKEYBYTES",
      "typedef struct SEC_PKCS12SecretBagStr SEC_PKCS12SecretBag2;",
      "$value = $token->getAccessTokenValue2();",
      "echo \"$API_TOKEN\" > /tmp/apikeyfile2024x.txt",
      "mysql -h db -u app -p app_db",
      "docker run -u 1000:1000 -v \"$PWD:/src\" builder",
      "const tok = fetchToken(\"userId2024abcdefgh\");",
      "private_key: Optional[Ed25519PrivateKey] = None",
      // Names that only look assigned: a tuple, a list one item to a line, a call, a reference
      // holding the name's own word, a typed parameter; a standard's example token.
      "if isinstance(key, (Ed25519PrivateKey, Ed25519PublicKey2, Ed448PrivateKey)):",
      "KEY_TYPES = typing.Union[\n    dh.DHPrivateKey,\n    ed25519.Ed25519PrivateKey,\n]",
      "(\"secret\", base64.b32encode(hotp._key2024x)),",
      "def encode(self, private_key: ed25519.Ed25519PrivateKey, f_priv: _FragList):",
      "Location: http://example.com/cb#access_token=2YotnFZFEjr1zCsicMWpAA&state=xyz",
      "Authorization: Basic czZCaGRSa3F0MzpnWDFmQmF0M2JW",
      "RUN cp secret_key_file /srv/app_secret_key_2024abc",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(scannerRedact(t), t);
  }
}

// The same forms inside a transcript line, escaped once, twice (a JSON file the agent read) and
// three times (a JSON string inside that file), with "<" and ">" escaped as \u003c and \u003e as
// some writers do.
TEST(RedactBytes, MarkupAndFlagFormsInsideTranscriptLines) {
  const std::string secret = "Zr8mQ2vL0pXk5tW9aNc3Hd7Ye1";
  const std::string texts[] = {
      "<settings>\n  <client_secret>" + secret + "</client_secret>\n</settings>",
      "<add key=\"CLIENT_SECRET\" value=\"" + secret + "\" />",
      "| CLIENT_SECRET | " + secret + " |",
      "$ ./deploy --client-secret " + secret + " --yes",
      "<key>APIKey</key>\n<string>" + secret + "</string>",
      "<string name=\"api_key\">" + secret + "</string>",
      "os.environ[\"OPENAI_API_KEY\"] = \"" + secret + "\"",
      "token:\nghp_" + secret + "ab12345678",
  };
  auto quote = [](const std::string& s) {
    std::string out;
    json::appendQuoted(out, s);
    return out;
  };
  auto escapeAngles = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : std::string(1, c);
    return out;
  };
  for (const std::string& text : texts) {
    const std::string once = quote(text);
    for (const std::string& content :
         {once, escapeAngles(once), quote(once), quote(escapeAngles(once)), quote(quote(once))}) {
      const std::string line = R"({"type":"user","message":{"content":)" + content + "}}";
      SCOPED_TRACE(line);
      std::string out = redactBytes(line);
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
      EXPECT_TRUE(json::parse(out).has_value()) << out;
    }
  }
}

// The redacted form of valid JSON is valid JSON.
TEST(RedactBytes, KeepsJsonValid) {
  const std::string texts[] = {
      "Ann <ann@example.com> wrote",
      "x\nPASSWORD=hunter2\" tail \\",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEFakeKeyN0tRealJustAFakeValueForTests\n"
      "-----END RSA PRIVATE KEY-----",
      "token ghp_N0tRealJustAFakeValueForTests0123456\u2028 10.0.0.1\\",
      "postgres://app:N0tRealJustAFake@db.internal:5432/app & <b>",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::string line = R"({"content":)";
    json::appendQuoted(line, t);
    line += "}";
    std::string out = redactBytes(line);
    EXPECT_NE(out, line);
    EXPECT_TRUE(json::parse(out).has_value()) << out;
  }
}

std::vector<scanner::Match> oneMatch(size_t start, size_t end, std::vector<std::string> groups,
                                     std::map<std::string, std::string> named = {},
                                     std::string id = "r.one") {
  return {scanner::Match{std::move(id), start, end, std::move(groups), std::move(named)}};
}

TEST(ScannerRedact, SpanFromMatch) {
  const std::string text = R"(key = "abc123" and "  " end)";
  const struct {
    std::vector<scanner::Match> matches;
    size_t start, end;  // start == end: no span
  } kCases[] = {
      {oneMatch(0, 14, {"key", "abc123"}, {{"token", "abc"}}), 7, 10},  // named token wins
      {oneMatch(0, 14, {"key", "abc123"}), 7, 13},                      // else longest group
      {oneMatch(0, 14, {"abc", "123"}), 7, 10},                         // first of equal length
      {oneMatch(0, 14, {"zzz"}), 0, 13},              // not inside: whole match, trimmed
      {oneMatch(5, 14, {}, {{"token", ""}}), 7, 13},  // empty token: trimmed match
      {oneMatch(19, 23, {}), 0, 0},                   // only quotes and spaces
      {oneMatch(5, 5, {}), 0, 0},
      {oneMatch(20, 99, {}), 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.matches[0].start);
    auto spans = detail::spansFromMatches(text, c.matches);
    if (c.start == c.end) {
      EXPECT_TRUE(spans.empty());
      continue;
    }
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, c.start);
    EXPECT_EQ(spans[0].end, c.end);
    EXPECT_EQ(spans[0].ruleID, "r.one");
  }
}

TEST(ScannerRedact, NonAsciiBytesAreTrimmed) {
  const std::string text = "\xC3\xA9secret\xC3\xA9";
  auto spans = detail::spansFromMatches(text, oneMatch(0, text.size(), {}));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text.substr(spans[0].start, spans[0].end - spans[0].start), "secret");
}

TEST(ScannerRedact, ReplaceSpansOrdersAndMerges) {
  const std::string text = "0123456789abcdef";
  EXPECT_EQ(detail::replaceSpans(text, {{10, 12, "b"}, {2, 4, "a"}}),
            "01[REDACTED:a]456789[REDACTED:b]cdef");
  EXPECT_EQ(detail::replaceSpans(text, {{2, 6, "first"}, {4, 9, "second"}}),
            "01[REDACTED:first]9abcdef");
  EXPECT_EQ(detail::replaceSpans(text, {{2, 9, "outer"}, {3, 4, "inner"}}),
            "01[REDACTED:outer]9abcdef");
  EXPECT_EQ(detail::replaceSpans(text, {}), text);
}

TEST(SecretScanner, ConcurrentFirstUseSeesOneScanner) {
  // Under ctest each test runs in its own process, so this is the process's first use.
  const std::string line = "ghp_N0tRealJustAFakeValueForTests0123456";
  std::vector<const scanner::Scanner*> seen(8);
  std::vector<std::string> out(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        seen[i] = secretScanner();
        out[i] = scannerRedact(line);
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(out[i], "[REDACTED:github.pat-classic]");
  }
}

Event sampleEvent(json::Value data) {
  Event e;
  e.ID = "id-1";
  e.SessionID = "dev-0123456789abcdef";
  e.Ts = "2026-01-02T03:04:05Z";
  e.Kind = "bash_command";
  e.Source = "claude-code";
  e.Data = std::move(data);
  e.Actor = aiAssistant();
  e.Provenance = aiProvenance({"tool_use"});
  e.RawPayload = "raw";
  e.Sig = "sig";
  e.PrevSig = "prev";
  return e;
}

TEST(ScrubEvent, UnchangedKeepsValueTypes) {
  Event e = sampleEvent(json::map({{"count", 3}, {"cmd", "ls"}}));
  scrubEvent(&e);
  EXPECT_EQ(e.Data["count"].type(), json::Type::kInt);
  EXPECT_EQ(e.RawPayload, "raw");
  scrubEvent(nullptr);
}

// A key block never spans from one JSON string into the next, so redaction cannot eat the
// quotes between them.
TEST(ScrubEvent, KeyBlockAcrossStringsLeftAlone) {
  Event e =
      sampleEvent(json::map({{"-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----"}}));
  Event before = e;
  scrubEvent(&e);
  EXPECT_EQ(e.Data, before.Data);
  EXPECT_EQ(e.Sig, "sig");
}

TEST(ScrubEvent, ReplacedFromRedactedText) {
  Event e = sampleEvent(json::map({{"count", 3}, {"cmd", "git log # Ann <ann@example.com>"}}));
  e.RawPayload = "PASSWORD=hunter2";
  scrubEvent(&e);
  EXPECT_EQ(e.Data["cmd"].asString(), "git log # Ann <[REDACTED_EMAIL]>");
  EXPECT_EQ(e.Data["count"].type(), json::Type::kDouble);
  EXPECT_EQ(e.RawPayload, "PASSWORD=[REDACTED]");
  EXPECT_EQ(e.ID, "id-1");
  ASSERT_TRUE(e.Actor.has_value());
  EXPECT_EQ(e.Actor->Type, "ai");
  EXPECT_EQ(e.Sig, "sig");
}

TEST(ScrubEvent, UnparseableResultDropsPayload) {
  Event e = sampleEvent(json::map({{"cmd", "ls"}}));
  detail::scrubEventWith(&e, [](std::string_view text) { return std::string(text.substr(1)); });
  EXPECT_EQ(e.ID, "id-1");
  EXPECT_EQ(e.SessionID, "dev-0123456789abcdef");
  EXPECT_EQ(e.Kind, "bash_command");
  EXPECT_EQ(e.Source, "claude-code");
  EXPECT_EQ(e.Data, json::Value(json::map(
                        {{"scrubbed", "payload dropped: redaction produced unparseable JSON"}})));
  EXPECT_FALSE(e.Actor.has_value());
  EXPECT_FALSE(e.Provenance.has_value());
  EXPECT_EQ(e.RawPayload, "");
  EXPECT_EQ(e.Sig, "");
  EXPECT_EQ(e.PrevSig, "");
}

}  // namespace
}  // namespace qt::pipeline
