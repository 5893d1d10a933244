// The windows as a desktop user meets them, offscreen: the loaders' file dialog speaks Russian
// (Qt's own catalogue), opens on the image filter with "all files" as the second choice and
// opens the image a name typed without an extension names; and the keyboard: Enter on the
// focused connect button clicks it, Escape and Enter in the wait box are Cancel.

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <unistd.h>

#include "TestFiles.h"
#include "WindowTestMain.h"
#include "configurator/Main.h"
#include "loader/ComMain.h"
#include "printer/StringTable.h"
#include "toolkit/core/Messages.h"
#include "zcomm/PortComboBox.h"

namespace {

// What the open file dialog showed, gathered while it is up (a failed check there could not end
// the dialog's own event loop).
struct DialogSeen {
    QStringList nameFilters;
    QString selectedFilter;
    QString typedName;
    QStringList imageFiles; // listed under the first filter
    QStringList anyFiles;   // listed under the second
    QStringList buttons;
    QStringList labels;
};

// The file names the dialog's list shows, once it has read the folder (count of them expected).
QStringList listedFiles(QFileDialog* dialog, int expected) {
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    if (!view)
        return {};
    QStringList names;
    const bool all = QTest::qWaitFor(
        [&] {
            names.clear();
            const QModelIndex folder = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(folder); ++row)
                if (!view->isRowHidden(row))
                    names << view->model()->index(row, 0, folder).data().toString();
            return names.size() == expected;
        },
        3000);
    if (!all)
        qWarning("the dialog lists %lld files, not %d", qlonglong(names.size()), expected);
    names.sort();
    return names;
}

QString shownText(const QAbstractButton* button) {
    return QString(button->text()).remove(QLatin1Char('&'));
}

// Runs look on the loader's file dialog once it is up; look closes it (or the dialog is
// cancelled after it). A box the dialog itself puts up over it ("File not found") is closed at
// once and its text returned, so that no wait outlasts the test.
QStringList whileDialogIsOpen(loadcom::TForm1& form,
                              const std::function<void(QFileDialog*)>& look) {
    QStringList dialogBoxes;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            dialogBoxes << box->text();
            box->reject();
        }
    });
    closer.start(50);
    QTimer::singleShot(0, [&] {
        QFileDialog* dialog = form.OpenDialog1;
        if (QTest::qWaitFor([&] { return dialog->isVisible(); }, 3000))
            look(dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
    form.SpeedButton1Click();
    return dialogBoxes;
}

bool activateWindow(QWidget* window) {
    window->show();
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

} // namespace

class TestWindowDialogs : public QObject {
    Q_OBJECT
private slots:
    void fileDialogListsImagesAndSpeaksRussian() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* name : {"a.krvbin", "B.KRVBIN", "notes.txt"})
            writeFile(dir.filePath(name), "x");
        loadcom::TForm1 form;
        form.OpenDialog1->setDirectory(dir.path());
        QVERIFY(activateWindow(&form));
        BoxRecorder boxes; // the files are no images: "Cannot open input file" is not at stake

        DialogSeen seen;
        whileDialogIsOpen(form, [&](QFileDialog* dialog) {
            seen.nameFilters = dialog->nameFilters();
            seen.selectedFilter = dialog->selectedNameFilter();
            if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                seen.typedName = name->text();
            seen.imageFiles = listedFiles(dialog, 2);
            dialog->selectNameFilter(loadcom::TForm1::kAnyFileFilter);
            seen.anyFiles = listedFiles(dialog, 3);
            for (const QAbstractButton* button : dialog->findChild<QDialogButtonBox*>()->buttons())
                seen.buttons << shownText(button);
            for (const char* label : {"lookInLabel", "fileNameLabel", "fileTypeLabel"})
                if (auto* shown = dialog->findChild<QLabel*>(QLatin1String(label)))
                    seen.labels << shown->text().remove(QLatin1Char('&'));
        });

        QCOMPARE(seen.nameFilters, (QStringList{"Образ прошивки (*.krvbin)", "Все файлы (*)"}));
        QCOMPARE(seen.selectedFilter, QString("Образ прошивки (*.krvbin)"));
        QCOMPARE(seen.typedName, QString()); // no "*.krvbin" typed in as a file name
        QCOMPARE(seen.imageFiles, (QStringList{"B.KRVBIN", "a.krvbin"}));
        QCOMPARE(seen.anyFiles, (QStringList{"B.KRVBIN", "a.krvbin", "notes.txt"}));
        seen.buttons.sort();
        QCOMPARE(seen.buttons, (QStringList{"Открыть", "Отмена"}));
        QCOMPARE(seen.labels, (QStringList{"Перейти к:", "Имя файла:", "Типы файлов:"}));
    }

    // A name typed without an extension opens the image of that name.
    void typedNameOpensTheImage() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString image = dir.filePath("fw.krvbin");
        writeFile(image, "x");
        loadcom::TForm1 form;
        form.OpenDialog1->setDirectory(dir.path());
        QVERIFY(activateWindow(&form));
        BoxRecorder boxes; // "x" is no image: the probe's box
        const QStringList dialogBoxes = whileDialogIsOpen(form, [&](QFileDialog* dialog) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!name)
                return;
            name->setText(QStringLiteral("fw"));
            QTest::keyClick(name, Qt::Key_Return);
        });
        QCOMPARE(dialogBoxes, QStringList());
        QCOMPARE(form.ImagePath(), image);
    }

    // Enter on the focused connect button connects as a click does: here to a port that is not
    // there, so the failure box is shown; the button's text stays as it is.
    void enterOnTheConnectButtonClicksIt_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier);
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }
    void enterOnTheConnectButtonClicksIt() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        TForm1 form;
        qobject_cast<TPortComboBox*>(form.ComboBox2)
            ->AddPort(QStringLiteral("/nonexistent/ttyKRV%1").arg(::getpid()));
        QVERIFY(activateWindow(&form));
        form.HeaderControl1->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY_WITH_TIMEOUT(form.HeaderControl1->hasFocus(), 2000);
        BoxRecorder boxes;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key),
                        Qt::KeyboardModifiers(modifiers));
        QCOMPARE(boxes.texts(), QStringList{LoadStr(text::kCannotConnectText)});
        QCOMPARE(form.HeaderControl1->text(), QString("Установить Соединение"));
        forgetSavedSettings();
    }

    // Escape is Cancel; so is Enter, Cancel having the focus when the box opens.
    void waitBoxCancelsByKey_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Escape") << int(Qt::Key_Escape);
        QTest::newRow("Return") << int(Qt::Key_Return);
    }
    void waitBoxCancelsByKey() {
        QFETCH(int, key);
        loadcom::TForm1 form;
        QVERIFY(activateWindow(&form));
        int cancels = 0;
        form.WaitBox->OnCancel = [&] { ++cancels; };
        form.WaitBox->ShowBox();
        QVERIFY(QTest::qWaitForWindowActive(form.WaitBox));
        QTRY_VERIFY_WITH_TIMEOUT(form.WaitBox->Button1->hasFocus(), 2000);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        QCOMPARE(cancels, 1);
        QVERIFY(form.WaitBox->isHidden());
        QCOMPARE(form.WaitBox->Button1->text(), QString("Cancel"));
    }
};

KRV_WINDOW_TEST_MAIN(TestWindowDialogs)
#include "test_window_dialogs.moc"
