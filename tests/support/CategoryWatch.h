#pragma once
// The messages of one logging category (krv.config, krv.ports, krv.loader ...) while a watch
// lives: the category's every level is switched on, each message is kept (from any thread) and
// handed to the listener as it comes, so that a test can look at the program at that moment.
// They go nowhere else (not to stderr); other categories' messages go on to the handler that was
// installed before. One watch at a time.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class CategoryWatch {
public:
    using Listener = std::function<void(QtMsgType type, const QString& text)>;

    explicit CategoryWatch(const char* category, Listener listener = {})
        : category_(category), listener_(std::move(listener)) {
        Q_ASSERT(current_ == nullptr);
        current_ = this;
        QLoggingCategory::setFilterRules(QString::fromLatin1(category) + QStringLiteral("=true"));
        previous_ = qInstallMessageHandler(&CategoryWatch::take);
    }
    ~CategoryWatch() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
        current_ = nullptr;
    }
    CategoryWatch(const CategoryWatch&) = delete;
    CategoryWatch& operator=(const CategoryWatch&) = delete;

    // Every message so far, in order; or those of one type.
    QStringList lines() const {
        const std::lock_guard<std::mutex> hold(lock_);
        QStringList all;
        for (const auto& [type, text] : messages_)
            all << text;
        return all;
    }
    QStringList lines(QtMsgType only) const {
        const std::lock_guard<std::mutex> hold(lock_);
        QStringList some;
        for (const auto& [type, text] : messages_)
            if (type == only)
                some << text;
        return some;
    }
    // Whether a message so far contains text.
    bool contains(const QString& text) const { return !lines().filter(text).isEmpty(); }

private:
    static void take(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        CategoryWatch* watch = current_;
        if (watch == nullptr)
            return;
        if (context.category == nullptr || qstrcmp(context.category, watch->category_) != 0) {
            if (watch->previous_)
                watch->previous_(type, context, text);
            return;
        }
        {
            const std::lock_guard<std::mutex> hold(watch->lock_);
            watch->messages_.emplace_back(type, text);
        }
        if (watch->listener_)
            watch->listener_(type, text);
    }

    static inline CategoryWatch* current_ = nullptr;
    const char* category_;
    Listener listener_;
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex lock_;
    std::vector<std::pair<QtMsgType, QString>> messages_;
};
