// The windows as a desktop user meets them, offscreen: the loaders' file dialog speaks Russian
// (Qt's own catalogue), opens on the image filter with "all files" as the second choice and
// opens the image a name typed without an extension names.

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "TestFiles.h"
#include "TestMain.h"
#include "loader/ComMain.h"
#include "toolkit/core/Messages.h"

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
};

KRV_TEST_MAIN(TestWindowDialogs)
#include "test_window_dialogs.moc"
