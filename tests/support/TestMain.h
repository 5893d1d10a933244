#pragma once
// KRV_TEST_MAIN(TestClass): the main() of a QtTest program, run inside the programs' own
// application object (so exceptions from handlers reach the exception box as in the programs)
// and on the offscreen platform unless a display platform was asked for.

#include <QTest>

#include "Application.h"

void prepareTestEnvironment();

#define KRV_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char** argv) {                                                              \
        prepareTestEnvironment();                                                                  \
        TApplication app(argc, argv);                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
