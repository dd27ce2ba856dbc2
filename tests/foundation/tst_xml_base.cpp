// The XML record base: document form, reader rules per field type, ids, nested records, lists and assign.
#include <QtTest>

#include "my_xml_base.h"
#include "my_zlib_compressor.h"
#include "records_dom.h"

using qovtest::RecordDom;

namespace {

// One field of every type, each read back with a default that differs from the type's zero.
class TFieldRecord : public TMyXmlBase
{
public:
    // The root name set here becomes the tag of the document's root element.
    TFieldRecord() { fXmlRootName = QStringLiteral("field_record"); }
    // Lets a test set a root name that cannot serve as an XML tag.
    void setRootName(const QString& aName) { fXmlRootName = aName; }
    void serializeToNode(QDomElement& aNode) override
    {
        // Each field becomes one child element, and the names used here are the ones the readers
        // below look up.
        writeStringNodeValue(aNode, QStringLiteral("text"), text);
        writeBoolNodeValue(aNode, QStringLiteral("flag"), flag);
        writeInt32NodeValue(aNode, QStringLiteral("i32"), i32);
        writeUInt32NodeValue(aNode, QStringLiteral("u32"), u32);
        writeInt64NodeValue(aNode, QStringLiteral("i64"), i64);
        writeDataNodeValue(aNode, QStringLiteral("bytes"), bytes);
    }
    void unSerializeFromNode(QDomElement& aNode) override
    {
        // Every default differs from the type's zero, so a test can tell a value that was read
        // from a default that was taken.
        text = readStringNodeValue(aNode, QStringLiteral("text"), QStringLiteral("dflt"));
        flag = readBoolNodeValue(aNode, QStringLiteral("flag"), true);
        i32 = readInt32NodeValue(aNode, QStringLiteral("i32"), 77);
        u32 = readUInt32NodeValue(aNode, QStringLiteral("u32"), 77);
        i64 = readInt64NodeValue(aNode, QStringLiteral("i64"), 77);
        bytes = readDataNodeValue(aNode, QStringLiteral("bytes"));
    }
    void setValues(const QString& aText, bool aFlag, int aI32, uint aU32, qint64 aI64, const QByteArray& aBytes)
    {
        text = aText;
        flag = aFlag;
        i32 = aI32;
        u32 = aU32;
        i64 = aI64;
        bytes = aBytes;
    }
    bool hasDefaults() const
    {
        // Matches both the initial values and the read defaults, so it holds after construction,
        // after a read that finds nothing, and after resetDefault.
        return text == QLatin1String("dflt") && flag && i32 == 77 && u32 == 77 && i64 == 77 && bytes.isEmpty();
    }

    QString text = QStringLiteral("dflt");
    bool flag = true;
    int i32 = 77;
    uint u32 = 77;
    qint64 i64 = 77;
    QByteArray bytes;
};

// Same fields, another class: assign between the two must not copy.
class TDerivedFieldRecord : public TFieldRecord
{
};

// Shares TFieldRecord's root name and its text field but not its class, so assign from it must
// copy nothing.
class TOtherRecord : public TMyXmlBase
{
public:
    TOtherRecord() { fXmlRootName = QStringLiteral("field_record"); }
    void serializeToNode(QDomElement& aNode) override { writeStringNodeValue(aNode, QStringLiteral("text"), text); }
    void unSerializeFromNode(QDomElement& aNode) override
    {
        text = readStringNodeValue(aNode, QStringLiteral("text"), QString());
    }
    QString text = QStringLiteral("other");
};

// A list entry that counts its live instances, so that reading a list shows the old entries were freed.
class TEntry : public TMyXmlBaseWithId
{
public:
    // sLive goes up in the constructor and down in the destructor, so it counts entries that are
    // still live.
    TEntry() { fXmlRootName = QStringLiteral("entry"); ++sLive; }
    ~TEntry() override { --sLive; }
    void serializeToNode(QDomElement& aNode) override
    {
        // The base call reads and writes the id, which appears as an attribute of the entry
        // element.
        TMyXmlBaseWithId::serializeToNode(aNode);
        writeStringNodeValue(aNode, QStringLiteral("name"), name);
    }
    void unSerializeFromNode(QDomElement& aNode) override
    {
        TMyXmlBaseWithId::unSerializeFromNode(aNode);
        name = readStringNodeValue(aNode, QStringLiteral("name"), QString());
    }
    QString name;
    static int sLive;
};
// Tests compare sLive to an exact count, which holds only if every earlier entry has been freed by
// then.
int TEntry::sLive = 0;

// A record with an id, a nested record and a list.
class TParentRecord : public TMyXmlBaseWithId
{
public:
    TParentRecord() { fXmlRootName = QStringLiteral("parent_record"); }
    // The record owns its entries and frees them when it is destroyed.
    ~TParentRecord() override { qDeleteAll(entries); }
    void serializeToNode(QDomElement& aNode) override
    {
        TMyXmlBaseWithId::serializeToNode(aNode);
        writeStringNodeValue(aNode, QStringLiteral("name"), name);
        // The nested record is written as a child element under its own root name, "field_record".
        child.serializeToParentNode(aNode);
        writeRecordList(aNode, QStringLiteral("entries"), entries);
    }
    void unSerializeFromNode(QDomElement& aNode) override
    {
        TMyXmlBaseWithId::unSerializeFromNode(aNode);
        name = readStringNodeValue(aNode, QStringLiteral("name"), QString());
        child.unSerializeFromParentNode(aNode);
        // Reading the list replaces the old entries; the lists test shows they are freed.
        readRecordList(aNode, QStringLiteral("entries"), entries);
    }
    void addEntry(const QString& aName)
    {
        // Each new entry gets its own id from the TMyXmlBaseWithId constructor, which
        // recordWithIdRoundTrips compares after a round trip.
        auto* entry = new TEntry();
        entry->name = aName;
        entries.append(entry);
    }
    QStringList entryNames() const
    {
        QStringList names;
        for (const TEntry* entry : entries)
            names << entry->name;
        return names;
    }
    QString name;
    TFieldRecord child;
    QList<TEntry*> entries;
};

class TCompressedRecord : public TFieldRecord
{
public:
    TCompressedRecord() { fCompressed = true; }
};

// An element parsed from "<r>" + aInner + "</r>" for feeding the readers directly.
struct ProbeElement
{
    explicit ProbeElement(const QString& aInner)
    {
        // The parse result is not checked; with empty inner text the element is <r></r>, which has
        // no children, giving the "missing" rows.
        document.setContent(QStringLiteral("<r>") + aInner + QStringLiteral("</r>"));
        element = document.documentElement();
    }
    QDomDocument document;
    QDomElement element;
};

// The id form the tests expect: lowercase hex in groups of 8-4-4-4-12 between braces.
const QRegularExpression UuidText(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));

QByteArray serialized(TMyXmlBase& aRecord)
{
    // serialize's result is ignored here; tests that care about failure call serialize directly.
    QByteArray text;
    aRecord.serialize(text);
    return text;
}

// Debug lines written while the object lives.
class DebugCapture
{
public:
    // sLines is static because the handler is a plain function pointer; it is cleared on
    // construction, and the previous handler comes back on destruction, so only one capture should
    // live at a time.
    DebugCapture() { sLines.clear(); fPrevious = qInstallMessageHandler(&DebugCapture::handler); }
    ~DebugCapture() { qInstallMessageHandler(fPrevious); }
    static QStringList sLines;

private:
    // Every message type is recorded, not only debug output, so a test can count warnings exactly.
    static void handler(QtMsgType, const QMessageLogContext&, const QString& aText) { sLines << aText; }
    QtMessageHandler fPrevious;
};
QStringList DebugCapture::sLines;

// A "field_record" whose "text" is "kept" and whose elements nest aDepth levels deep, the root counted.
QByteArray nestedDocument(int aDepth, const QByteArray& aBeforeNesting = QByteArray())
{
    // Example: aDepth 3 gives chain 2 and
    // "<field_record><text>kept</text><n><n></n></n></field_record>", three element levels
    // counting the root; the reserve allows 7 bytes per level for "<n>" and "</n>".
    const int chain = aDepth - 1;
    QByteArray text = "<field_record><text>kept</text>" + aBeforeNesting;
    text.reserve(text.size() + chain * 7 + 16);
    for (int i = 0; i < chain; ++i)
        text += "<n>";
    for (int i = 0; i < chain; ++i)
        text += "</n>";
    return text + "</field_record>";
}

// The same depth, built from a chain of entities that each wrap the next in one element: the text is shallow.
QByteArray entityNestedDocument(int aDepth)
{
    // Example: aDepth 3 gives chain 2, e1 as "<n>&e0;</n>" and e2 as "<n>&e1;</n>", and the root
    // holds &e2;, which expands to two nested n elements around "x".
    const int chain = aDepth - 1;
    QByteArray text = "<?xml version='1.0'?><!DOCTYPE field_record [<!ENTITY e0 \"x\">";
    for (int i = 1; i <= chain; ++i)
        text += "<!ENTITY e" + QByteArray::number(i) + " \"<n>&e" + QByteArray::number(i - 1) + ";</n>\">";
    return text + "]><field_record><text>kept</text>&e" + QByteArray::number(chain) + ";</field_record>";
}

} // namespace

// Most read tests call one reader directly on a ProbeElement, while the round-trip tests go
// through serialize and unSerialize on whole records.
class TestXmlBase : public QObject
{
    Q_OBJECT
private slots:
    void readString_data();
    void readString();
    void readBool_data();
    void readBool();
    void readInt32_data();
    void readInt32();
    void readUInt32_data();
    void readUInt32();
    void readInt64_data();
    void readInt64();
    void readData_data();
    void readData();
    void everyTypeRoundTrips_data();
    void everyTypeRoundTrips();
    void documentHasTheRecordForm();
    void unusableRootNameFailsAndKeepsOutput_data();
    void unusableRootNameFailsAndKeepsOutput();
    void unreadableInputGivesDefaults_data();
    void unreadableInputGivesDefaults();
    void anyRootNameAndNoVersionAreRead();
    void badFieldTakesDefaultAlone();
    void recordWithIdRoundTrips();
    void missingNestedElementKeepsValues();
    void lists_data();
    void lists();
    void emptyListIsAnEmptyElementTag();
    void assignCopiesOnlyTheSameClass();
    void writingAFieldTwiceReplacesIt();
    void resetDefaultGivesDefaults();
    void compressedRecordTravelsAsZlib();
    void base64FormWrapsTheDocument();
    void crossAssignOnTwoThreadsFinishes();
    void deepDocumentsAreRefused_data();
    void deepDocumentsAreRefused();
    void parseDocumentRefusesWhatUnSerializeRefuses();
};

void TestXmlBase::readString_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QString>("expected");
    // With empty inner text there is no "f" child at all, which is not the same as an empty "f".
    QTest::newRow("missing takes default") << QString() << QStringLiteral("dflt");
    QTest::newRow("empty is empty, not default") << QStringLiteral("<f></f>") << QString();
    QTest::newRow("empty-element tag is empty") << QStringLiteral("<f/>") << QString();
    // Text that is only white space reads as empty, though everyTypeRoundTrips shows spaces around
    // other text are kept.
    QTest::newRow("white space only is empty") << QStringLiteral("<f>   </f>") << QString();
    QTest::newRow("plain") << QStringLiteral("<f>hello world</f>") << QStringLiteral("hello world");
    QTest::newRow("escaped markup") << QStringLiteral("<f>a &amp;&lt;b&gt;</f>") << QStringLiteral("a &<b>");
    // The value is all the text beneath the element, from nested elements too, joined in document
    // order.
    QTest::newRow("all text beneath") << QStringLiteral("<f>ab<x>cd</x>ef</f>") << QStringLiteral("abcdef");
    QTest::newRow("first of two") << QStringLiteral("<f>one</f><f>two</f>") << QStringLiteral("one");
    // Only direct children named "f" count, with case mattering, so these rows fall back to the
    // default.
    QTest::newRow("direct children only") << QStringLiteral("<g><f>deep</f></g>") << QStringLiteral("dflt");
    QTest::newRow("other names ignored") << QStringLiteral("<F>case</F>") << QStringLiteral("dflt");
}

void TestXmlBase::readString()
{
    QFETCH(QString, inner);
    QFETCH(QString, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    const QString value = record.readStringNodeValue(probe.element, QStringLiteral("f"), QStringLiteral("dflt"));
    QCOMPARE(value, expected);
}

void TestXmlBase::readBool_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("expected");
    QTest::newRow("missing, default true") << QString() << true << true;
    QTest::newRow("missing, default false") << QString() << false << false;
    // For a bool, empty text keeps the fallback, unlike a string, which reads as empty.
    QTest::newRow("empty") << QStringLiteral("<f></f>") << true << true;
    QTest::newRow("true") << QStringLiteral("<f>true</f>") << false << true;
    QTest::newRow("false over default true") << QStringLiteral("<f>false</f>") << true << false;
    // Only the exact lowercase words "true" and "false" are parsed; case changes, digits, white
    // space or extra characters all keep the fallback.
    QTest::newRow("capital True") << QStringLiteral("<f>True</f>") << false << false;
    QTest::newRow("upper FALSE") << QStringLiteral("<f>FALSE</f>") << true << true;
    QTest::newRow("digit 1") << QStringLiteral("<f>1</f>") << false << false;
    QTest::newRow("digit 0") << QStringLiteral("<f>0</f>") << true << true;
    QTest::newRow("leading space") << QStringLiteral("<f> true</f>") << false << false;
    QTest::newRow("trailing character") << QStringLiteral("<f>falsey</f>") << true << true;
}

void TestXmlBase::readBool()
{
    QFETCH(QString, inner);
    QFETCH(bool, fallback);
    QFETCH(bool, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    QCOMPARE(record.readBoolNodeValue(probe.element, QStringLiteral("f"), fallback), expected);
}

// Numbers: missing, empty, unparsable and out-of-range text all take the default 77.
void TestXmlBase::readInt32_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<int>("expected");
    QTest::newRow("missing") << QString() << 77;
    QTest::newRow("empty") << QStringLiteral("<f></f>") << 77;
    // Reading 0 over the default 77 shows a parsed zero is not mistaken for a missing value.
    QTest::newRow("zero over non-zero default") << QStringLiteral("<f>0</f>") << 0;
    QTest::newRow("negative") << QStringLiteral("<f>-5</f>") << -5;
    QTest::newRow("largest") << QStringLiteral("<f>2147483647</f>") << 2147483647;
    // Written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    QTest::newRow("smallest") << QStringLiteral("<f>-2147483648</f>") << int(-2147483647 - 1);
    QTest::newRow("one above range") << QStringLiteral("<f>2147483648</f>") << 77;
    QTest::newRow("one below range") << QStringLiteral("<f>-2147483649</f>") << 77;
    QTest::newRow("digits then letters") << QStringLiteral("<f>12ab</f>") << 77;
    QTest::newRow("letters") << QStringLiteral("<f>abc</f>") << 77;
    QTest::newRow("hex is not base 10") << QStringLiteral("<f>0x10</f>") << 77;
    QTest::newRow("exponent") << QStringLiteral("<f>1e3</f>") << 77;
    // Unlike the bool reader, the number readers accept a plus sign and white space around the
    // digits.
    QTest::newRow("plus sign") << QStringLiteral("<f>+7</f>") << 7;
    QTest::newRow("surrounding spaces") << QStringLiteral("<f> 7 </f>") << 7;
}

void TestXmlBase::readInt32()
{
    QFETCH(QString, inner);
    QFETCH(int, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    QCOMPARE(record.readInt32NodeValue(probe.element, QStringLiteral("f"), 77), expected);
}

void TestXmlBase::readUInt32_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<uint>("expected");
    QTest::newRow("missing") << QString() << 77u;
    QTest::newRow("empty") << QStringLiteral("<f></f>") << 77u;
    QTest::newRow("zero") << QStringLiteral("<f>0</f>") << 0u;
    QTest::newRow("largest") << QStringLiteral("<f>4294967295</f>") << 4294967295u;
    QTest::newRow("one above range") << QStringLiteral("<f>4294967296</f>") << 77u;
    // The unsigned reader refuses any minus sign, even on zero.
    QTest::newRow("negative") << QStringLiteral("<f>-1</f>") << 77u;
    QTest::newRow("negative zero") << QStringLiteral("<f>-0</f>") << 77u;
    QTest::newRow("letters") << QStringLiteral("<f>x1</f>") << 77u;
}

void TestXmlBase::readUInt32()
{
    QFETCH(QString, inner);
    QFETCH(uint, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    QCOMPARE(record.readUInt32NodeValue(probe.element, QStringLiteral("f"), 77u), expected);
}

void TestXmlBase::readInt64_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("missing") << QString() << qint64(77);
    QTest::newRow("empty") << QStringLiteral("<f></f>") << qint64(77);
    QTest::newRow("zero") << QStringLiteral("<f>0</f>") << qint64(0);
    // The 64-bit reader accepts values past the 32-bit range, up to the qint64 limits.
    QTest::newRow("beyond int32") << QStringLiteral("<f>2147483648</f>") << qint64(2147483648LL);
    QTest::newRow("largest") << QStringLiteral("<f>9223372036854775807</f>") << std::numeric_limits<qint64>::max();
    QTest::newRow("smallest") << QStringLiteral("<f>-9223372036854775808</f>") << std::numeric_limits<qint64>::min();
    QTest::newRow("one above range") << QStringLiteral("<f>9223372036854775808</f>") << qint64(77);
    QTest::newRow("one below range") << QStringLiteral("<f>-9223372036854775809</f>") << qint64(77);
    QTest::newRow("fraction") << QStringLiteral("<f>1.5</f>") << qint64(77);
}

void TestXmlBase::readInt64()
{
    QFETCH(QString, inner);
    QFETCH(qint64, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    QCOMPARE(record.readInt64NodeValue(probe.element, QStringLiteral("f"), 77), expected);
}

void TestXmlBase::readData_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("missing") << QString() << QByteArray();
    QTest::newRow("empty") << QStringLiteral("<f></f>") << QByteArray();
    QTest::newRow("padded") << QStringLiteral("<f>YQ==</f>") << QByteArray("a");
    // Base64 padding is optional: "YQ" decodes to "a" just as "YQ==" does.
    QTest::newRow("padding optional") << QStringLiteral("<f>YQ</f>") << QByteArray("a");
    // White space is dropped before decoding, so "YW Jj\nZA==" reads as "YWJjZA==", which is
    // "abcd".
    QTest::newRow("breaks skipped") << QStringLiteral("<f>YW Jj\nZA==</f>") << QByteArray("abcd");
    // Characters outside the base64 alphabet are dropped too: "Y!W*Jj" reads as "YWJj", which is
    // "abc".
    QTest::newRow("foreign characters skipped") << QStringLiteral("<f>Y!W*Jj</f>") << QByteArray("abc");
    QTest::newRow("binary") << QStringLiteral("<f>AP8A</f>") << QByteArray("\x00\xff\x00", 3);
}

void TestXmlBase::readData()
{
    QFETCH(QString, inner);
    QFETCH(QByteArray, expected);
    TFieldRecord record;
    ProbeElement probe(inner);
    QCOMPARE(record.readDataNodeValue(probe.element, QStringLiteral("f")), expected);
}

void TestXmlBase::everyTypeRoundTrips_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<int>("i32");
    QTest::addColumn<uint>("u32");
    QTest::addColumn<qint64>("i64");
    QTest::addColumn<QByteArray>("bytes");
    // Rows cover each type's zero and empty value, its limits and text that needs escaping.
    QTest::newRow("zeros and empties") << QString() << false << 0 << 0u << qint64(0) << QByteArray();
    QTest::newRow("upper bounds") << QStringLiteral("x") << true << std::numeric_limits<int>::max()
                                  << std::numeric_limits<uint>::max() << std::numeric_limits<qint64>::max()
                                  << QByteArray(1000, '\xff');
    QTest::newRow("lower bounds") << QStringLiteral("y") << false << std::numeric_limits<int>::min() << 0u
                                  << std::numeric_limits<qint64>::min() << QByteArray(1, '\0');
    // The text has markup characters to escape and a character outside the Basic Multilingual
    // Plane, which a QString holds as a surrogate pair.
    QTest::newRow("markup and unicode") << QStringLiteral("<a href=\"x\">&amp; ' \u00e9\u20ac\U0001F600</a>") << true
                                        << -1 << 1u << qint64(-1) << QByteArray("\r\n\t", 3);
    QTest::newRow("surrounding spaces kept") << QStringLiteral("  padded  ") << true << 5 << 6u << qint64(7)
                                             << QByteArray("z");
}

void TestXmlBase::everyTypeRoundTrips()
{
    QFETCH(QString, text);
    QFETCH(bool, flag);
    QFETCH(int, i32);
    QFETCH(uint, u32);
    QFETCH(qint64, i64);
    QFETCH(QByteArray, bytes);
    TFieldRecord written;
    written.setValues(text, flag, i32, u32, i64, bytes);
    TFieldRecord read;
    // Seeded with values no row uses, so a field that was not read back would still show "old" or
    // 3.
    read.setValues(QStringLiteral("old"), !flag, 3, 3, 3, "old");
    QVERIFY(read.unSerialize(serialized(written)));
    QCOMPARE(read.text, text);
    QCOMPARE(read.flag, flag);
    QCOMPARE(read.i32, i32);
    QCOMPARE(read.u32, u32);
    QCOMPARE(read.i64, i64);
    QCOMPARE(read.bytes, bytes);
}

void TestXmlBase::documentHasTheRecordForm()
{
    TFieldRecord record;
    // u32 is above the int32 range, so it would fail if written through a signed 32-bit path.
    record.setValues(QString(), false, -12, 4000000000u, 1234567890123LL, QByteArray());
    const QByteArray text = serialized(record);
    // The trailing newline makes split end with an empty item, which is the "" at the end of
    // expected.
    QVERIFY(text.endsWith('\n'));
    const QList<QByteArray> lines = text.split('\n');
    // The root line's attribute order varies between runs, so it is checked through the DOM.
    QCOMPARE(lines.value(0), QByteArray("<?xml version='1.0'?>"));
    const QList<QByteArray> fields = lines.mid(2);
    const QList<QByteArray> expected{" <text></text>", " <flag>false</flag>", " <i32>-12</i32>",
                                     " <u32>4000000000</u32>", " <i64>1234567890123</i64>", " <bytes></bytes>",
                                     "</field_record>", ""};
    QCOMPARE(fields, expected);
    const RecordDom dom(text);
    QVERIFY(dom.isValid());
    QCOMPARE(dom.root().tagName(), QStringLiteral("field_record"));
    // The root's only attribute is version, with the value 70250.
    QCOMPARE(dom.root().attributes().count(), 1);
    QCOMPARE(dom.root().attribute(QStringLiteral("version")), QStringLiteral("70250"));
    // Trimmed, so only the tag itself is compared, not the white space around it.
    QCOMPARE(lines.value(1).trimmed(), QByteArray("<field_record version=\"70250\">"));
}

void TestXmlBase::unusableRootNameFailsAndKeepsOutput_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("warnings");
    // Only the empty name logs the warning; the other unusable names fail without any message, yet
    // every case fails the same way.
    QTest::newRow("empty") << QString() << 1;
    QTest::newRow("space inside") << QStringLiteral("two words") << 0;
    QTest::newRow("leading digit") << QStringLiteral("1st") << 0;
    QTest::newRow("markup") << QStringLiteral("a>b") << 0;
}

void TestXmlBase::unusableRootNameFailsAndKeepsOutput()
{
    QFETCH(QString, root);
    QFETCH(int, warnings);
    TFieldRecord record;
    record.setRootName(root);
    QByteArray output("untouched");
    {
        DebugCapture capture;
        QVERIFY(!record.serialize(output));
        // The exact count and the total size together mean nothing else was logged.
        QCOMPARE(DebugCapture::sLines.count(QStringLiteral("Warning! XmlRootName is empty.")), warnings);
        QCOMPARE(DebugCapture::sLines.size(), warnings);
    }
    // A failed serialize leaves its output exactly as it was.
    QCOMPARE(output, QByteArray("untouched"));
    // The base64 form fails the same way, giving an empty string.
    QCOMPARE(record.serializeToBase64(), QString());
}

void TestXmlBase::unreadableInputGivesDefaults_data()
{
    QTest::addColumn<QByteArray>("input");
    // A real serialized document is needed so the truncated row cuts valid XML in the middle.
    TParentRecord sample;
    sample.name = QStringLiteral("n");
    const QByteArray whole = serialized(sample);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not xml") << QByteArray("this is not xml");
    QTest::newRow("truncated") << whole.left(whole.size() / 2);
    QTest::newRow("binary") << QByteArray("\x00\x01\xfe\xff", 4);
    // Two top-level elements do not make a well-formed document.
    QTest::newRow("two roots") << QByteArray("<a/><b/>");
}

void TestXmlBase::unreadableInputGivesDefaults()
{
    QFETCH(QByteArray, input);
    TParentRecord record;
    record.name = QStringLiteral("before");
    record.child.setValues(QStringLiteral("x"), false, 1, 2, 3, "4");
    record.addEntry(QStringLiteral("e"));
    // unSerialize still returns true for unreadable input, and it resets the record's own fields:
    // id, name and entries come back empty.
    QVERIFY(record.unSerialize(input));
    QCOMPARE(record.id, QString());
    QCOMPARE(record.name, QString());
    QVERIFY(record.entries.isEmpty());
    // The nested record's element is absent, so it keeps its values.
    QCOMPARE(record.child.text, QStringLiteral("x"));

    TFieldRecord plain;
    plain.setValues(QStringLiteral("x"), false, 1, 2, 3, "4");
    QVERIFY(plain.unSerialize(input));
    // A record without nested parts comes back fully at its defaults.
    QVERIFY(plain.hasDefaults());
}

void TestXmlBase::anyRootNameAndNoVersionAreRead()
{
    TFieldRecord record;
    // The root tag is not checked against fXmlRootName, and no version attribute is needed; the
    // missing u32 takes its default.
    QVERIFY(record.unSerialize("<something_else><text>t</text><i32>5</i32><flag>false</flag></something_else>"));
    QCOMPARE(record.text, QStringLiteral("t"));
    QCOMPARE(record.i32, 5);
    QCOMPARE(record.flag, false);
    QCOMPARE(record.u32, 77u);
}

void TestXmlBase::badFieldTakesDefaultAlone()
{
    TFieldRecord record;
    // Here "yes" for the bool and "9x" for the int32 fail to parse, so those two take their
    // defaults while the other fields are read normally.
    QVERIFY(record.unSerialize("<field_record version='70250'><text>ok</text><flag>yes</flag><i32>9x</i32>"
                               "<u32>8</u32><i64>-8</i64><bytes>YQ==</bytes></field_record>"));
    QCOMPARE(record.text, QStringLiteral("ok"));
    QCOMPARE(record.flag, true);
    QCOMPARE(record.i32, 77);
    QCOMPARE(record.u32, 8u);
    QCOMPARE(record.i64, qint64(-8));
    QCOMPARE(record.bytes, QByteArray("a"));
}

void TestXmlBase::recordWithIdRoundTrips()
{
    TParentRecord first;
    TParentRecord second;
    // Each newly built record gets a fresh id in the braced form.
    QVERIFY(UuidText.match(first.id).hasMatch());
    QVERIFY(first.id != second.id);

    first.name = QStringLiteral("parent");
    first.child.setValues(QStringLiteral("inner"), false, -3, 4, 5, "six");
    first.addEntry(QStringLiteral("a"));
    first.addEntry(QStringLiteral("b"));
    const QByteArray text = serialized(first);

    const RecordDom dom(text);
    QVERIFY(dom.isValid());
    QCOMPARE(dom.root().attribute(QStringLiteral("id")), first.id);
    QCOMPARE(dom.root().attribute(QStringLiteral("version")), QStringLiteral("70250"));
    // The id is not among the child elements; it travels as a root attribute, and the children
    // appear in the order serializeToNode writes them.
    QCOMPARE(dom.fieldNames(), (QStringList{"name", "field_record", "entries"}));
    const QDomElement nested = dom.root().firstChildElement(QStringLiteral("field_record"));
    // Only the document root carries the version attribute; a nested record does not.
    QVERIFY(!nested.hasAttribute(QStringLiteral("version")));
    const QDomElement entries = dom.root().firstChildElement(QStringLiteral("entries"));
    QCOMPARE(qovtest::childNames(entries), (QStringList{"entry", "entry"}));
    QCOMPARE(entries.firstChildElement().attribute(QStringLiteral("id")), first.entries.at(0)->id);

    QVERIFY(second.unSerialize(text));
    QCOMPARE(second.id, first.id);
    QCOMPARE(second.name, first.name);
    QCOMPARE(second.child.text, QStringLiteral("inner"));
    QCOMPARE(second.child.flag, false);
    QCOMPARE(second.child.i32, -3);
    QCOMPARE(second.child.bytes, QByteArray("six"));
    QCOMPARE(second.entryNames(), (QStringList{"a", "b"}));
    // Entry ids survive the round trip along with their names.
    QCOMPARE(second.entries.at(1)->id, first.entries.at(1)->id);

    // A document without the id attribute gives an empty id.
    QVERIFY(second.unSerialize("<parent_record version='70250'><name>x</name></parent_record>"));
    // A missing id attribute reads as an empty id; no new id is made.
    QCOMPARE(second.id, QString());
}

void TestXmlBase::missingNestedElementKeepsValues()
{
    TParentRecord record;
    record.child.setValues(QStringLiteral("kept"), false, 1, 2, 3, "4");
    // The nested record's element is missing here, so the child keeps every value it had.
    QVERIFY(record.unSerialize("<parent_record><name>n</name></parent_record>"));
    QCOMPARE(record.name, QStringLiteral("n"));
    QCOMPARE(record.child.text, QStringLiteral("kept"));
    QCOMPARE(record.child.i32, 1);
    QCOMPARE(record.child.bytes, QByteArray("4"));

    // A present nested element is read like a record of its own: its missing fields take their defaults.
    QVERIFY(record.unSerialize("<parent_record><field_record><i32>9</i32></field_record></parent_record>"));
    QCOMPARE(record.child.i32, 9);
    // The text, flag and bytes fields were absent from the nested element, so they take
    // TFieldRecord's defaults.
    QVERIFY(record.child.text == QLatin1String("dflt") && record.child.flag && record.child.bytes.isEmpty());
}

void TestXmlBase::lists_data()
{
    QTest::addColumn<QString>("inner");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("missing container") << QString() << QStringList();
    // An empty container and a missing one both leave no entries.
    QTest::newRow("empty container") << QStringLiteral("<entries/>") << QStringList();
    QTest::newRow("document order") << QStringLiteral("<entries><entry><name>c</name></entry><entry><name>a</name>"
                                                      "</entry><entry><name>b</name></entry></entries>")
                                    << QStringList{"c", "a", "b"};
    QTest::newRow("foreign names skipped")
        << QStringLiteral("<entries><other><name>x</name></other><entry><name>a</name></entry>text<Entry/>"
                          "<entry/></entries>")
        << QStringList{"a", ""};
    QTest::newRow("entries outside the container ignored")
        << QStringLiteral("<entry><name>out</name></entry><entries><entry><name>in</name></entry></entries>")
        << QStringList{"in"};
}

void TestXmlBase::lists()
{
    QFETCH(QString, inner);
    QFETCH(QStringList, names);
    TParentRecord record;
    record.addEntry(QStringLiteral("old 1"));
    record.addEntry(QStringLiteral("old 2"));
    // The record already holds two entries, so the check below sees whether a read replaces them.
    QVERIFY(record.unSerialize((QStringLiteral("<parent_record>") + inner + QStringLiteral("</parent_record>")).toUtf8()));
    QCOMPARE(record.entryNames(), names);
    // The old entries were freed, not dropped.
    QCOMPARE(TEntry::sLive, names.size());
}

void TestXmlBase::emptyListIsAnEmptyElementTag()
{
    TParentRecord record;
    record.name = QString();
    const QByteArray text = serialized(record);
    // An empty list is written as an empty-element tag, while an empty string is written as an
    // open and close tag pair.
    QVERIFY2(text.contains("\n <entries/>\n"), text.constData());
    QVERIFY2(text.contains("\n <name></name>\n"), text.constData());
}

void TestXmlBase::assignCopiesOnlyTheSameClass()
{
    TParentRecord source;
    source.name = QStringLiteral("source");
    source.child.setValues(QStringLiteral("c"), false, 1, 2, 3, "4");
    source.addEntry(QStringLiteral("e1"));
    TParentRecord target;
    target.addEntry(QStringLiteral("gone"));
    // Between records of the same class, assign copies the id, the fields, the nested record and
    // the list, and the target's old entry is replaced.
    target.assign(source);
    QCOMPARE(target.id, source.id);
    QCOMPARE(target.name, QStringLiteral("source"));
    QCOMPARE(target.child.text, QStringLiteral("c"));
    QCOMPARE(target.entryNames(), QStringList{"e1"});
    // The entries are copied into new objects, not shared, so the two records never free the same
    // entry.
    QVERIFY(target.entries.at(0) != source.entries.at(0));

    TFieldRecord plain;
    plain.setValues(QStringLiteral("mine"), false, 1, 1, 1, "1");
    TDerivedFieldRecord derived;
    derived.setValues(QStringLiteral("derived"), true, 2, 2, 2, "2");
    TOtherRecord other;
    // None of these four calls pair records of the same class (a subclass counts as a different
    // class), so each leaves its target unchanged.
    plain.assign(derived);
    plain.assign(other);
    plain.assign(source);
    derived.assign(plain);
    QCOMPARE(plain.text, QStringLiteral("mine"));
    QCOMPARE(plain.i32, 1);
    QCOMPARE(derived.text, QStringLiteral("derived"));
    // Assigning a record to itself must also leave it unchanged.
    plain.assign(plain);
    QCOMPARE(plain.text, QStringLiteral("mine"));
}

void TestXmlBase::writingAFieldTwiceReplacesIt()
{
    TFieldRecord record;
    // The existing "f" has an attribute, text and a child element, so the test can see which of
    // these a write replaces.
    ProbeElement probe(QStringLiteral("<f keep='yes'>old<x/></f><g/>"));
    record.writeStringNodeValue(probe.element, QStringLiteral("f"), QStringLiteral("first"));
    // Writing the same name again reuses the first "f" instead of adding a second one: its content
    // is replaced by the new text only (one child node), and its attribute stays.
    record.writeInt32NodeValue(probe.element, QStringLiteral("f"), 42);
    QCOMPARE(qovtest::childNames(probe.element), (QStringList{"f", "g"}));
    const QDomElement field = probe.element.firstChildElement(QStringLiteral("f"));
    QCOMPARE(field.text(), QStringLiteral("42"));
    QCOMPARE(field.childNodes().count(), 1);
    QCOMPARE(field.attribute(QStringLiteral("keep")), QStringLiteral("yes"));

    // A new name is appended as the last child.
    const QDomElement added = TMyXmlBase::appendUniqueTag(probe.element, QStringLiteral("h"));
    QCOMPARE(qovtest::childNames(probe.element), (QStringList{"f", "g", "h"}));
    QVERIFY(!added.hasChildNodes());
}

void TestXmlBase::resetDefaultGivesDefaults()
{
    TParentRecord record;
    record.name = QStringLiteral("n");
    record.addEntry(QStringLiteral("e"));
    // resetDefault empties the id rather than making a new one, and frees the entries, which is
    // why sLive must fall to 0.
    record.resetDefault();
    QCOMPARE(record.id, QString());
    QCOMPARE(record.name, QString());
    QVERIFY(record.entries.isEmpty());
    QCOMPARE(TEntry::sLive, 0);

    TFieldRecord plain;
    plain.setValues(QStringLiteral("x"), false, 1, 2, 3, "4");
    plain.resetDefault();
    QVERIFY(plain.hasDefaults());
}

void TestXmlBase::compressedRecordTravelsAsZlib()
{
    TCompressedRecord record;
    record.setValues(QStringLiteral("packed"), false, 5, 6, 7, "8");
    const QByteArray packed = serialized(record);
    // 0x78 is the usual first byte of a zlib stream, so the compressed record's output is raw zlib
    // data, not XML text.
    QCOMPARE(packed.left(1), QByteArray("\x78"));
    QByteArray plain;
    QVERIFY(TMyZLibCompressor::gzipDecompress(packed, plain));
    const RecordDom dom(plain);
    QCOMPARE(dom.field(QStringLiteral("text")), QStringLiteral("packed"));

    TCompressedRecord read;
    QVERIFY(read.unSerialize(packed));
    QCOMPARE(read.text, QStringLiteral("packed"));
    QCOMPARE(read.u32, 6u);
    // A compressed record reads the plain XML form as unreadable and falls back to its defaults,
    // while unSerialize still returns true.
    QVERIFY(read.unSerialize(plain));
    QVERIFY(read.hasDefaults());
}

void TestXmlBase::base64FormWrapsTheDocument()
{
    TFieldRecord record;
    record.setValues(QStringLiteral("b64"), false, 1, 2, 3, "4");
    QString text = record.serializeToBase64();
    // The base64 form decodes to exactly the bytes serialize produces.
    QCOMPARE(QByteArray::fromBase64(text.toLatin1()), serialized(record));
    TFieldRecord read;
    QVERIFY(read.unSerializeFromBase64(text));
    QCOMPARE(read.text, QStringLiteral("b64"));
    QCOMPARE(read.i64, qint64(3));
}

// assign never holds both records' mutexes at once, so two threads copying in opposite directions cannot deadlock.
void TestXmlBase::crossAssignOnTwoThreadsFinishes()
{
    TParentRecord left;
    TParentRecord right;
    left.name = QStringLiteral("left");
    right.name = QStringLiteral("right");
    // Both threads capture the records by reference and run 300 assigns each in opposite
    // directions; a deadlock would show up as the 30-second timeout.
    std::unique_ptr<QThread> forward(QThread::create([&] {
        for (int i = 0; i < 300; ++i)
            left.assign(right);
    }));
    std::unique_ptr<QThread> backward(QThread::create([&] {
        for (int i = 0; i < 300; ++i)
            right.assign(left);
    }));
    forward->start();
    backward->start();
    QTRY_VERIFY_WITH_TIMEOUT(forward->isFinished() && backward->isFinished(), 30000);
    const QStringList names{QStringLiteral("left"), QStringLiteral("right")};
    // Each record must end up holding one of the two whole names, whichever copy ran last.
    QVERIFY(names.contains(left.name) && names.contains(right.name));
}

void TestXmlBase::deepDocumentsAreRefused_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("read");
    QTest::addColumn<int>("warnings");

    // Depth counts the root; exactly MaxDocumentDepth levels is read, one more is refused with a
    // single warning.
    QTest::newRow("at the bound") << nestedDocument(TMyXmlBase::MaxDocumentDepth) << true << 0;
    QTest::newRow("one level past") << nestedDocument(TMyXmlBase::MaxDocumentDepth + 1) << false << 1;
    QTest::newRow("40000 levels") << nestedDocument(40000) << false << 1;
    // Nesting that comes from entity expansion is held to the same bound as nesting written out in
    // the text.
    QTest::newRow("entities within the bound") << entityNestedDocument(TMyXmlBase::MaxDocumentDepth) << true << 0;
    QTest::newRow("entities past the bound") << entityNestedDocument(TMyXmlBase::MaxDocumentDepth + 1) << false << 1;
    QTest::newRow("entities 5000 levels") << entityNestedDocument(5000) << false << 1;
    // The DOM parser reads on past an undeclared entity; the nesting behind it must not reach it either.
    QTest::newRow("undeclared entity then 40000 levels") << nestedDocument(40000, "&nowhere;") << false << 0;
}

void TestXmlBase::deepDocumentsAreRefused()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, read);
    QFETCH(int, warnings);
    TFieldRecord record;
    record.setValues(QStringLiteral("before"), false, 1, 2, 3, "4");
    // unSerialize returns true even for a refused document; whether the document was refused shows
    // in the field values.
    bool result = false;
    DebugCapture capture;
    // A connection thread's stack, made small so that a parser that recurses per level fails at once.
    std::unique_ptr<QThread> reader(QThread::create([&] { result = record.unSerialize(input); }));
    // 256 KiB of stack, run on its own thread so the test runner's stack size plays no part.
    reader->setStackSize(256 * 1024);
    reader->start();
    // A minute is allowed for the 40000-level rows; a thread that never finishes fails the test
    // here.
    QVERIFY(reader->wait(60000));
    QVERIFY(result);
    if (read)
        QCOMPARE(record.text, QStringLiteral("kept"));
    else
        QVERIFY(record.hasDefaults());
    QCOMPARE(DebugCapture::sLines.count(QStringLiteral("Warning! XML document nested too deep; refused.")), warnings);
}

void TestXmlBase::parseDocumentRefusesWhatUnSerializeRefuses()
{
    QDomDocument document;
    // parseDocument is static and reports the result itself; a shallow document gives its root
    // element.
    QVERIFY(TMyXmlBase::parseDocument(nestedDocument(3), document));
    QCOMPARE(document.documentElement().tagName(), QStringLiteral("field_record"));
    QVERIFY(!TMyXmlBase::parseDocument(nestedDocument(TMyXmlBase::MaxDocumentDepth + 1), document));
    // After a refusal the document holds no root, even though the call before it had filled it.
    QVERIFY(document.documentElement().isNull());
    // Malformed and empty input are refused as well.
    QVERIFY(!TMyXmlBase::parseDocument("<a><b></a>", document));
    QVERIFY(!TMyXmlBase::parseDocument(QByteArray(), document));
}

QTEST_GUILESS_MAIN(TestXmlBase)
#include "tst_xml_base.moc"
