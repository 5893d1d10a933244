#pragma once
// KRV_TEST_MAIN(TestClass): the main() of a QtTest program with Qt Core alone, as krvctl and the
// libraries under the windows run: a QCoreApplication, no display library loaded. A message box
// that a component shows (toolkit/core/Messages.h) never waits for a click: a test that expects
// one records it with a BoxRecorder; any other is logged and answered at once.
//
// The window tests use KRV_WINDOW_TEST_MAIN (WindowTestMain.h) instead.

#include <QCoreApplication>
#include <QTest>

// Ignores SIGPIPE, installs the interceptor that logs unexpected boxes, has an exception that
// escaped a handler shown as the exception box (a box a test can record), and picks the offscreen
// platform (for the windows of a window test, and of programs a test starts) unless a display
// platform was asked for.
void prepareTestEnvironment();
// Removes the settings file a window under test may have saved beside the test program in an
// earlier run, so that every run starts from the same first-run state.
void forgetSavedSettings();

#define KRV_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char** argv) {                                                              \
        prepareTestEnvironment();                                                                  \
        QCoreApplication app(argc, argv);                                                          \
        forgetSavedSettings();                                                                     \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
