// The private folder of local endpoints: which folder is taken, how it is made, and every way a folder that others
// could reach is refused, with nothing served or reached there and one line that says which folder and why.
#include <QtTest>

#include <QLocalServer>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include "capture_support.h"
#include "common_utils.h"
#include "ipc_server.h"
#include "local_endpoint.h"
#include "sockets_peer.h"
#include "startup_machine.h"

namespace {

constexpr int Bound = 20000;
constexpr uid_t OtherUid = 4242;

// Sets or unsets environment variables for the life of the object, and the umask with them.
class ScopedSetting
{
public:
    ~ScopedSetting()
    {
        for (auto saved = fSaved.crbegin(); saved != fSaved.crend(); ++saved) {
            if (saved->second.isNull())
                qunsetenv(saved->first.constData());
            else
                qputenv(saved->first.constData(), saved->second);
        }
        if (fUmaskSet)
            ::umask(fUmask);
    }
    void set(const char* aName, const QString& aValue)
    {
        fSaved.append(qMakePair(QByteArray(aName), qgetenv(aName)));
        if (aValue.isNull())
            qunsetenv(aName);
        else
            qputenv(aName, QFile::encodeName(aValue));
    }
    void setUmask(mode_t aMask)
    {
        const mode_t before = ::umask(aMask);
        if (!fUmaskSet)
            fUmask = before;
        fUmaskSet = true;
    }

private:
    QList<QPair<QByteArray, QByteArray>> fSaved;
    bool fUmaskSet = false;
    mode_t fUmask = 0;
};

struct stat entryOf(const QString& aPath)
{
    struct stat entry {};
    ::lstat(QFile::encodeName(aPath).constData(), &entry);
    return entry;
}

bool makeFolder(const QString& aPath, mode_t aMode)
{
    const QByteArray path = QFile::encodeName(aPath);
    return ::mkdir(path.constData(), aMode) == 0 && ::chmod(path.constData(), aMode) == 0;
}

// Brings the checked folder into the shape a row names; false when it could not.
bool giveShape(const QString& aShape, const QString& aFolder, const QString& aBase)
{
    const QByteArray path = QFile::encodeName(aFolder);
    if (aShape == QLatin1String("absent") || aShape.endsWith(QLatin1String("temporary folder")))
        return true;
    if (aShape == QLatin1String("private"))
        return makeFolder(aFolder, 0700);
    if (aShape == QLatin1String("another uid's"))
        return makeFolder(aFolder, 0700) && ::chown(path.constData(), OtherUid, OtherUid) == 0;
    if (aShape == QLatin1String("mode 0755"))
        return makeFolder(aFolder, 0755);
    if (aShape == QLatin1String("mode 1700"))
        return makeFolder(aFolder, 01700);
    if (aShape == QLatin1String("a link to a private folder")) {
        const QString target = aBase + QStringLiteral("/target");
        return makeFolder(target, 0700) && ::symlink(QFile::encodeName(target).constData(), path.constData()) == 0;
    }
    if (aShape == QLatin1String("a file")) {
        QFile file(aFolder);
        return file.open(QIODevice::WriteOnly) && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    return false;
}

QString refusalLine(const QString& aFolder, const QString& aReason)
{
    return QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); no local link is served or "
                          "reached there.")
        .arg(aFolder, aReason);
}

} // namespace

class TestLocalEndpoint : public QObject
{
    Q_OBJECT
private slots:
    void folderChecks_data();
    void folderChecks();
    void names_data();
    void names();
    void programServesInOwnFolder();
};

void TestLocalEndpoint::folderChecks_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("umask");
    // Empty: the folder is taken and served.
    QTest::addColumn<QString>("reason");

    // No runtime folder to use: a folder of this user's own in the temporary folder, made 0700.
    QTest::newRow("runtime unset: own folder made") << "unset" << "absent" << 022 << "";
    QTest::newRow("runtime missing: own folder made") << "missing" << "absent" << 022 << "";
    QTest::newRow("runtime relative: own folder made") << "relative" << "absent" << 022 << "";
    QTest::newRow("own folder made under umask 0277") << "unset" << "absent" << 0277 << "";
    QTest::newRow("own folder there and private") << "unset" << "private" << 022 << "";
    // Made by someone else before, or left open, or not a folder: refused, never repaired.
    QTest::newRow("own folder of another uid") << "unset" << "another uid's" << 022 << "owned by uid 4242";
    QTest::newRow("own folder mode 0755") << "unset" << "mode 0755" << 022 << "mode 0755";
    QTest::newRow("own folder mode 1700") << "unset" << "mode 1700" << 022 << "mode 1700";
    QTest::newRow("own folder a link") << "unset" << "a link to a private folder" << 022 << "a link";
    QTest::newRow("own folder a file") << "unset" << "a file" << 022 << "not a folder";
    QTest::newRow("own folder cannot be created")
        << "unset" << "no temporary folder" << 022 << "cannot be created: No such file or directory";
    QTest::newRow("temporary folder relative and missing")
        << "unset" << "relative temporary folder" << 022 << "no temporary folder";
    // The runtime folder is taken as it is when private, and refused, not replaced, when not.
    QTest::newRow("runtime folder private") << "set" << "private" << 022 << "";
    QTest::newRow("runtime folder of another uid") << "set" << "another uid's" << 022 << "owned by uid 4242";
    QTest::newRow("runtime folder mode 0755") << "set" << "mode 0755" << 022 << "mode 0755";
    QTest::newRow("runtime folder a link") << "set" << "a link to a private folder" << 022 << "a link";
    QTest::newRow("runtime folder a file") << "set" << "a file" << 022 << "not a folder";
}

void TestLocalEndpoint::folderChecks()
{
    QFETCH(QString, runtime);
    QFETCH(QString, shape);
    QFETCH(int, umask);
    QFETCH(QString, reason);
    // Short paths: an endpoint's whole path must fit a local socket address.
    QTemporaryDir base(QDir::tempPath() + QStringLiteral("/le-XXXXXX"));
    QVERIFY(base.isValid());
    const QString shared = base.path() + QStringLiteral("/tmp");
    QVERIFY(makeFolder(shared, 01777));
    ScopedSetting setting;
    if (shape == QLatin1String("no temporary folder"))
        setting.set("TMPDIR", base.path() + QStringLiteral("/none"));
    else if (shape == QLatin1String("relative temporary folder"))
        setting.set("TMPDIR", QStringLiteral("none-here"));
    else
        setting.set("TMPDIR", shared);
    const QString runtimeFolder = base.path() + QStringLiteral("/run");
    if (runtime == QLatin1String("unset"))
        setting.set("XDG_RUNTIME_DIR", QString());
    else if (runtime == QLatin1String("missing"))
        setting.set("XDG_RUNTIME_DIR", base.path() + QStringLiteral("/missing"));
    else if (runtime == QLatin1String("relative"))
        setting.set("XDG_RUNTIME_DIR", QStringLiteral("run"));
    else
        setting.set("XDG_RUNTIME_DIR", runtimeFolder);
    setting.setUmask(mode_t(umask));
    QString checked = runtime == QLatin1String("set") ? runtimeFolder : TLocalEndpoint::ownFolder();
    if (shape == QLatin1String("relative temporary folder")) {
        QCOMPARE(checked, QString());
        checked = qEnvironmentVariable("TMPDIR");
    } else {
        QCOMPARE(TLocalEndpoint::ownFolder(), QDir::cleanPath(qEnvironmentVariable("TMPDIR"))
                                                  + QStringLiteral("/qov-links-%1").arg(::geteuid()));
    }
    QVERIFY(giveShape(shape, checked, base.path()));
    const QString name = QStringLiteral("qov_t_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    qovtest::DebugTextCollector log;

    TIpcServer server;
    std::atomic<int> accepted {0};
    connect(&server, &TIpcServer::processNewConnection, this, [&accepted](quintptr aDescriptor) {
        ::close(int(aDescriptor));
        ++accepted;
    });
    if (reason.isEmpty()) {
        QCOMPARE(TLocalEndpoint::folder(), checked);
        const struct stat folder = entryOf(checked);
        QVERIFY(S_ISDIR(folder.st_mode));
        QCOMPARE(folder.st_uid, ::geteuid());
        QCOMPARE(folder.st_mode & 07777, mode_t(0700));
        QVERIFY(server.listen(name));
        QCOMPARE(server.fullServerName(), checked + QLatin1Char('/') + name);
        QVERIFY(qovtest::ipcLinkUp(name));
        QTRY_COMPARE_WITH_TIMEOUT(accepted.load(), 1, Bound);
        QVERIFY2(log.texts().isEmpty(), qPrintable(log.texts().join('\n')));
        return;
    }

    // Refused: nothing is served there, a link by name reaches nobody, and the folder is left as it was.
    QCOMPARE(TLocalEndpoint::folder(), QString());
    QCOMPARE(TLocalEndpoint::path(name), QString());
    QVERIFY(!server.listen(name));
    QVERIFY(!server.isListening());
    const QString content = shape.startsWith(QLatin1String("a link")) ? base.path() + QStringLiteral("/target")
                                                                      : checked;
    QCOMPARE(QDir(content).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    if (QFileInfo(checked).isDir()) {
        // One of ours serving the name there would be reached if the folder were used anyway.
        QLocalServer decoy;
        QVERIFY(decoy.listen(checked + QLatin1Char('/') + name));
        QVERIFY(!qovtest::ipcLinkUp(name));
        QVERIFY(!decoy.waitForNewConnection(200));
    } else {
        QVERIFY(!qovtest::ipcLinkUp(name));
    }
    if (shape == QLatin1String("another uid's"))
        QCOMPARE(entryOf(checked).st_uid, OtherUid);
    const QStringList lines = log.texts();
    QCOMPARE(lines.count(refusalLine(checked, reason)), 1);
    QCOMPARE(lines.size(), 1);
}

void TestLocalEndpoint::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("placed");
    QTest::addColumn<QString>("line");
    QTest::newRow("bare name") << "qov_ipc_123" << true << "";
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("a path") << "/somewhere/else" << true << "";
    QTest::newRow("a separator inside")
        << "qov_ipc_/../../x" << false << "Warning! \"qov_ipc_/../../x\" is no local endpoint name.";
}

void TestLocalEndpoint::names()
{
    QFETCH(QString, name);
    QFETCH(bool, placed);
    QFETCH(QString, line);
    qovtest::DebugTextCollector log;
    const QString path = TLocalEndpoint::path(name);
    if (!placed)
        QCOMPARE(path, QString());
    else if (name.startsWith(QLatin1Char('/')))
        QCOMPARE(path, name);
    else
        QCOMPARE(path, TLocalEndpoint::folder() + QLatin1Char('/') + name);
    QCOMPARE(log.texts(), line.isEmpty() ? QStringList() : QStringList {line});
}

// Roles meet by environment alone: a work process started without a runtime folder serves its endpoint in the own
// folder, made 0700, where this process (with the same environment) finds it.
void TestLocalEndpoint::programServesInOwnFolder()
{
    ScopedSetting setting;
    setting.set("XDG_RUNTIME_DIR", QString());
    QTemporaryDir shared;
    QVERIFY(shared.isValid());
    setting.set("TMPDIR", shared.path());
    const QString id = TCommonUtils::generateIpcIdWork();
    const QString name = TCommonUtils::ipcEndpointName(id);
    qovtest::StartedProgram work({QStringLiteral("-work"), QStringLiteral("-ipc"), id},
                                 QProcessEnvironment::systemEnvironment());
    QVERIFY(work.isRunning());
    const QString path = TLocalEndpoint::ownFolder() + QLatin1Char('/') + name;
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(path) || !work.isRunning(), qPrintable(work.errorOutput()), Bound);
    QVERIFY2(work.isRunning(), qPrintable(work.errorOutput()));
    QCOMPARE(entryOf(TLocalEndpoint::ownFolder()).st_mode & 07777, mode_t(0700));
    QCOMPARE(TLocalEndpoint::path(name), path);
    QVERIFY(qovtest::ipcLinkUp(name));
    QVERIFY(!QFileInfo::exists(shared.path() + QLatin1Char('/') + name));
}

QTEST_GUILESS_MAIN(TestLocalEndpoint)
#include "tst_local_endpoint.moc"
