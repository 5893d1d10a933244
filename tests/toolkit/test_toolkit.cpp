// Message boxes, string table, integer conversion and the application's exception box.

#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <csignal>

#include "WindowTestMain.h"
#include "toolkit/core/Messages.h"
#include "toolkit/core/StrToInt.h"
#include "toolkit/core/Timer.h"
#include "toolkit/widgets/MessageBox.h"

namespace {

// A button's text as the user reads it: without the mark of its accelerator key.
QString shownText(const QAbstractButton* button) {
    return button ? QString(button->text()).remove(QLatin1Char('&')) : QString();
}

// Shows box as the windows do and, once it is up, hands it to look (which closes it).
void showAndLookAt(const BoxRecord& box, const std::function<void(QMessageBox*)>& look) {
    QTimer::singleShot(0, [&] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()),
                                 2000);
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        look(shown);
        if (shown->isVisible())
            shown->reject();
    });
    ShowBoxInWindow(box);
}

} // namespace

class TestToolkit : public QObject {
    Q_OBJECT
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close)
            ++closeEvents_;
        // The base filter returns false, so the Close event is only counted and still goes on to
        // the window, which has to hide for the termination test to pass.
        return QObject::eventFilter(watched, event);
    }

private:
    int closeEvents_ = 0;

private slots:
    // Rows marked invalid carry 0 only to fill the column; strToInt() compares value just for
    // valid rows and checks the error message for the others.
    void strToInt_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << "576" << true << 576;
        QTest::newRow("plus sign") << "+12" << true << 12;
        QTest::newRow("minus sign") << "-8" << true << -8;
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("hex 0x") << "0x1F" << true << 31;
        QTest::newRow("hex 0X") << "0Xff" << true << 255;
        QTest::newRow("hex dollar") << "$10" << true << 16;
        QTest::newRow("negative hex") << "-$10" << true << -16;
        QTest::newRow("int max") << "2147483647" << true << 2147483647;
        // 2147483648 does not fit an int, so the literal is negated as a long long and then
        // narrowed to the lowest int.
        QTest::newRow("int min") << "-2147483648" << true << int(-2147483648LL);
        // One past the int maximum: it must raise the conversion error, not wrap to -2147483648.
        QTest::newRow("overflow") << "2147483648" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("dollar only") << "$" << false << 0;
        QTest::newRow("0x only") << "0x" << false << 0;
        QTest::newRow("letters") << "abc" << false << 0;
        QTest::newRow("hex digits without prefix") << "1F" << false << 0;
        QTest::newRow("trailing space") << "12 " << false << 0;
        QTest::newRow("decimal point") << "1.5" << false << 0;
        QTest::newRow("cyrillic") << "пять" << false << 0;
    }
    void strToInt() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        if (valid) {
            QCOMPARE(StrToInt(text), value);
            return;
        }
        try {
            StrToInt(text);
            QFAIL("no conversion error");
        } catch (const EConvertError& error) {
            // The quotes are two apostrophes on each side, part of the expected text: "abc" gives
            // ''abc'' is not a valid integer value.
            QCOMPARE(error.Message(), QString("''%1'' is not a valid integer value").arg(text));
        }
    }

    void boxesAreInterceptedWithKindAndCaption() {
        BoxRecorder recorder;
        ShowMessage("plain");
        ApplicationMessageBox("app", "CAPTION");
        ShowErrorBox("error");
        QCOMPARE(recorder.boxes.size(), size_t(3));
        QCOMPARE(recorder.boxes[0].kind, BoxKind::Plain);
        QCOMPARE(recorder.boxes[0].text, QString("plain"));
        QCOMPARE(recorder.boxes[1].kind, BoxKind::Application);
        QCOMPARE(recorder.boxes[1].caption, QString("CAPTION"));
        QCOMPARE(recorder.boxes[2].kind, BoxKind::Error);
        QCOMPARE(recorder.boxes[2].text, QString("error"));
    }

    // A question is intercepted like any box; the recorder answers as told, No unless told.
    void questionsAreInterceptedAndAnswered_data() {
        QTest::addColumn<bool>("answerYes");
        QTest::newRow("No") << false;
        QTest::newRow("Yes") << true;
    }
    void questionsAreInterceptedAndAnswered() {
        QFETCH(bool, answerYes);
        BoxRecorder recorder;
        // Asked before answerYes is set, so it proves the default is No. It is recorded too, which
        // is why the second question is found at index 1 of 2.
        QVERIFY(!AskYesNo("first?", "Q"));
        recorder.answerYes = answerYes;
        QCOMPARE(AskYesNo("sure?", "CAPTION"), answerYes);
        QCOMPARE(recorder.boxes.size(), size_t(2));
        QCOMPARE(recorder.boxes[1].kind, BoxKind::Question);
        QCOMPARE(recorder.boxes[1].text, QString("sure?"));
        QCOMPARE(recorder.boxes[1].caption, QString("CAPTION"));
    }

    // Qt's own buttons are Russian as the windows are, whatever the locale the test runs in:
    // "Да" and "Нет" under a question, "Показать подробности..." over the cause of a failure.
    void qtButtonsOfTheBoxesAreRussian() {
        QStringList answers;
        showAndLookAt({BoxKind::Question, "Прервать загрузку прошивки?", "KRV-310", {}},
                      [&](QMessageBox* box) {
                          answers << shownText(box->button(QMessageBox::Yes))
                                  << shownText(box->button(QMessageBox::No));
                          box->button(QMessageBox::No)->click();
                      });
        QCOMPARE(answers, (QStringList{"Да", "Нет"}));

        QStringList buttons;
        showAndLookAt(
            {BoxKind::Plain, "Невозможно установить соединение!!!!", {}, "Permission denied"},
            [&](QMessageBox* box) {
                for (const QAbstractButton* button : box->buttons())
                    buttons << shownText(button);
            });
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"OK", "Показать подробности..."}));
    }

    // Enter on a focused push or tool button clicks it once, as Space does; its repeats while
    // the key is held click nothing more, a disabled button stays unclicked, and Enter in an
    // edit stays the edit's.
    void enterClicksTheFocusedButton_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("tool button") << "tool";
        QTest::newRow("push button") << "push";
    }
    void enterClicksTheFocusedButton() {
        QFETCH(QString, kind);
        QWidget window;
        QAbstractButton* button = kind == "tool"
                                      ? static_cast<QAbstractButton*>(new QToolButton(&window))
                                      : new QPushButton(&window);
        button->setFocusPolicy(Qt::StrongFocus);
        auto* edit = new QLineEdit(&window);
        edit->move(0, 40);
        int clicks = 0;
        QObject::connect(button, &QAbstractButton::clicked, [&] { ++clicks; });
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        button->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(button->hasFocus(), 2000);

        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(clicks, 1);
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(clicks, 2);
        QTest::keyClick(button, Qt::Key_Space);
        QCOMPARE(clicks, 3);
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(button, &repeat);
        QCOMPARE(clicks, 3);
        QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(clicks, 3);
        button->setEnabled(false);
        QTest::keyClick(button, Qt::Key_Return);
        QCOMPARE(clicks, 3);

        int returns = 0;
        QObject::connect(edit, &QLineEdit::returnPressed, [&] { ++returns; });
        edit->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(edit->hasFocus(), 2000);
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(returns, 1);
        QCOMPARE(clicks, 3);
    }

    void conversionErrorInClickShowsExceptionBoxAndProgramGoesOn() {
        BoxRecorder recorder;
        QPushButton button;
        int after = 0;
        // The click handler is wrapped in Guarded, and the error thrown inside it must surface as
        // one Exception box, not escape through mouseClick.
        QObject::connect(&button, &QPushButton::clicked, Guarded([&] {
            StrToInt("12a");
            ++after; // never reached: the error ends the handler
        }));
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(after, 0);
        QCOMPARE(recorder.boxes.size(), size_t(1));
        QCOMPARE(recorder.boxes[0].kind, BoxKind::Exception);
        QCOMPARE(recorder.boxes[0].text, QString("''12a'' is not a valid integer value"));

        // The program goes on: the next click is handled normally.
        QObject::disconnect(&button, nullptr, nullptr, nullptr);
        // The failing handler was disconnected first; otherwise this click would run it as well
        // and add a second box.
        QObject::connect(&button, &QPushButton::clicked, [&] { ++after; });
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(after, 1);
    }

    void exceptionInTimerTickShowsBoxAndTimerGoesOn() {
        BoxRecorder recorder;
        TTimer timer;
        timer.SetInterval(10);
        int ticks = 0;
        // Only the first tick throws. The count goes up before the throw, so reaching 3 proves
        // that two more ticks came after the failure, while the recorder still holds a single
        // text.
        timer.OnTimer = [&](QObject*) {
            if (++ticks == 1)
                throw EConvertError("tick failed");
        };
        timer.SetEnabled(true);
        QVERIFY(QTest::qWaitFor([&] { return ticks >= 3; }, 2000));
        QCOMPARE(recorder.texts(), QStringList{"tick failed"});
    }

    void terminationSignalClosesTheWindow() {
        QWidget window;
        window.show();
        bool closed = false;
        TApplication::CloseOnTerminationSignals(&window);
        window.installEventFilter(this);
        // Reset just before the signal, so the count checked at the end covers only the close that
        // SIGTERM causes.
        closeEvents_ = 0;
        // SIGTERM ends a process by default, so CloseOnTerminationSignals must have run before
        // this line.
        std::raise(SIGTERM); // handled: the process goes on, the window is closed
        QVERIFY(QTest::qWaitFor(
            [&] {
                closed = window.isHidden();
                return closed;
            },
            2000));
        // Exactly one Close event: the signal must not close the window twice.
        QCOMPARE(closeEvents_, 1);
    }

    void exceptionInPostedCallIsCaught() {
        BoxRecorder recorder;
        bool ran = false;
        // Queued, so the lambda runs from the event loop inside qWaitFor below, while the locals
        // it captures by reference still exist.
        QMetaObject::invokeMethod(
            qApp,
            [&] {
                // Set before the throw, since nothing after it would run and the wait would time
                // out.
                ran = true;
                throw std::runtime_error("posted");
            },
            Qt::QueuedConnection);
        QVERIFY(QTest::qWaitFor([&] { return ran; }, 2000));
        QCOMPARE(recorder.texts(), QStringList{"posted"});
    }
};

KRV_WINDOW_TEST_MAIN(TestToolkit)
#include "test_toolkit.moc"
