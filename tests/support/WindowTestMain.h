#pragma once
// KRV_WINDOW_TEST_MAIN(TestClass): the main() of a window test, run inside the windowed programs'
// own application object (so exceptions from handlers reach the exception box as in the programs,
// and boxes go through the same interception as in KRV_TEST_MAIN) on the offscreen platform
// unless a display platform was asked for.

#include "TestMain.h"
#include "toolkit/widgets/Application.h"

#define KRV_WINDOW_TEST_MAIN(TestClass)                                                            \
    int main(int argc, char** argv) {                                                              \
        prepareTestEnvironment();                                                                  \
        TApplication app(argc, argv);                                                              \
        forgetSavedSettings();                                                                     \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
