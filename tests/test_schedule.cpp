/*
 * Checks the timestep schedule and the number lists it can be built from. synth_schedule_build
 * reads a text as floats and uses them as timesteps, or falls back to synth_schedule_shift when
 * the text gives too few; the list parsers are then tested alone. Both parsers stop at the first
 * thing they cannot read and keep what came before it.
 */
#include "synth/lists.h"
#include "synth/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

// With t = 1 - i / 8 and shift s the values follow s * t / (1 + (s - 1) * t). For i = 7 and s = 3
// that is 0.375 / 1.25 = 0.3.
TEST(Schedule, ShiftValues) {
    const std::vector<float> t = synth_schedule_shift(8, 3.0f);
    const float expect[] = { 1.0f, 0.9545454f, 0.9f, 0.8333333f, 0.75f, 0.6428571f, 0.5f, 0.3f };
    ASSERT_EQ(t.size(), 8u);
    for (int i = 0; i < 8; i++) {
        EXPECT_NEAR(t[i], expect[i], 1e-6f) << i;
    }
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[7], 0.3f);

    // Shift 1 is the plain linear schedule, ending at 1 / steps.
    const std::vector<float> lin = synth_schedule_shift(50, 1.0f);
    for (int i = 0; i < 50; i++) {
        EXPECT_NEAR(lin[i], 1.0f - i / 50.0f, 1e-6f);
    }
    EXPECT_NEAR(lin[49], 0.02f, 1e-7f);
}

// The last number is dropped, whatever its value: four numbers give three steps. steps is
// rewritten to match, but stays 8 on fallback. An empty or null text falls back silently, while a
// text with a single value warns.
TEST(Schedule, CustomTimesteps) {
    struct Case {
        const char *       name;
        const char *       text;
        std::vector<float> expect;  // empty: the shift schedule of 8 steps
        bool               warns;
    };
    const Case cases[] = {
        { "spaces and commas", "1, 0.75,0.5 ,0", { 1.0f, 0.75f, 0.5f }, false },
        { "order kept, unsorted", "0.2,0.9,0.4", { 0.2f, 0.9f }, false },
        { "one value", "1", {}, true },
        { "stops at junk", "1,x,0.5", {}, true },
        { "empty text", "", {}, false },
        { "null text", nullptr, {}, false },
    };
    for (const Case & c : cases) {
        int steps = 8;
        testing::internal::CaptureStderr();
        const std::vector<float> t   = synth_schedule_build(c.text, &steps, 3.0f);
        const std::string        err = testing::internal::GetCapturedStderr();
        if (c.expect.empty()) {
            EXPECT_EQ(steps, 8) << c.name;
            EXPECT_EQ(t, synth_schedule_shift(8, 3.0f)) << c.name;
        } else {
            EXPECT_EQ(steps, (int) c.expect.size()) << c.name;
            EXPECT_EQ(t, c.expect) << c.name;
            EXPECT_EQ(err, "[Build-Schedule] Custom timesteps: " + std::to_string(steps) + " steps\n") << c.name;
        }
        const std::string warn = "[Build-Schedule] WARN: custom_timesteps needs >= 2 values, falling back to shift\n";
        EXPECT_EQ(err == warn, c.warns) << c.name << ": " << err;
    }
}

// Blanks and commas separate numbers but are not required: in 12-5 the minus sign starts a new
// one. A value outside int32 ends the list just as junk does, and 0x1F reads as 0 before the x
// stops it.
TEST(Lists, IntegerRules) {
    struct Case {
        const char *         text;
        std::vector<int32_t> expect;
    };
    const Case cases[] = {
        { "5, 17,  3", { 5, 17, 3 } },
        { "5;17", { 5 } },
        { "12-5", { 12, -5 } },
        { "3--4", { 3 } },
        { "+1", {} },
        { "-", {} },
        { "0x1F,2", { 0 } },
        { "99999999999", {} },
        { "2147483647,-2147483648,2147483648,1", { 2147483647, -2147483648 } },
        { " ,, 7 ,,", { 7 } },
        { "1 2x3", { 1, 2 } },
        { "", {} },
        { nullptr, {} },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(synth_parse_int_list(c.text), c.expect) << (c.text ? c.text : "(null)");
    }
}

// 1e39 is above the largest float and ends the list, so the 2 after it is not reached.
TEST(Lists, FloatRules) {
    struct Case {
        const char *       text;
        std::vector<float> expect;
    };
    const Case cases[] = {
        { "1, 0.75,0.5 ,0", { 1.0f, 0.75f, 0.5f, 0.0f } },
        { "1e-3,-2.5e2", { 1e-3f, -250.0f } },
        { "1-2", { 1.0f, -2.0f } },
        { "+1", {} },
        { "0x10", { 0.0f } },
        { "1e39,2", {} },
        { "0.5,-1e39", { 0.5f } },
        { "2;3", { 2.0f } },
        { "", {} },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(synth_parse_float_list(c.text), c.expect) << c.text;
    }
    // NaN is unequal to itself, so a table row that compares vectors could not hold it.
    const std::vector<float> words = synth_parse_float_list("inf,-inf,nan");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_TRUE(std::isinf(words[0]) && words[0] > 0);
    EXPECT_TRUE(std::isinf(words[1]) && words[1] < 0);
    EXPECT_TRUE(std::isnan(words[2]));
}
