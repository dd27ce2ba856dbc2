// The settings process ("-config") as the panel starts it, driven through the X server like a user at the
// keyboard: a port saved without a host and with one (and listening after the host's restart), a password set
// there that a viewer then logs on with, a password made in the panel meanwhile that survives OK, and a save
// into a read-only folder that shows the error and keeps the dialog open.
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QSet>
#include <QTcpSocket>

#include <memory>

#include <unistd.h>

#include "road_process.h"
#include "settings_link.h"
#include "startup_machine.h"
#include "test_support.h"
#include "tray_support.h"
#include "viewer_client.h"

using namespace qovtest::settingslink;

namespace {
constexpr int StartMs = 20000;
const QString Title = QStringLiteral("QOV Host - Configuration");
const QString TypedPassword = QStringLiteral("5173q");

// The inodes of the sockets that process aPid holds.
QSet<QByteArray> socketsOf(qint64 aPid)
{
    QSet<QByteArray> inodes;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(aPid);
    const QStringList fds = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& fd : fds) {
        char target[64] = {};
        const ssize_t length = ::readlink(qPrintable(folder + QLatin1Char('/') + fd), target, sizeof target - 1);
        const QByteArray link(target, length > 0 ? int(length) : 0);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    return inodes;
}

// True once the dialog in process aDialog holds a settings link to the server in process aPartner that is up: a
// connected local socket of the partner that it accepted on its endpoint (so it carries that endpoint's file) and
// whose peer is a socket of the dialog.
bool hasSettingsLink(qint64 aDialog, qint64 aPartner)
{
    const QSet<QByteArray> dialog = socketsOf(aDialog);
    const QSet<QByteArray> partner = socketsOf(aPartner);
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-xHe")});
    if (!ss.waitForFinished(5000))
        return false;
    for (const QByteArray& line : ss.readAllStandardOutput().split('\n')) {
        // Type, state, queues, local name and inode, peer name and inode, then details such as the file's "ino:".
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 8 && fields.at(1) == "ESTAB" && partner.contains(fields.at(5))
            && dialog.contains(fields.at(7)) && line.contains(" ino:"))
            return true;
    }
    return false;
}
} // namespace

class TestSettingsProcess : public QObject
{
    Q_OBJECT

    QString file() const { return fEnv.configDir() + THostOpt::OptionsFileName; }
    QProcessEnvironment environment() const { return fEnv.environment(qEnvironmentVariable("DISPLAY")); }

    // The settings dialog of a started settings process, on screen; 0 when it did not come.
    qulonglong openDialog(std::unique_ptr<qovtest::StartedProgram>& aProcess)
    {
        aProcess = std::make_unique<qovtest::StartedProgram>(QStringList{"-config"}, environment());
        return aProcess->waitForWindow(Title, StartMs);
    }
    // Keys as a user presses them, each to the focused dialog.
    static bool keys(qulonglong aWindow, const QStringList& aKeys)
    {
        for (const QString& key : aKeys) {
            if (!qovtest::sendKey(aWindow, key))
                return false;
        }
        return true;
    }
    static bool type(const QString& aText)
    {
        qovtest::runTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                     QStringLiteral("30"), aText});
        return true;
    }
    // From the dashboard to the port field, replacing its text with aPort.
    static bool enterPort(qulonglong aWindow, int aPort)
    {
        return keys(aWindow, {"Down", "Down", "Tab", "ctrl+a"}) && type(QString::number(aPort));
    }
    // The dialog opens its link about 500 ms after it starts: OK is pressed once that link is up, so that the dialog
    // fetches the partner's Internet-ID part as it does in use. The partner is the host of this user when one runs,
    // the dialog's own settings server otherwise.
    bool settle(qint64 aDialog) const
    {
        const qint64 partner = fHost ? fHost->processId() : aDialog;
        return QTest::qWaitFor([&] { return hasSettingsLink(aDialog, partner); }, StartMs);
    }

    bool startHost()
    {
        fHost = std::make_unique<QProcess>();
        fHost->setProcessEnvironment(environment());
        fHost->setProcessChannelMode(QProcess::ForwardedChannels);
        fHost->start(qovtest::hostBinary(), QStringList());
        return fHost->waitForStarted(5000) && listening(loadOptions(file())->fGeneral.port)
            && QTest::qWaitFor([this] { return qovtest::SettingsPeer().open(hostEndpoint(), 1000); }, StartMs);
    }
    // Ended as the end of a session ends it, so that it leaves no marker behind: a dialog that found one would
    // look for the host's link and get none.
    void stopHost()
    {
        if (fHost && fHost->state() != QProcess::NotRunning) {
            fHost->terminate();
            if (!fHost->waitForFinished(StartMs)) {
                qovtest::killTree(fHost->processId());
                fHost->waitForFinished(5000);
            }
        }
        fHost.reset();
    }
    QString hostEndpoint() const { return QStringLiteral("qov_ipc_user_agent_") + fEnv.user(); }
    static bool listening(quint16 aPort)
    {
        return QTest::qWaitFor(
            [aPort] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, aPort);
                return probe.waitForConnected(200);
            },
            StartMs);
    }
    bool writeOptions(quint16 aPort, bool aWithPassword)
    {
        auto opt = std::make_unique<THostOpt>(file());
        fillBaseline(*opt, aPort, qovtest::freePort(), true);
        if (!aWithPassword) {
            opt->fSecurity.pwd_hash.clear();
            opt->fSecurity.ap.clear();
        }
        return opt->save(true);
    }
    void screenshot(qulonglong aWindow, const QString& aName)
    {
        qovtest::saveScreenScreenshot(qovtest::windowGeometry(aWindow), aName);
    }

    qovtest::IsolatedEnv fEnv;
    std::unique_ptr<QProcess> fHost;

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(fEnv.configDir()));
        qputenv("USER", fEnv.user().toLatin1());
    }

    void cleanup() { stopHost(); }

    // Without a host the dialog talks to its own server and writes the file itself; closing it ends the process.
    void portWithoutHost()
    {
        QVERIFY(writeOptions(qovtest::freePort(), true));
        const QByteArray certificate = loadOptions(file())->fCertificate.certificate;
        std::unique_ptr<qovtest::StartedProgram> process;
        const qulonglong dialog = openDialog(process);
        QVERIFY(dialog);
        QVERIFY(settle(process->pid()));
        screenshot(dialog, QStringLiteral("settings_process-dashboard"));
        QVERIFY(enterPort(dialog, 6301));
        screenshot(dialog, QStringLiteral("settings_process-port"));
        QVERIFY(keys(dialog, {"Return"}));
        QVERIFY(process->waitForNormalExit(StartMs));
        QCOMPARE(process->exitCode(), 0);
        const auto opt = loadOptions(file());
        QCOMPARE(opt->fGeneral.port, 6301);
        QCOMPARE(opt->fInternetId.internet_id, BaselineInternetId);
        QCOMPARE(opt->fSecurity.agentPwd(), BaselinePassword);
        QCOMPARE(opt->fCertificate.certificate, certificate);
    }

    // With the host running: a new port and a new password; the host keeps its port until it restarts, then
    // listens on the new one; the password logs a viewer on at once.
    void portAndPasswordWithHost()
    {
        const quint16 oldPort = qovtest::freePort();
        QVERIFY(writeOptions(oldPort, false));
        QVERIFY(startHost());
        std::unique_ptr<qovtest::StartedProgram> process;
        const qulonglong dialog = openDialog(process);
        QVERIFY(dialog);
        QVERIFY(settle(process->pid()));
        const quint16 newPort = qovtest::freePort();
        QVERIFY(enterPort(dialog, newPort));
        // On to Authentication; the group and then "Create new password..." take the focus.
        QVERIFY(keys(dialog, {"shift+Tab", "Down", "Down", "Tab", "Tab", "space"}));
        const qulonglong passwordDialog = process->waitForWindow(QStringLiteral("Set password"), StartMs);
        QVERIFY(passwordDialog);
        QVERIFY(qovtest::sendKey(passwordDialog, QStringLiteral("ctrl+a")));
        QVERIFY(type(TypedPassword));
        QVERIFY(keys(passwordDialog, {"Tab"}));
        QVERIFY(type(TypedPassword));
        screenshot(passwordDialog, QStringLiteral("settings_process-set-password"));
        QVERIFY(keys(passwordDialog, {"Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::windowGeometry(passwordDialog).isEmpty(), StartMs);
        screenshot(dialog, QStringLiteral("settings_process-password"));
        // The focus went from the hidden "Create" to "Change"; back on the group, Return is the dialog's OK.
        QVERIFY(keys(dialog, {"shift+Tab", "Return"}));
        QVERIFY(process->waitForNormalExit(StartMs));

        const auto opt = loadOptions(file());
        QCOMPARE(opt->fGeneral.port, int(newPort));
        QCOMPARE(opt->fSecurity.agentPwd(), TypedPassword);
        const qovtest::ViewerLogon logon = qovtest::logOn(oldPort, TypedPassword);
        QVERIFY2(logon.ok, qPrintable(logon.failure));

        stopHost();
        QVERIFY(startHost());
        QVERIFY(listening(newPort));
        QVERIFY(!qovtest::logOn(newPort, BaselinePassword).ok);
        QVERIFY(qovtest::logOn(newPort, TypedPassword).ok);
    }

    // The panel makes a new password while the dialog is open (its request 80 to the host); OK in the dialog
    // keeps it, and it still logs a viewer on.
    void panelPasswordSurvivesOk()
    {
        const quint16 port = qovtest::freePort();
        QVERIFY(writeOptions(port, true));
        QVERIFY(startHost());
        std::unique_ptr<qovtest::StartedProgram> process;
        const qulonglong dialog = openDialog(process);
        QVERIFY(dialog);
        QVERIFY(settle(process->pid()));
        {
            qovtest::SettingsPeer panel;
            QVERIFY(panel.open(hostEndpoint()));
            TMyMessage reply;
            QVERIFY(ask(panel, NewPassword, reply));
            QCOMPARE(reply.code, int(Done));
        }
        const QString made = loadOptions(file())->fSecurity.agentPwd();
        QVERIFY2(isNewPassword(made), qPrintable(made));
        QVERIFY(keys(dialog, {"Down", "Down", "Tab", "ctrl+a"}));
        QVERIFY(type(QString::number(port)));
        QVERIFY(keys(dialog, {"Return"}));
        QVERIFY(process->waitForNormalExit(StartMs));
        QCOMPARE(loadOptions(file())->fSecurity.agentPwd(), made);
        const qovtest::ViewerLogon logon = qovtest::logOn(port, made);
        QVERIFY2(logon.ok, qPrintable(logon.failure));
    }

    // The options file cannot be written: OK shows the error and the dialog stays; Escape then closes it and the
    // file is as it was.
    void failedSave_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("temporary file blocked") << "blocked";
    }

    void failedSave()
    {
        QFETCH(QString, cause);
        QVERIFY(writeOptions(qovtest::freePort(), true));
        const QByteArray before = fileBytes(file());
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        if (cause == QLatin1String("read-only")) {
            // A mount namespace of its own, where the folder is mounted read-only over itself: even root cannot
            // write there, and nothing outside the process sees the mount. A chroot allows no such namespace;
            // there only an unprivileged user would see a read-only folder, by its permissions.
            const bool privateMounts = QProcess::execute(QStringLiteral("unshare"),
                                                         {"--mount", "--propagation", "private", "true"}) == 0;
            if (!privateMounts && ::geteuid() == 0)
                QSKIP("no private mount namespace here (a chroot), and permissions do not stop root");
            if (privateMounts) {
                process.start(QStringLiteral("unshare"),
                              {"--mount", "--propagation", "private", "sh", "-c",
                               "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" -config", fEnv.configDir(),
                               qovtest::hostBinary()});
            } else {
                QVERIFY(QFile::setPermissions(fEnv.configDir(), QFile::ReadOwner | QFile::ExeOwner));
                process.start(qovtest::hostBinary(), {QStringLiteral("-config")});
            }
        } else {
            // A folder in the place of the temporary file that every save writes first.
            QVERIFY(QDir().mkpath(file() + QStringLiteral(".tmp/in-the-way")));
            process.start(qovtest::hostBinary(), {QStringLiteral("-config")});
        }
        const auto restore = qScopeGuard([this] {
            QFile::setPermissions(fEnv.configDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QDir(file() + QStringLiteral(".tmp")).removeRecursively();
        });
    QVERIFY(process.waitForStarted(5000));
        const qulonglong dialog = qovtest::waitForWindowOf(process.processId(), Title, StartMs);
        QVERIFY(dialog);
        QVERIFY(settle(process.processId()));
        QVERIFY(enterPort(dialog, 6302));
        QVERIFY(keys(dialog, {"Return"}));
        const qulonglong box = qovtest::waitForWindowOf(process.processId(), QStringLiteral("Error"), StartMs);
        QVERIFY(box);
        screenshot(box, QStringLiteral("settings_process-save-error-") + cause);
        QVERIFY(keys(box, {"Return"}));
        QTRY_VERIFY_WITH_TIMEOUT(qovtest::windowGeometry(box).isEmpty(), StartMs);
        QVERIFY(process.state() == QProcess::Running);
        QVERIFY(!qovtest::windowGeometry(dialog).isEmpty());
        QCOMPARE(fileBytes(file()), before);
        QVERIFY(keys(dialog, {"Escape"}));
        QVERIFY(process.waitForFinished(StartMs));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(fileBytes(file()), before);
    }
};

QOV_STARTUP_TEST_MAIN(TestSettingsProcess)

#include "tst_settings_process.moc"
