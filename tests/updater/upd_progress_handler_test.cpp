/*
 * Tests sys::progress_handler_t, which hands each report to its connected listeners in connection
 * order and returns whether the handler is running. A report given as done and total is first
 * turned into a percentage, which is -1 whenever total is zero, negative or NaN. stop and resume
 * toggle a flag that makes report return false without calling anyone. The tests pin down what
 * report returns, and who still runs, when a listener stops the handler or throws.
 */
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "upd_progress_handler.h"

TEST(ProgressHandler, PercentagesAndResults)
{
    sys::progress_handler_t handler;
    EXPECT_FALSE(handler.stopped());
    EXPECT_TRUE(handler.report(12.5)); // no listener

    std::vector<double> seen;
    handler.connect([&](sys::progress_handler_t& h, double p) {
        EXPECT_EQ(&h, &handler);
        seen.push_back(p);
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double done, total, percent;
    } cases[] = {{5, 10, 50}, {5, 0, -1}, {5, -3, -1}, {5, nan, -1}, {15, 10, 150}, {0, 10, 0}};
    for (const auto& c : cases) {
        seen.clear();
        EXPECT_TRUE(handler.report(c.done, c.total));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_DOUBLE_EQ(seen[0], c.percent) << c.done << "/" << c.total;
    }
}

TEST(ProgressHandler, StopAndResume)
{
    sys::progress_handler_t handler;
    int calls = 0, second = 0;
    handler.connect([&](sys::progress_handler_t&, double) { ++calls; })
        .connect([&](sys::progress_handler_t&, double) { EXPECT_EQ(second++, calls - 1); });
    handler.stop();
    handler.stop();
    EXPECT_TRUE(handler.stopped());
    EXPECT_FALSE(handler.report(50.0));
    EXPECT_FALSE(handler.report(1, 2));
    EXPECT_EQ(calls, 0);
    handler.resume();
    EXPECT_TRUE(handler.report(1, 2));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(second, 1);
}

TEST(ProgressHandler, ListenerThatStopsAndListenerThatThrows)
{
    sys::progress_handler_t stopping;
    int calls = 0;
    stopping.connect([&](sys::progress_handler_t& h, double) {
        ++calls;
        h.stop();
    });
    EXPECT_TRUE(stopping.report(10.0)); // the flag is not read again after the emission
    EXPECT_FALSE(stopping.report(20.0));
    EXPECT_EQ(calls, 1);

    sys::progress_handler_t throwing;
    int after = 0;
    bool fail = true;
    throwing.connect([&](sys::progress_handler_t&, double) {
        if (fail)
            throw std::runtime_error("listener");
    });
    throwing.connect([&](sys::progress_handler_t&, double) { ++after; });
    // The throw leaves report before the second listener runs and does not stop the handler.
    EXPECT_THROW(throwing.report(1.0), std::runtime_error);
    EXPECT_EQ(after, 0);
    EXPECT_FALSE(throwing.stopped());
    fail = false;
    EXPECT_TRUE(throwing.report(2.0));
    EXPECT_EQ(after, 1);
}
