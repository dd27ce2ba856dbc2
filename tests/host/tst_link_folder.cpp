// The real program when the usual folder of its local endpoints cannot be had: another user made the own folder in
// the temporary folder first (one mkdir, played for real under a uid of its own), or the runtime folder is open to
// others, or the runtime folder appears only after the host started (the tray's framework makes it). The host still
// serves a viewer its picture, links its tray and gives the panel its Internet-ID, password and sessions, with every
// endpoint of its processes in one private folder; the line it writes names the folder it could not use and why,
// and a folder it made for itself goes with it.
#include <QtTest>

#include <QApplication>
#include <QDirIterator>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "app_instance_thread.h"
#include "common_utils.h"
#include "folder_host_run.h"
#include "folder_sockets.h"
#include "ipc_manager.h"
#include "notification_panel_model.h"
#include "road_process.h"
#include "screen_viewer.h"
#include "settings_link.h"
#include "startup_machine.h"
#include "stranger_peer.h"
#include "test_support.h"

using namespace qovtest::settingslink;
using qovtest::Stranger;

namespace {

constexpr int StartWait = 20000;
constexpr int EndWait = 15000;
// A status reaches a panel at its next poll, every 3000 ms.
constexpr int PollWait = 10000;
const QString ShownId = QStringLiteral("987-654-321-098");

QString ipcValue(qint64 aPid)
{
    const QStringList arguments = qovtest::processArguments(aPid);
    return arguments.value(arguments.indexOf(QStringLiteral("-ipc")) + 1);
}

struct stat entryOf(const QString& aPath)
{
    struct stat entry
    {};
    ::lstat(QFile::encodeName(aPath).constData(), &entry);
    return entry;
}

bool exists(const QString& aPath)
{
    struct stat entry;
    return ::lstat(QFile::encodeName(aPath).constData(), &entry) == 0;
}

// The one folder, aRoot or a folder right inside it, that holds an entry aName; empty while there is none (or more
// than one).
QString holderOf(const QString& aRoot, const QString& aName)
{
    QStringList holders;
    QDirIterator folders(aRoot, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QStringList candidates {aRoot};
    while (folders.hasNext())
        candidates.append(folders.next());
    for (const QString& candidate : qAsConst(candidates)) {
        if (exists(candidate + QLatin1Char('/') + aName))
            holders.append(candidate);
    }
    return holders.size() == 1 ? holders.first() : QString();
}

} // namespace

class TestLinkFolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void hostKeepsItsLinks_data();
    void hostKeepsItsLinks();
};

void TestLinkFolder::initTestCase()
{
    const QString reason = Stranger::unavailableReason();
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    QVERIFY(Stranger::openSharedFolder());
}

void TestLinkFolder::hostKeepsItsLinks_data()
{
    QTest::addColumn<QString>("runtime");
    // The mode of the own folder that another user makes before the host starts; 0: nobody makes it.
    QTest::addColumn<int>("strangersMode");
    // The folder the host cannot use: "own", "runtime" or "" when it can use its folder of choice.
    QTest::addColumn<QString>("refused");

    QTest::newRow("no runtime folder, own folder made 0700 by another user") << "unset" << 0700 << "own";
    QTest::newRow("no runtime folder, own folder made 0755 by another user") << "unset" << 0755 << "own";
    QTest::newRow("runtime folder of mode 0755") << "mode 0755" << 0 << "runtime";
    QTest::newRow("runtime folder made after the start") << "missing" << 0 << "";
}

void TestLinkFolder::hostKeepsItsLinks()
{
    QFETCH(QString, runtime);
    QFETCH(int, strangersMode);
    QFETCH(QString, refused);

    // A temporary folder of the row's own, shared and sticky like /tmp.
    QTemporaryDir base(QDir::tempPath() + QStringLiteral("/lf-XXXXXX"));
    QVERIFY(base.isValid());
    const QString temporary = base.path();
    QVERIFY(::chmod(QFile::encodeName(temporary).constData(), 01777) == 0);
    const QString ownFolder = temporary + QStringLiteral("/qov-links-%1").arg(::geteuid());
    const QString runtimeFolder = temporary + QStringLiteral("/run");

    qovtest::IsolatedEnv env;
    QVERIFY(QDir().mkpath(env.configDir()));
    const quint16 port = qovtest::freePort();
    // Internet-ID on with an ID and a known password, so that the panel has both to show.
    QVERIFY(writeBaseline(env.configDir() + THostOpt::OptionsFileName, port, qovtest::freePort(), true));
    QProcessEnvironment environment = env.environment(qEnvironmentVariable("DISPLAY"));
    environment.insert(QStringLiteral("TMPDIR"), temporary);
    if (runtime == QLatin1String("unset"))
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    else
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    if (runtime == QLatin1String("mode 0755")) {
        QVERIFY(::mkdir(QFile::encodeName(runtimeFolder).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(runtimeFolder).constData(), 0755) == 0);
    }
    Stranger neighbour;
    if (strangersMode != 0)
        QVERIFY2(neighbour.makeFolder(ownFolder, uint(strangersMode)), qPrintable(neighbour.report()));
    const QString refusedFolder = refused == QLatin1String("own") ? ownFolder
        : refused == QLatin1String("runtime")                     ? runtimeFolder
                                                                  : QString();
    const QString reason =
        strangersMode != 0 ? QStringLiteral("owned by uid %1").arg(neighbour.uid()) : QStringLiteral("mode 0755");

    qovtest::HostRun hostRun(environment, port);
    qovtest::StartedProgram& host = hostRun.program();
    QVERIFY2(hostRun.waitListening(StartWait), qPrintable(host.errorOutput()));

    // A viewer logs on and gets frames of the real screen through the work process that the host started for it.
    QString failure;
    const auto viewer = qovtest::openPicture(port, BaselinePassword, StartWait, failure);
    QVERIFY2(viewer, qPrintable(failure + host.errorOutput()));

    // The host's settings endpoint, its tray's and its work process's are served in one folder.
    const qint64 tray = qovtest::findDescendant(host.pid(), {QStringLiteral("-tray"), QStringLiteral("-ipc")});
    const qint64 work = qovtest::findDescendant(host.pid(), {QStringLiteral("-work"), QStringLiteral("-ipc")});
    QVERIFY(tray != 0 && work != 0);
    const QString settingsName =
        TAppInstanceThread::correctMutexName(TAppInstanceThread::Ipc_QOV_User_Agent + env.user());
    const QString trayName = TCommonUtils::ipcEndpointName(ipcValue(tray));
    const QString workName = TCommonUtils::ipcEndpointName(ipcValue(work));
    QTRY_VERIFY_WITH_TIMEOUT(!holderOf(temporary, trayName).isEmpty(), StartWait);
    const QString folder = holderOf(temporary, settingsName);
    QVERIFY2(!folder.isEmpty(), qPrintable(host.errorOutput()));
    QCOMPARE(holderOf(temporary, trayName), folder);
    QCOMPARE(holderOf(temporary, workName), folder);
    const struct stat held = entryOf(folder);
    QVERIFY(S_ISDIR(held.st_mode));
    QCOMPARE(held.st_uid, ::geteuid());
    QCOMPARE(held.st_mode & 07777, mode_t(0700));

    // The host's tray link is up, and so is the settings link of the tray's own panel to the host.
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::acceptedLinks(tray) >= 1, StartWait);
    QTRY_VERIFY_WITH_TIMEOUT(qovtest::acceptedLinks(host.pid()) >= 1, StartWait);

    // A panel linked where the tray's panel is shows the Internet-ID, the password and the session with its
    // screen mode.
    TIpcManager trayLink;
    TNotificationPanelModel panel(trayLink);
    panel.start(folder + QLatin1Char('/') + settingsName);
    failure = qovtest::panelShowsSession(panel, ShownId, BaselinePassword, PollWait);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const QString output = host.errorOutput();
    if (refusedFolder.isEmpty()) {
        // The tray's framework made the runtime folder once the host had chosen: the host's processes stayed in
        // the folder it chose, and nothing was refused.
        QVERIFY(exists(runtimeFolder));
        QCOMPARE(folder, ownFolder);
        QVERIFY2(!output.contains(QStringLiteral("cannot be kept private")), qPrintable(output));
    } else {
        // A folder of the host's own beside the usual one, named in the line with the folder it could not use.
        QVERIFY(folder.startsWith(ownFolder + QLatin1Char('-')));
        const QString line = QStringLiteral("Warning! Local endpoints cannot be kept private in %1 (%2); they are "
                                            "kept in %3 instead.")
                                 .arg(refusedFolder, reason, folder);
        QVERIFY2(output.contains(line), qPrintable(output));
    }
    if (strangersMode != 0) {
        QCOMPARE(entryOf(ownFolder).st_uid, uid_t(neighbour.uid()));
        QCOMPARE(QDir(ownFolder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // The host ends normally, and a folder it made for itself goes with it.
    QVERIFY2(hostRun.end(EndWait), qPrintable(host.errorOutput()));
    QCOMPARE(exists(folder), refusedFolder.isEmpty());
}

int main(int argc, char** argv)
{
    if (qovtest::isStrangerCall(argc, argv))
        return qovtest::runStranger(argc, argv);
    QApplication app(argc, argv);
    TestLinkFolder test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_link_folder.moc"
