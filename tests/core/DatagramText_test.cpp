// The text a datagram gives: its one trailing line end is no part of it.
#include "core/DatagramText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TrimLineEnd, DropsOneTrailingLineEnd) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc\n", "abc"},   {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"},
                 {"abc\r", "abc\r"}, {"\n", ""},         {"\r\n", ""},
                 {"", ""},           {"a\nb", "a\nb"}};
    for (const Case& c : cases) {
        std::string in = c.in;
        EXPECT_EQ(in.substr(0, trimLineEnd(in.data(), in.size())), c.out) << c.in;
    }
}

}  // namespace
