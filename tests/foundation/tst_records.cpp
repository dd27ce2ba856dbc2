// The shared records: message, OS info, screen-session parameters, rectangle, version record and country table.
#include <QtTest>

#include "geo_id.h"
#include "my_message.h"
#include "my_os_info.h"
#include "records_dom.h"
#include "rsp_classes.h"
#include "version.h"

using qovtest::RecordDom;

namespace {

// Gathers the record's serialized text into a fresh array, so each check parses only that record's
// output; callers look at the text, not at the boolean serialize returns.
QByteArray serialized(TMyXmlBase& aRecord)
{
    QByteArray text;
    aRecord.serialize(text);
    return text;
}

// Wraps a fragment in an r_version root carrying version 70250, the same number the OS-info
// document writes; an empty aInner gives a root with no children, which the "missing" row relies
// on.
QByteArray versionDocument(const QString& aInner)
{
    return (QStringLiteral("<r_version version='70250'>") + aInner + QStringLiteral("</r_version>")).toUtf8();
}

} // namespace

// Each slot with a _data partner is table-driven: QtTest runs the _data function first, then runs
// the test once per row with that row's values.
class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    void freshMessageHasSevenFieldsInOrder();
    void messageRoundTripsAndDefaultsMissingFields();
    void osInfoDocumentIsFourLines();
    void pixelFormatKeepsLowByte_data();
    void pixelFormatKeepsLowByte();
    void sessionParametersRoundTrip();
    void rectangleIsInclusive_data();
    void rectangleIsInclusive();
    void currentVersionDescribesThisProcess();
    void ratioTravelsDividedByPi_data();
    void ratioTravelsDividedByPi();
    void bphVersionTravelsAsInt_data();
    void bphVersionTravelsAsInt();
    void versionKeepsOsInfoWhenElementMissing();
    void geoIdLookups_data();
    void geoIdLookups();
    void geoIdTableShape();
};

// RecordDom parses the text, so the check covers element order, not just presence; string_param_2
// and string_param_3 are checked only by name and position.
void TestRecords::freshMessageHasSevenFieldsInOrder()
{
    TMyMessage message;
    const RecordDom dom(serialized(message));
    QVERIFY(dom.isValid());
    QCOMPARE(dom.root().tagName(), QStringLiteral("kvex_message"));
    QCOMPARE(dom.fieldNames(), (QStringList{"code", "string_param", "string_param_2", "string_param_3", "int_param",
                                            "int_32_param", "data"}));
    QCOMPARE(dom.field(QStringLiteral("code")), QStringLiteral("0"));
    QCOMPARE(dom.field(QStringLiteral("string_param")), QString(""));
    QCOMPARE(dom.field(QStringLiteral("int_param")), QStringLiteral("0"));
    QCOMPARE(dom.field(QStringLiteral("int_32_param")), QStringLiteral("0"));
    QCOMPARE(dom.field(QStringLiteral("data")), QString(""));
}

// The values are chosen to hit edges: "<&>" must be escaped on writing and restored on reading;
// -9000000000 needs more than 32 bits, so int_param must travel at 64-bit width; data starts with
// a zero byte.
void TestRecords::messageRoundTripsAndDefaultsMissingFields()
{
    TMyMessage sent;
    sent.code = 130;
    sent.string_param = QStringLiteral("one <&>");
    sent.string_param_2 = QStringLiteral("two");
    sent.string_param_3 = QStringLiteral("three");
    sent.int_param = -9000000000LL;
    sent.int_32_param = -7;
    // The explicit length 10 (three control bytes plus seven letters) is needed because the char
    // pointer constructor alone would stop at the leading zero byte and give an empty array.
    sent.data = QByteArray("\x00\x01\x02payload", 10);
    TMyMessage received;
    QVERIFY(received.unSerialize(serialized(sent)));
    QCOMPARE(received.code, 130);
    QCOMPARE(received.string_param, sent.string_param);
    QCOMPARE(received.string_param_2, sent.string_param_2);
    QCOMPARE(received.string_param_3, sent.string_param_3);
    QCOMPARE(received.int_param, sent.int_param);
    QCOMPARE(received.int_32_param, -7);
    QCOMPARE(received.data, sent.data);

    // The already filled object is reused, and fields absent from this document come back as 0 or
    // empty instead of keeping the round-tripped values, so unSerialize resets every field before
    // reading.
    QVERIFY(received.unSerialize("<kvex_message><string_param>s</string_param></kvex_message>"));
    QCOMPARE(received.code, 0);
    QCOMPARE(received.string_param, QStringLiteral("s"));
    QCOMPARE(received.string_param_2, QString());
    QCOMPARE(received.int_param, qint64(0));
    QVERIFY(received.data.isEmpty());
}

// The serialized form is compared as exact text: XML declaration, root with a double-quoted
// version attribute, a one-space indent, and a closing newline.
void TestRecords::osInfoDocumentIsFourLines()
{
    TMyOSInfo info;
    QCOMPARE(info.client_os, 0);
    info.getInfo();
    QCOMPARE(info.client_os, 4);
    const QByteArray text = serialized(info);
    const QList<QByteArray> lines = text.split('\n');
    // Five pieces because the text ends in '\n', so split yields an empty fifth element, checked
    // below.
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QByteArray("<?xml version='1.0'?>"));
    QCOMPARE(lines.at(1), QByteArray("<my_os_info version=\"70250\">"));
    QCOMPARE(lines.at(2), QByteArray(" <client_os>4</client_os>"));
    QCOMPARE(lines.at(3), QByteArray("</my_os_info>"));
    QCOMPARE(lines.at(4), QByteArray());
}

// pixel_format is a quint8, so a parsed number keeps only its low byte: 300 = 256 + 44 gives 44,
// -1 gives 255, -200 gives 256 - 200 = 56, and text that is not a number gives 0.
void TestRecords::pixelFormatKeepsLowByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("in range") << QStringLiteral("32") << 32;
    QTest::newRow("300 wraps to 44") << QStringLiteral("300") << 44;
    QTest::newRow("-1 keeps low byte") << QStringLiteral("-1") << 255;
    QTest::newRow("-200 keeps low byte") << QStringLiteral("-200") << 56;
    QTest::newRow("not a number") << QStringLiteral("abc") << 0;
}

void TestRecords::pixelFormatKeepsLowByte()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    TXmlRspConfigMsg config;
    // Presetting 9 lets the "abc" row show that an unparsable value overwrites the field with 0
    // rather than leaving the old content.
    config.pixel_format = 9;
    QVERIFY(config.unSerialize(("<rsp_config_msg><pixel_format>" + text + "</pixel_format></rsp_config_msg>").toUtf8()));
    QCOMPARE(int(config.pixel_format), expected);
}

void TestRecords::sessionParametersRoundTrip()
{
    TXmlRspConfigMsg sent;
    const RecordDom fresh(serialized(sent));
    QCOMPARE(fresh.root().tagName(), QStringLiteral("rsp_config_msg"));
    // Ten child elements in this fixed order; the default use_caching is written as the word
    // "false", not as a digit.
    QCOMPARE(fresh.fieldNames(),
             (QStringList{"pixel_format", "cpu_usage", "fps", "flags", "use_caching", "need_cursor_image",
                          "terminal_session_id", "const_terminal_session_id", "screen_width", "screen_height"}));
    QCOMPARE(fresh.field(QStringLiteral("use_caching")), QStringLiteral("false"));

    sent.pixel_format = 255;
    sent.cpu_usage = 50;
    sent.fps = 25;
    // All 32 bits are set so the check below proves flags are written as unsigned decimal,
    // 4294967295, not as -1; terminal_session_id 2^40 likewise needs 64 bits.
    sent.flags = 0xFFFFFFFFu;
    sent.use_caching = true;
    sent.need_cursor_image = true;
    sent.terminal_session_id = 1LL << 40;
    sent.const_terminal_session_id = -2;
    sent.screen_width = 1920;
    sent.screen_height = 1080;
    const RecordDom dom(serialized(sent));
    QCOMPARE(dom.field(QStringLiteral("pixel_format")), QStringLiteral("255"));
    QCOMPARE(dom.field(QStringLiteral("flags")), QStringLiteral("4294967295"));
    TXmlRspConfigMsg received;
    QVERIFY(received.unSerialize(serialized(sent)));
    QCOMPARE(received.pixel_format, quint8(255));
    QCOMPARE(received.cpu_usage, 50);
    QCOMPARE(received.fps, 25);
    QCOMPARE(received.flags, 0xFFFFFFFFu);
    QVERIFY(received.use_caching && received.need_cursor_image);
    QCOMPARE(received.terminal_session_id, 1LL << 40);
    QCOMPARE(received.const_terminal_session_id, qint64(-2));
    QCOMPARE(received.screen_width, 1920u);
    QCOMPARE(received.screen_height, 1080u);
}

// TVclRect edges are inclusive: right = x + width - 1 and bottom = y + height - 1, so 10 + 30 - 1
// = 39 and 20 + 40 - 1 = 59; a one-pixel rectangle has right equal to left, and with origin -4,
// width 2 gives right -3.
void TestRecords::rectangleIsInclusive_data()
{
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QVector<int>>("edges");
    QTest::newRow("at 10,20 size 30x40") << QRect(10, 20, 30, 40) << QVector<int>{10, 20, 39, 59};
    QTest::newRow("one pixel") << QRect(5, 6, 1, 1) << QVector<int>{5, 6, 5, 6};
    QTest::newRow("negative origin") << QRect(-4, -3, 2, 2) << QVector<int>{-4, -3, -3, -2};
}

void TestRecords::rectangleIsInclusive()
{
    QFETCH(QRect, rect);
    QFETCH(QVector<int>, edges);
    TVclRect vcl;
    vcl.formQRect(rect);
    QCOMPARE((QVector<int>{vcl.left, vcl.top, vcl.right, vcl.bottom}), edges);
    // Sixteen bytes means exactly four 4-byte edges with no other members or padding, so the
    // struct's memory layout stays fixed.
    QCOMPARE(sizeof(TVclRect), size_t(16));
}

// fCurrentVersion exists before any call but is unfilled; current() fills it on first use and
// returns that same object. system_hash must be 64 lowercase hex digits: the SHA-256 of unique id,
// host name and OS product version joined in that order.
void TestRecords::currentVersionDescribesThisProcess()
{
    QVERIFY(TVersion::fCurrentVersion);
    QVERIFY(!TVersion::fCurrentVersion->isFilled());
    TVersion* current = TVersion::current();
    QCOMPARE(current, TVersion::fCurrentVersion);
    QVERIFY(current->isFilled());
    const QString hash = current->system_hash;
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(hash).hasMatch());
    const QByteArray machine = (QString::fromUtf8(QSysInfo::machineUniqueId()) + QSysInfo::machineHostName()
                                + QSysInfo::productVersion()).toUtf8();
    QCOMPARE(hash, QString::fromLatin1(QCryptographicHash::hash(machine, QCryptographicHash::Sha256).toHex()));

    // The second call neither refills nor recomputes.
    current->system_hash = QStringLiteral("marker");
    QCOMPARE(TVersion::current(), current);
    QCOMPARE(current->system_hash, QStringLiteral("marker"));
    current->system_hash = hash;

    // Every role marks itself at start.
    current->kind = 1;
    current->module = 2;
    QByteArray text;
    {
        // The record's own mutex is held only around serialize, the way the test uses the shared
        // current version.
        QMutexLocker lock(current->mutex());
        QVERIFY(current->serialize(text));
    }
    const RecordDom dom(text);
    QCOMPARE(dom.root().tagName(), QStringLiteral("r_version"));
    QCOMPARE(dom.fieldNames(), (QStringList{"product", "version", "text_version", "beta_version", "protocol_version",
                                            "kind", "module", "id", "device_name", "country_code", "user_data",
                                            "system_hash", "is_agent", "is_admin", "ratio", "bph_version",
                                            "my_os_info"}));
    // Sixteen expected texts for the first sixteen fields, compared in order; the seventeenth,
    // my_os_info, is a nested element, so it is checked separately by its text. id and user_data
    // stay empty, and country_code is the geo id of the default locale's country.
    const QStringList values{"QOV", "70250", "1.0.17.q", "17", "7", "1", "2", "", QSysInfo::machineHostName(),
                             QString::number(TGeoId::countryToGeoId(QLocale().country())), "", hash, "false", "false",
                             "0", "0"};
    for (int i = 0; i < values.size(); ++i)
        QCOMPARE(dom.field(dom.fieldNames().at(i)), values.at(i));
    QCOMPARE(dom.root().firstChildElement(QStringLiteral("my_os_info")).text(), QStringLiteral("4"));
}

// ratio is written as ratio / π to six significant digits with trailing zeros dropped: 1 / π =
// 0.3183099 gives "0.31831", 1000 / π gives "318.31", 1e9 / π = 318309886 gives "3.1831e+08".
// Reading multiplies by π again, so readBack is the written text times π, not the original value.
void TestRecords::ratioTravelsDividedByPi_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("readBack");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0") << 0.0;
    QTest::newRow("one") << 1.0 << QStringLiteral("0.31831") << 0.31831 * 3.141592653589793;
    QTest::newRow("pi") << 3.141592653589793 << QStringLiteral("1") << 3.141592653589793;
    QTest::newRow("six significant digits") << 1000.0 << QStringLiteral("318.31") << 318.31 * 3.141592653589793;
    QTest::newRow("large takes exponent") << 1e9 << QStringLiteral("3.1831e+08") << 3.1831e+08 * 3.141592653589793;
    QTest::newRow("negative") << -2.0 << QStringLiteral("-0.63662") << -0.63662 * 3.141592653589793;
}

void TestRecords::ratioTravelsDividedByPi()
{
    QFETCH(double, ratio);
    QFETCH(QString, text);
    QFETCH(double, readBack);
    TVersion sent;
    sent.ratio = ratio;
    const QByteArray document = serialized(sent);
    QCOMPARE(RecordDom(document).field(QStringLiteral("ratio")), text);
    TVersion received;
    QVERIFY(received.unSerialize(document));
    QCOMPARE(received.ratio, readBack);
    // Zero is skipped because the relative error divides by |ratio|; six significant digits keep
    // the error under 1e-5.
    if (ratio != 0.0)
        QVERIFY(qAbs(received.ratio - ratio) / qAbs(ratio) < 1e-5);
}

// Any non-zero integer reads as true, so 2 and -1 both count; the word "true" is not a number and
// reads as false. In the "missing" row the preset true still becomes false, because absent fields
// are reset.
void TestRecords::bphVersionTravelsAsInt_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<bool>("bph");
    QTest::addColumn<double>("ratio");
    QTest::newRow("1") << QStringLiteral("<bph_version>1</bph_version>") << true << 0.0;
    QTest::newRow("2 is true") << QStringLiteral("<bph_version>2</bph_version>") << true << 0.0;
    QTest::newRow("-1 is true") << QStringLiteral("<bph_version>-1</bph_version>") << true << 0.0;
    QTest::newRow("0") << QStringLiteral("<bph_version>0</bph_version>") << false << 0.0;
    QTest::newRow("text true is not a number") << QStringLiteral("<bph_version>true</bph_version>") << false << 0.0;
    QTest::newRow("missing") << QString() << false << 0.0;
    QTest::newRow("ratio letters") << QStringLiteral("<ratio>abc</ratio>") << false << 0.0;
    QTest::newRow("ratio empty") << QStringLiteral("<ratio></ratio>") << false << 0.0;
    QTest::newRow("ratio trimmed") << QStringLiteral("<ratio> 1 </ratio>") << false << 3.141592653589793;
}

// bph_version and ratio read with the int32 and trimmed-double rules; a bad ratio gives 0 whatever was held.
void TestRecords::bphVersionTravelsAsInt()
{
    QFETCH(QString, inner);
    QFETCH(bool, bph);
    QFETCH(double, ratio);
    TVersion version;
    version.bph_version = true;
    version.ratio = 5.0;
    QVERIFY(version.unSerialize(versionDocument(inner)));
    QCOMPARE(version.bph_version, bph);
    QCOMPARE(version.ratio, ratio);
    // isFilled is true after any successful unSerialize, even of a document carrying a single
    // field.
    QVERIFY(version.isFilled());

    version.bph_version = bph;
    // Written back as the integer 1 or 0, never as a word, matching what the reader accepts.
    QCOMPARE(RecordDom(serialized(version)).field(QStringLiteral("bph_version")),
             bph ? QStringLiteral("1") : QStringLiteral("0"));
}

// The nested OS info is replaced only when its element is present: a document with only product
// keeps client_os 4. Plain fields are reset on every read, so the second document clears product
// to empty.
void TestRecords::versionKeepsOsInfoWhenElementMissing()
{
    TVersion version;
    version.os_info->client_os = 4;
    QVERIFY(version.unSerialize(versionDocument(QStringLiteral("<product>P</product>"))));
    QCOMPARE(version.product, QStringLiteral("P"));
    QCOMPARE(version.os_info->client_os, 4);
    QVERIFY(version.unSerialize(versionDocument(QStringLiteral("<my_os_info><client_os>9</client_os></my_os_info>"))));
    QCOMPARE(version.os_info->client_os, 9);
    QCOMPARE(version.product, QString());
}

// Country numbers follow the QLocale enum. 257 maps to 9914689; 199, 247 and 253 all share 343.
// Numbers with no row (185, 250), numbers above 257, and negative numbers all give 0, the same as
// "none".
void TestRecords::geoIdLookups_data()
{
    QTest::addColumn<int>("country");
    QTest::addColumn<int>("geoId");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("Afghanistan") << int(QLocale::Afghanistan) << 3;
    QTest::newRow("Australia") << int(QLocale::Australia) << 12;
    QTest::newRow("Canada") << int(QLocale::Canada) << 39;
    QTest::newRow("China") << int(QLocale::China) << 45;
    QTest::newRow("France") << int(QLocale::France) << 84;
    QTest::newRow("Germany") << int(QLocale::Germany) << 94;
    QTest::newRow("Japan") << int(QLocale::Japan) << 122;
    QTest::newRow("Russia") << int(QLocale::Russia) << 203;
    QTest::newRow("Ukraine") << int(QLocale::Ukraine) << 241;
    QTest::newRow("United Kingdom") << int(QLocale::UnitedKingdom) << 242;
    QTest::newRow("United States") << int(QLocale::UnitedStates) << 244;
    QTest::newRow("Kosovo, 257") << 257 << 9914689;
    QTest::newRow("Saint Helena shares 343") << 199 << 343;
    QTest::newRow("Ascension shares 343") << 247 << 343;
    QTest::newRow("Tristan da Cunha shares 343") << 253 << 343;
    QTest::newRow("185 has no row") << 185 << 0;
    QTest::newRow("250 has no row") << 250 << 0;
    QTest::newRow("European Union beyond the table") << 258 << 0;
    QTest::newRow("300") << 300 << 0;
    QTest::newRow("negative") << -1 << 0;
}

void TestRecords::geoIdLookups()
{
    QFETCH(int, country);
    QFETCH(int, geoId);
    QCOMPARE(TGeoId::countryToGeoId(country), geoId);
}

// Row 0 is a {0, 0} entry; after it countries rise strictly row by row, and every geo id is
// positive and unique except 343. Rows 1 to 249 cover 249 countries, which is 257 minus the eight
// missing numbers checked below.
void TestRecords::geoIdTableShape()
{
    QCOMPARE(TGeoId::LocationCount, 250);
    QCOMPARE(TGeoId::LocationMap[0].country, 0);
    QCOMPARE(TGeoId::LocationMap[0].geoId, 0);
    QSet<int> countries;
    QSet<int> geoIds;
    int shared343 = 0;
    for (int row = 1; row < TGeoId::LocationCount; ++row) {
        const TGeoId::Location& location = TGeoId::LocationMap[row];
        // The row index is printed on failure, so a break in the order can be found in the table.
        QVERIFY2(location.country > TGeoId::LocationMap[row - 1].country, qPrintable(QString::number(row)));
        QVERIFY(location.geoId > 0);
        countries.insert(location.country);
        // 343 is counted instead of checked for uniqueness because three rows share it; it is
        // still added to the set, which is harmless.
        if (location.geoId == 343)
            ++shared343;
        else
            QVERIFY2(!geoIds.contains(location.geoId), qPrintable(QString::number(location.geoId)));
        geoIds.insert(location.geoId);
    }
    QCOMPARE(shared343, 3);
    QSet<int> missing;
    for (int country = 1; country <= 257; ++country) {
        if (!countries.contains(country))
            missing.insert(country);
    }
    QCOMPARE(missing, (QSet<int>{185, 236, 238, 241, 246, 248, 249, 250}));
    QCOMPARE(TGeoId::LocationMap[TGeoId::LocationCount - 1].country, 257);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
