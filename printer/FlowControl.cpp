#include "printer/FlowControl.h"

#include <QLatin1StringView>
#include <QString>

namespace {

// The spellings of a word: as written ("rts-cts"), without its hyphen ("rtscts") and with a
// slash in its place ("rts/cts"). A word without a hyphen has the one spelling.
bool spells(QStringView text, const char* word) {
    const QString written = QString::fromLatin1(word);
    QString joined = written;
    joined.remove(u'-');
    QString slashed = written;
    slashed.replace(u'-', u'/');
    for (const QString& spelling : {written, joined, slashed})
        if (text.compare(spelling, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

std::optional<FlowControl> flowControlNamed(QStringView text) {
    for (FlowControl flow : kFlowControls)
        if (spells(text, flowControlWord(flow)))
            return flow;
    return std::nullopt;
}
