// Shared pieces of the kernel tests: a runtime folder of the test's own, and the helper child
// process (kernel_child) that holds named objects in another process. (On Windows the objects
// live in the system's namespace, and the folder is not used: the tests that create objects by
// name never run beside each other there.)
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace kerneltest {

// Every test gets its own runtime folder for the named objects, set before the first call.
class RuntimeDirTest : public ::testing::Test {
  protected:
    void SetUp() override { testsupport::SetEnv("VARNEK_RUNTIME_DIR", dir_.path().c_str()); }
    void TearDown() override { testsupport::SetEnv("VARNEK_RUNTIME_DIR", nullptr); }

    std::string RuntimeEnv() const { return "VARNEK_RUNTIME_DIR=" + dir_.path(); }

    // Starts kernel_child with the given steps in this test's runtime folder.
    std::unique_ptr<testsupport::ChildProcess> Helper(std::vector<std::string> steps,
                                                      std::vector<std::string> env = {}) {
        steps.insert(steps.begin(), testsupport::BinPath("kernel_child"));
        env.push_back(RuntimeEnv());
        return std::make_unique<testsupport::ChildProcess>(std::move(steps), std::move(env),
                                                           std::string(), out_.path());
    }

    // Waits (bounded) until the child has printed `line`.
    static bool SaysLine(testsupport::ChildProcess& child, const std::string& line) {
        return testsupport::WaitUntil([&] {
            for (const std::string& l : SplitLines(child.Stdout())) {
                if (l == line)
                    return true;
            }
            return false;
        });
    }

    static std::vector<std::string> SplitLines(const std::string& text) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            lines.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return lines;
    }

    testsupport::TempDir dir_;
    testsupport::TempDir out_;
};

}  // namespace kerneltest
