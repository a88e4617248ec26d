// The main of every test executable: gtest's as it is, except that its
// printer writes past any output capture, so a failure's text always reaches
// the log however the test caught standard output.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "tests/support/stdout_capture.h"
#endif

namespace {

class PrinterPastCaptures : public ::testing::TestEventListener {
public:
    explicit PrinterPastCaptures(::testing::TestEventListener* printer) : printer_(printer) {}
    ~PrinterPastCaptures() override { delete printer_; }

    void OnTestProgramStart(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnTestProgramStart(u); });
    }
    void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
        pass([&] { printer_->OnTestIterationStart(u, i); });
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnEnvironmentsSetUpStart(u); });
    }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnEnvironmentsSetUpEnd(u); });
    }
    void OnTestSuiteStart(const ::testing::TestSuite& s) override {
        pass([&] { printer_->OnTestSuiteStart(s); });
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseStart(const ::testing::TestCase& c) override {
        pass([&] { printer_->OnTestCaseStart(c); });
    }
#endif
    void OnTestStart(const ::testing::TestInfo& t) override {
        pass([&] { printer_->OnTestStart(t); });
    }
    void OnTestDisabled(const ::testing::TestInfo& t) override {
        pass([&] { printer_->OnTestDisabled(t); });
    }
    void OnTestPartResult(const ::testing::TestPartResult& r) override {
        pass([&] { printer_->OnTestPartResult(r); });
    }
    void OnTestEnd(const ::testing::TestInfo& t) override {
        pass([&] { printer_->OnTestEnd(t); });
    }
    void OnTestSuiteEnd(const ::testing::TestSuite& s) override {
        pass([&] { printer_->OnTestSuiteEnd(s); });
    }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseEnd(const ::testing::TestCase& c) override {
        pass([&] { printer_->OnTestCaseEnd(c); });
    }
#endif
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnEnvironmentsTearDownStart(u); });
    }
    void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnEnvironmentsTearDownEnd(u); });
    }
    void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
        pass([&] { printer_->OnTestIterationEnd(u, i); });
    }
    void OnTestProgramEnd(const ::testing::UnitTest& u) override {
        pass([&] { printer_->OnTestProgramEnd(u); });
    }

private:
    template <typename Print>
    static void pass(Print print) {
#if defined(_WIN32)
        print();
#else
        qmx_test::StdoutCapture::suspendActive();
        print();
        qmx_test::StdoutCapture::resumeActive();
#endif
    }

    ::testing::TestEventListener* printer_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer());
    if (printer != nullptr) listeners.Append(new PrinterPastCaptures(printer));
    return RUN_ALL_TESTS();
}
