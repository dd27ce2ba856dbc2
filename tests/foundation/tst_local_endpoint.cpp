// The private folder of local endpoints: which folder a host takes, how it is made, and every way a folder that
// others could reach is refused: the host then keeps its endpoints in a private folder of its own and says which
// folder and why. A folder handed down is taken as it is or not at all; a process started by hand finds a live host's
// own folder; what dead hosts left behind goes.
#include <QtTest>

#include <QLocalServer>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>

#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

QString insteadLine(const QString& aFolder, const QString& aReason, const QString& aInstead)
{
    return QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); they are kept in %3 instead.")
        .arg(aFolder, aReason, aInstead);
}

QString hostsFolderLine(const QString& aFolder, const QString& aReason, const QString& aHost)
{
    return QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); the folder of a host, %3, is "
                          "used instead.")
        .arg(aFolder, aReason, aHost);
}

// A local socket file at aPath that nobody serves any more, as a process that died leaves it.
bool leaveStaleSocket(const QString& aPath)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(aPath);
    if (size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (socket >= 0)
        ::close(socket);
    return bound;
}

QStringList contentOf(const QString& aFolder)
{
    return QDir(aFolder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
}

bool isPrivateFolder(const QString& aPath)
{
    const struct stat folder = entryOf(aPath);
    return S_ISDIR(folder.st_mode) && folder.st_uid == ::geteuid() && (folder.st_mode & 07777) == mode_t(0700);
}

// A folder's lock held as a live host holds its own, for the life of the object.
class HeldLock
{
public:
    explicit HeldLock(const QString& aPath)
        : fFd(::open(QFile::encodeName(aPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        fHeld = fFd >= 0 && ::flock(fFd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock()
    {
        if (fFd >= 0)
            ::close(fFd);
    }
    bool isHeld() const { return fHeld; }

private:
    int fFd;
    bool fHeld = false;
};

// A test folder with a shared temporary folder in it, made the process's, with no runtime folder and nothing handed
// down, for the life of the object.
class SharedTemporary
{
public:
    SharedTemporary()
        : fBase(QDir::tempPath() + QStringLiteral("/le-XXXXXX"))
    {
        fShared = fBase.path() + QStringLiteral("/tmp");
        fReady = fBase.isValid() && makeFolder(fShared, 01777);
        fSetting.set("TMPDIR", fShared);
        fSetting.set("XDG_RUNTIME_DIR", QString());
        fSetting.set(TLocalEndpoint::FolderVariable, QString());
    }
    bool isReady() const { return fReady; }
    QString base() const { return fBase.path(); }
    // A name beside the own folder as a host gives its own: the own folder's, a dash and aSuffix.
    static QString hostFolder(const QString& aSuffix) { return TLocalEndpoint::ownFolder() + '-' + aSuffix; }
    ScopedSetting& setting() { return fSetting; }

private:
    QTemporaryDir fBase;
    QString fShared;
    bool fReady = false;
    ScopedSetting fSetting;
};

} // namespace

class TestLocalEndpoint : public QObject
{
    Q_OBJECT
private slots:
    void hostFolder_data();
    void hostFolder();
    void handedDown_data();
    void handedDown();
    void startedByHand_data();
    void startedByHand();
    void leftovers_data();
    void leftovers();
    void names_data();
    void names();
    void programServesInOwnFolder();
};

void TestLocalEndpoint::hostFolder_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("umask");
    // Empty: the folder is taken and served.
    QTest::addColumn<QString>("reason");
    // Refused, and no folder of the host's own can be made either: why not. Empty when one can.
    QTest::addColumn<QString>("noOwn");

    // No runtime folder to use: a folder of this user's own in the temporary folder, made 0700.
    QTest::newRow("runtime unset: own folder made") << "unset" << "absent" << 022 << "" << "";
    QTest::newRow("runtime missing: own folder made") << "missing" << "absent" << 022 << "" << "";
    QTest::newRow("runtime relative: own folder made") << "relative" << "absent" << 022 << "" << "";
    QTest::newRow("own folder made under umask 0277") << "unset" << "absent" << 0277 << "" << "";
    QTest::newRow("own folder there and private") << "unset" << "private" << 022 << "" << "";
    // Made by someone else before, or left open, or not a folder: refused, never repaired, and the host keeps its
    // endpoints in a private folder of its own instead.
    QTest::newRow("own folder of another uid") << "unset" << "another uid's" << 022 << "owned by uid 4242" << "";
    QTest::newRow("own folder of another uid, umask 0277")
        << "unset" << "another uid's" << 0277 << "owned by uid 4242" << "";
    QTest::newRow("own folder mode 0755") << "unset" << "mode 0755" << 022 << "mode 0755" << "";
    QTest::newRow("own folder mode 1700") << "unset" << "mode 1700" << 022 << "mode 1700" << "";
    QTest::newRow("own folder a link") << "unset" << "a link to a private folder" << 022 << "a link" << "";
    QTest::newRow("own folder a file") << "unset" << "a file" << 022 << "not a folder" << "";
    // The runtime folder is taken as it is when private, and refused, not replaced, when not.
    QTest::newRow("runtime folder private") << "set" << "private" << 022 << "" << "";
    QTest::newRow("runtime folder of another uid") << "set" << "another uid's" << 022 << "owned by uid 4242" << "";
    QTest::newRow("runtime folder mode 0755") << "set" << "mode 0755" << 022 << "mode 0755" << "";
    QTest::newRow("runtime folder a link") << "set" << "a link to a private folder" << 022 << "a link" << "";
    QTest::newRow("runtime folder a file") << "set" << "a file" << 022 << "not a folder" << "";
    // No temporary folder to make anything in: no link at all.
    QTest::newRow("own folder cannot be created")
        << "unset" << "no temporary folder" << 022 << "cannot be created: No such file or directory"
        << "cannot be created: No such file or directory";
    QTest::newRow("temporary folder relative and missing")
        << "unset" << "relative temporary folder" << 022 << "no temporary folder" << "no temporary folder";
}

void TestLocalEndpoint::hostFolder()
{
    QFETCH(QString, runtime);
    QFETCH(QString, shape);
    QFETCH(int, umask);
    QFETCH(QString, reason);
    QFETCH(QString, noOwn);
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
    // A folder handed down to the host by whoever started it does not count: the host decides for itself.
    const QString inherited = base.path() + QStringLiteral("/inherited");
    QVERIFY(makeFolder(inherited, 0700));
    setting.set(TLocalEndpoint::FolderVariable, inherited);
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
    auto linkFolder = std::make_unique<THostLinkFolder>();
    // Every process the host starts inherits its choice.
    QCOMPARE(qEnvironmentVariable(TLocalEndpoint::FolderVariable), linkFolder->path());
    if (reason.isEmpty()) {
        QCOMPARE(linkFolder->path(), checked);
        QVERIFY(!linkFolder->isOwn());
        QCOMPARE(TLocalEndpoint::folder(), checked);
        QVERIFY(isPrivateFolder(checked));
        QVERIFY(server.listen(name));
        QCOMPARE(server.fullServerName(), checked + QLatin1Char('/') + name);
        QVERIFY(qovtest::ipcLinkUp(name));
        QTRY_COMPARE_WITH_TIMEOUT(accepted.load(), 1, Bound);
        QVERIFY2(log.texts().isEmpty(), qPrintable(log.texts().join('\n')));
        return;
    }

    // Refused: the folder is left as it was, and one of ours serving the name there is never reached.
    const QString content = shape.startsWith(QLatin1String("a link")) ? base.path() + QStringLiteral("/target")
                                                                      : checked;
    std::unique_ptr<QLocalServer> decoy;
    if (QFileInfo(checked).isDir()) {
        decoy = std::make_unique<QLocalServer>();
        QVERIFY(decoy->listen(checked + QLatin1Char('/') + name));
    }
    const auto leftAlone = [&] {
        if (shape == QLatin1String("another uid's"))
            QCOMPARE(entryOf(checked).st_uid, OtherUid);
        if (decoy) {
            QVERIFY(!decoy->waitForNewConnection(200));
            QCOMPARE(contentOf(content), QStringList {name});
        } else {
            QCOMPARE(contentOf(content), QStringList());
        }
    };
    if (!noOwn.isEmpty()) {
        // Nowhere to go: nothing is served or reached, and the host's children refuse what it refused.
        QVERIFY(!linkFolder->isOwn());
        QCOMPARE(linkFolder->path(), checked);
        QCOMPARE(TLocalEndpoint::folder(), QString());
        QCOMPARE(TLocalEndpoint::path(name), QString());
        QVERIFY(!server.listen(name));
        QVERIFY(!server.isListening());
        QVERIFY(!qovtest::ipcLinkUp(name));
        leftAlone();
        if (QTest::currentTestFailed())
            return;
        const QString handedWhy = QDir::isAbsolutePath(checked) ? TLocalEndpoint::whyNotPrivate(checked)
                                                                : QStringLiteral("not an absolute path");
        const QStringList lines = log.texts();
        QCOMPARE(lines,
                 QStringList({QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2), nor in a "
                                             "folder of their own (%3); no local link is served or reached there.")
                                  .arg(checked, reason, noOwn),
                              refusalLine(checked, handedWhy)}));
        return;
    }

    // A private folder of the host's own beside the usual one, whatever the umask, served and reached there.
    const QString own = linkFolder->path();
    QVERIFY(linkFolder->isOwn());
    QVERIFY2(QRegularExpression(QRegularExpression::escape(TLocalEndpoint::ownFolder()) + QStringLiteral("-\\w{6}"))
                 .match(own)
                 .hasMatch(),
             qPrintable(own));
    QVERIFY(isPrivateFolder(own));
    QCOMPARE(TLocalEndpoint::folder(), own);
    QCOMPARE(TLocalEndpoint::path(name), own + QLatin1Char('/') + name);
    QVERIFY(server.listen(name));
    QCOMPARE(server.fullServerName(), own + QLatin1Char('/') + name);
    QVERIFY(qovtest::ipcLinkUp(name));
    QTRY_COMPARE_WITH_TIMEOUT(accepted.load(), 1, Bound);
    leftAlone();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(log.texts(), QStringList {insteadLine(checked, reason, own)});

    // Its end takes the folder with it, endpoints and all.
    QFile stale(own + QStringLiteral("/stale"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.close();
    server.close();
    linkFolder.reset();
    QVERIFY(!QFileInfo::exists(own));
    QVERIFY(QFileInfo::exists(checked) || shape == QLatin1String("absent"));
}

void TestLocalEndpoint::handedDown_data()
{
    QTest::addColumn<QString>("shape");
    // Empty: taken.
    QTest::addColumn<QString>("reason");
    QTest::newRow("private") << "private" << "";
    QTest::newRow("another uid's") << "another uid's" << "owned by uid 4242";
    QTest::newRow("mode 0755") << "mode 0755" << "mode 0755";
    QTest::newRow("a link to a private folder") << "a link to a private folder" << "a link";
    QTest::newRow("a file") << "a file" << "not a folder";
    QTest::newRow("gone") << "absent" << "cannot be reached: No such file or directory";
    QTest::newRow("relative") << "relative" << "not an absolute path";
}

// A process that was handed a folder takes it as it is or not at all: it never falls back on a folder of its own
// choice, though its own choice here would be a private runtime folder.
void TestLocalEndpoint::handedDown()
{
    QFETCH(QString, shape);
    QFETCH(QString, reason);
    SharedTemporary temporary;
    QVERIFY(temporary.isReady());
    const QString runtimeFolder = temporary.base() + QStringLiteral("/run");
    QVERIFY(makeFolder(runtimeFolder, 0700));
    temporary.setting().set("XDG_RUNTIME_DIR", runtimeFolder);
    const QString handed = shape == QLatin1String("relative") ? QStringLiteral("handed")
                                                              : temporary.base() + QStringLiteral("/handed");
    if (shape != QLatin1String("relative"))
        QVERIFY(giveShape(shape, handed, temporary.base()));
    temporary.setting().set(TLocalEndpoint::FolderVariable, handed);
    const QString name = QStringLiteral("qov_t_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    qovtest::DebugTextCollector log;

    TIpcServer server;
    if (reason.isEmpty()) {
        QCOMPARE(TLocalEndpoint::folder(), handed);
        QVERIFY(server.listen(name));
        QCOMPARE(server.fullServerName(), handed + QLatin1Char('/') + name);
        QVERIFY(qovtest::ipcLinkUp(name));
        QCOMPARE(log.texts(), QStringList());
        return;
    }
    QCOMPARE(TLocalEndpoint::folder(), QString());
    QCOMPARE(TLocalEndpoint::path(name), QString());
    QVERIFY(!server.listen(name));
    QVERIFY(!qovtest::ipcLinkUp(name));
    QCOMPARE(contentOf(runtimeFolder), QStringList());
    QCOMPARE(log.texts(), QStringList {refusalLine(handed, reason)});
}

void TestLocalEndpoint::startedByHand_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("found");
    QTest::newRow("a live host's own folder") << "live" << true;
    QTest::newRow("a dead host's own folder") << "dead" << false;
    QTest::newRow("held, of another uid") << "another uid's" << false;
    QTest::newRow("held, mode 0755") << "mode 0755" << false;
    QTest::newRow("a link to a held private folder") << "a link" << false;
}

// A process started outside any host (the settings dialog opened by hand), whose own folder is another user's,
// finds a live host's own folder and uses it; no other folder of that name passes for one.
void TestLocalEndpoint::startedByHand()
{
    QFETCH(QString, host);
    QFETCH(bool, found);
    SharedTemporary temporary;
    QVERIFY(temporary.isReady());
    const QString own = TLocalEndpoint::ownFolder();
    QVERIFY(giveShape(QStringLiteral("another uid's"), own, temporary.base()));
    const QString reason = QStringLiteral("owned by uid %1").arg(OtherUid);

    std::unique_ptr<THostLinkFolder> liveHost;
    std::unique_ptr<HeldLock> lock;
    QString candidate = SharedTemporary::hostFolder(QStringLiteral("Ab12Cd"));
    if (host == QLatin1String("live")) {
        // A host's decision in this very process; the variable it sets is a child's, not this process's.
        liveHost = std::make_unique<THostLinkFolder>();
        candidate = liveHost->path();
        QVERIFY(liveHost->isOwn());
        temporary.setting().set(TLocalEndpoint::FolderVariable, QString());
    } else if (host == QLatin1String("a link")) {
        const QString target = temporary.base() + QStringLiteral("/target");
        QVERIFY(makeFolder(target, 0700));
        QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(candidate).constData()) == 0);
        lock = std::make_unique<HeldLock>(target);
    } else if (host == QLatin1String("dead")) {
        QVERIFY(giveShape(QStringLiteral("private"), candidate, temporary.base()));
    } else {
        QVERIFY(giveShape(host, candidate, temporary.base()));
        lock = std::make_unique<HeldLock>(candidate);
    }
    if (lock)
        QVERIFY(lock->isHeld());
    const QString name = QStringLiteral("qov_t_") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    qovtest::DebugTextCollector log;

    TIpcServer server;
    if (found) {
        QCOMPARE(TLocalEndpoint::liveHostFolder(), candidate);
        QCOMPARE(TLocalEndpoint::folder(), candidate);
        QVERIFY(server.listen(name));
        QCOMPARE(server.fullServerName(), candidate + QLatin1Char('/') + name);
        QVERIFY(qovtest::ipcLinkUp(name));
        QCOMPARE(log.texts(), QStringList {hostsFolderLine(own, reason, candidate)});
        return;
    }
    QCOMPARE(TLocalEndpoint::liveHostFolder(), QString());
    QCOMPARE(TLocalEndpoint::folder(), QString());
    QVERIFY(!server.listen(name));
    QVERIFY(!qovtest::ipcLinkUp(name));
    QCOMPARE(log.texts(), QStringList {refusalLine(own, reason)});
}

void TestLocalEndpoint::leftovers_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<bool>("removed");
    QTest::newRow("a dead host's, with a stale endpoint") << "dead" << "Xy34Zw" << true;
    QTest::newRow("a dead host's, holding a folder") << "dead, holding a folder" << "Xy34Zw" << false;
    QTest::newRow("a live host's") << "live" << "Xy34Zw" << false;
    QTest::newRow("another uid's") << "another uid's" << "Xy34Zw" << false;
    QTest::newRow("mode 0755") << "mode 0755" << "Xy34Zw" << false;
    QTest::newRow("a link to a dead host's") << "a link" << "Xy34Zw" << false;
    QTest::newRow("a name no host gives") << "dead" << "Xy34Zwv" << false;
}

// What hosts that died left beside the own folder goes when the next host starts; nothing else does, and nothing
// inside what stays is touched.
void TestLocalEndpoint::leftovers()
{
    QFETCH(QString, shape);
    QFETCH(QString, suffix);
    QFETCH(bool, removed);
    SharedTemporary temporary;
    QVERIFY(temporary.isReady());
    const QString leftover = SharedTemporary::hostFolder(suffix);
    const QString target = temporary.base() + QStringLiteral("/target");
    std::unique_ptr<HeldLock> lock;
    QString filled = leftover;
    if (shape == QLatin1String("a link")) {
        QVERIFY(makeFolder(target, 0700));
        QVERIFY(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(leftover).constData()) == 0);
        filled = target;
    } else {
        QVERIFY(giveShape(shape.startsWith(QLatin1String("dead")) || shape == QLatin1String("live")
                              ? QStringLiteral("private")
                              : shape,
                          leftover, temporary.base()));
    }
    QVERIFY(leaveStaleSocket(filled + QStringLiteral("/qov_ipc_1")));
    if (shape == QLatin1String("dead, holding a folder"))
        QVERIFY(makeFolder(leftover + QStringLiteral("/inner"), 0700));
    if (shape == QLatin1String("live")) {
        lock = std::make_unique<HeldLock>(leftover);
        QVERIFY(lock->isHeld());
    }
    const QStringList before = contentOf(filled);

    const THostLinkFolder linkFolder;
    QCOMPARE(linkFolder.path(), TLocalEndpoint::ownFolder());
    QCOMPARE(QFileInfo::exists(leftover) || QFileInfo(leftover).isSymLink(), !removed);
    if (removed)
        return;
    if (shape == QLatin1String("dead, holding a folder"))
        QCOMPARE(contentOf(filled), QStringList {QStringLiteral("inner")});
    else
        QCOMPARE(contentOf(filled), before);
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
