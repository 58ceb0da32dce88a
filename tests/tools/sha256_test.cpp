// SPDX-License-Identifier: MIT
#include "sha256.h"
#include "text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "process.h"
#include "zcctl_fixture.h"

namespace zcctl {
namespace {

// Checks Sha256Hex and the incremental Sha256 class against fixed digests, against one message fed
// in pieces of random size, and against the system's sha256sum. The million-byte message is hashed
// both in one call and in pieces with one expected digest, so a failure of the pieces alone points
// to what Update carries from call to call. Both generators have fixed seeds, so a failure repeats
// with the same data.
TEST(Sha256, MatchesTheStandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // 448 bits: the length no longer fits the first block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 20) + " (" + std::to_string(c.message.size()) + " bytes)");
        EXPECT_EQ(Sha256Hex(c.message.data(), c.message.size()), c.digest);
    }
}

TEST(Sha256, GivesTheSameDigestHoweverTheBytesArrive) {
    const std::string message(1000000, 'a');
    std::mt19937 random(7);
    Sha256 sha;
    for (size_t at = 0; at < message.size();) {
        // Sizes run from 0 to 149: empty, less than a 64-byte block, or more than two blocks. An
        // empty chunk leaves at where it is and the loop draws again; the min ends the last chunk
        // at the end of the message.
        size_t chunk = std::min<size_t>(random() % 150, message.size() - at);
        sha.Update(message.data() + at, chunk);
        at += chunk;
    }
    auto digest = sha.Final();
    EXPECT_EQ(HexLower(digest.data(), digest.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, against the
// system's sha256sum.
TEST(Sha256, AgreesWithSha256sumAtEveryLengthUpTo130) {
    if (access("/usr/bin/sha256sum", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/sha256sum";
    zc::test::ScopedStore scratch;
    std::mt19937 random(11);
    // Padding takes at least 9 bytes, so 55 is the last length that fits one block and 119 the
    // last that fits two.
    for (size_t length = 0; length <= 130; ++length) {
        std::string bytes(length, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        const std::string file = scratch.dir() + "/m";
        zc::test::WriteText(file, bytes);
        zc::test::ProcessResult r = zc::test::Run({"/usr/bin/sha256sum", file});
        ASSERT_EQ(r.exit_code, 0) << zc::test::Show(r);
        // sha256sum prints the file name after the digest; the first 64 characters are the digest
        // alone.
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), r.out.substr(0, 64)) << "length " << length;
    }
}

}  // namespace
}  // namespace zcctl
