// The options file: its layout, defaults, the security operations, the server list and the file on disk; and how
// the program starts on a file it cannot read or on a port it cannot use.
#include <QtTest>

#include <QDir>
#include <QDomDocument>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <climits>
#include <sys/stat.h>
#include <sys/types.h>

#include "free_port.h"
#include "host_opt.h"
#include "idserver_net.h"
#include "road_process.h"
#include "test_support.h"

namespace {

// A whole options document whose "host_settings" element holds aBody.
QByteArray settingsDocument(const QString& aBody)
{
    return QStringLiteral("<?xml version='1.0'?><host_settings version='70250'>%1</host_settings>")
        .arg(aBody)
        .toUtf8();
}

// The names of every element below aParent, depth first, each prefixed by its parent's path.
void collectElementPaths(const QDomElement& aParent, const QString& aPrefix, QStringList& aOut)
{
    for (QDomElement child = aParent.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString path = aPrefix + QLatin1Char('/') + child.tagName();
        aOut.append(path);
        collectElementPaths(child, path, aOut);
    }
}

// One field of the record as text, named by the element path it is stored under.
QString fieldText(THostOpt& aOpt, const QString& aField)
{
    const auto b = [](bool aValue) { return aValue ? QStringLiteral("true") : QStringLiteral("false"); };
    THostOptInternetIdServerEntity* first = aOpt.fInternetId.server_list.value(0);
    const QHash<QString, std::function<QString()>> fields{
        {"port", [&] { return QString::number(aOpt.fGeneral.port); }},
        {"use_ipv6", [&] { return b(aOpt.fGeneral.use_ipv6); }},
        {"panel_x", [&] { return QString::number(aOpt.fGeneral.fNotificationPanel.notification_panel_x); }},
        {"panel_y", [&] { return QString::number(aOpt.fGeneral.fNotificationPanel.notification_panel_y); }},
        {"panel_mini", [&] { return b(aOpt.fGeneral.fNotificationPanel.notification_panel_mini); }},
        {"auth_kind", [&] { return QString::number(aOpt.fSecurity.auth_kind); }},
        {"pwd_hash", [&] { return aOpt.fSecurity.pwd_hash; }},
        {"ap", [&] { return aOpt.fSecurity.ap; }},
        {"certificate", [&] { return QString::fromLatin1(aOpt.fCertificate.certificate); }},
        {"private_key", [&] { return QString::fromLatin1(aOpt.fCertificate.private_key); }},
        {"use_internet_id", [&] { return b(aOpt.fInternetId.use_internet_id); }},
        {"internet_id", [&] { return aOpt.fInternetId.internet_id; }},
        {"selected_server_id", [&] { return aOpt.fInternetId.selected_server_id; }},
        {"servers", [&] { return QString::number(aOpt.fInternetId.server_list.size()); }},
        {"server.id", [&] { return first ? first->id : QStringLiteral("<none>"); }},
        {"server.host_name", [&] { return first ? first->host_name : QStringLiteral("<none>"); }},
        {"server.port", [&] { return first ? QString::number(first->port) : QStringLiteral("<none>"); }},
        {"server.use_ipv6", [&] { return first ? b(first->use_ipv6) : QStringLiteral("<none>"); }},
        {"server.use_pin", [&] { return first ? b(first->use_pin) : QStringLiteral("<none>"); }},
        {"server.pin", [&] { return first ? first->pin : QStringLiteral("<none>"); }},
    };
    const auto it = fields.constFind(aField);
    return it == fields.constEnd() ? QStringLiteral("<unknown field %1>").arg(aField) : (*it)();
}

THostOptInternetIdServerEntity* addServer(THostOptInternetId& aPart, const QString& aId, const QString& aName)
{
    auto* entry = new THostOptInternetIdServerEntity;
    entry->id = aId;
    entry->host_name = aName;
    aPart.server_list.append(entry);
    return entry;
}

// The TCP ports on which aPid listens, from its socket descriptors and its network namespace's tables.
QList<quint16> listeningPorts(qint64 aPid)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(aPid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget().isEmpty() ? QFile::symLinkTarget(fd.filePath()) : fd.symLinkTarget();
        const QString name = QFileInfo(target).fileName();
        if (name.startsWith(QLatin1String("socket:[")))
            inodes.insert(name.mid(8, name.size() - 9).toLatin1());
    }
    QList<quint16> ports;
    for (const char* table : { "tcp", "tcp6" }) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(aPid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine();
        for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // local address, remote address, state (0A: listening), ..., inode
            if (fields.size() > 9 && fields.at(3) == "0A" && inodes.contains(fields.at(9)))
                ports << quint16(fields.at(1).split(':').value(1).toUInt(nullptr, 16));
        }
    }
    std::sort(ports.begin(), ports.end());
    return ports;
}

// The program as host service in namespaces of its own: IPC for its markers, PID so that its children end with
// it, and with aOwnNetwork a network of its own, where no other program holds a port and nothing leaves.
class StartedHost
{
public:
    StartedHost() { QDir().mkpath(fEnv.configDir()); }
    ~StartedHost() { qovtest::stopProcess(fProcess); }
    QString optionsPath() const { return fEnv.configDir() + THostOpt::OptionsFileName; }
    QString configDir() const { return fEnv.configDir(); }

    // Options with the given port; Internet-ID on with an ID, its only server a closed local port.
    bool writeOptions(int aPort)
    {
        THostOpt options(optionsPath());
        options.fGeneral.port = aPort;
        options.fInternetId.use_internet_id = true;
        options.fInternetId.internet_id = QStringLiteral("123456789012");
        auto* server = new THostOptInternetIdServerEntity;
        server->host_address = QStringLiteral("127.0.0.1");
        server->port = qovtest::freePort();
        options.fInternetId.server_list.append(server);
        options.fInternetId.selected_server_id = server->id;
        return options.save(true);
    }
    bool start(bool aOwnNetwork)
    {
        QProcessEnvironment env = fEnv.environment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), fEnv.dataHome());
        fProcess.setProcessEnvironment(env);
        fProcess.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args { QStringLiteral("-i"), QStringLiteral("-p"), QStringLiteral("-f"), QStringLiteral("--kill-child") };
        if (aOwnNetwork)
            args << QStringLiteral("-n");
        fProcess.start(QStringLiteral("unshare"), args << qovtest::hostBinary());
        return fProcess.waitForStarted(5000);
    }
    bool isRunning() const { return fProcess.state() == QProcess::Running; }
    // The host service below unshare; 0 until it runs.
    qint64 programPid() const
    {
        for (qint64 pid : qovtest::descendantPids(fProcess.processId())) {
            if (qovtest::processArguments(pid) == QStringList { qovtest::hostBinary() })
                return pid;
        }
        return 0;
    }
    QString output()
    {
        fOutput += QString::fromLocal8Bit(fProcess.readAll());
        return fOutput;
    }
    // True once start-up has stored the certificate, its last write of the options file.
    bool startWritten() const
    {
        THostOpt options(optionsPath());
        options.load();
        return !options.fCertificate.certificate.isEmpty();
    }

private:
    qovtest::IsolatedEnv fEnv;
    QProcess fProcess;
    QString fOutput;
};

constexpr int StartMs = 30000;

} // namespace

class TestHostOpt : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void writesEveryElementInOrder();
    void readsFieldValues_data();
    void readsFieldValues();
    void roundTripsEveryField();
    void loadKeepsPartsMissingFromFile();

    void authKindActive_data();
    void authKindActive();
    void setAuthKindActive_data();
    void setAuthKindActive();

    void passwordHash();
    void agentPasswordRoundTrip_data();
    void agentPasswordRoundTrip();
    void agentPasswordFromBadText_data();
    void agentPasswordFromBadText();

    void serverLookup_data();
    void serverLookup();
    void currentServer_data();
    void currentServer();
    void readingReplacesServerList();

    void saveIsAtomicAndOwnerOnly();
    void saveReplacesStaleTemporaryAndMakesDirectory();
    void emptyFileNameTakesDefault();

    void listenPort_data();
    void listenPort();
    void programKeepsUnreadableOptions_data();
    void programKeepsUnreadableOptions();
    void programListensOnDefaultForPortOutOfRange_data();
    void programListensOnDefaultForPortOutOfRange();
    void programSaysWhenItsPortIsTaken();

private:
    QString filePath() const { return fDir->filePath(THostOpt::OptionsFileName); }
    void writeFile(const QByteArray& aContent);

    QScopedPointer<QTemporaryDir> fDir;
};

void TestHostOpt::initTestCase()
{
    // The owner-only mode must come from the save itself, not from a strict umask.
    ::umask(022);
}

void TestHostOpt::init()
{
    fDir.reset(new QTemporaryDir);
    QVERIFY(fDir->isValid());
}

void TestHostOpt::writeFile(const QByteArray& aContent)
{
    QFile file(filePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(aContent), aContent.size());
}

void TestHostOpt::writesEveryElementInOrder()
{
    THostOpt opt(filePath());
    addServer(opt.fInternetId, QStringLiteral("{a}"), QStringLiteral("first"));
    addServer(opt.fInternetId, QStringLiteral("{b}"), QStringLiteral("second"));
    QVERIFY(opt.save(true));

    QFile file(filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.startsWith("<?xml version='1.0'?>\n<host_settings"));
    QDomDocument doc;
    QVERIFY(doc.setContent(text));
    const QDomElement root = doc.documentElement();
    QCOMPARE(root.tagName(), QStringLiteral("host_settings"));
    QCOMPARE(root.attribute(QStringLiteral("version")), QStringLiteral("70250"));

    QStringList paths;
    collectElementPaths(root, QString(), paths);
    const QString entry = QStringLiteral("/host_internet_id_settings/server_list/host_internet_id_server_entity");
    QStringList expected{
        "/host_general",
        "/host_general/port",
        "/host_general/use_ipv6",
        "/host_general/notification_panel",
        "/host_general/notification_panel/notification_panel_x",
        "/host_general/notification_panel/notification_panel_y",
        "/host_general/notification_panel/notification_panel_mini",
        "/host_security",
        "/host_security/auth_kind",
        "/host_security/pwd_hash",
        "/host_security/ap",
        "/host_certificte",
        "/host_certificte/certificate",
        "/host_certificte/private_key",
        "/host_internet_id_settings",
        "/host_internet_id_settings/use_internet_id",
        "/host_internet_id_settings/internet_id",
        "/host_internet_id_settings/selected_server_id",
        "/host_internet_id_settings/server_list",
    };
    for (int i = 0; i < 2; ++i) {
        expected << entry;
        for (const char* field : {"host_name", "host_address", "port", "use_ipv6", "use_pin", "pin"})
            expected << entry + QLatin1Char('/') + QLatin1String(field);
    }
    QCOMPARE(paths, expected);

    // Each entry carries its id as an attribute, in list order; the window-only flag is never stored.
    const QDomElement list = root.firstChildElement("host_internet_id_settings").firstChildElement("server_list");
    const QDomElement first = list.firstChildElement();
    QCOMPARE(first.attribute(QStringLiteral("id")), QStringLiteral("{a}"));
    QCOMPARE(first.nextSiblingElement().attribute(QStringLiteral("id")), QStringLiteral("{b}"));
    QVERIFY(!text.contains("isDefaultServer"));
}

void TestHostOpt::readsFieldValues_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    const auto general = [](const QString& aInner) {
        return settingsDocument("<host_general>" + aInner + "</host_general>");
    };
    const auto security = [](const QString& aInner) {
        return settingsDocument("<host_security>" + aInner + "</host_security>");
    };
    const auto servers = [](const QString& aEntries) {
        return settingsDocument("<host_internet_id_settings><server_list>" + aEntries +
                                "</server_list></host_internet_id_settings>");
    };

    // Whole-file defaults.
    QTest::newRow("no file: port") << QByteArray() << "port" << "5650";
    QTest::newRow("not xml: port") << QByteArray("port=1") << "port" << "5650";
    QTest::newRow("truncated: port") << QByteArray("<?xml version='1.0'?><host_settings><host_gen") << "port"
                                     << "5650";
    QTest::newRow("no file: use_ipv6") << QByteArray() << "use_ipv6" << "false";
    QTest::newRow("no file: panel_x") << QByteArray() << "panel_x" << "0";
    QTest::newRow("no file: panel_mini") << QByteArray() << "panel_mini" << "false";
    QTest::newRow("no file: auth_kind") << QByteArray() << "auth_kind" << "0";
    QTest::newRow("no file: pwd_hash") << QByteArray() << "pwd_hash" << "";
    QTest::newRow("no file: certificate") << QByteArray() << "certificate" << "";
    QTest::newRow("no file: use_internet_id") << QByteArray() << "use_internet_id" << "false";
    QTest::newRow("no file: servers") << QByteArray() << "servers" << "0";
    QTest::newRow("other root name still read") << QByteArray("<other><host_general><port>77</port>"
                                                              "</host_general></other>")
                                                << "port" << "77";

    // Numbers.
    QTest::newRow("port text") << general("<port>abc</port>") << "port" << "5650";
    QTest::newRow("port empty") << general("<port></port>") << "port" << "5650";
    QTest::newRow("port missing") << general("<use_ipv6>true</use_ipv6>") << "port" << "5650";
    QTest::newRow("port beyond int32") << general("<port>2147483648</port>") << "port" << "5650";
    QTest::newRow("port digits then letters") << general("<port>12ab</port>") << "port" << "5650";
    QTest::newRow("port negative") << general("<port>-5</port>") << "port" << "-5";
    QTest::newRow("port zero") << general("<port>0</port>") << "port" << "0";
    QTest::newRow("port set") << general("<port>6001</port>") << "port" << "6001";

    // Bools.
    QTest::newRow("use_ipv6 true") << general("<use_ipv6>true</use_ipv6>") << "use_ipv6" << "true";
    QTest::newRow("use_ipv6 TRUE") << general("<use_ipv6>TRUE</use_ipv6>") << "use_ipv6" << "false";
    QTest::newRow("use_ipv6 digit") << general("<use_ipv6>1</use_ipv6>") << "use_ipv6" << "false";
    QTest::newRow("use_ipv6 empty") << general("<use_ipv6></use_ipv6>") << "use_ipv6" << "false";

    // The nested panel.
    QTest::newRow("panel values")
        << general("<notification_panel><notification_panel_x>-20</notification_panel_x>"
                   "<notification_panel_y>x</notification_panel_y>"
                   "<notification_panel_mini>true</notification_panel_mini></notification_panel>")
        << "panel_x" << "-20";
    QTest::newRow("panel bad y")
        << general("<notification_panel><notification_panel_y>x</notification_panel_y></notification_panel>")
        << "panel_y" << "0";
    QTest::newRow("panel mini")
        << general("<notification_panel><notification_panel_mini>true</notification_panel_mini>"
                   "</notification_panel>")
        << "panel_mini" << "true";

    // Security: the mask travels as a signed number.
    QTest::newRow("auth_kind without security") << general("<port>1</port>") << "auth_kind" << "0";
    QTest::newRow("auth_kind 5") << security("<auth_kind>5</auth_kind>") << "auth_kind" << "5";
    QTest::newRow("auth_kind -1") << security("<auth_kind>-1</auth_kind>") << "auth_kind" << "4294967295";
    QTest::newRow("auth_kind unsigned text") << security("<auth_kind>4294967295</auth_kind>") << "auth_kind"
                                             << "0";
    QTest::newRow("pwd_hash present empty") << security("<pwd_hash></pwd_hash>") << "pwd_hash" << "";
    QTest::newRow("pwd_hash") << security("<pwd_hash>ab12</pwd_hash>") << "pwd_hash" << "ab12";
    QTest::newRow("ap") << security("<ap>QUJD</ap>") << "ap" << "QUJD";

    // Certificate bytes are Base64, decoded leniently.
    QTest::newRow("certificate")
        << settingsDocument("<host_certificte><certificate>QU JD\nRA</certificate></host_certificte>")
        << "certificate" << "ABCD";
    QTest::newRow("private_key missing")
        << settingsDocument("<host_certificte><certificate>QUJD</certificate></host_certificte>")
        << "private_key" << "";

    // Internet-ID part.
    QTest::newRow("internet id fields")
        << settingsDocument("<host_internet_id_settings><use_internet_id>true</use_internet_id>"
                            "<internet_id>123456789012</internet_id></host_internet_id_settings>")
        << "internet_id" << "123456789012";
    QTest::newRow("use_internet_id")
        << settingsDocument("<host_internet_id_settings><use_internet_id>true</use_internet_id>"
                            "</host_internet_id_settings>")
        << "use_internet_id" << "true";
    QTest::newRow("entry fields")
        << servers("<host_internet_id_server_entity id='{X}'><host_name>n</host_name><port>7000</port>"
                   "<use_ipv6>true</use_ipv6><use_pin>true</use_pin><pin>9 9</pin>"
                   "</host_internet_id_server_entity>")
        << "server.pin" << "9 9";
    QTest::newRow("entry id") << servers("<host_internet_id_server_entity id='{X}'/>") << "server.id" << "{X}";
    QTest::newRow("entry without id") << servers("<host_internet_id_server_entity/>") << "server.id" << "";
    QTest::newRow("entry port missing") << servers("<host_internet_id_server_entity/>") << "server.port"
                                        << "5655";
    QTest::newRow("entry port bad")
        << servers("<host_internet_id_server_entity><port>x</port></host_internet_id_server_entity>")
        << "server.port" << "5655";
    QTest::newRow("entry use_pin default") << servers("<host_internet_id_server_entity/>") << "server.use_pin"
                                           << "false";
    QTest::newRow("foreign children skipped")
        << servers("<other_entity id='{O}'/><host_internet_id_server_entity id='{1}'/>"
                   "<host_internet_id_server_entity id='{2}'/>")
        << "servers" << "2";
    QTest::newRow("foreign first, entry order kept")
        << servers("<other_entity id='{O}'/><host_internet_id_server_entity id='{1}'/>"
                   "<host_internet_id_server_entity id='{2}'/>")
        << "server.id" << "{1}";
}

void TestHostOpt::readsFieldValues()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, field);
    QFETCH(QString, expected);

    if (!content.isNull())
        writeFile(content);
    THostOpt opt(filePath());
    QVERIFY(opt.load());
    QCOMPARE(fieldText(opt, field), expected);
}

void TestHostOpt::roundTripsEveryField()
{
    THostOpt written(filePath());
    written.fGeneral.port = 6100;
    written.fGeneral.use_ipv6 = true;
    written.fGeneral.fNotificationPanel.notification_panel_x = -3;
    written.fGeneral.fNotificationPanel.notification_panel_y = 44;
    written.fGeneral.fNotificationPanel.notification_panel_mini = true;
    written.fSecurity.auth_kind = 0x80000001u;
    written.fSecurity.pwd_hash = QStringLiteral("00ff");
    written.fSecurity.setAgentPwd(QStringLiteral("agent <&> pwd"));
    written.fCertificate.certificate = QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n", 33);
    written.fCertificate.private_key = QByteArray("\x00\x01\xfe\xff", 4);
    written.fInternetId.use_internet_id = true;
    written.fInternetId.internet_id = QStringLiteral("123456789012");
    written.fInternetId.selected_server_id = QStringLiteral("{B}");
    THostOptInternetIdServerEntity* a = addServer(written.fInternetId, QStringLiteral("{a}"), QStringLiteral("A"));
    a->host_address = QStringLiteral("a.example");
    a->port = 443;
    a->use_ipv6 = true;
    a->use_pin = true;
    a->pin = QStringLiteral("12 34");
    a->isDefaultServer = true;
    addServer(written.fInternetId, QStringLiteral("{B}"), QStringLiteral("B"));
    QVERIFY(written.save(true));

    THostOpt read(filePath());
    QVERIFY(read.load());
    QCOMPARE(read.fGeneral.port, 6100);
    QCOMPARE(read.fGeneral.use_ipv6, true);
    QCOMPARE(read.fGeneral.fNotificationPanel.notification_panel_x, -3);
    QCOMPARE(read.fGeneral.fNotificationPanel.notification_panel_y, 44);
    QCOMPARE(read.fGeneral.fNotificationPanel.notification_panel_mini, true);
    QCOMPARE(read.fSecurity.auth_kind, 0x80000001u);
    QCOMPARE(read.fSecurity.pwd_hash, QStringLiteral("00ff"));
    QCOMPARE(read.fSecurity.ap, written.fSecurity.ap);
    QCOMPARE(read.fSecurity.agentPwd(), QStringLiteral("agent <&> pwd"));
    QCOMPARE(read.fCertificate.certificate, written.fCertificate.certificate);
    QCOMPARE(read.fCertificate.private_key, written.fCertificate.private_key);
    QCOMPARE(read.fInternetId.use_internet_id, true);
    QCOMPARE(read.fInternetId.internet_id, QStringLiteral("123456789012"));
    QCOMPARE(read.fInternetId.selected_server_id, QStringLiteral("{B}"));
    QCOMPARE(read.fInternetId.server_list.size(), 2);
    const THostOptInternetIdServerEntity* ra = read.fInternetId.server_list.at(0);
    QCOMPARE(ra->id, QStringLiteral("{a}"));
    QCOMPARE(ra->host_name, QStringLiteral("A"));
    QCOMPARE(ra->host_address, QStringLiteral("a.example"));
    QCOMPARE(ra->port, 443);
    QCOMPARE(ra->use_ipv6, true);
    QCOMPARE(ra->use_pin, true);
    QCOMPARE(ra->pin, QStringLiteral("12 34"));
    QCOMPARE(ra->isDefaultServer, false);
    QCOMPARE(read.fInternetId.server_list.at(1)->id, QStringLiteral("{B}"));
    QCOMPARE(read.fInternetId.getCurrentServer(), read.fInternetId.server_list.at(1));

    // A whole-record copy, the way the settings dialog hands its record around, carries every part.
    THostOpt copy(fDir->filePath(QStringLiteral("copy.xml")));
    copy.assign(read);
    QCOMPARE(copy.fGeneral.fNotificationPanel.notification_panel_y, 44);
    QCOMPARE(copy.fSecurity.agentPwd(), QStringLiteral("agent <&> pwd"));
    QCOMPARE(copy.fCertificate.private_key, written.fCertificate.private_key);
    QCOMPARE(copy.fInternetId.server_list.size(), 2);
    QCOMPARE(copy.fileName(), fDir->filePath(QStringLiteral("copy.xml")));
}

void TestHostOpt::loadKeepsPartsMissingFromFile()
{
    writeFile(settingsDocument("<host_general><port>6001</port></host_general>"));
    THostOpt opt(filePath());
    opt.fSecurity.auth_kind = 3;
    opt.fInternetId.internet_id = QStringLiteral("123456789012");
    opt.fGeneral.use_ipv6 = true;
    QVERIFY(opt.load());
    QCOMPARE(opt.fGeneral.port, 6001);
    // A part present in the file is read whole: its missing fields take their defaults.
    QCOMPARE(opt.fGeneral.use_ipv6, false);
    // Parts absent from the file keep what they held.
    QCOMPARE(opt.fSecurity.auth_kind, 3u);
    QCOMPARE(opt.fInternetId.internet_id, QStringLiteral("123456789012"));
}

void TestHostOpt::authKindActive_data()
{
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("kind");
    QTest::addColumn<bool>("active");

    QTest::newRow("kind 0 on empty mask") << 0u << 0u << true;
    QTest::newRow("kind 0 on any mask") << 0xF0u << 0u << true;
    QTest::newRow("password on empty mask") << 0u << 1u << false;
    QTest::newRow("password set") << 1u << 1u << true;
    QTest::newRow("two bits, one set") << 1u << 3u << false;
    QTest::newRow("two bits, both set") << 7u << 3u << true;
    QTest::newRow("high bit") << 0x80000000u << 0x80000000u << true;
}

void TestHostOpt::authKindActive()
{
    QFETCH(uint, mask);
    QFETCH(uint, kind);
    QFETCH(bool, active);
    THostOptSecurity security;
    security.auth_kind = mask;
    QCOMPARE(security.isAuthKindActive(kind), active);
}

void TestHostOpt::setAuthKindActive_data()
{
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("kind");
    QTest::addColumn<bool>("on");
    QTest::addColumn<uint>("expected");

    QTest::newRow("clear one of two") << 5u << 1u << false << 4u;
    QTest::newRow("set another") << 1u << 2u << true << 3u;
    QTest::newRow("set present") << 1u << 1u << true << 1u;
    QTest::newRow("clear absent") << 4u << 1u << false << 4u;
    QTest::newRow("clear several") << 0xFFu << 0x0Fu << false << 0xF0u;
    QTest::newRow("kind 0 changes nothing") << 6u << 0u << false << 6u;
}

void TestHostOpt::setAuthKindActive()
{
    QFETCH(uint, mask);
    QFETCH(uint, kind);
    QFETCH(bool, on);
    QFETCH(uint, expected);
    THostOptSecurity security;
    security.auth_kind = mask;
    security.setAuthKindActive(kind, on);
    QCOMPARE(security.auth_kind, expected);
}

void TestHostOpt::passwordHash()
{
    QCOMPARE(THostOptSecurity::makePasswordHash(QString()), QString());
    const QString hash = THostOptSecurity::makePasswordHash(QStringLiteral("Secret-1"));
    QCOMPARE(hash.size(), 128);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{128}$")).match(hash).hasMatch());
    QCOMPARE(THostOptSecurity::makePasswordHash(QStringLiteral("Secret-1")), hash);
    QVERIFY(THostOptSecurity::makePasswordHash(QStringLiteral("Secret-2")) != hash);
    // The hash is of the UTF-8 bytes, so text beyond ASCII hashes too.
    QCOMPARE(THostOptSecurity::makePasswordHash(QStringLiteral("пароль")).size(), 128);
}

void TestHostOpt::agentPasswordRoundTrip_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << QStringLiteral("Ab3$kq9z");
    QTest::newRow("one character") << QStringLiteral("x");
    QTest::newRow("sixteen bytes") << QStringLiteral("0123456789abcdef");
    QTest::newRow("beyond ascii") << QStringLiteral("пароль ключ");
    QTest::newRow("markup characters") << QStringLiteral("<a href=\"&\">");
}

void TestHostOpt::agentPasswordRoundTrip()
{
    QFETCH(QString, password);
    THostOptSecurity security;
    security.setAgentPwd(password);
    const QString first = security.ap;
    QVERIFY(!first.isEmpty());
    // The envelope of the UTF-8 bytes: mark, IV and whole cipher blocks.
    const int plainSize = password.toUtf8().size();
    QCOMPARE(QByteArray::fromBase64(first.toLatin1()).size(), 20 + 16 * (plainSize / 16 + 1));
    QCOMPARE(security.agentPwd(), password);

    // A fresh IV every time: the same password never gives the same stored text.
    security.setAgentPwd(password);
    QVERIFY(security.ap != first);
    QCOMPARE(security.agentPwd(), password);

    // It survives the file.
    THostOpt written(filePath());
    written.fSecurity.setAgentPwd(password);
    QVERIFY(written.save(true));
    QFile file(filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // No element holds the plain password.
    QVERIFY(!QString::fromUtf8(file.readAll()).contains(QLatin1Char('>') + password.toHtmlEscaped() + QLatin1Char('<')));
    THostOpt read(filePath());
    read.load();
    QCOMPARE(read.fSecurity.agentPwd(), password);

    security.setAgentPwd(QString());
    QCOMPARE(security.ap, QString());
    QCOMPARE(security.agentPwd(), QString());
}

void TestHostOpt::agentPasswordFromBadText_data()
{
    QTest::addColumn<QString>("ap");
    QTest::newRow("empty") << QString();
    QTest::newRow("not base64") << QStringLiteral("!!!!");
    QTest::newRow("too short for an envelope") << QString::fromLatin1(QByteArray(20, 'a').toBase64());
    QTest::newRow("garbage envelope") << QString::fromLatin1(QByteArray(52, 'z').toBase64());
}

void TestHostOpt::agentPasswordFromBadText()
{
    QFETCH(QString, ap);
    THostOptSecurity security;
    security.ap = ap;
    QCOMPARE(security.agentPwd(), QString());
}

void TestHostOpt::serverLookup_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<int>("found"); // index in the list, -1 for none

    QTest::newRow("exact") << QStringLiteral("{0f3a-b}") << 0;
    QTest::newRow("upper case") << QStringLiteral("{0F3A-B}") << 0;
    QTest::newRow("stored upper, asked lower") << QStringLiteral("{cc-dd}") << 1;
    QTest::newRow("empty finds entry without id") << QString() << 2;
    QTest::newRow("unknown") << QStringLiteral("{nope}") << -1;
    QTest::newRow("first of duplicates") << QStringLiteral("{DUP}") << 3;
}

void TestHostOpt::serverLookup()
{
    QFETCH(QString, asked);
    QFETCH(int, found);
    THostOptInternetId part;
    addServer(part, QStringLiteral("{0f3a-b}"), QStringLiteral("a"));
    addServer(part, QStringLiteral("{CC-DD}"), QStringLiteral("b"));
    addServer(part, QString(), QStringLiteral("no id"));
    addServer(part, QStringLiteral("{dup}"), QStringLiteral("dup 1"));
    addServer(part, QStringLiteral("{Dup}"), QStringLiteral("dup 2"));
    QCOMPARE(part.getServerById(asked), found < 0 ? nullptr : part.server_list.at(found));
}

void TestHostOpt::currentServer_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("found");

    QTest::newRow("empty list, empty selection") << 0 << QString() << -1;
    QTest::newRow("empty list, any selection") << 0 << QStringLiteral("{s1}") << -1;
    QTest::newRow("selection in other case") << 2 << QStringLiteral("{S1}") << 1;
    QTest::newRow("no selection") << 2 << QString() << -1;
    QTest::newRow("selection matches nothing") << 2 << QStringLiteral("{s9}") << -1;
}

void TestHostOpt::currentServer()
{
    QFETCH(int, entries);
    QFETCH(QString, selected);
    QFETCH(int, found);
    THostOptInternetId part;
    for (int i = 0; i < entries; ++i)
        addServer(part, QStringLiteral("{s%1}").arg(i), QString());
    part.selected_server_id = selected;
    QCOMPARE(part.getCurrentServer(), found < 0 ? nullptr : part.server_list.at(found));
}

void TestHostOpt::readingReplacesServerList()
{
    THostOptInternetId source;
    addServer(source, QStringLiteral("{n1}"), QStringLiteral("new 1"));
    addServer(source, QStringLiteral("{n2}"), QStringLiteral("new 2"));
    QByteArray snapshot;
    QVERIFY(source.serialize(snapshot));

    THostOptInternetId part;
    addServer(part, QStringLiteral("{old}"), QStringLiteral("old"));
    QVERIFY(part.unSerialize(snapshot));
    QCOMPARE(part.server_list.size(), 2);
    QCOMPARE(part.server_list.at(0)->host_name, QStringLiteral("new 1"));
    QCOMPARE(part.server_list.at(1)->host_name, QStringLiteral("new 2"));
    QCOMPARE(part.getServerById(QStringLiteral("{old}")), nullptr);

    // The same through assign, the way the registry and the Internet-ID manager take their copies.
    THostOptInternetId copy;
    addServer(copy, QStringLiteral("{old}"), QStringLiteral("old"));
    copy.assign(part);
    QCOMPARE(copy.server_list.size(), 2);
    QCOMPARE(copy.server_list.at(1)->id, QStringLiteral("{n2}"));
    QVERIFY(copy.server_list.at(1) != part.server_list.at(1));

    // A document without a list leaves it empty.
    QVERIFY(copy.unSerialize(QByteArray("<host_internet_id_settings/>")));
    QVERIFY(copy.server_list.isEmpty());
}

void TestHostOpt::saveIsAtomicAndOwnerOnly()
{
    for (int round = 0; round < 2; ++round) {
        THostOpt opt(filePath());
        opt.fGeneral.port = 7000 + round;
        opt.fCertificate.private_key = QByteArrayLiteral("-----BEGIN PRIVATE KEY-----\n");
        QVERIFY(opt.save(true));

        QVERIFY(QFile::exists(filePath()));
        QVERIFY(!QFile::exists(filePath() + QStringLiteral(".tmp")));
        QCOMPARE(QDir(fDir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{THostOpt::OptionsFileName});
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(filePath()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));

        THostOpt read(filePath());
        read.load();
        QCOMPARE(read.fGeneral.port, 7000 + round);
    }
}

void TestHostOpt::saveReplacesStaleTemporaryAndMakesDirectory()
{
    const QString nested = fDir->filePath(QStringLiteral("a/b/") + THostOpt::OptionsFileName);
    THostOpt inNewDirectory(nested);
    QVERIFY(inNewDirectory.save(true));
    QVERIFY(QFile::exists(nested));

    writeFile(settingsDocument("<host_general><port>1</port></host_general>"));
    QFile stale(filePath() + QStringLiteral(".tmp"));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("half a document <host_gen");
    stale.close();

    THostOpt opt(filePath());
    opt.load();
    QCOMPARE(opt.fGeneral.port, 1);
    opt.fGeneral.port = 2;
    QVERIFY(opt.save(true));
    QVERIFY(!QFile::exists(filePath() + QStringLiteral(".tmp")));
    THostOpt read(filePath());
    read.load();
    QCOMPARE(read.fGeneral.port, 2);
}

void TestHostOpt::emptyFileNameTakesDefault()
{
    const QString saved = TOptBase::fDefaultFileName;
    TOptBase::fDefaultFileName = filePath();
    THostOpt opt;
    TOptBase::fDefaultFileName = saved;
    opt.fGeneral.port = 6200;
    QVERIFY(opt.save(true));
    THostOpt read(filePath());
    read.load();
    QCOMPARE(read.fGeneral.port, 6200);
}

void TestHostOpt::listenPort_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("listen");
    QTest::addColumn<bool>("warned");
    QTest::newRow("default") << 5650 << 5650 << false;
    QTest::newRow("lowest") << 1 << 1 << false;
    QTest::newRow("highest") << 65535 << 65535 << false;
    QTest::newRow("0 would be the system's choice") << 0 << 5650 << true;
    QTest::newRow("negative") << -1 << 5650 << true;
    QTest::newRow("one past the highest") << 65536 << 5650 << true;
    QTest::newRow("70000 would be 4464") << 70000 << 5650 << true;
    QTest::newRow("lowest int32") << INT_MIN << 5650 << true;
}

void TestHostOpt::listenPort()
{
    QFETCH(int, stored);
    QFETCH(int, listen);
    QFETCH(bool, warned);
    THostOptGeneral general;
    general.port = stored;
    const QByteArray warning =
        QStringLiteral("Warning! Port %1 is not a TCP port (1-65535); listening on 5650.").arg(stored).toUtf8();
    if (warned)
        QTest::ignoreMessage(QtDebugMsg, warning.constData());
    QCOMPARE(int(general.listenPort()), listen);
    QCOMPARE(general.port, stored);
}

void TestHostOpt::programKeepsUnreadableOptions_data()
{
    QTest::addColumn<QByteArray>("content");
    THostOpt sample;
    sample.fGeneral.port = 6123;
    sample.fSecurity.pwd_hash = QStringLiteral("ab").repeated(64);
    QByteArray whole;
    sample.serialize(whole);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut short") << whole.left(whole.size() / 2);
    QTest::newRow("binary") << QByteArray("\x7f" "ELF\x02\x01\x01\x00\x00\x00\xff\xfe", 12);
    QTest::newRow("ill-formed") << QByteArray("<host_settings><host_general><port>6123</host_settings>");
}

void TestHostOpt::programKeepsUnreadableOptions()
{
    QFETCH(QByteArray, content);
    StartedHost host;
    {
        QFile file(host.optionsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(content.size()));
    }
    // A network of its own: on defaults the program would look for the default Internet-ID server.
    QVERIFY(host.start(true));
    // The program reads the file before anything else does here (any reader would keep it aside).
    const QString warningStart = QStringLiteral("Warning! Options file %1 is unreadable; kept as ").arg(host.optionsPath());
    QTRY_VERIFY2_WITH_TIMEOUT(host.output().contains(warningStart), qPrintable(host.output()), StartMs);
    const QStringList kept = QDir(host.configDir()).entryList({ THostOpt::OptionsFileName + QStringLiteral(".unreadable-*") });
    QCOMPARE(kept.size(), 1);
    const QString keptPath = host.configDir() + kept.first();
    QVERIFY(host.output().contains(warningStart + keptPath + QStringLiteral("; defaults are used.")));
    QFile copy(keptPath);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);
    // Start-up then writes a new file on defaults beside the copy.
    QTRY_VERIFY_WITH_TIMEOUT(host.startWritten(), StartMs);
    QCOMPARE(QDir(host.configDir()).entryList({ THostOpt::OptionsFileName + QStringLiteral(".unreadable-*") }), kept);
    QVERIFY(host.isRunning());
}

void TestHostOpt::programListensOnDefaultForPortOutOfRange_data()
{
    QTest::addColumn<int>("stored");
    QTest::newRow("70000") << 70000;
    QTest::newRow("-1") << -1;
    QTest::newRow("0") << 0;
}

void TestHostOpt::programListensOnDefaultForPortOutOfRange()
{
    QFETCH(int, stored);
    StartedHost host;
    QVERIFY(host.writeOptions(stored));
    // In a network of its own 5650 is free whatever else runs on this machine.
    QVERIFY(host.start(true));
    QTRY_VERIFY_WITH_TIMEOUT(host.programPid() != 0, StartMs);
    const qint64 pid = host.programPid();
    QTRY_VERIFY_WITH_TIMEOUT(!listeningPorts(pid).isEmpty(), StartMs);
    QCOMPARE(listeningPorts(pid), QList<quint16> { 5650 });
    QTRY_VERIFY_WITH_TIMEOUT(host.output().contains(
                                 QStringLiteral("Warning! Port %1 is not a TCP port (1-65535); listening on 5650.").arg(stored)),
                             StartMs);
}

void TestHostOpt::programSaysWhenItsPortIsTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    StartedHost host;
    QVERIFY(host.writeOptions(holder.serverPort()));
    QVERIFY(host.start(false));
    QTRY_VERIFY_WITH_TIMEOUT(host.output().contains(QStringLiteral("Warning! Cannot listen on port %1: ").arg(holder.serverPort())),
                             StartMs);
    // It runs on without its port: relayed viewers and the local links still reach it.
    QTRY_VERIFY_WITH_TIMEOUT(host.startWritten(), StartMs);
    QVERIFY(host.isRunning());
    QVERIFY(listeningPorts(host.programPid()).isEmpty());
}

QTEST_GUILESS_MAIN(TestHostOpt)
#include "tst_host_opt.moc"
