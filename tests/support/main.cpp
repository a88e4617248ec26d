// The main of every test executable: gtest's as it is, except that its
// printer writes past any output capture, so a failure's text always reaches
// the log however the test caught standard output.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include "tests/support/stdout_capture.h"
#endif

namespace {

using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;
using Listener = ::testing::TestEventListener;

// Stands in for gtest's printer and sends each event on through pass. Several handlers of the
// listener interface have empty default bodies, so an event not overridden here could vanish from
// the output without a build error.
class PrinterPastCaptures : public Listener {
public:
    explicit PrinterPastCaptures(Listener* printer) : printer_(printer) {}
    // Release handed the printer over to the caller, so it is deleted here.
    ~PrinterPastCaptures() override { delete printer_; }

    void OnTestProgramStart(const UnitTest& u) override { pass(&Listener::OnTestProgramStart, u); }
    // pass deduces the handler's parameters (const UnitTest&, int) separately from the argument
    // types (UnitTest, int); a single pack could not match both.
    void OnTestIterationStart(const UnitTest& u, int i) override { pass(&Listener::OnTestIterationStart, u, i); }
    void OnEnvironmentsSetUpStart(const UnitTest& u) override { pass(&Listener::OnEnvironmentsSetUpStart, u); }
    void OnEnvironmentsSetUpEnd(const UnitTest& u) override { pass(&Listener::OnEnvironmentsSetUpEnd, u); }
    void OnTestSuiteStart(const TestSuite& s) override { pass(&Listener::OnTestSuiteStart, s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    // With the legacy API in, gtest raises both the old and the new event for a suite, and a
    // printer may print from either, so both are forwarded.
    void OnTestCaseStart(const TestSuite& c) override { pass(&Listener::OnTestCaseStart, c); }
#endif
    void OnTestStart(const TestInfo& t) override { pass(&Listener::OnTestStart, t); }
    void OnTestDisabled(const TestInfo& t) override { pass(&Listener::OnTestDisabled, t); }
    // Arrives in the middle of a test, when a capture may well be active.
    void OnTestPartResult(const TestPartResult& r) override { pass(&Listener::OnTestPartResult, r); }
    void OnTestEnd(const TestInfo& t) override { pass(&Listener::OnTestEnd, t); }
    void OnTestSuiteEnd(const TestSuite& s) override { pass(&Listener::OnTestSuiteEnd, s); }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
    void OnTestCaseEnd(const TestSuite& c) override { pass(&Listener::OnTestCaseEnd, c); }
#endif
    void OnEnvironmentsTearDownStart(const UnitTest& u) override { pass(&Listener::OnEnvironmentsTearDownStart, u); }
    void OnEnvironmentsTearDownEnd(const UnitTest& u) override { pass(&Listener::OnEnvironmentsTearDownEnd, u); }
    void OnTestIterationEnd(const UnitTest& u, int i) override { pass(&Listener::OnTestIterationEnd, u, i); }
    void OnTestProgramEnd(const UnitTest& u) override { pass(&Listener::OnTestProgramEnd, u); }

private:
    // The printer's own handler of the event, with standard output as it
    // was before any capture.
    template <typename... Parameters, typename... Arguments>
    void pass(void (Listener::*event)(Parameters...), const Arguments&... arguments) {
#if !defined(_WIN32)
        // The capture is set aside only while the printer runs and resumed right after, so the
        // rest of the test's output is still caught. On Windows the event goes straight to the
        // printer.
        qmx_test::StdoutCapture::suspendActive();
#endif
        (printer_->*event)(arguments...);
#if !defined(_WIN32)
        qmx_test::StdoutCapture::resumeActive();
#endif
    }

    // Owned.
    Listener* printer_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    // Release takes the printer out of the list without deleting it; left in, it would print every
    // event a second time. It gives null when there is no default printer, and then nothing is
    // wrapped.
    Listener* printer = listeners.Release(listeners.default_result_printer());
    // gtest owns the wrapper from here on and deletes it, and the wrapper deletes the printer.
    if (printer != nullptr) listeners.Append(new PrinterPastCaptures(printer));
    return RUN_ALL_TESTS();
}
