/*
 * Checks the minisign reader from both ends: against fixed output of the reference tool, and
 * against signatures made on the spot by a test signer. Public key text goes through the parser
 * first, and the resulting key is then used to verify data against signature text or an already
 * parsed signature. The refusal tests mostly change one thing at a time and, for verification,
 * also match the error text, so a refusal for the wrong reason is noticed. Trusted comment lookup
 * and malformed keys are tested on their own, without any signing.
 */
#include "core/minisign.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/minisign_signer.hpp"

namespace brindlex {
namespace {

// Made once with the minisign tool (its secret key was thrown away): the
// reader must accept what the reference tool writes, in both forms.
constexpr std::string_view kToolData = "Brindlex update package fixture\n";
constexpr std::string_view kToolPublicKey =
    "untrusted comment: minisign public key 84A684CEAEF134F6\n"
    "RWT2NPGuzoSmhMYQigqI4n9Xmav03D2WP96LwW0kusaJGzowpyRbGTgK\n";
constexpr std::string_view kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUT2NPGuzoSmhN7pC5ZKhb594csXGr+6bv+fSLNGJEqctj/ptnoep4vNi203gMBLuBkNVObzMwOFW8STkJA0JJjL+YNgxHl9NQY=\n"
    "trusted comment: prehashed fixture\n"
    "60LPErVOJzxtK3rxE+199eKp1HmdnU2Fzo+RjFfyA8yeOiDqLvuJA5VfM48B0YZZgTuxXTomHzA9f7JIl4UvCg==\n";
constexpr std::string_view kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWT2NPGuzoSmhDgJguGXrtpmNsKWyBoXaf0YCQBevSx7zfwq9+aqvRUHtqk01WvP3+gzISGXOHypieCu0VXsw3SfshVv2p2MbAE=\n"
    "trusted comment: legacy fixture\n"
    "0FNug7JiOxlf/wQJ2cvl+qAp9aZYbkOMskAUyKbJF8HR9giBTbTPn6qR63ARKO2j16fRM8u067pViOqEVKx2BA==\n";

// The error is read only when the expectation fails, because gtest evaluates the streamed message
// on failure alone. A function that returns a value cannot use ASSERT_TRUE, so a failed parse is
// recorded and a default key is handed back, letting the caller run on to its own failures.
MinisignPublicKey parse_key(std::string_view text) {
    auto key = parse_minisign_public_key(text);
    EXPECT_TRUE(key) << key.error().full();
    return key ? *key : MinisignPublicKey{};
}

TEST(MinisignTest, AcceptsWhatTheMinisignToolWrites) {
    const auto key = parse_key(kToolPublicKey);
    EXPECT_EQ(key.key_id_text(), "84A684CEAEF134F6");
    // Both forms sign the same data with the same key, so one loop covers them. The second check
    // adds a single "!" to the data, which must be enough to break either signature.
    for (const auto signature : {kToolPrehashed, kToolLegacy}) {
        const auto st = minisign_verify(key, kToolData, signature);
        EXPECT_TRUE(st) << st.error().full();
        EXPECT_FALSE(minisign_verify(key, "Brindlex update package fixture!\n", signature));
    }
    auto parsed = parse_minisign_signature(kToolPrehashed);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->trusted_comment, "prehashed fixture");
    // The key line alone is a key too; so is the program's built-in Base64 form.
    EXPECT_TRUE(parse_minisign_public_key("RWT2NPGuzoSmhMYQigqI4n9Xmav03D2WP96LwW0kusaJGzowpyRbGTgK"));
    // Encodes the whole two-line key file, newlines included, so the round trip must return the
    // comment line as well as the key.
    const auto decoded = base64_decode(test::base64_encode(kToolPublicKey));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, kToolPublicKey);
}

TEST(MinisignTest, RefusesEverySignatureThatDoesNotHoldForTheKeyAndData) {
    const auto signer = test::TestSigningKey::generate();
    const auto other = test::TestSigningKey::generate();
    // The signer's key passes through the same text parser as a real key file, so a format
    // mismatch shows up here before any signature is checked.
    const auto key = parse_key(signer.public_key_file());
    const std::string data = "package bytes";

    using Options = test::TestSigningKey::SignOptions;
    Options legacy;
    legacy.prehashed = false;
    Options changed_comment;
    changed_comment.signed_comment = "timestamp:1\tfile:other.tar.gz";
    const auto good = signer.sign(data);
    std::string crlf;
    // Each "\n" grows into "\r\n" and other characters are copied, so "a\nb\n" becomes
    // "a\r\nb\r\n". Both branches build a std::string to give the conditional one type.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    struct Case {
        const char* what;
        std::string data;
        std::string signature;
        bool verifies;
        // A part of the expected message, not all of it; left empty where the signature should
        // verify.
        std::string error;
    };
    const Case cases[] = {
        {"prehashed", data, good, true, ""},
        {"legacy", data, signer.sign(data, legacy), true, ""},
        {"CRLF line ends", data, crlf, true, ""},
        {"tampered data", data + "x", good, false, "the signature does not match the data"},
        {"another key", data, other.sign(data), false, "the signature was made with key"},
        {"trusted comment changed after signing", data, signer.sign(data, changed_comment), false,
         "the trusted comment's signature does not verify"},
        {"empty", data, "", false, "four lines expected"},
        {"not minisign", data, "hello\nworld\n", false, "four lines expected"},
        {"bad Base64", data, "untrusted comment: x\n!!!\ntrusted comment: y\nAAAA\n", false,
         "the signature line is not a minisign signature"},
    };
    for (const auto& c : cases) {
        const auto st = minisign_verify(key, c.data, c.signature);
        EXPECT_EQ(static_cast<bool>(st), c.verifies) << c.what;
        // A case that should verify but fails is reported by the check above; its empty text is
        // found in any message, so this one adds nothing for it.
        if (!st) {
            EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.what << ": " << st.error().full();
        }
    }

    // A signature made by another key that claims this key's id still fails.
    auto forged = parse_minisign_signature(other.sign(data));
    ASSERT_TRUE(forged);
    // With the id made equal, a mismatch of ids can no longer cause the refusal, as it does in the
    // "another key" case. Only the signature check itself is left to reject it.
    forged->key_id = key.key_id;
    EXPECT_FALSE(minisign_verify(key, data, *forged));
}

TEST(MinisignTest, ReadsTheFieldsOfATrustedComment) {
    struct Case {
        std::string_view comment;
        std::string_view key;
        // An empty string means the field is there without a value, as with "hashed"; nullopt
        // means no field has that name.
        std::optional<std::string> value;  // of the field, when it is read
        // Set for the repeated "version" field, where the lookup must fail outright instead of
        // choosing 2.6.0 or 2.7.0.
        bool refused = false;
    };
    const Case cases[] = {
        {"timestamp:1750000000\tfile:brindlex-2.7.0.tar.gz\tversion:2.7.0", "version", "2.7.0"},
        {"timestamp:1750000000\tfile:brindlex-2.7.0.tar.gz\tversion:2.7.0", "file", "brindlex-2.7.0.tar.gz"},
        {"timestamp:1750000000\tfile:a:b.tar.gz", "file", "a:b.tar.gz"},  // only the first colon separates
        {"timestamp:1750000000\tfile:brindlex.tar.gz\thashed", "hashed", ""},
        {"timestamp:1750000000\tfile:brindlex.tar.gz\thashed", "version", std::nullopt},
        {"version 2.7.0", "version", std::nullopt},  // not a field of that name
        {"xversion:2.7.0\tversionx:2.7.0", "version", std::nullopt},
        {"", "version", std::nullopt},
        {"version:2.6.0\tversion:2.7.0", "version", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto field = trusted_comment_field(c.comment, c.key);
        // Separates a refused comment from a field that is merely absent: the latter is a
        // successful result holding nullopt, compared below.
        ASSERT_EQ(field.has_value(), !c.refused) << c.comment;
        if (field) {
            EXPECT_EQ(*field, c.value) << c.comment;
        }
    }
}

TEST(MinisignTest, RefusesMalformedPublicKeys) {
    // The last entry contains the key line accepted in the first test, followed by a third line,
    // so a valid key does not excuse trailing text.
    for (const std::string_view text : {
             std::string_view(""),
             std::string_view("untrusted comment: x\n"),
             std::string_view("untrusted comment: x\nAAAA\n"),
             // A signature line where the key belongs.
             std::string_view("RUT2NPGuzoSmhN7pC5ZKhb594csXGr+6bv+fSLNGJEqctj/ptnoep4vNi203gMBLuBkNVObzMwOFW8STkJA0JJjL+YNgxHl9NQY="),
             std::string_view("untrusted comment: x\nRWT2NPGuzoSmhMYQigqI4n9Xmav03D2WP96LwW0kusaJGzowpyRbGTgK\nextra\n"),
         }) {
        EXPECT_FALSE(parse_minisign_public_key(text)) << text;
    }
}

}  // namespace
}  // namespace brindlex
