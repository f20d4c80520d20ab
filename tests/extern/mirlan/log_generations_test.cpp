// The service log's generations: their names and the order of the renames.
#include "extern/mirlan/log_generations.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(LogGenerations, ShiftOldestFirstAndTheLogLast) {
    // A generation's name is the full log path with "." and its number appended.
    EXPECT_EQ(mirlan::log::GenerationName("/var/log/varnek/varnek.log", 1),
              "/var/log/varnek/varnek.log.1");
    using Renames = std::vector<std::pair<std::string, std::string>>;
    // Renames run from generation 4 to 5 down to the log itself to 1, so each file is moved out of
    // the way before the generation below it takes its name, and the live log moves last.
    EXPECT_EQ(mirlan::log::RotationRenames("v.log"), (Renames{{"v.log.4", "v.log.5"},
                                                              {"v.log.3", "v.log.4"},
                                                              {"v.log.2", "v.log.3"},
                                                              {"v.log.1", "v.log.2"},
                                                              {"v.log", "v.log.1"}}));
}

}  // namespace
