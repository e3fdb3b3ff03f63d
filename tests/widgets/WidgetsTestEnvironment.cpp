// One QApplication for the whole widget test program (gtest_main owns main()).

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Brings up one QApplication before any test runs and destroys it after the last, through a gtest
// global environment registered at static initialization.
class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A fixed English (United States) default locale keeps the formatting of numbers and texts
        // the same whatever the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[24] = "krt_widgets_tests";
    // QApplication keeps the argc reference and the argv array for its lifetime, so both are
    // members of the environment and outlive the application.
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
