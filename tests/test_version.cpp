/*
 * Checks that version_text() yields seven lowercase hex digits, a space, then text that opens and
 * closes with a parenthesis.
 */
#include "version.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

TEST(Version, SevenHexDigitsThenDate) {
    const char * v = version_text();
    ASSERT_GE(strlen(v), 9u);
    for (int i = 0; i < 7; i++) {
        EXPECT_TRUE(isxdigit((unsigned char) v[i]) && !isupper((unsigned char) v[i])) << v;
    }
    EXPECT_EQ(v[7], ' ');
    EXPECT_EQ(v[8], '(');
    EXPECT_EQ(v[strlen(v) - 1], ')');
}
