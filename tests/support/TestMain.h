#pragma once
// KRV_TEST_MAIN(TestClass): the main() of a QtTest program, run inside the programs' own
// application object (so exceptions from handlers reach the exception box as in the programs)
// and on the offscreen platform unless a display platform was asked for.

#include <QTest>

#include "toolkit/widgets/Application.h"

void prepareTestEnvironment();
// Removes the settings file a window under test may have saved beside the test program in an
// earlier run, so that every run starts from the same first-run state.
void forgetSavedSettings();

#define KRV_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char** argv) {                                                              \
        prepareTestEnvironment();                                                                  \
        TApplication app(argc, argv);                                                              \
        forgetSavedSettings();                                                                     \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
