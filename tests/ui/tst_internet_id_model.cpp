// The Internet-ID window's model over a real settings link, to a settings server inside this process and to the
// running host service alike: what it shows of each status, the switches, a new ID asked for once, the server
// list's outcome, a window without a link, and a window that goes while replies are on their way.
#include <QtTest>

#include <QApplication>
#include <QElapsedTimer>

#include <map>
#include <memory>

#include "common_utils.h"
#include "fm_internet_id_model.h"
#include "settings_two_ends.h"
#include "tray_support.h"

using namespace qovtest::settingslink;

namespace {
constexpr int ReplyMs = 20000;
const QString ShownId = QStringLiteral("987-654-321-098");

// A status document as a settings server sends it.
QByteArray statusDocument(const QString& aId, bool aUse, const QString& aSelected, bool aEnabled, bool aConnected)
{
    THostSessionManager status;
    status.internetIdOptions.internet_id = aId;
    status.internetIdOptions.use_internet_id = aUse;
    status.internetIdOptions.server_list.append(makeServer(QStringLiteral("{s-1}"), QStringLiteral("one"), 6000));
    status.internetIdOptions.selected_server_id = aSelected;
    status.enabled = aEnabled;
    status.connected = aConnected;
    QByteArray document;
    status.serialize(document);
    return document;
}
} // namespace

class TestInternetIdModel : public TwoEndsTest
{
    Q_OBJECT


    // A model linked to the setup's end, once it shows a status.
    std::unique_ptr<TInternetIdModel> startModel()
    {
        auto model = std::make_unique<TInternetIdModel>();
        model->start(setup().endpoint());
        if (!QTest::qWaitFor([&] { return model->hasStatus(); }, ReplyMs))
            return nullptr;
        return model;
    }
    // Asks for the status now and waits for its reply; replies come in the order of requests, so every request
    // sent before has been handled by then.
    static bool freshStatus(TInternetIdModel& aModel)
    {
        QSignalSpy changed(&aModel, &TInternetIdModel::stateChanged);
        aModel.poll();
        return changed.wait(ReplyMs) || !changed.isEmpty();
    }

private slots:
    // The placeholders until the first reply; then the host's ID, its selected server and the switch that fits.
    void showsHostStatus()
    {
        TInternetIdModel model;
        QCOMPARE(model.internetIdText(), QStringLiteral("-"));
        QCOMPARE(model.serverText(), QStringLiteral("Server:"));
        QCOMPARE(model.statusText(), QStringLiteral("Status:"));
        QVERIFY(!model.turnOnEnabled() && !model.turnOffEnabled() && !model.hasInternetId());
        model.start(setup().endpoint());
        QTRY_VERIFY_WITH_TIMEOUT(model.hasStatus(), ReplyMs);
        QVERIFY(model.hasLink());
        QCOMPARE(model.internetIdText(), ShownId);
        QCOMPARE(model.serverText(),
                 QStringLiteral("Server: 127.0.0.1:%1").arg(options()->fInternetId.server_list.first()->port));
        QCOMPARE(model.statusText(), QStringLiteral("Status: Turned off"));
        QVERIFY(model.turnOnEnabled());
        QVERIFY(!model.turnOffEnabled());
        QVERIFY(model.newIdEnabled());
    }

    // Turn On reaches the host, whose control connection then registers the ID with the Internet-ID server;
    // Turn Off stops it, and the next status offers Turn On again.
    void turnOnAndOff()
    {
        auto model = startModel();
        QVERIFY(model);
        const int registrations = setup().idServer().controls().size();
        model->turnOn();
        QVERIFY(freshStatus(*model));
        QVERIFY(options()->fInternetId.use_internet_id);
        QVERIFY(model->turnOffEnabled() && !model->turnOnEnabled());
        QVERIFY(setup().idServer().waitForControls(registrations + 1, ReplyMs));
        QVERIFY(setup().idServer().controls().last().version.contains(BaselineInternetId.toUtf8()));
        QTRY_VERIFY_WITH_TIMEOUT(freshStatus(*model) && model->statusText() == "Status: Ready for connection",
                                 ReplyMs);

        model->turnOff();
        QVERIFY(freshStatus(*model));
        QVERIFY(!options()->fInternetId.use_internet_id);
        QVERIFY(model->turnOnEnabled() && !model->turnOffEnabled());
        QCOMPARE(model->statusText(), QStringLiteral("Status: Turned off"));
        QCOMPARE(options()->fInternetId.internet_id, BaselineInternetId);
    }

    // Two presses before the next reply ask once; the reply shows the new ID and enables the control again.
    void newIdAskedOnce()
    {
        auto model = startModel();
        QVERIFY(model);
        QVERIFY(model->getNewId());
        QVERIFY(!model->newIdEnabled());
        QVERIFY(!model->getNewId());
        QVERIFY(freshStatus(*model));
        const QString newId = options()->fInternetId.internet_id;
        QVERIFY2(isInternetId(newId) && newId != BaselineInternetId, qPrintable(newId));
        QCOMPARE(model->internetIdText(), TCommonUtils::decorateInternetId(newId));
        QVERIFY(model->newIdEnabled());
        QVERIFY(options()->fInternetId.use_internet_id);
        // A new ID is a new registration with the Internet-ID server.
        QVERIFY(setup().idServer().waitForControls(1, ReplyMs));
        QTRY_VERIFY_WITH_TIMEOUT(setup().idServer().controls().last().version.contains(newId.toUtf8()), ReplyMs);
    }

    // The server list's settings go to the host only after OK with a change; a selected server that the list
    // no longer holds shows as the default one.
    void serverListOutcome_data()
    {
        QTest::addColumn<int>("modalResult");
        QTest::addColumn<bool>("modified");
        QTest::addColumn<bool>("sent");
        QTest::newRow("ok with a change") << 1 << true << true;
        QTest::newRow("ok without change") << 1 << false << false;
        QTest::newRow("cancel after a change") << 0 << true << false;
    }
    void serverListOutcome()
    {
        QFETCH(int, modalResult);
        QFETCH(bool, modified);
        QFETCH(bool, sent);
        auto model = startModel();
        QVERIFY(model);
        THostOptInternetId edited;
        edited.assign(model->hostSettings());
        edited.server_list.append(makeServer(QStringLiteral("{picked}"), QStringLiteral("picked"), 6123));
        edited.selected_server_id = QStringLiteral("{picked}");
        QCOMPARE(model->serverListClosed(modalResult, modified, edited), sent);
        QVERIFY(freshStatus(*model));
        const auto opt = options();
        QCOMPARE(opt->fInternetId.selected_server_id, sent ? QStringLiteral("{picked}") : BaselineServerId);
        QCOMPARE(opt->fInternetId.server_list.size(), sent ? 2 : 1);
        const int shownPort = sent ? 6123 : opt->fInternetId.server_list.first()->port;
        QCOMPARE(model->serverText(), QStringLiteral("Server: 127.0.0.1:%1").arg(shownPort));
        if (!sent)
            return;
        // The server goes from the list while it is selected: the window shows the default server.
        edited.clearServerList();
        QVERIFY(model->serverListClosed(1, true, edited));
        QVERIFY(freshStatus(*model));
        QCOMPARE(model->serverText(), QStringLiteral("Server: Default"));
    }

    // Without a partner the window waits: no status, nothing to switch, and requests go nowhere.
    void withoutLink()
    {
        TInternetIdModel model;
        model.start(qovtest::uniqueEndpoint(QStringLiteral("nobody")));
        QTest::qWait(TInternetIdModel::FirstPollDelay + 500);
        QVERIFY(!model.hasLink());
        QVERIFY(!model.hasStatus());
        model.turnOn();
        QVERIFY(model.getNewId());
        QCOMPARE(model.internetIdText(), QStringLiteral("-"));
        QVERIFY(!options()->fInternetId.use_internet_id);
    }

    // A window closed while status replies stream in never waits for the link, nor the link for the window.
    void closedWhileReplying()
    {
        for (int round = 0; round < 5; ++round) {
            auto model = startModel();
            QVERIFY(model);
            for (int i = 0; i < 50; ++i)
                model->poll();
            QElapsedTimer closing;
            closing.start();
            model.reset();
            QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
        }
        // The partner serves the next window as ever.
        QVERIFY(startModel());
    }
};

// What one status shows, apart from any link.
class TestInternetIdStatus : public QObject
{
    Q_OBJECT
private slots:
    void applyStatus_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("use");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("idText");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("turnOn");
        QTest::addColumn<bool>("turnOff");
        QTest::newRow("no id") << "" << false << "" << false << "-" << "Server: Default"
                               << "Status: Not configured" << true << false;
        QTest::newRow("listed server") << "123456789012" << true << "{S-1}" << true << "123-456-789-012"
                                       << "Server: 127.0.0.1:6000" << "Status: Ready for connection" << false << true;
        QTest::newRow("server gone") << "123456789012" << true << "{gone}" << false << "123-456-789-012"
                                     << "Server: Default" << "Status: Connection not available" << false << true;
        QTest::newRow("turned off") << "123456789012" << false << "" << false << "123-456-789-012"
                                    << "Server: Default" << "Status: Turned off" << true << false;
    }
    void applyStatus()
    {
        QFETCH(QString, id);
        QFETCH(bool, use);
        QFETCH(QString, selected);
        QFETCH(bool, connected);
        TInternetIdModel model;
        QSignalSpy changed(&model, &TInternetIdModel::stateChanged);
        QVERIFY(model.getNewId());
        model.applyStatus(statusDocument(id, use, selected, use, connected));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(model.hasInternetId(), !id.isEmpty());
        QTEST(model.internetIdText(), "idText");
        QTEST(model.serverText(), "server");
        QTEST(model.statusText(), "status");
        QTEST(model.turnOnEnabled(), "turnOn");
        QTEST(model.turnOffEnabled(), "turnOff");
        QVERIFY(model.newIdEnabled());
    }
};

int main(int argc, char** argv)
{
    // The program started here and this test share an IPC namespace of their own.
    qovtest::enterPrivateIpcNamespace(argc, argv);
    QApplication app(argc, argv);
    TestInternetIdStatus status;
    TestInternetIdModel links;
    return QTest::qExec(&status, argc, argv) | QTest::qExec(&links, argc, argv);
}

#include "tst_internet_id_model.moc"
