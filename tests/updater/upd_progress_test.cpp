/*
 * Tests upd::update_progress_t, a record of stage, total, processed count and current file whose
 * changed_signal fires on each step. reset sets stage and total and clears the other two without
 * emitting. step stores its values first and then emits, so every listener sees the stored state
 * and a throwing listener still leaves the step in place.
 */
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "upd_progress.h"

namespace {

using engine_test::step_t;
using engine_test::steps_t;

TEST(UpdateProgress, StartsEmptyAndResetNotifiesNobody)
{
    upd::update_progress_t progress;
    EXPECT_EQ(0u, progress.stage);
    EXPECT_EQ(0u, progress.total);
    EXPECT_EQ(0u, progress.processed);
    EXPECT_EQ("", progress.current_file);

    steps_t recorder(progress);
    progress.reset(2, 9);
    progress.step(4, "a");
    progress.reset(1, 77);
    EXPECT_EQ(1u, progress.stage);
    EXPECT_EQ(77u, progress.total);
    EXPECT_EQ(0u, progress.processed);
    EXPECT_EQ("", progress.current_file);
    // Only the step was published; neither reset emitted anything.
    EXPECT_EQ(std::vector<step_t>({step_t(2, 9, 4, "a")}), recorder.seen);
}

TEST(UpdateProgress, ListenersSeeEachStepAsStored)
{
    upd::update_progress_t progress;
    steps_t first(progress), second(progress);
    progress.reset(1, 300);
    progress.step(0, "one");
    progress.step(100, "two");
    // A final step with an empty name also clears current_file.
    progress.step(300, "");
    const std::vector<step_t> expected = {step_t(1, 300, 0, "one"), step_t(1, 300, 100, "two"),
                                          step_t(1, 300, 300, "")};
    EXPECT_EQ(expected, first.seen);
    EXPECT_EQ(expected, second.seen);
    EXPECT_EQ("", progress.current_file);
}

TEST(UpdateProgress, ListenerExceptionLeavesStepAfterStoring)
{
    upd::update_progress_t progress;
    progress.changed_signal.connect([](upd::update_progress_t&) { throw std::runtime_error("listener"); });
    progress.reset(2, 3);
    EXPECT_THROW(progress.step(1, "x"), std::runtime_error);
    EXPECT_EQ(1u, progress.processed);
    EXPECT_EQ("x", progress.current_file);
}

} // namespace
