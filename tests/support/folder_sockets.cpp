// Local sockets as the kernel lists them for the test's network namespace: how many links a process has accepted.
#include "folder_sockets.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <unistd.h>

namespace qovtest {

namespace {

constexpr int StateConnected = 3;

// The inodes of the local sockets that are connected and carry an address. The table reads "Num RefCount Protocol
// Flags Type St Inode Path", one socket a line, the path absent for a socket without an address.
QSet<QString> connectedWithAddress()
{
    QSet<QString> inodes;
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return inodes;
    // Read whole: the kernel gives the table no size.
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines.mid(1)) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && fields.at(5).toInt(nullptr, 16) == StateConnected)
            inodes.insert(QString::fromLatin1(fields.at(6)));
    }
    return inodes;
}

} // namespace

int acceptedLinks(qint64 aPid)
{
    const QSet<QString> accepted = connectedWithAddress();
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(aPid));
    int links = 0;
    const QStringList entries = descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& descriptor : entries) {
        // Each names what it holds: "socket:[inode]" for a socket.
        char target[64] = {};
        const ssize_t length =
            ::readlink(QFile::encodeName(descriptors.filePath(descriptor)).constData(), target, sizeof target - 1);
        const QString name = QString::fromLatin1(target, length > 0 ? int(length) : 0);
        if (name.startsWith(QLatin1String("socket:[")) && accepted.contains(name.mid(8).chopped(1)))
            ++links;
    }
    return links;
}

} // namespace qovtest
