// The XML record base: document form, typed field writers and readers, nested records.
#include "my_xml_base.h"

#include "global_const.h"
#include "hash_utils.h"
#include "my_zlib_compressor.h"

#include <QDebug>
#include <QDomDocument>
#include <QUuid>
#include <QXmlStreamReader>

namespace {

// The framework's base-10 conversion decides: its failure flag (bad text, out of range) selects the default.
template <typename T, typename Convert>
T numberOr(const QString& aText, T aDefault, Convert aConvert)
{
    bool ok = false;
    const T value = aConvert(aText, &ok);
    return ok ? value : aDefault;
}

// The stream reader keeps its own stack, so it walks any depth safely. It expands internal entities as the DOM
// parser does, so markup hidden in an entity counts too. Any error stops it, and the text is then refused: the
// DOM parser would carry on past some of them (an undeclared entity) into whatever nesting follows.
bool isShallowWellFormed(const QByteArray& aText)
{
    // Each start tag raises the depth and each end tag lowers it. With MaxDocumentDepth at 32, a
    // 33rd open element refuses the text before any DOM is built.
    QXmlStreamReader reader(aText);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > TMyXmlBase::MaxDocumentDepth) {
                qDebug() << "Warning! XML document nested too deep; refused.";
                return false;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // Text that stops with elements still open also leaves the reader in error, so a cut-off
    // document is refused here as well.
    return !reader.hasError();
}

} // namespace

// The root name stays empty and compression off until a subclass sets them; serialize warns about
// an empty root name.
TMyXmlBase::TMyXmlBase()
    : fEncodingName(QStringLiteral("UTF-8"))
    , fMutex(new QRecursiveMutex())
{
}

TMyXmlBase::~TMyXmlBase()
{
    delete fMutex;
}

void TMyXmlBase::resetDefault()
{
    QMutexLocker lock(fMutex);
    // A null element has no children, so every read helper in unSerializeFromNode finds its field
    // missing and returns the default it was given.
    QDomElement none;
    unSerializeFromNode(none);
}

void TMyXmlBase::assign(TMyXmlBase& aOther)
{
    // Identity and exact dynamic type are checked first, so a record never copies from itself or
    // from a sibling class with a different field layout.
    if (&aOther == this || typeid(aOther) != typeid(*this))
        return;
    // Each call locks only its own record's mutex, and one after the other, so the two mutexes are
    // never held together.
    QByteArray document;
    aOther.serialize(document);
    unSerialize(document);
}

bool TMyXmlBase::serialize(QByteArray& aOutput)
{
    if (fXmlRootName.isEmpty())
        qDebug() << "Warning! XmlRootName is empty.";
    // The root name goes straight into the markup. A name that is not a valid element name makes
    // setContent fail, and serialize then returns false without touching aOutput.
    const QString skeleton = QStringLiteral("<?xml version='1.0'?><") + fXmlRootName + QStringLiteral(" version='")
                             + QString::number(BuildNumber) + QStringLiteral("'></") + fXmlRootName
                             + QStringLiteral(">");
    QDomDocument document;
    if (!document.setContent(skeleton, false))
        return false;
    QDomElement root = document.documentElement();
    {
        QMutexLocker lock(fMutex);
        serializeToNode(root);
    }
    // The argument 1 indents each nesting level by one space.
    QByteArray text = document.toByteArray(1);
    if (fCompressed) {
        QByteArray packed;
        TMyZLibCompressor::gzipCompress(text, packed, -1);
        text = packed;
    }
    aOutput = text;
    return true;
}

bool TMyXmlBase::unSerialize(const QByteArray& aInput)
{
    readDocument(aInput);
    return true;
}

bool TMyXmlBase::readDocument(const QByteArray& aInput)
{
    QByteArray text = aInput;
    if (fCompressed) {
        QByteArray inflated;
        // If inflation fails, inflated stays empty. The empty text then fails to parse, and every
        // field takes its default.
        TMyZLibCompressor::gzipDecompress(aInput, inflated);
        text = inflated;
    }
    QDomDocument document;
    QDomElement root;
    const bool parsed = parseDocument(text, document);
    if (parsed)
        root = document.documentElement();
    else
        root = document.createElement(QStringLiteral("Temp document"));
    // The mutex is taken only after parsing, so a slow parse does not hold up other users of the
    // record.
    QMutexLocker lock(fMutex);
    unSerializeFromNode(root);
    return parsed;
}

QString TMyXmlBase::serializeToBase64()
{
    QByteArray document;
    if (!serialize(document))
        return QString();
    return THashUtils::DataToBase64(document);
}

bool TMyXmlBase::unSerializeFromBase64(QString& aText)
{
    return unSerialize(THashUtils::Base64ToData(aText));
}

void TMyXmlBase::serializeToParentNode(QDomElement& aParent)
{
    // A child that already has this name is reused after being emptied, so writing twice still
    // leaves one element.
    QDomElement node = appendUniqueTag(aParent, fXmlRootName);
    QMutexLocker lock(fMutex);
    serializeToNode(node);
}

void TMyXmlBase::unSerializeFromParentNode(QDomElement& aParent)
{
    // Only the first matching child is read; any later ones with the same name are ignored.
    QDomElement node = aParent.firstChildElement(fXmlRootName);
    if (node.isNull())
        return;
    QMutexLocker lock(fMutex);
    unSerializeFromNode(node);
}

void TMyXmlBase::writeStringNodeValue(QDomElement& aNode, const QString& aName, const QString& aValue)
{
    // Because appendUniqueTag empties an existing field, writing a field again replaces its text
    // instead of adding more.
    QDomElement field = appendUniqueTag(aNode, aName);
    field.appendChild(field.ownerDocument().createTextNode(aValue));
}

QString TMyXmlBase::readStringNodeValue(QDomElement& aNode, const QString& aName, const QString& aDefault)
{
    const QDomElement field = aNode.firstChildElement(aName);
    if (field.isNull())
        return aDefault;
    // text() joins the text of all descendants, so markup inside the field is flattened into one
    // string.
    return field.text();
}

void TMyXmlBase::writeBoolNodeValue(QDomElement& aNode, const QString& aName, bool aValue)
{
    writeStringNodeValue(aNode, aName, aValue ? GlobalConst::sTrue : GlobalConst::sFalse);
}

bool TMyXmlBase::readBoolNodeValue(QDomElement& aNode, const QString& aName, bool aDefault)
{
    const QString text = readStringNodeValue(aNode, aName, QString());
    if (text == GlobalConst::sTrue)
        return true;
    if (text == GlobalConst::sFalse)
        return false;
    return aDefault;
}

void TMyXmlBase::writeInt32NodeValue(QDomElement& aNode, const QString& aName, int aValue)
{
    writeStringNodeValue(aNode, aName, QString::number(aValue));
}

int TMyXmlBase::readInt32NodeValue(QDomElement& aNode, const QString& aName, int aDefault)
{
    // For example, "-5" gives -5, while "0x10" and "2147483648" fail a base-10 int conversion and
    // give aDefault.
    return numberOr(readStringNodeValue(aNode, aName, QString()), aDefault,
                    [](const QString& aText, bool* aOk) { return aText.toInt(aOk, 10); });
}

void TMyXmlBase::writeUInt32NodeValue(QDomElement& aNode, const QString& aName, unsigned int aValue)
{
    writeStringNodeValue(aNode, aName, QString::number(aValue));
}

unsigned int TMyXmlBase::readUInt32NodeValue(QDomElement& aNode, const QString& aName, unsigned int aDefault)
{
    // A negative text such as "-1" is not a valid unsigned value, so it gives aDefault and does
    // not wrap around.
    return numberOr(readStringNodeValue(aNode, aName, QString()), aDefault,
                    [](const QString& aText, bool* aOk) { return aText.toUInt(aOk, 10); });
}

void TMyXmlBase::writeInt64NodeValue(QDomElement& aNode, const QString& aName, long long aValue)
{
    writeStringNodeValue(aNode, aName, QString::number(aValue));
}

long long TMyXmlBase::readInt64NodeValue(QDomElement& aNode, const QString& aName, long long aDefault)
{
    return numberOr(readStringNodeValue(aNode, aName, QString()), aDefault,
                    [](const QString& aText, bool* aOk) { return aText.toLongLong(aOk, 10); });
}

void TMyXmlBase::writeDataNodeValue(QDomElement& aNode, const QString& aName, const QByteArray& aValue)
{
    writeStringNodeValue(aNode, aName, THashUtils::DataToBase64(aValue));
}

QByteArray TMyXmlBase::readDataNodeValue(QDomElement& aNode, const QString& aName)
{
    return THashUtils::Base64ToData(readStringNodeValue(aNode, aName, QString()));
}

bool TMyXmlBase::parseDocument(const QByteArray& aText, QDomDocument& aDocument)
{
    // The document is cleared first, so a refusal by the depth check still leaves aDocument empty;
    // that check runs before the DOM parser ever sees the text.
    aDocument.clear();
    return isShallowWellFormed(aText) && aDocument.setContent(aText, false);
}

QDomElement TMyXmlBase::appendUniqueTag(QDomElement& aParent, const QString& aName)
{
    QDomElement child = aParent.firstChildElement(aName);
    if (child.isNull()) {
        child = aParent.ownerDocument().createElement(aName);
        aParent.appendChild(child);
        return child;
    }
    // Only child nodes are removed. Attributes stay, so a reused element keeps an attribute such
    // as "id" until it is written again.
    while (child.hasChildNodes())
        child.removeChild(child.firstChild());
    return child;
}

// Every new record gets a fresh UUID in brace form. Reading a document replaces it.
TMyXmlBaseWithId::TMyXmlBaseWithId()
    : id(QUuid::createUuid().toString())
{
}

void TMyXmlBaseWithId::serializeToNode(QDomElement& aNode)
{
    aNode.setAttribute(QStringLiteral("id"), id);
}

void TMyXmlBaseWithId::unSerializeFromNode(QDomElement& aNode)
{
    // A missing attribute sets id to an empty string, which replaces the UUID made at
    // construction.
    id = aNode.attribute(QStringLiteral("id"), QString());
}
