// Process ends, read from /proc.
#include "process_end.h"

#include <QByteArray>
#include <QFile>
#include <QString>

namespace qovtest {

bool processGone(qint64 aPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(aPid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // The state follows the command name, which is in parentheses and may hold any character.
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

} // namespace qovtest
