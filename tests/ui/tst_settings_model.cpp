// The settings dialog's model over a real settings link, to its own settings server (no host service) and to the
// running host service alike: what OK writes, that it keeps a password or an Internet-ID made meanwhile, a
// partner that never answers or goes away, a save that fails; and the dashboard's texts.
#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>

#include <map>
#include <memory>

#include "fm_settings_model.h"
#include "settings_setups.h"
#include "tray_support.h"

using namespace qovtest::settingslink;
using qovtest::SettingsPeer;

namespace {
constexpr int ReplyMs = 20000;
const QString OwnServer = QStringLiteral("own server");
const QString Program = QStringLiteral("host service program");
const QString ChosenPassword = QStringLiteral("7391x");

// The options file of a settings process that finds no host: the baseline, with Internet-ID off.
class OwnServerSetup
{
public:
    QString file() const { return fDir.filePath(THostOpt::OptionsFileName); }
    bool reset() { return fDir.isValid() && writeBaseline(file(), 5650, 1, false); }

private:
    QTemporaryDir fDir;
};

// A settings server that takes links and answers nothing.
std::unique_ptr<TInternetIdSettingsServer> silentServer()
{
    auto server = std::make_unique<TInternetIdSettingsServer>(nullptr);
    QObject::disconnect(&server->fIpcManager, &TIpcManager::processXmlMsg, server.get(),
                        &TInternetIdSettingsServer::processXmlMsg);
    server->fServerName = qovtest::uniqueEndpoint(QStringLiteral("silent"));
    return server->startListen() ? std::move(server) : nullptr;
}

// Presses OK and waits for the save it starts; aElapsed tells how long the save took to end.
bool pressOk(TSettingsModel& aModel, bool& aSaved, qint64* aElapsed = nullptr)
{
    QSignalSpy finished(&aModel, &TSettingsModel::saveFinished);
    QElapsedTimer timer;
    timer.start();
    const TSettingsModel::TSaveResult result = aModel.accept();
    if (result != TSettingsModel::Waiting) {
        aSaved = result == TSettingsModel::Saved;
        return true;
    }
    if (aModel.accept() != TSettingsModel::Waiting)
        return false;
    if (!finished.wait(ReplyMs) && finished.isEmpty())
        return false;
    if (aElapsed)
        *aElapsed = timer.elapsed();
    aSaved = finished.first().first().toBool();
    return true;
}
} // namespace

class TestSettingsModel : public QObject
{
    Q_OBJECT

    bool ownServer()
    {
        QFETCH_GLOBAL(QString, setup);
        return setup == OwnServer;
    }
    QString file() { return ownServer() ? fOwn.file() : fProgram.file(); }
    std::unique_ptr<THostOpt> options() { return loadOptions(file()); }
    // Where the panel's requests go: the host's server, or this model's own when no host runs.
    QString partner() { return ownServer() ? fServerName : fProgram.endpoint(); }

    // A model on the setup's file with its link up.
    std::unique_ptr<TSettingsModel> openModel()
    {
        fServerName = qovtest::uniqueEndpoint(QStringLiteral("config"));
        auto model = std::make_unique<TSettingsModel>();
        model->init(file(), fServerName, partner());
        if (!model->isListening() || !QTest::qWaitFor([&] { return model->hasLink(); }, ReplyMs))
            return nullptr;
        return model;
    }

    OwnServerSetup fOwn;
    ProgramSetup fProgram;
    QString fServerName;

private slots:
    void initTestCase_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow(qPrintable(OwnServer)) << OwnServer;
        QTest::newRow(qPrintable(Program)) << Program;
    }

    void initTestCase()
    {
        // As in every role of the program: the own server then makes passwords too.
        TGlobalHost::fIsAgent = true;
        const QString error = fProgram.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void init() { QVERIFY(ownServer() ? fOwn.reset() : fProgram.reset()); }

    // OK writes the edits made here and leaves the rest of the file as it stands: panel place, certificate and
    // the partner's Internet-ID part.
    void okWritesEdits()
    {
        auto model = openModel();
        QVERIFY(model);
        const QByteArray certificate = options()->fCertificate.certificate;
        QCOMPARE(model->port(), options()->fGeneral.port);
        QVERIFY(model->hasPassword());
        model->setPort(6001);
        model->setUseIpv6(true);
        QVERIFY(model->setPassword(ChosenPassword));
        bool saved = false;
        QVERIFY(pressOk(*model, saved));
        QVERIFY(saved);
        const auto opt = options();
        QCOMPARE(opt->fGeneral.port, 6001);
        QVERIFY(opt->fGeneral.use_ipv6);
        QCOMPARE(opt->fSecurity.pwd_hash, THostOptSecurity::makePasswordHash(ChosenPassword));
        QCOMPARE(opt->fSecurity.agentPwd(), ChosenPassword);
        QVERIFY(opt->fSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword));
        QCOMPARE(opt->fGeneral.fNotificationPanel.notification_panel_x, PanelX);
        QCOMPARE(opt->fCertificate.certificate, certificate);
        QCOMPARE(opt->fInternetId.internet_id, BaselineInternetId);
        QCOMPARE(opt->fInternetId.selected_server_id, BaselineServerId);
    }

    // Removing the password writes an empty hash and agent password; the password kind stays as it was.
    void okWritesRemovedPassword()
    {
        auto model = openModel();
        QVERIFY(model);
        model->removePassword();
        QVERIFY(!model->hasPassword());
        bool saved = false;
        QVERIFY(pressOk(*model, saved));
        QVERIFY(saved);
        const auto opt = options();
        QVERIFY(opt->fSecurity.pwd_hash.isEmpty());
        QVERIFY(opt->fSecurity.ap.isEmpty());
        QVERIFY(opt->fSecurity.isAuthKindActive(THostOptSecurity::AuthKindPassword));
    }

    // A new password that the panel asks of the partner while the dialog is open survives OK, beside the port
    // edited here; so does a new Internet-ID.
    void keepsChangesMadeMeanwhile()
    {
        auto model = openModel();
        QVERIFY(model);
        SettingsPeer panel;
        QVERIFY(panel.open(partner()));
        TMyMessage reply;
        QVERIFY(ask(panel, NewPassword, reply));
        QCOMPARE(reply.code, int(Done));
        QVERIFY(ask(panel, NewInternetId, reply));
        QCOMPARE(reply.code, int(Done));
        model->setPort(6002);
        bool saved = false;
        QVERIFY(pressOk(*model, saved));
        QVERIFY(saved);
        const auto opt = options();
        QCOMPARE(opt->fGeneral.port, 6002);
        QVERIFY2(passwordConsistent(*opt), qPrintable(opt->fSecurity.agentPwd()));
        QVERIFY(opt->fSecurity.agentPwd() != BaselinePassword);
        QVERIFY2(isInternetId(opt->fInternetId.internet_id) && opt->fInternetId.internet_id != BaselineInternetId,
                 qPrintable(opt->fInternetId.internet_id));
        QVERIFY(opt->fInternetId.use_internet_id);
    }

    // Without a link OK writes at once.
    void withoutLinkSavesAtOnce()
    {
        TSettingsModel model;
        model.init(file(), qovtest::uniqueEndpoint(QStringLiteral("config")),
                   qovtest::uniqueEndpoint(QStringLiteral("nobody")));
        QTest::qWait(TSettingsModel::ConnectDelay + 300);
        QVERIFY(!model.hasLink());
        model.setPort(6004);
        QCOMPARE(model.accept(), TSettingsModel::Saved);
        QCOMPARE(options()->fGeneral.port, 6004);
    }

    // A save that fails is told as such and changes nothing; once the way is clear OK writes.
    void failedSave()
    {
        auto model = openModel();
        QVERIFY(model);
        const QByteArray before = fileBytes(file());
        // Not even root writes the temporary file where a folder of that name stands.
        QVERIFY(QDir().mkdir(file() + QStringLiteral(".tmp")));
        model->setPort(6005);
        bool saved = true;
        QVERIFY(pressOk(*model, saved));
        QVERIFY(!saved);
        QVERIFY(!model->isWaiting());
        QCOMPARE(fileBytes(file()), before);
        QVERIFY(QDir().rmdir(file() + QStringLiteral(".tmp")));
        QVERIFY(pressOk(*model, saved));
        QVERIFY(saved);
        QCOMPARE(options()->fGeneral.port, 6005);
    }
};

// OK against a partner that never answers, or that goes away: the edits are saved without its part.
class TestSettingsOkWithoutAnswer : public QObject
{
    Q_OBJECT
private slots:
    void partnerFails_data()
    {
        QTest::addColumn<bool>("drops");
        QTest::newRow("silent partner") << false;
        QTest::newRow("link dropped") << true;
    }
    void partnerFails()
    {
        QFETCH(bool, drops);
        QTemporaryDir dir;
        const QString file = dir.filePath(THostOpt::OptionsFileName);
        QVERIFY(writeBaseline(file, 5650, 1, false));
        auto silent = silentServer();
        QVERIFY(silent);
        TSettingsModel model;
        model.init(file, qovtest::uniqueEndpoint(QStringLiteral("config")), silent->fServerName);
        QTRY_VERIFY_WITH_TIMEOUT(model.hasLink(), ReplyMs);
        // The host changes its Internet-ID part meanwhile; OK must not put back the one loaded at the start.
        {
            auto opt = loadOptions(file);
            opt->fInternetId.internet_id = QStringLiteral("111122223333");
            QVERIFY(opt->save(true));
        }
        model.setPort(6003);
        if (drops)
            QTimer::singleShot(300, [&silent] { silent.reset(); });
        bool saved = false;
        qint64 elapsed = 0;
        QVERIFY(pressOk(model, saved, &elapsed));
        QVERIFY(saved);
        // Either way the save ends: by the link's own end, or when the wait for the part runs out.
        QVERIFY2(elapsed < ReplyMs, qPrintable(QString::number(elapsed)));
        const auto opt = loadOptions(file);
        QCOMPARE(opt->fGeneral.port, 6003);
        QCOMPARE(opt->fInternetId.internet_id, QStringLiteral("111122223333"));
    }
};

// The dashboard's texts, apart from any link.
class TestSettingsDashboard : public QObject
{
    Q_OBJECT
private slots:
    void portText_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("default") << 5650 << "5650 (default)";
        QTest::newRow("other") << 8000 << "8000";
    }
    void portText()
    {
        QFETCH(int, port);
        QTEST(TSettingsModel::portText(port), "text");
    }

    void addresses()
    {
        const QList<QHostAddress> addresses{QHostAddress("fe80::1%eth0"), QHostAddress::LocalHost,
                                            QHostAddress("192.168.7.2"), QHostAddress::LocalHostIPv6,
                                            QHostAddress("2001:db8::5"), QHostAddress("10.1.2.3")};
        QCOMPARE(TSettingsModel::addressesText(addresses),
                 QStringLiteral("192.168.7.2, 10.1.2.3, fe80::1, 2001:db8::5"));
        QCOMPARE(TSettingsModel::addressesText({QHostAddress::LocalHost}), QString());
    }

    void internetIdRows_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("serverPort");
        QTest::addColumn<bool>("usePin");
        QTest::addColumn<QStringList>("rows");
        const QString id = QStringLiteral("123456789012");
        QTest::newRow("no id") << QString() << "{s}" << 5655 << false
                               << QStringList{"Not configured", "-", "-", "-", "-"};
        QTest::newRow("server on 5655") << id << "{s}" << 5655 << true
                                        << QStringList{"Turned off", "123-456-789-012", "relay.test", "5655 (default)",
                                                       "Turned on"};
        QTest::newRow("server on 6000") << id << "{S}" << 6000 << false
                                        << QStringList{"Turned off", "123-456-789-012", "relay.test", "6000",
                                                       "Turned off"};
        QTest::newRow("no server") << id << "{gone}" << 6000 << false
                                   << QStringList{"Turned off", "123-456-789-012", "Public (default)",
                                                  "5655 (default)", "-"};
    }
    void internetIdRows()
    {
        QFETCH(QString, id);
        QFETCH(QString, selected);
        QFETCH(int, serverPort);
        QFETCH(bool, usePin);
        QFETCH(QStringList, rows);
        THostSessionManager status;
        status.internetIdOptions.internet_id = id;
        auto* server = makeServer(QStringLiteral("{s}"), QStringLiteral("relay"), quint16(serverPort));
        server->host_address = QStringLiteral("relay.test");
        server->use_pin = usePin;
        status.internetIdOptions.server_list.append(server);
        status.internetIdOptions.selected_server_id = selected;
        const TInternetIdDashboard shown = TSettingsModel::dashboardOf(status);
        QCOMPARE((QStringList{shown.status, shown.internetId, shown.server, shown.port, shown.pin}), rows);
    }
};

int main(int argc, char** argv)
{
    // The program started here and this test share an IPC namespace of their own.
    qovtest::enterPrivateIpcNamespace(argc, argv);
    QApplication app(argc, argv);
    TestSettingsDashboard dashboard;
    TestSettingsOkWithoutAnswer withoutAnswer;
    TestSettingsModel links;
    return QTest::qExec(&dashboard, argc, argv) | QTest::qExec(&withoutAnswer, argc, argv)
        | QTest::qExec(&links, argc, argv);
}

#include "tst_settings_model.moc"
