#pragma once
// Whole-file helpers for tests that check what a program wrote to disk.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

// Writes bytes as the file's whole content; a failure fails the calling test.
inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file's whole content, or "<no file>" when it cannot be read.
inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<no file>");
    return file.readAll();
}
