// A whole run through the async updater against an nginx mirror: progress and
// the result reach the owner's thread in the order the worker produced them.
#include <gtest/gtest.h>

#include "async_test_util.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/recording_log.h"

namespace {

using namespace engine_test;
using namespace tavik_test;

TEST(AsyncUpdaterPeer, SuccessfulRunHandsProgressThenResultToTheOwner)
{
    world_t w;
    w.publish("m", {{"a.dat", "alpha"}, {"b.dat", "beta"}});
    write_file(w.local / "bases" / "a.dat", "old alpha");
    nx::UpdateConfig c = w.config();
    c.set_base_installed(true);
    c.set_base_update_enabled(true);
    c.set_base_msl_path(w.write_msl("bases.msl", {w.mirror("m", true)}).string());

    log_capture_t log(1);
    owner_t owner;
    {
        upd::async_updater_t async(owner.io);
        owner.connect(async);
        async.start(c);
        ASSERT_TRUE(owner.run_to_end());
    }
    EXPECT_FALSE(owner.thrown);
    EXPECT_EQ(std::vector<std::string>({"checking 9 0", "checking 9 9", "downloading 2 0 a.dat",
                                        "downloading 2 1 b.dat", "downloading 2 2 ", "finished"}),
              owner.events);
    ASSERT_EQ(2u, owner.items.size());
    EXPECT_EQ((w.local / "bases" / "a.dat").string(), owner.items[0].destination);
    EXPECT_EQ("alpha", read_file(owner.items[0].source));
    // Two Notice lines of the fetches, nothing from the async updater.
    const std::vector<tavik_test::log_line_t> expected = {
        {2, "Downloaded a.dat (" + std::to_string(world_t::packed("alpha").size()) + " bytes)"},
        {2, "Downloaded b.dat (" + std::to_string(world_t::packed("beta").size()) + " bytes)"}};
    EXPECT_EQ(expected, log->take());
}

} // namespace
