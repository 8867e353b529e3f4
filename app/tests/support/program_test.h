// A test of the real program on the test process's desktop (start_xvfb): it
// is skipped when the program is not built or no X server starts. A fixture
// that sets up more calls ProgramTest::SetUp() first and stops when
// IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/program.h"
#include "support/x_desktop.h"
#include "test_util.h"

namespace cv::test {

class ProgramTest : public ::testing::Test {
 protected:
  explicit ProgramTest(XvfbOptions desktop = {}) : desktop_(desktop) {}
  void SetUp() override {
    if (!std::filesystem::exists(Program::executable())) GTEST_SKIP() << "no program built";
    std::string why;
    display_ = start_xvfb(desktop_, &why);
    if (display_.empty()) GTEST_SKIP() << "no display: " << why;
  }

  TempDir home_;
  std::string display_;

 private:
  XvfbOptions desktop_;
};

}  // namespace cv::test
