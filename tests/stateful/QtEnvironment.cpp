// One QApplication for the whole test program, in the German locale the other
// window tests use, and RapidCheck's bounds for CI unless RC_PARAMS says otherwise.
#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

class QtEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[24] = "krt_stateful_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Read before RapidCheck reads its configuration, which it does on first use.
[[maybe_unused]] const int bounds = setenv("RC_PARAMS", "max_success=100 max_size=40", 0);

[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
